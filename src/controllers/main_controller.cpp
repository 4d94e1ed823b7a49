/*
 * Builds the index page from a template and the browser application's configuration file. Get
 * reads the file, EmberConfiguration fills its placeholders and escapes the result, and the
 * template receives that text together with the site address and version. The request's Host
 * header decides the addresses that the page works with, so the page is made anew for each
 * request.
 */
#include "controllers/main_controller.hpp"

#include "conf/configuration.hpp"
#include "framework/files.hpp"
#include "framework/log.hpp"
#include "framework/template.hpp"

namespace controllers {
namespace {

// The search goes on behind the inserted text, so a replacement that contains the searched text is
// not replaced again: "a" to "aa" turns "aba" into "aabaa" and ends. An empty search text would
// match at each position and never finish, hence the early return.
void ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
    if (from.empty()) return;
    size_t pos = 0;
    while ((pos = text.find(from, pos)) != std::string::npos) {
        text.replace(pos, from.size(), to);
        pos += to.size();
    }
}

// "scope":"" and the same member with Google's four scopes, both escaped;
// blanks between the scopes as %20.
constexpr std::string_view kEmptyScope = "%22scope%22%3A%22%22";
constexpr std::string_view kGoogleScopes =
    "%22scope%22%3A%22"
    "https%3A%2F%2Fmail.google.com%2F"
    "%20https%3A%2F%2Fwww.google.com%2Fm8%2Ffeeds"
    "%20https%3A%2F%2Fwww.googleapis.com%2Fauth%2Fplus.login"
    "%20https%3A%2F%2Fwww.googleapis.com%2Fauth%2Fplus.profile.emails.read"
    "%22";

}  // namespace

std::string EmberConfiguration(const std::string& emberJson, const std::string& host) {
    const auto& c = conf::Configuration;
    std::string text = emberJson;
    const std::string root = "http://" + host;
    // The closing braces are part of the search text, so this does not touch
    // "{{api_endpoint_host}}", which is filled separately below.
    ReplaceAll(text, "{{api_endpoint}}", root);
    ReplaceAll(text, "oauth_callback_url", root);
    ReplaceAll(text, "{{api_endpoint_host}}", host);
    ReplaceAll(text, "{{google_client_id}}", c.Oauth.Google.ClientId);
    ReplaceAll(text, "{{microsoft_client_id}}", c.Oauth.Microsoft.ClientId);
    ReplaceAll(text, "{{twitter_client_id}}", c.Oauth.Twitter.ConsumerKey);
    // Replaced by nothing instead of being skipped, so the placeholder's own text does not stay in
    // the configuration.
    ReplaceAll(text, "{{twitter_client_secret}}", "");
    ReplaceAll(text, "{{linkedin_client_id}}", c.Oauth.Linkedin.ClientId);
    ReplaceAll(text, "{{linkedin_client_secret}}", "");
    ReplaceAll(text, "{{facebook_app_id}}", c.Oauth.Facebook.AppId);
    std::string escaped = framework::QueryEscape(text);
    // Has to follow the escaping, because both texts are already escaped; done earlier, the search
    // would find nothing, and escaping the scopes again would turn their "%3A" into "%253A". The
    // member must be written without a blank after the colon, or it does not match.
    ReplaceAll(escaped, kEmptyScope, kGoogleScopes);
    return escaped;
}

void MainController::Get() {
    const auto& app = Ctx().app;
    Res().headers.Set("Cache-Control", "no-cache");
    std::string host = Req().Header("Host");
    // A file that cannot be read counts as empty text: the page is still served, with an empty
    // EmberConf.
    std::string ember = framework::ReadWholeFile(app.AppDir() / "conf" / "ember.json").value_or("");
    framework::TemplateData values = {
        {"Website", "http://" + host},
        {"Email", ""},
        {"version", conf::Configuration.Version},
        {"EmberConf", EmberConfiguration(ember, host)},
    };
    auto page = framework::RenderTemplateFile(app.ViewsDir() / "index.tpl", values);
    if (!page) {
        // The cause goes to the log only; the browser gets a fixed text.
        logs::CountedError("index page:", page.error());
        Res().Text(500, "Internal Server Error");
        return;
    }
    Res().Html(200, std::move(*page));
}

}  // namespace controllers
