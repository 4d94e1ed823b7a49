#pragma once
// The one settings record of the program. Two complete sets are compiled in;
// start-up copies the first. Client ids and secrets are not compiled in: they
// come from the deployment settings file (conf/app.conf beside the executable,
// or the file named by CORVANE_APP_CONF), which may also point the outside
// services (cloud API, update feed, autoconfig, OAuth endpoints), the CA bundle
// and the HTTP port and connection bound elsewhere. After start-up the record
// is read-only.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "framework/error.hpp"

namespace conf {

struct RestApiSettings {
    std::string ClientId;
    std::string ClientSecret;
    int64_t TimeOut = 360;
};

struct CrvRestApiSettings {
    std::string BaseUrl;
    std::string ClientId;
    std::string ClientSecret;
};

struct SessionSettings {
    bool SessionOn = true;
    bool EnableSetCookie = true;
    std::string SessionName;
    int64_t SessionGCMaxLifetime = 3600;
    std::string SessionProvider;
    std::string ProviderConfig;
};

struct LogSettings {
    bool LogEnabled = true;
};

struct OauthProvider {
    std::string ClientId;
    std::string ClientSecret;
    std::string ImapHost;
    std::string FeedsContactsUrl;
    std::string ProfileUrl;
    std::string AuthorizedCallbackUrl;
    // The provider's OAuth 2.0 authorization and token endpoints (Google and
    // Microsoft; Yahoo's come from the YAHOO_* keys).
    std::string AuthUrl;
    std::string TokenUrl;
};

struct FacebookSettings {
    std::string AppId;
    std::string ClientId;
    std::string ClientSecret;
    std::string FeedsContactsUrl;
};

struct TwitterSettings {
    std::string ConsumerKey;
    std::string ConsumerSecret;
    std::string AuthorizedCallbackUrl;
    std::string FeedsContactsUrl;
    // The OAuth 1.0a endpoints and the account verification.
    std::string RequestTokenUrl;
    std::string AuthorizeUrl;
    std::string AccessTokenUrl;
    std::string VerifyCredentialsUrl;
};

struct LinkedinSettings {
    std::string ClientId;
    std::string ClientSecret;
    std::string AuthorizedCallbackUrl;
    std::string ProfileUrl;
    std::string AuthUrl;
    std::string TokenUrl;
};

// Yahoo's OAuth 2.0 client, read from the keys "YAHOO_CLIENT_ID",
// "YAHOO_CLIENT_SECRET", "YAHOO_AUTHORIZED_CALL2BACK_URL", "YAHOO_AUTHURL" and
// "YAHOO_TOKENURL" of the deployment settings file; empty without them.
struct YahooAppSettings {
    std::string ClientId;
    std::string ClientSecret;
    std::string AuthorizedCallbackUrl;
    std::string AuthUrl;
    std::string TokenUrl;
};

// The mailbox that the developer probe of the Google IMAP server logs into
// (IMAP LOGIN). Nothing is built in: unset, the probe fails at the login.
struct DeveloperProbeSettings {
    std::string MailboxAddress;
    std::string MailboxPassword;
};

struct OauthSettings {
    OauthProvider Google;
    OauthProvider Microsoft;
    OauthProvider Yahoo;
    FacebookSettings Facebook;
    TwitterSettings Twitter;
    LinkedinSettings Linkedin;
};

// Where TLS peers are verified: an extra CA bundle (empty: the system roots).
struct TlsSettings {
    std::string CaFile;
};

// The demo user of the sample API under "/v1" gets its password from here.
struct SampleApiSettings {
    std::string DemoUserPassword;
};

struct ConfigurationRecord {
    std::string AppName;
    std::string Version;
    std::string RunMode;
    std::string ServerName;
    int64_t HTTPPort = 0;
    // The most connections the HTTP server keeps open at once (websockets
    // included), fewer when the descriptor limit leaves less room; at the
    // bound a newcomer takes the place of the connection that has waited
    // longest without a request. From 1 to 65536.
    int64_t HTTPMaxConnections = 0;
    bool Autorender = false;
    bool Copyrequestbody = false;
    bool EnableDocs = false;
    int64_t ApiPaginationItem = 0;
    std::string NoAvatarUrl;
    std::string VersionUpdateIcon;
    std::string CrvTimeFormat;
    std::string Oauth2TimeFormat;
    int64_t ContactPageSize = 0;
    int64_t EmailListTextLimit = 0;
    std::string EncryptedByCorvaneText;
    std::string DefaultSignatureText;
    std::string FriendshipRequestedNotificationText;
    std::string FriendshipAcceptedNotificationText;
    bool EnableAdmin = false;
    std::string EmailAccountSetupErrorMessage;
    std::string EmailAccountManualSetupErrorMessage;
    std::string CheckForUpdateUrl;
    std::string ThunderbirdAutoconfigUrl;
    std::string NewVersionAvailableHeader;
    std::string NewVersionAvailableContent;
    int64_t ContactFetchingInterval = 0;
    // Largest plaintext a decryption may write, in bytes: a small compressed
    // message can expand without bound.
    int64_t DecryptedSizeLimit = int64_t{1} << 30;
    // Largest message the download fetches, in bytes (its RFC822.SIZE); a
    // larger one is passed over with a log record and stays on the server,
    // and no IMAP literal may be larger.
    int64_t MessageSizeLimit = int64_t{256} << 20;
    RestApiSettings RestApi;
    CrvRestApiSettings CrvRestApi;
    SessionSettings Session;
    LogSettings Log;
    OauthSettings Oauth;
    TlsSettings TLS;
    SampleApiSettings SampleApi;
    YahooAppSettings YahooApp;
    DeveloperProbeSettings DeveloperProbe;
};

// The process-wide record.
extern ConfigurationRecord Configuration;

// The two compiled-in sets.
ConfigurationRecord FirstSet();
ConfigurationRecord SecondSet();

// Copies the first set (remote = false) or hands over to LoadRemoteConfiguration
// (remote = true), overlays the deployment settings file and applies the
// framework fields. Returns the keys of the settings file that are unknown
// (they are also reported on standard error); a malformed file is an error.
framework::Result<std::vector<std::string>> LoadConfiguration(bool remote);
framework::Result<std::vector<std::string>> LoadRemoteConfiguration();

// The HTTP port that LoadConfiguration(false) will set, read without changing
// anything: the tray needs its server's address before the configuration is
// loaded.
int64_t PeekHTTPPort();

// The deployment settings file in effect: $CORVANE_APP_CONF, else
// conf/app.conf in the executable folder.
std::filesystem::path DeploymentSettingsPath();

// Overlays "key = value" lines onto a record. Blank lines and lines starting
// with '#' are skipped. A line "[name]" starts a section: the keys of the
// section named after the record's RunMode are applied after (and so win
// over) the keys outside any section; other sections are ignored. Returns the
// unknown keys, or an error naming the line that is not of the form
// key = value or whose value does not fit its field.
framework::Result<std::vector<std::string>> ApplyDeploymentSettings(ConfigurationRecord& record,
                                                                    const std::string& text);

// Hands AppName, RunMode, ServerName, HTTPPort, the Session fields and
// Copyrequestbody to the HTTP framework's settings.
void ApplyFrameworkSettings(const ConfigurationRecord& record);

}  // namespace conf
