/*
 * Builds the process-wide settings record in layers: a compiled-in set first, then the deployment
 * settings file over it, then a hand-over to the HTTP framework. Load runs these steps in that
 * order for both LoadConfiguration and LoadRemoteConfiguration, which differ only in the set they
 * start from. ApplyDeploymentSettings parses the file's text and writes through a table of
 * pointers into the record, so the file can change a field only if DeploymentKeys lists it.
 * PeekHTTPPort repeats the first two layers on a private record. Load writes the shared record
 * without a lock, so it has to finish before other threads read it.
 */
#include "conf/configuration.hpp"

#include <charconv>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <variant>

#include "framework/app_settings.hpp"
#include "framework/http_server.hpp"
#include "framework/paths.hpp"
#include "framework/text.hpp"

namespace conf {

// Until Load assigns a set, this holds just the struct's member defaults, such as empty strings
// and an HTTPPort of 0.
ConfigurationRecord Configuration;

namespace {

// Repeats the HTTPPort of MakeFirstSet as text. A port changed in the settings file does not
// change this address, so the AuthorizedCallbackUrl keys must be set along with it if providers
// are to redirect to the new port.
const char* const kLocalRoot = "http://localhost:59269";

// Works from constants alone, so callers may alter the copy they get. Fields not assigned here
// keep the struct's defaults: client ids, secrets and the Facebook and Yahoo fields stay empty
// until the file supplies them, DecryptedSizeLimit stays at 1 GiB and MessageSizeLimit at 256 MiB.
ConfigurationRecord MakeFirstSet() {
    ConfigurationRecord c;
    c.AppName = "Corvane";
    c.Version = "1.0.1";
    // Also picks the section of the settings file that takes effect, here [prod]. RunMode is not a
    // deployment key, so the file cannot switch it.
    c.RunMode = "prod";
    c.ServerName = "corvane";
    c.HTTPPort = 59269;
    c.HTTPMaxConnections = static_cast<int64_t>(framework::kDefaultMaxConnections);
    c.Autorender = true;
    c.Copyrequestbody = true;
    c.EnableDocs = true;
    c.ApiPaginationItem = 25;
    c.NoAvatarUrl = "/static/assets/no_avatar.png";
    c.VersionUpdateIcon = "/static/assets/icon_notify.png";
    // Layouts of the C library's strftime/strptime family.
    c.CrvTimeFormat = "%Y-%m-%dT%H:%M:%S%z";
    c.Oauth2TimeFormat = "%Y-%m-%dT%H:%M:%S.%f%z";
    c.ContactPageSize = 25;
    c.EmailListTextLimit = 500;
    c.EncryptedByCorvaneText = "Encrypted by Corvane";
    c.DefaultSignatureText = "Sent by Corvane - Powered by Halvorn";
    c.FriendshipRequestedNotificationText = "%s wants to be your secure contact.";
    c.FriendshipAcceptedNotificationText = "%s accepted your secure contact request.";
    c.EnableAdmin = false;
    c.EmailAccountSetupErrorMessage =
        "We had an issue setting up your email account. Check your password and /or settings and "
        "try again. If it still doesn't work, check out the <b>Support</b> section of the app.";
    c.EmailAccountManualSetupErrorMessage =
        "We were unable to connect to your email provider. You may want to verify the exact "
        "settings required by them, as well as your correct username and password for this email "
        "account.";
    c.CheckForUpdateUrl = "https://www.corvane.com/webapp/windowsx64/update.xml";
    c.ThunderbirdAutoconfigUrl = "https://autoconfig.thunderbird.net/v1.1/";
    c.NewVersionAvailableHeader = "New Version Available";
    // The first %s stands for the version in use and the second for the latest one; a rewording
    // has to keep both in this order.
    c.NewVersionAvailableContent = "You are currently using - %s <br> Please download the latest version %s";
    c.ContactFetchingInterval = 1;

    c.RestApi.TimeOut = 360;
    c.CrvRestApi.BaseUrl = "https://api.corvane.com/";

    c.Session.SessionOn = true;
    c.Session.EnableSetCookie = true;
    c.Session.SessionName = "corvanesessionid";
    c.Session.SessionGCMaxLifetime = 3600;
    c.Session.SessionProvider = "memory";
    c.Session.ProviderConfig = "./tmp";

    c.Log.LogEnabled = true;

    auto& g = c.Oauth.Google;
    // Host and port share one string; 993 is the standard port of IMAP over TLS.
    g.ImapHost = "imap.gmail.com:993";
    g.FeedsContactsUrl = "https://www.google.com/m8/feeds/contacts/default/full/";
    g.ProfileUrl = "https://www.googleapis.com/plus/v1/people/me";
    g.AuthorizedCallbackUrl = kLocalRoot;
    g.AuthUrl = "https://accounts.google.com/o/oauth2/auth";
    g.TokenUrl = "https://accounts.google.com/o/oauth2/token";

    auto& m = c.Oauth.Microsoft;
    m.ImapHost = "imap-mail.outlook.com:993";
    m.FeedsContactsUrl = "https://outlook.office.com/api/v2.0/me/contacts";
    m.ProfileUrl = "https://outlook.office.com/api/v2.0/me";
    m.AuthorizedCallbackUrl = kLocalRoot;
    m.AuthUrl = "https://login.live.com/oauth20_authorize.srf";
    m.TokenUrl = "https://login.live.com/oauth20_token.srf";

    auto& t = c.Oauth.Twitter;
    t.AuthorizedCallbackUrl = kLocalRoot;
    // OAuth 1.0a uses the next three addresses in turn: fetch a request token, send the user to
    // authorize it, exchange it for an access token.
    t.RequestTokenUrl = "https://api.twitter.com/oauth/request_token";
    t.AuthorizeUrl = "https://api.twitter.com/oauth/authorize";
    t.AccessTokenUrl = "https://api.twitter.com/oauth/access_token";
    t.VerifyCredentialsUrl = "https://api.twitter.com/1.1/account/verify_credentials.json";

    auto& l = c.Oauth.Linkedin;
    l.AuthorizedCallbackUrl = kLocalRoot;
    l.ProfileUrl = "https://api.linkedin.com/v1/people/~:(id,public-profile-url)?format=json";
    l.AuthUrl = "https://www.linkedin.com/uas/oauth2/authorization";
    l.TokenUrl = "https://www.linkedin.com/uas/oauth2/accessToken";
    return c;
}

// A whole-number setting and the values it may take; a value outside them
// is an error, never cut down to fit.
struct WholeNumber {
    int64_t* field;
    // Both bounds are inclusive: with 1 and 65535, port 65535 passes while 0 and 65536 are
    // refused.
    int64_t min;
    int64_t max;
};

using Target = std::variant<std::string*, WholeNumber>;

// The keys a deployment may set: every secret, every outside service's
// address, the CA bundle, the port, the connection bound, the bound of a
// decryption's output and the largest message downloaded. Everything else
// stays compiled in.
std::map<std::string, Target> DeploymentKeys(ConfigurationRecord& c) {
    // The entries hold addresses of members of c, so the map is usable only while that record
    // lives, and a write through it changes the record at once. Keys must match the file's
    // spelling exactly, case included.
    std::map<std::string, Target> keys = {
        {"HTTPPort", WholeNumber{&c.HTTPPort, 1, 65535}},
        {"HTTPMaxConnections", WholeNumber{&c.HTTPMaxConnections, 1, 65536}},
        {"DecryptedSizeLimit", WholeNumber{&c.DecryptedSizeLimit, 1, int64_t{1} << 62}},
        {"MessageSizeLimit", WholeNumber{&c.MessageSizeLimit, 1, 4294967295}},
        {"CheckForUpdateUrl", &c.CheckForUpdateUrl},
        {"ThunderbirdAutoconfigUrl", &c.ThunderbirdAutoconfigUrl},
        {"RestApi.ClientId", &c.RestApi.ClientId},
        {"RestApi.ClientSecret", &c.RestApi.ClientSecret},
        {"CrvRestApi.BaseUrl", &c.CrvRestApi.BaseUrl},
        {"CrvRestApi.ClientId", &c.CrvRestApi.ClientId},
        {"CrvRestApi.ClientSecret", &c.CrvRestApi.ClientSecret},
        {"TLS.CaFile", &c.TLS.CaFile},
        {"SampleApi.DemoUserPassword", &c.SampleApi.DemoUserPassword},
        {"Oauth.Facebook.AppId", &c.Oauth.Facebook.AppId},
        {"Oauth.Facebook.ClientId", &c.Oauth.Facebook.ClientId},
        {"Oauth.Facebook.ClientSecret", &c.Oauth.Facebook.ClientSecret},
        {"Oauth.Facebook.FeedsContactsUrl", &c.Oauth.Facebook.FeedsContactsUrl},
        {"Oauth.Twitter.ConsumerKey", &c.Oauth.Twitter.ConsumerKey},
        {"Oauth.Twitter.ConsumerSecret", &c.Oauth.Twitter.ConsumerSecret},
        {"Oauth.Twitter.AuthorizedCallbackUrl", &c.Oauth.Twitter.AuthorizedCallbackUrl},
        {"Oauth.Twitter.FeedsContactsUrl", &c.Oauth.Twitter.FeedsContactsUrl},
        {"Oauth.Twitter.RequestTokenUrl", &c.Oauth.Twitter.RequestTokenUrl},
        {"Oauth.Twitter.AuthorizeUrl", &c.Oauth.Twitter.AuthorizeUrl},
        {"Oauth.Twitter.AccessTokenUrl", &c.Oauth.Twitter.AccessTokenUrl},
        {"Oauth.Twitter.VerifyCredentialsUrl", &c.Oauth.Twitter.VerifyCredentialsUrl},
        {"Oauth.Linkedin.ClientId", &c.Oauth.Linkedin.ClientId},
        {"Oauth.Linkedin.ClientSecret", &c.Oauth.Linkedin.ClientSecret},
        {"Oauth.Linkedin.AuthorizedCallbackUrl", &c.Oauth.Linkedin.AuthorizedCallbackUrl},
        {"Oauth.Linkedin.ProfileUrl", &c.Oauth.Linkedin.ProfileUrl},
        {"Oauth.Linkedin.AuthUrl", &c.Oauth.Linkedin.AuthUrl},
        {"Oauth.Linkedin.TokenUrl", &c.Oauth.Linkedin.TokenUrl},
        {"YAHOO_CLIENT_ID", &c.YahooApp.ClientId},
        {"YAHOO_CLIENT_SECRET", &c.YahooApp.ClientSecret},
        {"YAHOO_AUTHORIZED_CALL2BACK_URL", &c.YahooApp.AuthorizedCallbackUrl},
        {"YAHOO_AUTHURL", &c.YahooApp.AuthUrl},
        {"YAHOO_TOKENURL", &c.YahooApp.TokenUrl},
        {"DeveloperProbe.MailboxAddress", &c.DeveloperProbe.MailboxAddress},
        {"DeveloperProbe.MailboxPassword", &c.DeveloperProbe.MailboxPassword},
    };
    // Yahoo is left out because its two endpoints arrive through YAHOO_AUTHURL and YAHOO_TOKENURL;
    // "Oauth.Yahoo.AuthUrl" in the file therefore counts as an unknown key.
    for (auto [name, p] : {std::pair{"Google", &c.Oauth.Google}, std::pair{"Microsoft", &c.Oauth.Microsoft}}) {
        // The explicit std::string is needed because name is a plain character pointer, which
        // cannot be added to a literal. The first round gives "Oauth.Google." and so the key
        // "Oauth.Google.AuthUrl".
        std::string base = std::string("Oauth.") + name + ".";
        keys[base + "AuthUrl"] = &p->AuthUrl;
        keys[base + "TokenUrl"] = &p->TokenUrl;
    }
    // These fields are settable for all three providers, so Yahoo joins here.
    for (auto [name, p] : {std::pair{"Google", &c.Oauth.Google}, std::pair{"Microsoft", &c.Oauth.Microsoft},
                           std::pair{"Yahoo", &c.Oauth.Yahoo}}) {
        std::string base = std::string("Oauth.") + name + ".";
        keys[base + "ClientId"] = &p->ClientId;
        keys[base + "ClientSecret"] = &p->ClientSecret;
        keys[base + "ImapHost"] = &p->ImapHost;
        keys[base + "FeedsContactsUrl"] = &p->FeedsContactsUrl;
        keys[base + "ProfileUrl"] = &p->ProfileUrl;
        keys[base + "AuthorizedCallbackUrl"] = &p->AuthorizedCallbackUrl;
    }
    return keys;
}

// Stripping the carriage return lets a file with Windows line ends parse like any other.
std::string Trim(const std::string& s) { return std::string(framework::TrimChars(s, " \t\r\n")); }

// Keeps a file that cannot be opened (nullopt) apart from an empty one (an empty string): Load may
// treat the first as an error, while the second just changes nothing.
std::optional<std::string> ReadDeploymentFile(const std::filesystem::path& path) {
    std::ifstream in(path);
    if (!in) return std::nullopt;
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

framework::Result<std::vector<std::string>> Load(ConfigurationRecord set) {
    Configuration = std::move(set);
    std::vector<std::string> unknown;
    auto path = DeploymentSettingsPath();
    if (auto text = ReadDeploymentFile(path)) {
        // The overlay works on the shared record itself, not on a copy. On failure the function
        // returns before ApplyFrameworkSettings, so the framework never receives values from a
        // rejected file.
        auto applied = ApplyDeploymentSettings(Configuration, *text);
        if (!applied) return framework::Fail(path.string() + ": " + applied.error().text);
        unknown = std::move(*applied);
        // An unknown key is reported and handed back but does not stop the load.
        for (const auto& key : unknown) std::cerr << "Unknown setting in " << path.string() << ": " << key << "\n";
    } else if (std::getenv("CORVANE_APP_CONF")) {
        // Without the environment variable a missing file is normal and the compiled-in values
        // stand. With it set, somebody asked for a particular file, so going on without one would
        // hide the mistake.
        return framework::Fail("Cannot read the settings file " + path.string());
    }
    // Has to follow the overlay, or the framework would get the compiled-in port instead of the
    // one from the file.
    ApplyFrameworkSettings(Configuration);
    return unknown;
}

}  // namespace

ConfigurationRecord FirstSet() { return MakeFirstSet(); }

int64_t PeekHTTPPort() {
    auto record = MakeFirstSet();
    // The result is dropped on purpose, since Load reports the same errors later. A port is stored
    // only after its range check, so "HTTPPort = 70000" leaves 59269 here.
    if (auto text = ReadDeploymentFile(DeploymentSettingsPath())) (void)ApplyDeploymentSettings(record, *text);
    return record.HTTPPort;
}

// Equals the first set except for the port, which the HTTPPort key of the file can still override.
ConfigurationRecord SecondSet() {
    auto c = MakeFirstSet();
    c.HTTPPort = 8081;
    return c;
}

std::filesystem::path DeploymentSettingsPath() {
    // A variable that is set but empty counts as unset for the choice of path.
    if (const char* p = std::getenv("CORVANE_APP_CONF"); p && *p) return p;
    return framework::ExecutableDir() / "conf" / "app.conf";
}

// Works in two passes: the whole text is parsed before the first field is written, so a line
// without '=' fails with the record untouched. A bad number is found only in the second pass, when
// entries applied before it have already been stored.
framework::Result<std::vector<std::string>> ApplyDeploymentSettings(ConfigurationRecord& record,
                                                                    const std::string& text) {
    struct Line {
        // Kept for error messages, because sorting by section changes the order of the entries.
        int number;
        std::string key;
        std::string value;
    };
    // Lines outside any section first, then those of the run mode's section.
    std::vector<Line> general;
    std::vector<Line> ofRunMode;
    std::string section;
    std::istringstream lines(text);
    std::string line;
    int number = 0;
    while (std::getline(lines, line)) {
        ++number;
        std::string t = Trim(line);
        if (t.empty() || t[0] == '#') continue;
        // A lone "[" fails this test, as its last character is not "]", so t has at least two
        // characters and the substr length cannot wrap. "[ prod ]" gives "prod", and "[]" returns
        // to the lines outside any section.
        if (t.front() == '[' && t.back() == ']') {
            section = Trim(t.substr(1, t.size() - 2));
            continue;
        }
        // Only the first '=' separates, so "a = b=c" gives key "a" and value "b=c".
        auto eq = t.find('=');
        if (eq == std::string::npos)
            return framework::Fail("line " + std::to_string(number) + " is not of the form key = value");
        Line entry{number, Trim(t.substr(0, eq)), Trim(t.substr(eq + 1))};
        // Entries of other sections are dropped here, so their keys are never looked up or
        // reported as unknown.
        if (section.empty()) general.push_back(std::move(entry));
        else if (section == record.RunMode) ofRunMode.push_back(std::move(entry));
    }
    // Appending puts the run mode's entries last, and the last write wins. Among equal keys within
    // one group the later line wins for the same reason.
    general.insert(general.end(), std::make_move_iterator(ofRunMode.begin()), std::make_move_iterator(ofRunMode.end()));

    auto keys = DeploymentKeys(record);
    std::vector<std::string> unknown;
    for (const auto& [lineNumber, key, value] : general) {
        auto it = keys.find(key);
        if (it == keys.end()) {
            unknown.push_back(key);
            continue;
        }
        // A string is taken as it stands, even empty: "TLS.CaFile =" clears the field.
        if (auto* s = std::get_if<std::string*>(&it->second)) {
            **s = value;
        } else {
            const auto& target = std::get<WholeNumber>(it->second);
            int64_t v = 0;
            // from_chars ignores the locale and accepts no plus sign. On overflow it leaves v
            // unchanged, so ec has to be checked as well as v.
            auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
            const std::string where = "line " + std::to_string(lineNumber) + ": " + key;
            // The end check refuses trailing text such as "80x". Overflow is let through, because
            // its digits do form a whole number and the range message below fits it better.
            if (value.empty() || end != value.data() + value.size() ||
                (ec != std::errc() && ec != std::errc::result_out_of_range))
                return framework::Fail(where + " needs a whole number", framework::ErrorKind::Invalid);
            if (ec == std::errc::result_out_of_range || v < target.min || v > target.max)
                return framework::Fail(where + " must lie between " + std::to_string(target.min) + " and " +
                                           std::to_string(target.max) + ", not " + value,
                                       framework::ErrorKind::Invalid);
            *target.field = v;
        }
    }
    return unknown;
}

// Load calls this last; a later change to the record reaches the framework only through another
// call.
void ApplyFrameworkSettings(const ConfigurationRecord& c) {
    auto& s = framework::Settings();
    s.AppName = c.AppName;
    s.RunMode = c.RunMode;
    s.ServerName = c.ServerName;
    s.HTTPPort = c.HTTPPort;
    s.SessionOn = c.Session.SessionOn;
    s.SessionProvider = c.Session.SessionProvider;
    s.SessionName = c.Session.SessionName;
    s.SessionGCMaxLifetime = c.Session.SessionGCMaxLifetime;
    s.EnableSetCookie = c.Session.EnableSetCookie;
    s.CopyRequestBody = c.Copyrequestbody;
}

framework::Result<std::vector<std::string>> LoadConfiguration(bool remote) {
    if (remote) return LoadRemoteConfiguration();
    return Load(FirstSet());
}

framework::Result<std::vector<std::string>> LoadRemoteConfiguration() { return Load(SecondSet()); }

}  // namespace conf
