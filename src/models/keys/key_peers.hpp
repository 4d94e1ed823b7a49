#pragma once
#include "framework/clock.hpp"
#include "framework/http_client.hpp"
#include "framework/worker_pool.hpp"
#include "lib/netpgp/runner.hpp"
#include "models/store/secret_keepers.hpp"

namespace models {

// What the key operations of mail_keys.hpp work with (Engine::KeyPeers()):
// the OpenPGP tool of every key ring step, the remembered passphrases and the
// background tasks that remember one, the cloud's HTTP client, and the clock
// of the rows' times.
struct KeyPeers {
    netpgp::ToolRunner& tool;
    PassphraseKeeper& passphrases;
    framework::WorkerPool& workers;
    framework::HttpClient& http;
    const framework::Clock& clock;
};

}  // namespace models
