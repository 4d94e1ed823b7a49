#pragma once
// The user's social profile sites: /api/sites.
//
//   POST   /api/sites                   Post                 create in the cloud, 201 {"site"}
//   GET    /api/sites/:id               GetOne               200 {"site"}
//   GET    /api/sites                   GetAll               200 {"sites"}; the local copy follows
//   PUT    /api/sites/:id               Put                  204
//   DELETE /api/sites/:id               Delete               204 (never a body)
//   POST   /api/sites/linkedin          Linkedin             prove a LinkedIn profile, 201 {"site"}
//   POST   /api/sites/twitter           Twitter              prove a Twitter profile, 201 {"site"}
//   GET    /api/sites/twitter_auth_url  GetTwitterOauthLink  200 {"oauth_token"}
//
// ":id" is the cloud's site id. The plain handlers pass the cloud's status
// and its error record through; invalid input answers 401 with the
// validation error before any outside call; a failed OAuth step answers 401
// {"error": "oauth2", ...}. Every handler acts for its own request's sign-in
// (Ctx().User()). No log record carries a code, token or verifier.
#include <string>
#include <vector>

#include "framework/controller.hpp"
#include "models/store/validation.hpp"

namespace controllers {

struct NewMediaSiteRequest {
    std::string SiteType;
    std::string ProfileUrl;
    static models::Rules<NewMediaSiteRequest> ValidationRules() {
        namespace rule = models::rule;
        return {{"SiteType", &NewMediaSiteRequest::SiteType, {rule::Required}},
                {"ProfileUrl", &NewMediaSiteRequest::ProfileUrl, {rule::Required}}};
    }
};

struct NewMediaSiteRequestByCode {
    std::string Code;
    static models::Rules<NewMediaSiteRequestByCode> ValidationRules() {
        return {{"Code", &NewMediaSiteRequestByCode::Code, {models::rule::Required}}};
    }
};

struct NewTwitterSiteRequest {
    std::string OauthToken;
    std::string OauthVerifier;
    static models::Rules<NewTwitterSiteRequest> ValidationRules() {
        namespace rule = models::rule;
        return {{"OauthToken", &NewTwitterSiteRequest::OauthToken, {rule::Required}},
                {"OauthVerifier", &NewTwitterSiteRequest::OauthVerifier, {rule::Required}}};
    }
};

// The public address of a Twitter user's profile page.
inline constexpr const char* kTwitterProfileBase = "https://twitter.com/";

class SitesController : public framework::Controller {
public:
    static constexpr const char* kName = "SitesController";
    // Every route of the group, in the route table's order.
    static std::vector<framework::RouteRow<SitesController>> Rows();

    void Post();
    void GetOne();
    void GetAll();
    void Put();
    void Delete();
    // Takes "code" and the "state" that came back with it from the
    // authorization URL this program issued (GET /api/oauth2/urls): a code
    // from a flow the program did not start is refused.
    void Linkedin();
    void Twitter();
    void GetTwitterOauthLink();
};

}  // namespace controllers
