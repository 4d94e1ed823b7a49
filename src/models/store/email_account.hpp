#pragma once
// Mail addresses known to belong to a cloud user (table "email_account"): the
// signed-in user's own addresses, which have server settings and are
// synchronised, and contacts' addresses, which never have settings.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/error.hpp"
#include "framework/orm.hpp"

namespace models {

struct EmailAccount {
    int64_t Id = 0;
    int64_t EmailAccountCrvEmailAccountId = 0;  // id of the address in the cloud
    std::string EmailAccountEmail;              // as registered, case kept
    int64_t EmailAccountCrvUserId = 0;          // owner's cloud user id
    std::string EmailAccountPersonalString;
    std::string EmailAccountEmailSignature;
    int64_t EmailAccountIsPrimary = 0;
    int64_t EmailAccountEnabled = 0;  // 1: fetched, synchronised and watched

    static const framework::orm::Schema<EmailAccount>& Meta();
    static std::string TableName();

    // The view of GET /api/email_addresses/:id: the eight columns, "domain"
    // and "settings" (servers, user names, types and "use_oauth"; "id" is
    // always the text "0"). Never a password, token or token expiry.
    nlohmann::ordered_json GetJson() const;
    // The view after a set-up: the eight columns, "domain",
    // "is_authenticated" and "oauth_service_provider".
    nlohmann::ordered_json GetSimpleJson() const;
};

// The listing row of a mail account (no table).
struct EmailAccountSummary {
    int64_t Id = 0;
    int64_t EmailAccountCrvEmailAccountId = 0;
    std::string EmailAccountEmail;
    int64_t EmailAccountCrvUserId = 0;
    std::string EmailAccountPersonalString;
    std::string EmailAccountEmailSignature;
    int64_t EmailAccountIsPrimary = 0;
    int64_t EmailAccountEnabled = 0;
    std::string Domain;  // provider key, empty when the address does not split at "@" in two
    int64_t IsAuthenticated = 0;
    std::string OauthServiceProvider;

    nlohmann::ordered_json ToJson() const;
};
void to_json(nlohmann::ordered_json& out, const EmailAccountSummary& summary);
void to_json(nlohmann::json& out, const EmailAccountSummary& summary);

// The data-access set. DeleteEmailAccount also removes the account's settings
// row, so the set is written out here rather than generated.
framework::Result<int64_t> AddEmailAccount(EmailAccount& account);
framework::Result<EmailAccount> GetEmailAccountById(int64_t id);
// Filters on field names with text values; limit -1 returns every match.
framework::Result<std::vector<framework::orm::Json>> GetAllEmailAccount(const framework::orm::QueryMap& query,
                                                                        const std::vector<std::string>& fields,
                                                                        const std::vector<std::string>& sortby,
                                                                        const std::vector<std::string>& order,
                                                                        int64_t offset, int64_t limit);
framework::Status UpdateEmailAccountById(const EmailAccount& account);
// Reads the row first (its error returned, nothing deleted), deletes it, then
// deletes the account's settings row when there is one (that failure is not
// reported).
framework::Status DeleteEmailAccount(int64_t id);

// The first row of that owner with EmailAccountIsPrimary 1, enabled or not.
framework::Result<EmailAccount> GetPrimaryEmailAccount(int64_t crvUserId);

// Every row of the owner (only the one with exactly that address when the
// address is not empty), the primary first, with provider key and the
// settings' authenticated flag and OAuth provider. Empty on any failure.
std::vector<EmailAccountSummary> GetAllEmailAccountSummary(int64_t crvUserId, const std::string& address);

// {"email_address", "domain"} of the user's primary address (from the user's
// crv_user row) first, then of every other address of that cloud user.
std::vector<std::map<std::string, std::string>> GetAllEmailAccountAddressesByCrvId(int64_t crvUserId);

}  // namespace models
