#include "controllers/main_controller.hpp"

#include <fstream>
#include <sstream>

#include "conf/configuration.hpp"

namespace controllers {
namespace {

void ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
    if (from.empty()) return;
    size_t pos = 0;
    while ((pos = text.find(from, pos)) != std::string::npos) {
        text.replace(pos, from.size(), to);
        pos += to.size();
    }
}

std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::string EscapeHtml(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&#34;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
    return out;
}

// Puts the values into the {{.Name}} fields of a page template, HTML-escaped.
// Fields without a value become empty.
std::string FillTemplate(const std::string& page, const std::map<std::string, std::string>& values) {
    std::string out;
    size_t pos = 0;
    while (true) {
        size_t open = page.find("{{", pos);
        if (open == std::string::npos) break;
        size_t close = page.find("}}", open + 2);
        if (close == std::string::npos) break;
        out.append(page, pos, open - pos);
        std::string field = page.substr(open + 2, close - open - 2);
        while (!field.empty() && field.front() == ' ') field.erase(0, 1);
        while (!field.empty() && field.back() == ' ') field.pop_back();
        if (field.starts_with(".")) {
            auto it = values.find(field.substr(1));
            if (it != values.end()) out += EscapeHtml(it->second);
        } else {
            out.append(page, open, close + 2 - open);
        }
        pos = close + 2;
    }
    out.append(page, pos, std::string::npos);
    return out;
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
    ReplaceAll(text, "{{api_endpoint}}", root);
    ReplaceAll(text, "oauth_callback_url", root);
    ReplaceAll(text, "{{api_endpoint_host}}", host);
    ReplaceAll(text, "{{google_client_id}}", c.Oauth.Google.ClientId);
    ReplaceAll(text, "{{microsoft_client_id}}", c.Oauth.Microsoft.ClientId);
    ReplaceAll(text, "{{twitter_client_id}}", c.Oauth.Twitter.ConsumerKey);
    ReplaceAll(text, "{{twitter_client_secret}}", "");
    ReplaceAll(text, "{{linkedin_client_id}}", c.Oauth.Linkedin.ClientId);
    ReplaceAll(text, "{{linkedin_client_secret}}", "");
    ReplaceAll(text, "{{facebook_app_id}}", c.Oauth.Facebook.AppId);
    std::string escaped = framework::QueryEscape(text);
    ReplaceAll(escaped, kEmptyScope, kGoogleScopes);
    return escaped;
}

void MainController::Get() {
    const auto& app = Ctx().app;
    Res().headers.Set("Cache-Control", "no-cache");
    std::string host = Req().Header("Host");
    std::string ember = ReadFile(app.AppDir() / "conf" / "ember.json");
    std::map<std::string, std::string> values = {
        {"Website", "http://" + host},
        {"Email", ""},
        {"version", conf::Configuration.Version},
        {"EmberConf", EmberConfiguration(ember, host)},
    };
    std::string page = ReadFile(app.ViewsDir() / "index.tpl");
    Res().Html(200, FillTemplate(page, values));
}

}  // namespace controllers
