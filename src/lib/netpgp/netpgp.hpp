#pragma once
// The driver of the OpenPGP command-line tool: runners, temporary and memory files,
// key-ring operations and parsers, encryption, decryption and signing.
#include "lib/netpgp/crypto.hpp"
#include "lib/netpgp/keys.hpp"
#include "lib/netpgp/memory_file.hpp"
#include "lib/netpgp/runner.hpp"
#include "lib/netpgp/temp_file.hpp"
