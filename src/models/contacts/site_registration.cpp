/*
 * Registers one social site in the cloud and mirrors the outcome in the local table. The local
 * rows are refreshed from the cloud first, because the lookup that follows chooses between update
 * and create. On both paths the local row is written only after the cloud has accepted the change.
 */
#include "models/contacts/site_registration.hpp"

#include "crv_api_sdk/api/account.hpp"
#include "crv_api_sdk/api/json_fields.hpp"
#include "framework/log.hpp"
#include "models/store/social_media.hpp"

namespace models {

using framework::orm::Json;

SiteRegistration RegisterSocialSite(framework::HttpClient& http, int64_t crvUserId, const std::string& token,
                                    const std::string& siteType, const std::string& profileUrl) {
    auto sites = crv_api::GetSocialMediaSites(http, token);
    if (sites) SyncSocialMedias(crvUserId, sites->Value);

    SiteRegistration out;
    // The first local site of that type in storage order.
    auto existing = framework::orm::List<SocialMedia>(
        {{{"SiteType", siteType}, {"CrvUserId", std::to_string(crvUserId)}}, {}, {}, {}, 0, 1});
    if (existing && !existing->empty()) {
        const int64_t serverId = existing->front().ServerId;
        auto updated = crv_api::UpdateSocialMediaSite(http, token, serverId, siteType, profileUrl);
        const int status = crv_api::StatusOf(updated);
        // Set before the result is checked, so the caller can also read the cloud id and call
        // status of an update that failed.
        out.Updated = true;
        out.ServerId = serverId;
        out.UpdateStatus = status;
        if (!updated) {
            logs::Error("Social media update failed api", status);
            out.Status = status;
            out.Body = Json::object();
            return out;
        }
        InsertOrUpdateSocialMedia({0, serverId, crvUserId, profileUrl, siteType});
        // The body is built from the values just sent, and the cloud's 204 is answered as 201, as
        // after a create.
        Json site = Json::object();
        site["id"] = serverId;
        site["site_type"] = siteType;
        site["profile_url"] = profileUrl;
        out.Status = 201;
        out.Body = Json{{"site", std::move(site)}};
        return out;
    }

    auto created = crv_api::SubmitSocialMediaSite(http, token, siteType, profileUrl);
    if (!created) {
        logs::Error("Social media add failed api", created.error().status);
        out.Status = created.error().status;
        out.Body = Json::object();
        return out;
    }
    const auto& record = created->Value;
    // Stores the cloud's record rather than the arguments, since only the record carries the new
    // site's id.
    InsertOrUpdateSocialMedia({0, record.Id, crvUserId, record.ProfileUrl, record.SiteType});
    out.Status = 201;
    out.Body = Json{{"site", crv_api_sdk::ToJson(record)}};
    return out;
}

}  // namespace models
