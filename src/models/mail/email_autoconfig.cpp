/*
 * Looks up a mail domain's IMAP and SMTP servers in an online XML database and turns the answer
 * into an account's settings row. Both set-ups share one path: the domain is cut from an address,
 * the document is fetched and parsed, ApplyServers copies the chosen servers into a record, and
 * Store updates or inserts it. The password path builds its record afresh and tries the servers
 * before storing; the OAuth path starts from the stored row and calls the cloud afterwards, with
 * the row's id. A refreshed token takes the OAuth path too, with a narrower write of the token
 * alone as the fallback. A failed lookup ends either set-up before Store.
 */
#include "models/mail/email_autoconfig.hpp"

#include <charconv>
#include <chrono>

#include <pugixml.hpp>

#include "conf/configuration.hpp"
#include "framework/http.hpp"
#include "framework/http_client.hpp"
#include "framework/log.hpp"
#include "framework/text.hpp"
#include "models/engine/imap_connection.hpp"
#include "models/store/email_settings.hpp"
#include "models/store/oauth_access_token.hpp"
#include "models/store/secret_keepers.hpp"

namespace models {

namespace {

using framework::ErrorKind;
using framework::Fail;

// Consumer mail domains under which the database describes Google's and
// Microsoft's servers: an OAuth grant of those providers is set up from them
// whatever domain the login has.
constexpr const char* kGoogleLookupDomain = "gmail.com";
constexpr const char* kMicrosoftLookupDomain = "hotmail.com";

// A lookup never holds a request thread for long, and a document is small.
constexpr std::chrono::seconds kLookupConnectTimeout{10};
constexpr std::chrono::seconds kLookupTotalTimeout{30};
// 1 shifted left by 20 is 1,048,576 bytes, so the bound is 1 MiB.
constexpr std::size_t kMaxDocumentBytes = 1u << 20;

// A missing child gives an empty string rather than an error: pugixml answers lookups on an absent
// node with empty text. Callers therefore test for emptiness.
std::string TrimmedText(const pugi::xml_node& node, const char* child) {
    return std::string(framework::TrimChars(node.child(child).text().get(), " \t\r\n"));
}

IncomingOutgoingServer ReadServer(const pugi::xml_node& node) {
    IncomingOutgoingServer s;
    // The type is taken untrimmed, unlike the element texts below, and is later compared exactly,
    // so " imap" with a space would not be chosen.
    s.Type = node.attribute("type").value();
    s.Hostname = TrimmedText(node, "hostname");
    s.Port = TrimmedText(node, "port");
    s.SocketType = TrimmedText(node, "socketType");
    s.Username = TrimmedText(node, "username");
    s.Authentication = TrimmedText(node, "authentication");
    return s;
}

// A port of the document: a decimal number from 1 to 65535, else 0.
int64_t PortNumber(const std::string& text) {
    int64_t port = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
    // Comparing end with the end of the text refuses trailing characters: "993" gives 993, while
    // "993x", "65536" and an empty text all give 0.
    if (ec != std::errc() || end != text.data() + text.size() || port < 1 || port > 65535) return 0;
    return port;
}

// The servers of the lookup into the record; an entry without a host name
// leaves the record's fields as they are.
void ApplyServers(EmailSettings& s, const EmailProviderConfig& config) {
    // An empty host name is how GetEmailProviderConfig reports that no suitable server was found.
    // In the OAuth set-up the record may be a copy of the stored row, so skipping the block keeps
    // the servers stored earlier; in the password set-up the fields keep their defaults.
    if (auto in = config.find("incoming"); in != config.end() && !in->second.Hostname.empty()) {
        s.IncomingServerType = "imap";
        s.IncomingServerHost = in->second.Hostname;
        // An unusable port does not reject the server: the host is still written, with port 0.
        s.IncomingServerPort = PortNumber(in->second.Port);
        s.IncomingSecurityType = SecurityTypeFromRemote(in->second.SocketType);
    }
    if (auto out = config.find("outgoing"); out != config.end() && !out->second.Hostname.empty()) {
        s.OutgoingServerType = "smtp";
        s.OutgoingServerHost = out->second.Hostname;
        s.OutgoingServerPort = PortNumber(out->second.Port);
        s.OutgoingSecurityType = SecurityTypeFromRemote(out->second.SocketType);
    }
}

// The part after the one "@", or none.
std::optional<std::string> DomainOfAddress(const std::string& address) {
    const auto at = address.find('@');
    if (at == std::string::npos || address.find('@', at + 1) != std::string::npos) return std::nullopt;
    return address.substr(at + 1);
}

// Writes the record over the row `existingId` (0: inserts it); the row's id.
framework::Result<int64_t> Store(EmailSettings& record, int64_t existingId) {
    if (existingId != 0) {
        // The id selects the row to overwrite, so it must be set before the update; the whole
        // record is handed over, which is why callers first copy in whatever has to survive from
        // the old row.
        record.Id = existingId;
        if (auto updated = UpdateEmailSettingsById(record); !updated) return Fail(updated.error());
        return existingId;
    }
    record.Id = 0;
    return AddEmailSettings(record);
}

}  // namespace

framework::Result<EmailDomainInfoResult> ParseEmailDomainInfo(std::string_view xml) {
    pugi::xml_document doc;
    pugi::xml_parse_result parsed = doc.load_buffer(xml.data(), xml.size());
    // An empty buffer also ends here, since pugixml reports a document without a root element as a
    // parse failure.
    if (!parsed) return Fail(std::string("XML syntax error: ") + parsed.description(), ErrorKind::Invalid);
    pugi::xml_node root = doc.document_element();
    if (std::string_view(root.name()) != "clientConfig")
        return Fail(std::string("expected element type <clientConfig> but have <") + root.name() + ">",
                    ErrorKind::Invalid);
    EmailDomainInfoResult result;
    result.Version = root.attribute("version").value();
    // Without an emailProvider element this is a null node: the loops below run zero times and the
    // result is a success with empty lists, which the lookup later turns into two empty servers.
    pugi::xml_node provider = root.child("emailProvider");
    result.Provider.Id = provider.attribute("id").value();
    for (pugi::xml_node d : provider.children("domain"))
        result.Provider.Domain.emplace_back(framework::TrimChars(d.text().get(), " \t\r\n"));
    for (pugi::xml_node s : provider.children("incomingServer"))
        result.Provider.IncomingServer.push_back(ReadServer(s));
    for (pugi::xml_node s : provider.children("outgoingServer"))
        result.Provider.OutgoingServer.push_back(ReadServer(s));
    return result;
}

bool IsMailDomainName(std::string_view domain) {
    if (domain.empty() || domain.size() > 253) return false;
    for (std::string_view label : framework::Split(domain, ".")) {
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
        for (char c : label) {
            // Explicit ASCII ranges do not depend on the locale and refuse bytes above 127, so an
            // internationalised domain passes only in its "xn--" form. Characters such as "/",
            // "?", "@" and ":" are refused as well, so the domain cannot change the structure of
            // the lookup URL.
            const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
            if (!ok) return false;
        }
    }
    return true;
}

framework::Result<EmailProviderConfig> GetEmailProviderConfig(framework::HttpClient& http, const std::string& domain) {
    const std::string lower = framework::AsciiLower(domain);
    // The check must stay ahead of the request, because the domain is appended to the configured
    // URL.
    if (!IsMailDomainName(lower)) return Fail("Invalid mail domain", ErrorKind::Invalid);
    framework::HttpRequest request("GET", conf::Configuration.ThunderbirdAutoconfigUrl + framework::QueryEscape(lower));
    request.Options.HttpsOnly = true;
    request.Options.ConnectTimeout = kLookupConnectTimeout;
    request.Options.TotalTimeout = kLookupTotalTimeout;
    request.Options.MaxBodyBytes = kMaxDocumentBytes;
    auto answer = http.Send(request);
    if (!answer) return Fail(answer.error());
    // The status is tested before parsing, so the body of an error page is never read as a
    // configuration.
    if (answer->Status != 200) return Fail("Could not found the info", ErrorKind::NotFound);
    auto info = ParseEmailDomainInfo(answer->Body);
    if (!info) return Fail(info.error());

    // Both keys exist from the start, so a caller finds each one even when no server matched and
    // has to look at the host name instead.
    EmailProviderConfig config{{"incoming", {}}, {"outgoing", {}}};
    // Document order decides: with entries pop3, imap (host A), imap (host B), the loop passes
    // over the first, takes host A and stops.
    for (const auto& s : info->Provider.IncomingServer) {
        if (s.Type == "imap") {
            config["incoming"] = s;
            break;
        }
    }
    for (const auto& s : info->Provider.OutgoingServer) {
        if (s.Type == "smtp") {
            config["outgoing"] = s;
            break;
        }
    }
    // The port is still text here, so the comparison is between strings; an outgoing record that
    // stayed empty has an empty port and is left alone.
    if (config["outgoing"].Port == "465") config["outgoing"].Port = "587";
    return config;
}

framework::Result<int64_t> AutoConfigureNonOauthEmailSettings(framework::HttpClient& http,
                                                              MailPasswordKeeper& passwords,
                                                              const std::shared_ptr<imap::Dialer>& imapDialer,
                                                              const EmailAccount& account, const std::string& password,
                                                              int64_t crvUserId,
                                                              const std::shared_ptr<smtp::Dialer>& smtpDialer) {
    auto enciphered = passwords.Encipher(crvUserId, password);
    if (!enciphered) return Fail(enciphered.error());
    // The record starts blank, so anything of an existing row that should outlive the set-up has
    // to be copied explicitly further down.
    EmailSettings record;
    record.EmailAccountId = account.Id;
    record.EmailAddress = account.EmailAccountEmail;
    record.IncomingUsername = account.EmailAccountEmail;
    record.OutgoingUsername = account.EmailAccountEmail;
    record.IncomingPassword = *enciphered;
    record.OutgoingPassword = *enciphered;

    auto domain = DomainOfAddress(account.EmailAccountEmail);
    if (!domain) return Fail("Invalid Email", ErrorKind::Invalid);
    auto config = GetEmailProviderConfig(http, *domain);
    if (!config) {
        logs::Error("autoconfig lookup failed", config.error());
        return Fail(kAutoConfigureFailed, config.error().kind);
    }
    ApplyServers(record, *config);

    int64_t existingId = 0;
    // A non-zero existingId makes Store overwrite this row instead of adding a second one for the
    // account.
    if (auto existing = GetEmailSettingsByEmailAccountId(account.Id)) {
        existingId = existing->Id;
        // The cloud's records of this account are updated, never made again.
        record.CrvIncomingId = existing->CrvIncomingId;
        record.CrvOutgoingId = existing->CrvOutgoingId;
        // The passwords it replaces are not held any longer.
        for (const auto* replaced : {&existing->IncomingPassword, &existing->OutgoingPassword})
            if (*replaced != *enciphered) passwords.Drop(crvUserId, *replaced);
    }

    // The servers are tried with the clear password, while the record carries only the enciphered
    // one. This runs after ApplyServers because the check needs the hosts and ports.
    auto checked = record.AuthenciateIncomingOutgoingServer(password, password, imapDialer, smtpDialer);
    record.FailedLoginAttempt = 0;
    record.IsAuthenticated = checked ? 1 : 0;
    // Storing comes before the result of the check is acted on, so a refused password still leaves
    // a row with the servers found and IsAuthenticated 0.
    auto stored = Store(record, existingId);
    // A failed check outranks a failed store: the caller gets the set-up message, and the store's
    // error goes only to the log.
    if (!checked) {
        logs::Error("email auth error", checked.error());
        if (!stored) logs::Error("email settings not stored", stored.error());
        return Fail(conf::Configuration.EmailAccountSetupErrorMessage, ErrorKind::Unauthorized);
    }
    return stored;
}

framework::Result<int64_t> AutoConfigureOauthEmailSettings(framework::HttpClient& http, const std::string& provider,
                                                           const oauth2utils::Token& token, const std::string& login,
                                                           const EmailAccount& account,
                                                           const std::string& serverToken) {
    EmailSettings record;
    int64_t existingId = 0;
    if (auto existing = GetEmailSettingsByEmailAccountId(account.Id)) {
        // Copying the whole row keeps the fields not assigned below, such as the passwords and the
        // cloud record ids. All changes stay in this copy until Store, so the early returns leave
        // the database as it was.
        record = *existing;
        existingId = existing->Id;
    }
    record.EmailAccountId = account.Id;
    record.UseOauth = 1;
    record.EmailAddress = account.EmailAccountEmail;
    // Set without contacting a mail server: this path makes no login attempt of its own.
    record.IsAuthenticated = 1;
    record.IncomingUsername = login;
    record.OutgoingUsername = login;
    record.AccessToken = token.AccessToken;
    // A grant may come without a refresh token; overwriting the stored one with an empty text
    // would lose the means to renew access.
    if (!token.RefreshToken.empty()) record.RefreshToken = token.RefreshToken;
    record.TokenExpiresAt = token.Expiry;
    record.OauthServiceProvider = provider;
    record.FailedLoginAttempt = 0;

    // The login has to contain exactly one "@" even when the provider fixes the lookup domain
    // below.
    auto loginDomain = DomainOfAddress(login);
    if (!loginDomain) return Fail("Invalid Email", ErrorKind::Invalid);
    std::string domain = *loginDomain;
    if (provider == "google") domain = kGoogleLookupDomain;
    if (provider == "microsoft") domain = kMicrosoftLookupDomain;
    logs::Info("Selected Domain " + domain);
    auto config = GetEmailProviderConfig(http, domain);
    if (!config) return Fail(config.error());
    ApplyServers(record, *config);

    logs::Debug(existingId != 0 ? "updating email settings" : "adding email settings");
    auto stored = Store(record, existingId);
    if (!stored) return stored;
    // Runs only after a successful store, because it needs the row's id, which for a new row
    // exists only from then on.
    SetEmailSettingsIncomingOutgoingId(http, *stored, account.EmailAccountEmail, serverToken);
    return stored;
}

framework::Status StoreRefreshedTokenBySetUp(framework::HttpClient& http, const std::string& provider,
                                             const RefreshedOauthToken& token, const std::string& username,
                                             const EmailAccount& account) {
    oauth2utils::Token grant;
    grant.AccessToken = token.AccessToken;
    grant.RefreshToken = token.RefreshToken;
    grant.Expiry = token.ExpiresAt;
    // The user name serves as the login here, so it becomes both server user names again and must
    // be an address with one "@"; otherwise the set-up fails and the fallback below runs.
    auto stored = AutoConfigureOauthEmailSettings(http, provider, grant, username, account, GetCurrentServerToken());
    if (stored) return {};
    logs::Error("refreshed token: set-up failed, only the token is stored", stored.error());
    // This writes the token without needing a lookup, so an unreachable database does not stop it.
    // Its own status is what the caller receives, and the set-up's error is only logged.
    return StoreOauthTokenColumns(provider, token, username, account);
}

}  // namespace models
