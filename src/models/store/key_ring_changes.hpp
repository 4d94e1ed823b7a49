#pragma once
// Keys that a generation or an import puts into the OpenPGP tool's key ring
// and that the key table never comes to list: the change failed or was
// refused after the tool's run, or the program ended (its tool is killed
// with it) between the tool's run and the rows that record the key.
//
// Every change that may add keys to the ring (a key generation, a key file
// import, the download of the cloud's private key, the mirror of the cloud's
// key records) opens a record with KeyRingChange::Begin: a file of its own in
// the folder "key_ring_changes" of the data folder. The change hands the file
// to each run of the tool that adds keys (AddedKeysTo, the tool's
// "--added-keys-to"): under the ring's lock and before it saves the ring, the
// tool names there each primary key the run adds that the ring did not hold,
// one line "added <fingerprint>". So a record names only keys that its own
// change brought, even when the run is killed right after its save; a key
// the ring held before, a key another change brought and a key put into the
// ring by hand are never named.
//
// Before the change stores rows that list a key it calls Listing: this
// record and every other open record of the program then say "listed <id>"
// of it, so that a key a row has listed is never removed by a record, even
// when the key table is later set aside.
//
// A record ends with its change, whatever the outcome: End, or the
// destructor on a refusal, a failure or an exception. The keys it names as
// added that it does not say listed, that the ring still holds and that no
// row of the key table names (by the key id or fingerprint of the key or of
// one of its subkeys) are removed from the ring, with their subkeys and
// whatever parts they hold; then the record goes. While another change of
// the program is open they are kept instead: that change's run may have
// brought the same key again, and its rows may be about to list it. When the
// tool refuses to run because the program is stopping, the record stays for
// the next start, where SettleKeyRingChanges takes it up the same way before
// any other work (the change was cut short). A record whose work cannot be
// done (unreadable, the ring cannot be listed, the table cannot be read, a
// removal fails) is logged once and dropped: a key kept is never a loss.
//
// Removal rather than adoption: no answer ever named such a key to its user,
// the program does not know its passphrase, and rows made for it would show
// the user a key they never made.
//
// Without a data folder (no home folder set, as in unit tests) nothing is
// recorded.
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "framework/error.hpp"
#include "lib/netpgp/keys.hpp"
#include "lib/netpgp/runner.hpp"

namespace models {

class KeyRingChange {
public:
    // Makes the record. Fails when it cannot be written: the change must not
    // start then.
    static framework::Result<KeyRingChange> Begin(netpgp::ToolRunner& tool);

    KeyRingChange(KeyRingChange&& other) noexcept;
    KeyRingChange& operator=(KeyRingChange&&) = delete;
    KeyRingChange(const KeyRingChange&) = delete;
    KeyRingChange& operator=(const KeyRingChange&) = delete;
    // Ends the record (End) when the change has not.
    ~KeyRingChange();

    // The file to hand the tool's generation or import; empty without a
    // data folder (the tool is then given none).
    std::string AddedKeysTo() const { return record_.string(); }

    // Before rows that list these keys (key ids or fingerprints) are stored.
    // A mark that cannot be written is logged; the rows are stored all the
    // same (the table still protects the key).
    void Listing(const std::vector<std::string>& keys);

    // The change is over: the keys it added and no row lists go, and the
    // record with them. Idempotent.
    void End();

private:
    KeyRingChange(netpgp::ToolRunner& tool, std::filesystem::path record) : tool_(&tool), record_(std::move(record)) {}
    netpgp::ToolRunner* tool_;
    std::filesystem::path record_;
};

// At start-up, before the background work and the server: settles every
// record that a change cut short by the end of the program left.
void SettleKeyRingChanges(netpgp::ToolRunner& tool);

// ---- The record's rules, apart from files, the tool and the table ---------

// What a record says: the fingerprints of the keys its change added, and the
// key ids and fingerprints that rows were about to list. Upper case, blanks
// removed. Lines of any other form (a record of an earlier version) are
// counted, never acted on.
struct KeyRingRecord {
    std::vector<std::string> added;
    std::set<std::string> listed;
    size_t unknownLines = 0;
};
KeyRingRecord ParseKeyRingRecord(std::string_view text);

// The record's line that marks a key as listed.
std::string ListedLine(std::string_view key);

// Whether the key id or fingerprint `id` names the key with that
// fingerprint: the same fingerprint, or at least its last eight hex digits
// (a key id). Letter case and blanks do not count.
bool NamesKey(std::string_view id, std::string_view fingerprint);

// The fingerprints of the ring's keys that the record lets go: named as
// added, held by the ring, and neither the key nor one of its subkeys named
// by a listed mark of the record or by an id of `table`.
std::vector<std::string> KeysToRemove(const KeyRingRecord& record, const std::vector<netpgp::RingKey>& ring,
                                      const std::set<std::string>& table);

}  // namespace models
