/*
 * Registers a user's profile on a social site through the cloud API and mirrors the result in the
 * local table. The server's list is synced first, because the local lookup after it decides
 * between updating a known site and creating a new one. The local row for the change is written
 * only once the server accepted it. One status variable serves every API call and describes just
 * the latest.
 */
#include "models/site_registration.hpp"

#include <variant>

#include "crv_api_sdk/api/account.hpp"
#include "crv_api_sdk/api/json_fields.hpp"
#include "framework/log.hpp"
#include "models/social_media.hpp"

namespace models {

using framework::orm::Json;

SiteRegistration RegisterSocialSite(framework::HttpClient& http, int64_t crvUserId, const std::string& token,
                                    const std::string& siteType, const std::string& profileUrl) {
    int status = 0;
    auto sites = crv_api::GetSocialMediaSites(http, token, status);
    // std::get throws on the error alternative, hence the second test. A failed list does not stop
    // the registration: the lookup then goes by the rows already there.
    if (status == 200 && !crv_api::IsError(sites))
        SyncSocialMedias(crvUserId, std::get<std::vector<crv_api_model::SocialMediaSite>>(sites));

    SiteRegistration out;
    // The first local site of that type in storage order.
    auto existing = framework::orm::List<SocialMedia>(
        {{{"SiteType", siteType}, {"CrvUserId", std::to_string(crvUserId)}}, {}, {}, {}, 0, 1});
    if (existing && !existing->empty()) {
        const int64_t serverId = existing->front().ServerId;
        crv_api::UpdateSocialMediaSite(http, token, serverId, siteType, profileUrl, status);
        out.Updated = true;
        out.ServerId = serverId;
        out.UpdateStatus = status;
        if (status != 204) {
            logs::Error("Social media update failed api", status);
            out.Status = status;
            out.Body = Json::object();
            return out;
        }
        InsertOrUpdateSocialMedia({0, serverId, crvUserId, profileUrl, siteType});
        // A 204 answer has no body, so the site is built from the arguments. Status becomes 201 as
        // for a new site, while UpdateStatus keeps the 204.
        Json site = Json::object();
        site["id"] = serverId;
        site["site_type"] = siteType;
        site["profile_url"] = profileUrl;
        out.Status = 201;
        out.Body = Json{{"site", std::move(site)}};
        return out;
    }

    auto created = crv_api::SubmitSocialMediaSite(http, token, siteType, profileUrl, status);
    if (status != 201 || crv_api::IsError(created)) {
        logs::Error("Social media add failed api", status);
        out.Status = status;
        out.Body = Json::object();
        return out;
    }
    const auto& record = std::get<crv_api_model::SocialMediaSite>(created);
    // Here the URL and type come from the server's record, not the arguments, so the local row
    // follows what the server returned.
    InsertOrUpdateSocialMedia({0, record.Id, crvUserId, record.ProfileUrl, record.SiteType});
    out.Status = 201;
    out.Body = Json{{"site", crv_api_sdk::ToJson(record)}};
    return out;
}

}  // namespace models
