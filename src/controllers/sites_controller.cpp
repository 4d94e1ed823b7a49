/*
 * Serves a user's social profile sites by calling the cloud and relaying its status. The plain
 * handlers share one path: check the input, call, turn the result into JSON, log it, answer. The
 * LinkedIn and Twitter handlers first prove the profile through OAuth and then leave creating or
 * updating the site to RegisterSocialSite, whose status and body they serve. GetAll also brings
 * the local copy in line with the cloud's list.
 */
#include "controllers/sites_controller.hpp"

#include "controllers/cloud_answer.hpp"
#include "controllers/engine_of.hpp"
#include "crv_api_sdk/api/account.hpp"
#include "framework/text.hpp"
#include "lib/oauth2utils/oauth2utils.hpp"
#include "models/contacts/site_registration.hpp"
#include "models/store/social_media.hpp"

namespace controllers {

using framework::orm::Json;

namespace {

// Gives a failed OAuth step the same body shape as a validation error, with the error's text as
// its description.
Json OAuthFailure(const framework::Error& error) { return models::ValidationError{"oauth2", error.text}.ToJson(); }

}  // namespace

std::vector<framework::RouteRow<SitesController>> SitesController::Rows() {
    using C = SitesController;
    return {
        {"post", "/", "Post", &C::Post},
        {"post", "/linkedin", "Linkedin", &C::Linkedin},
        {"post", "/twitter", "Twitter", &C::Twitter},
        {"get", "/:id", "GetOne", &C::GetOne},
        {"get", "/", "GetAll", &C::GetAll},
        {"put", "/:id", "Put", &C::Put},
        {"delete", "/:id", "Delete", &C::Delete},
        {"get", "/twitter_auth_url", "GetTwitterOauthLink", &C::GetTwitterOauthLink},
    };
}

void SitesController::Post() {
    NewMediaSiteRequest request{GetString("site_type"), GetString("profile_url")};
    if (auto invalid = models::IsValid(request)) return ServeJSON(invalid->ToJson(), 401);
    auto created = crv_api::SubmitSocialMediaSite(EngineOf(Ctx()).Http(), Ctx().User().ServerToken, request.SiteType,
                                                  request.ProfileUrl);
    const int status = crv_api::StatusOf(created);
    Json result = crv_api_sdk::ResultToJson(created);
    LogCloudCall(created.has_value(), "POST", "/sites", result, status);
    // The log above gets the bare record; the browser gets it under "site", or the error record
    // unwrapped.
    PassThrough(*this, status, created ? Json{{"site", result}} : result);
}

void SitesController::GetOne() {
    // An ":id" that is not a number becomes 0, and the cloud is still asked for it.
    const int64_t id = framework::DecimalOrZero(Param(":id"));
    auto site = crv_api::GetSocialMediaSite(EngineOf(Ctx()).Http(), Ctx().User().ServerToken, id);
    const int status = crv_api::StatusOf(site);
    Json result = crv_api_sdk::ResultToJson(site);
    LogCloudCall(site.has_value(), "GET", "/sites/" + std::to_string(id), result, status);
    PassThrough(*this, status, site ? Json{{"site", result}} : result);
}

void SitesController::GetAll() {
    const auto& user = Ctx().User();
    auto sites = crv_api::GetSocialMediaSites(EngineOf(Ctx()).Http(), user.ServerToken);
    const int status = crv_api::StatusOf(sites);
    Json result = crv_api_sdk::ResultToJson(sites);
    // Runs only when the fetch succeeded, so an unreachable cloud leaves the local copy as it was.
    // The answer is built from the cloud's list, not from the local copy.
    if (sites) models::SyncSocialMedias(user.CrvUserId, sites->Value);
    LogCloudCall(sites.has_value(), "GET", "/sites", result, status);
    PassThrough(*this, status, sites ? Json{{"sites", result}} : result);
}

void SitesController::Put() {
    NewMediaSiteRequest request{GetString("site_type"), GetString("profile_url")};
    if (auto invalid = models::IsValid(request)) return ServeJSON(invalid->ToJson(), 401);
    const int64_t id = framework::DecimalOrZero(Param(":id"));
    auto updated = crv_api::UpdateSocialMediaSite(EngineOf(Ctx()).Http(), Ctx().User().ServerToken, id,
                                                  request.SiteType, request.ProfileUrl);
    const int status = crv_api::StatusOf(updated);
    // The log record carries an empty string in place of the body; the browser still gets the
    // cloud's record below.
    LogCloudCall(updated.has_value(), "PUT", "/sites/" + std::to_string(id), Json(""), status);
    PassThrough(*this, status, crv_api_sdk::ResultToJson(updated));
}

void SitesController::Delete() {
    const int64_t id = framework::DecimalOrZero(Param(":id"));
    auto deleted = crv_api::DeleteSocialMediaSite(EngineOf(Ctx()).Http(), Ctx().User().ServerToken, id);
    const int status = crv_api::StatusOf(deleted);
    LogCloudCall(deleted.has_value(), "DELETE", "/sites/" + std::to_string(id), Json(""), status);
    // Only the status is sent, also on failure, so an error record is not visible to the browser
    // here.
    Res().Write(status, "", "");
}

void SitesController::Linkedin() {
    NewMediaSiteRequestByCode request{GetString("code")};
    if (auto invalid = models::IsValid(request)) return ServeJSON(invalid->ToJson(), 401);
    auto& engine = EngineOf(Ctx());
    // First of three steps that feed each other: code and state give a token, the token gives a
    // current access token, and that gives the profile. A failure at any step answers 401, and no
    // site is registered.
    auto token = oauth2utils::GetClientAuthorizationTokenFromCode(engine.Http(), engine.Clock(), "linkedin",
                                                                  request.Code, GetString("state"));
    if (!token) return ServeJSON(OAuthFailure(token.error()), 401);
    auto current = oauth2utils::GetClientAccessToken(engine.Http(), engine.Clock(), "linkedin", *token);
    if (!current) return ServeJSON(OAuthFailure(current.error()), 401);
    auto profile = oauth2utils::GetOauthProfile(engine.Http(), engine.Clock(), "linkedin", *current);
    if (!profile) return ServeJSON(OAuthFailure(profile.error()), 401);
    // The profile is a variant; if it holds another provider's type, get_if returns null and the
    // address stays empty.
    const auto* linkedin = std::get_if<oauth2utils::LinkedinOauthProfile>(&*profile);
    const std::string address = linkedin ? linkedin->PublicProfileUrl : std::string();
    const auto& user = Ctx().User();
    auto registered =
        models::RegisterSocialSite(EngineOf(Ctx()).Http(), user.CrvUserId, user.ServerToken, "linkedin", address);
    ServeJSON(registered.Body, registered.Status);
}

void SitesController::Twitter() {
    NewTwitterSiteRequest request{GetString("oauth_token"), GetString("oauth_verifier")};
    if (auto invalid = models::IsValid(request)) return ServeJSON(invalid->ToJson(), 401);
    auto& engine = EngineOf(Ctx());
    // Exchanges the token and verifier for the Twitter user's record, so the screen name comes
    // from Twitter and not from the form.
    auto twitterUser = oauth2utils::ParseTwitterAuthorizationURL(engine.Http(), engine.Clock(), request.OauthToken,
                                                                 request.OauthVerifier);
    if (!twitterUser) return ServeJSON(OAuthFailure(twitterUser.error()), 401);
    const auto name = twitterUser->find("screen_name");
    // A missing or non-string "screen_name" becomes an empty string, which leaves the address
    // below as the bare profile base; "alice" gives the base followed by alice.
    const std::string screenName = name != twitterUser->end() && name->is_string() ? name->get<std::string>() : "";
    const auto& user = Ctx().User();
    auto registered = models::RegisterSocialSite(EngineOf(Ctx()).Http(), user.CrvUserId, user.ServerToken, "twitter",
                                                 kTwitterProfileBase + screenName);
    // Registering may update a site instead of creating one. Only then are ServerId and
    // UpdateStatus logged, with 204 counted as success.
    if (registered.Updated)
        LogCloudCall(registered.UpdateStatus == 204, "PUT", "/sites/" + std::to_string(registered.ServerId), Json(""),
                     registered.UpdateStatus);
    ServeJSON(registered.Body, registered.Status);
}

void SitesController::GetTwitterOauthLink() {
    std::string url = oauth2utils::GetTwitterAuthorizationURL(EngineOf(Ctx()).Http(), EngineOf(Ctx()).Clock());
    const std::string authorize = oauth2utils::GetTwitterConfig().AuthorizeURL;
    // Must match how the authorization URL joins its parameter: "?" normally, "&" if the
    // configured address already has a query. With the wrong joiner the prefix would not be found
    // and the whole URL would go out as the token.
    const std::string prefix = authorize + (authorize.find('?') == std::string::npos ? "?" : "&") + "oauth_token=";
    // Cuts the prefix out wherever it occurs, leaving the token: with an authorize address of A,
    // "A?oauth_token=x%2Fy" becomes "x%2Fy", which is decoded to "x/y" below.
    for (auto at = url.find(prefix); !prefix.empty() && at != std::string::npos; at = url.find(prefix))
        url.erase(at, prefix.size());
    ServeJSON(Json{{"oauth_token", framework::UrlDecode(url, true)}});
}

}  // namespace controllers
