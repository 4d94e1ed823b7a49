#pragma once
// Keys that a generation or an import puts into the OpenPGP tool's key ring
// and the key table never came to list: the run was cut short by the end of
// the program (its tool is killed with it), or the program ended between the
// tool's run and the rows that record the key.
//
// Before such a run KeyRingChange::Begin records which primary keys the ring
// holds, in a file of its own in the folder "key_ring_changes" of the data
// folder. The change's owner calls Done once the key table lists what the
// run added, or once the run added nothing; the record then goes. A record
// still there at the next start is taken up by RemoveUnlistedKeys before any
// other work: every primary key of the ring that the record does not hold
// and that no row of the key table names (by key id or fingerprint) is
// removed from the ring, with its subkeys and secret parts; then the record
// goes. Keys the ring held before the change, and keys the table lists, are
// never touched; when the ring or the table cannot be read, nothing is and
// the record stays for the next start.
//
// Removal rather than adoption: no answer ever named such a key to its user,
// the program does not know its passphrase, and rows made for it would show
// the user a key they never made.
//
// Without a data folder (no home folder set, as in unit tests) nothing is
// recorded.
#include <filesystem>
#include <string>

#include "framework/error.hpp"
#include "lib/netpgp/runner.hpp"

namespace models {

class KeyRingChange {
public:
    // Lists the ring and records it. Fails when the ring cannot be listed or
    // the record cannot be written: the change must not start then.
    static framework::Result<KeyRingChange> Begin(netpgp::ToolRunner& tool);

    KeyRingChange(KeyRingChange&& other) noexcept : record_(std::move(other.record_)) { other.record_.clear(); }
    KeyRingChange& operator=(KeyRingChange&&) = delete;
    KeyRingChange(const KeyRingChange&) = delete;
    KeyRingChange& operator=(const KeyRingChange&) = delete;
    // Without Done the record stays for the next start.
    ~KeyRingChange() = default;

    // The key table lists what the change added (or it added nothing).
    void Done();

private:
    explicit KeyRingChange(std::filesystem::path record) : record_(std::move(record)) {}
    std::filesystem::path record_;
};

// At start-up, before the background work and the server: removes the keys
// that the changes left recorded added and the key table does not list.
void RemoveUnlistedKeys(netpgp::ToolRunner& tool);

}  // namespace models
