#pragma once
// Local user records (table "crv_user"): one row per person the program knows,
// the signed-in user and every contact alike, a copy of the cloud account
// service's user record. Rows of other tables point to a user by its cloud id
// (CrvId); only friendship rows use the local row id (Id).
//
// The syncs mirror a cloud user record into the local tables: the row itself,
// the user's mail addresses (with server settings for the signed-in user
// only), the default account settings and the public keys (stored and put in
// the OpenPGP tool's key ring). They never fail outward: a failing write is
// logged or ignored and the sync goes on with the next item.
//
// Functions that act for a user take the identity from their caller: a
// request handler passes the identity its own request proved, background work
// passes the current session's. Nothing here reads the current session.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "crv_api_sdk/api/models/models.hpp"
#include "crv_api_sdk/api/response/response.hpp"
#include "framework/error.hpp"
#include "framework/http_client.hpp"
#include "framework/orm.hpp"
#include "lib/netpgp/runner.hpp"
#include "models/store/pgp_key.hpp"

namespace models {

struct CrvUser {
    int64_t Id = 0;
    int64_t CrvId = 0;  // the user's id in the cloud; owner columns of other tables hold it
    std::string FirstName;
    std::string LastName;
    std::string PrimaryEmailAddress;
    std::string AvatarFileName;      // read by the message views; never set here
    std::string AvatarUrl;           // the cloud avatar set's "original"
    std::string MediumAvatarUrl;     // the cloud avatar set's "medium"
    int64_t IsCrvUser = 0;           // 1: a registered user of the service
    int64_t PrimaryEmailId = 0;      // carried in contact rows; never set here
    int64_t ActivePublicKeyId = 0;   // pgp_key row id; 0 when none
    int64_t ActivePrivateKeyId = 0;  // pgp_key row id; set by the key operations
    int64_t FullyTrustedBy = 0;
    int64_t PartiallyTrusts = 0;
    int64_t FullyTrusts = 0;
    std::string CrvUserStatus;  // the cloud record's "status"

    static const framework::orm::Schema<CrvUser>& Meta();
    static std::string TableName();

    // Makes the user's mail accounts equal to the cloud's address list: deletes
    // (with their settings) the user's accounts whose cloud id the list lacks,
    // then updates the row holding each listed address (whoever owns it) or
    // adds one, enabled. When the user is the signed-in user (signedInCrvId ==
    // CrvId) an account without settings gets them from the address's server
    // records: per type ("imap" / "smtp", any case) the record with the highest
    // id above 0; passwords stay empty.
    void SyncEmails(const std::vector<crv_api_response::EmailAccount>& emails, int64_t signedInCrvId) const;
    // Stores the default account settings row when the user has none.
    void CheckAccountSettings() const;
    // Mirrors the cloud's key records: a key already stored (by its cloud id,
    // or as a public row of the user with the same armoured text) only moves
    // ActivePublicKeyId when active; any other is imported into the key ring
    // (a key the ring holds already is updated there: a new subkey, user id
    // or self-signature) and stored with the key id and fingerprint the ring
    // reports for it. A stored public row of this user whose cloud record
    // now carries other text, or that names no key id, follows the record the
    // same way. A key the ring refuses is skipped, and a row without a key id
    // is never stored or made active. Records whose key id is not 8 to 40 hex
    // digits, or whose upload time does not parse, are skipped. The last
    // active key of the list becomes ActivePublicKeyId. An empty list changes
    // nothing. Writes this row when ActivePublicKeyId moves.
    void SyncPGPKeys(netpgp::ToolRunner& tool, const std::vector<crv_api_model::PgpKey>& keys);

    // The key row named by ActivePublicKeyId; none when there is none.
    std::optional<PgpKey> GetActivePublicKey() const;
    // The OpenPGP user id for an address (empty: PrimaryEmailAddress): the one
    // name (LastName, else FirstName), " <", the address, ">"; only the name or
    // only the address when the other is missing; empty when both are.
    std::string GetPGPUserIdString(const std::string& address) const;
    // Removes from the active public key in the key ring every user id that
    // carries the address (UserIdCarriesAddress), but never the key's last
    // one; nothing when there is no active public key. The user ids of the
    // user's addresses are added by AddMissingMailKeyUserIds (mail_keys.hpp).
    void DeleteUserIdFromKey(netpgp::ToolRunner& tool, const std::string& address) const;

    // The private key the cloud keeps for the bearer of token, and whether no
    // local key row carries its cloud id. Any failed or unexpected answer
    // (including a key id that is not 8 to 40 hex digits) gives none and
    // false. Logs the call with LogApiResponse, never the key.
    struct PrivateKeySync {
        std::optional<crv_api_model::PgpKey> key;
        bool missingLocally = false;
    };
    static PrivateKeySync CheckPrivateKeySync(framework::HttpClient& http, const std::string& token);
};

// Whether an OpenPGP user id names the mail address: it is the address, or
// holds it between angle brackets; ASCII letter case is ignored.
bool UserIdCarriesAddress(const std::string& userId, const std::string& address);

// AddCrvUser, GetCrvUserById, GetAllCrvUser, GetAllCrvUserTotal,
// UpdateCrvUserById, DeleteCrvUser (callers then run AfterDeleteCrvUser).
ORM_DATA_ACCESS(CrvUser)

// The row whose CrvId equals the cloud id; the not-found error when none.
framework::Result<CrvUser> GetCrvUserByCrvId(int64_t crvId);
// Points the user's record (a cloud id) at its active mail key rows with one
// update of those columns only (none leaves that column as it is), so that a
// sync writing the rest of the row meanwhile cannot undo it. The not-found
// error when the user has no row.
framework::Status SetActiveKeyIds(int64_t crvId, std::optional<int64_t> publicKeyId,
                                  std::optional<int64_t> privateKeyId);
// The user owning a local mail account with that address, compared without
// regard to ASCII case (as OpenPGP programs match user ids) but otherwise
// exactly (blanks included). Every lookup of a person by address (the signer
// of a received message, the recipient whose key a message is encrypted to)
// comes here. None when no user holds it, when the query fails, and when
// spellings of it belong to more than one user: who is meant is then unknown,
// and neither may be taken for the other.
std::optional<CrvUser> GetCrvUserByEmail(const std::string& address);

// Removes everything stored for a user after its crv_user row went: account
// settings (and their passphrase files), social sites, keys, friendships (by
// the local id), server settings, attachments, recipients, messages, folders,
// mail accounts and the notifications about the user. Each statement runs
// whatever became of the one before; a failure is logged. Message files on
// disk stay.
void AfterDeleteCrvUser(int64_t localId, int64_t crvId);

// The account deletion's local part: when the user (a cloud id) has a local
// row, deletes it and then everything stored for the user (AfterDeleteCrvUser)
// and answers true; false when there is no such row.
bool DeleteCrvUserAndData(int64_t crvId);

// The signed-in user's sync (sign-in, account summary): the record is the
// user's own account as the cloud answered it to that user's token. Upserts
// the row (the primary address also when the cloud's is empty), then
// SyncEmails (with server settings), CheckAccountSettings and SyncPGPKeys.
// The row's local id; 0 when it could not be stored.
int64_t SyncCrvUser(netpgp::ToolRunner& tool, const crv_api_model::CrvUser& record);

// The contact upsert: as SyncCrvUser, but the primary address changes only to
// a non-empty one, a failed insert answers its error and stops, no settings
// row is made, and the record's social sites are synced. signedInCrvId is the
// cloud id of the user the import runs for (server settings are only made for
// that user's own addresses).
framework::Result<CrvUser> InsertOrUpdateCrvUser(netpgp::ToolRunner& tool, const crv_api_model::CrvUser& record,
                                                 int64_t signedInCrvId);

}  // namespace models
