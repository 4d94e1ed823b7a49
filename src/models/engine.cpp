#include "models/engine.hpp"

#include <utility>

#include "conf/configuration.hpp"
#include "models/imap_connection.hpp"

namespace models {

std::shared_ptr<framework::HttpClient> ConfiguredHttpClient() {
    return std::make_shared<framework::CurlHttpClient>([] { return conf::Configuration.TLS.CaFile; });
}

Engine::Engine() : Engine(Peers{}) {}

Engine::Engine(Peers peers)
    : clock_(peers.clock ? std::move(peers.clock) : std::make_shared<framework::SystemClock>()),
      workerPause_(peers.workerPause),
      smtpDialer_(peers.smtpDialer ? std::move(peers.smtpDialer) : std::make_shared<smtp::TcpDialer>()),
      toolRunner_(peers.toolRunner ? std::move(peers.toolRunner) : std::make_shared<netpgp::ProcessToolRunner>()),
      http_(peers.http ? std::move(peers.http) : ConfiguredHttpClient()),
      ops_(std::make_shared<const Operations>()),
      workers_(clock_, peers.workers),
      passphrases_(clock_, workers_, *toolRunner_),
      mailPasswords_(*toolRunner_),
      imapDialer_(peers.imapDialer ? std::move(peers.imapDialer) : std::make_shared<imap::TcpDialer>()),
      oauthRefresher_(std::move(peers.oauthRefresher)),
      oauthStore_(std::move(peers.oauthStore)),
      imapPools_(*this),
      hub_(websocket_service::kDefaultWriteTimeout, clock_),
      tasks_(clock_) {}

Engine::~Engine() {
    Stop();
    // A task handler still under way that pushes an event finds the hub
    // stopped (its put refused) instead of waiting on a queue nobody takes.
    hub_.Stop();
}

std::shared_ptr<const Operations> Engine::Ops() const {
    std::lock_guard lock(opsMutex_);
    return ops_;
}

void Engine::Bind(const std::function<void(Operations&)>& edit) {
    std::lock_guard lock(opsMutex_);
    auto next = std::make_shared<Operations>(*ops_);
    edit(*next);
    ops_ = std::move(next);
}

void Engine::Stop() {
    stop_.request_stop();
    // The OpenPGP tool's runs end now and no new one starts: a request or a
    // task waiting for one (a key generation takes seconds) answers at once,
    // and no tool outlives the program.
    toolRunner_->Stop();
    // Long-lived threads hear the stop at once and start no new ones.
    threads_.RequestStop();
    // The watches end their IDLE, the workers run out of requests.
    idle_.Close();
    queues_.Close();
    // Background tasks under way end before the threads are joined: one of
    // them may still hand work to such a thread.
    workers_.Stop();
    threads_.Stop();
    // The IMAP pools log in with the engine's password keeper: none outlives it.
    imapPools_.DropAll();
    DropSecrets();
}

void Engine::DropSecrets() {
    passphrases_.DropAll();
    mailPasswords_.DropAll();
}

}  // namespace models
