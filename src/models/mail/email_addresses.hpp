#pragma once
// What the mail-address endpoints (/api/email_addresses) do: adding an
// address or setting up its servers (by password, automatically, or from an
// OAuth grant), reading and listing the user's addresses, entering the server
// settings by hand, deleting, enabling, an on-demand mail check and the
// primary address. Each operation returns the whole answer (status and body)
// for its endpoint.
//
// Every operation acts for the caller: the user and the cloud token that the
// request's own sign-in proved. An address (a row of EmailAccount) belongs to
// the caller when its EmailAccountCrvUserId is the caller's cloud id; another
// user's address is never read, changed or configured.
//
// Rules every operation keeps:
//   - Validation comes before any write: a refused request changes nothing.
//   - A failed configuration is never answered 201; an answer that shows the
//     address shows it as it stands after the configuration.
//   - A password set-up pushes three "EMAIL_SETUP_MANUAL" events in order:
//     "authentication" (true), "auto-configure" (true), "completed" (its
//     outcome). A successful set-up queues a mail fetch for the account (no
//     folder named: the fetch worker synchronises the folders of all the
//     user's accounts) and starts IMAP IDLE (the engine's StartIdle
//     operation) on a background task of the engine's.
//   - Server passwords are stored only enciphered; no log record carries a
//     password, a token or an OAuth code.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "framework/http_client.hpp"
#include "lib/netpgp/runner.hpp"
#include "models/store/secret_keepers.hpp"
#include "models/store/validation.hpp"

namespace models {

class Engine;

// Who a request acts for.
struct AddressCaller {
    int64_t CrvUserId = 0;    // the signed-in user's cloud id
    std::string ServerToken;  // the cloud bearer token of that sign-in
};

// One endpoint's answer: the status and the JSON body (none: an empty body).
struct AddressReply {
    int Status = 200;
    std::optional<nlohmann::ordered_json> Body;
};

// ---- Adding an address and configuring it ------------------------------------

// The validated input of the password roads: "email", "password", "personal".
struct NewEmailRequest {
    std::string Email;
    std::string Password;
    std::string Personal;
    static Rules<NewEmailRequest> ValidationRules() {
        return {{"Email", &NewEmailRequest::Email, {rule::Email, rule::Required}},
                {"Password", &NewEmailRequest::Password, {rule::Required}}};
    }
};

// An OAuth grant handed over by the browser application: the authorization
// code, the provider key ("google", "microsoft"), the state that came back
// with the code (issued by this program for that provider, usable once) and
// the account to configure (0: the grant's address is added).
struct OauthCodeRequest {
    std::string Code;
    std::string Service;
    std::string State;
    int64_t EmailAccountId = 0;
};

// The OAuth road. The code is exchanged and the provider's profile read; 401
// {"error": "oauth", ...} when that fails or the profile has no address.
// With an account id: that account of the caller (401, empty body, when it is
// not one) is configured from the grant: 201 {"email_address": the row as its
// own record} or 203 {"error": {"error": "mail", ...}}. Without: the address
// is registered with the cloud; new there (201), it is stored (enabled, with
// the cloud's primary flag), configured from the grant and added as a user id
// to the caller's active public key; already there (400) and one of the
// caller's own addresses, that row is configured (IDLE starts 180 s later);
// another user's, the cloud's 400 and body are passed on; any other cloud
// status is passed on. A configured address answers 201 {"email_address":
// short view}; a failed configuration 203 {"email_address": short view,
// "error": text}. Pushes no progress events.
AddressReply CreateFromOauthCode(Engine& engine, const AddressCaller& caller, const OauthCodeRequest& request);

// Configures the servers of the caller's account `emailAccountId` from the
// request's address (which may differ from the stored one; the row keeps its
// own) and password, then updates the cloud's server records. 404 (empty
// body) when the caller has no such account; 201 {"email_address": short
// view} when both servers accepted the password; 203 with also "error":
// {"error": "autoconfigure_error", ...} otherwise. The request must be valid
// (IsValid) before this is called.
AddressReply ConfigurePrimaryEmail(Engine& engine, const AddressCaller& caller, int64_t emailAccountId,
                                   const NewEmailRequest& request);

// Registers a new address with the cloud (its refusal and status passed on),
// adds it as a user id to the caller's active public key, stores it (enabled,
// with the cloud's primary flag) and configures it as ConfigurePrimaryEmail
// does, without registering server records. 201 or 203 as there; 500
// {"error": "db_error", ...} when the row cannot be stored. The request must
// be valid before this is called.
AddressReply AddNewEmailAddress(Engine& engine, const AddressCaller& caller, const NewEmailRequest& request);

// ---- Managing addresses ------------------------------------------------------

// 200 {"email_address": the full view (EmailAccount::GetJson)}; 404 for no
// such row, 403 for another user's (empty bodies).
AddressReply GetEmailAddress(const AddressCaller& caller, int64_t emailAccountId);

// Mirrors the cloud's address list into the caller's rows (CrvUser::SyncEmails)
// and answers 200 {"email_addresses": the caller's addresses, primary first}.
// The cloud's refusal is passed on with its status; a caller without a local
// user record gets the local list unmirrored.
AddressReply ListEmailAddresses(framework::HttpClient& http, const AddressCaller& caller);

// Server settings entered by hand (form keys in comments).
struct ManualSettingsRequest {
    std::string Personal;              // "personal": the display name; empty keeps it
    std::string IncomingUsername;      // "incoming_username"
    std::string IncomingServerType;    // "incoming_server_type"
    std::string IncomingServerHost;    // "incoming_server_host"
    int64_t IncomingServerPort = 0;    // "incoming_server_port"
    std::string IncomingSecurityType;  // "incoming_security_type"
    std::string IncomingPassword;      // "incoming_password"; empty keeps the stored one
    std::string OutgoingUsername;      // "outgoing_username"
    std::string OutgoingServerType;    // "outgoing_server_type"
    std::string OutgoingServerHost;    // "outgoing_server_host"
    int64_t OutgoingServerPort = 0;    // "outgoing_server_port"
    std::string OutgoingSecurityType;  // "outgoing_security_type"
    std::string OutgoingPassword;      // "outgoing_password"; empty keeps the stored one
};

// Stores the settings of the caller's account after checking them, in this
// order, before anything is written: the row (401 none, 403 another user's;
// empty bodies), the field rules of EmailSettings (401 validation_error), for
// an account without settings both passwords (403 "Incoming Password is
// required" / "Outgoing Password is required"), enciphering the given
// passwords (403, empty body). Then the display name is stored and the
// servers are checked with the passwords: 201 (body null) and authenticated,
// or 203 {"error": "authentication" (existing settings) or "incoming_server"
// (new ones), ...} and not authenticated; the row is stored either way and
// its server records are registered with the cloud. An OAuth account given
// no password stays an OAuth account: its servers are stored, its tokens and
// authenticated flag kept, and no password check is made (201). The security
// types are stored as given: the user chose them. Authenticated settings get
// a mail fetch and an IDLE start; others stop the account's IDLE watches.
AddressReply SaveManualSettings(Engine& engine, const AddressCaller& caller, int64_t emailAccountId,
                                const ManualSettingsRequest& request);

// Deletes the caller's non-primary address in the cloud and, whatever the
// cloud answered, locally with its settings; answers the cloud's status with
// an empty body. 404 for no such row or another user's, 403 for the primary
// address (the cloud is not called). The engine holds its mail passwords no
// longer.
AddressReply DeleteEmailAddress(framework::HttpClient& http, netpgp::ToolRunner& tool, MailPasswordKeeper& passwords,
                                const AddressCaller& caller, int64_t emailAccountId);

// Sets the enabled flag (0 or 1; else 401 "Invalid param") of the caller's
// non-primary address: 204. 404 none, 403 another user's or the primary one.
// A disabled address's mail passwords are held by the engine no longer.
AddressReply EnableEmailAddress(MailPasswordKeeper& passwords, const AddressCaller& caller, int64_t emailAccountId,
                                int64_t enable);

// Queues an on-demand check of the caller's account (the folder's identifier,
// empty: every folder) on the account's own queue: 201 "done". 401 none, 403
// another user's.
AddressReply CheckEmailAddress(Engine& engine, const AddressCaller& caller, int64_t emailAccountId,
                               const std::string& folder);

// Makes the caller's address the primary one in the cloud and then locally
// (exactly one primary row; the user record's primary address): 200 true.
// 404 none, 403 another user's; a cloud refusal is passed on and changes
// nothing locally.
AddressReply MakePrimaryEmailAddress(framework::HttpClient& http, const AddressCaller& caller, int64_t emailAccountId);

}  // namespace models
