/*
 * Hands out logged-in IMAP connections from one pool per mail account. BorrowImapConnection finds
 * or creates the account's pool and takes a connection from it; the pool's Dial function,
 * DialAccount, connects, logs in by OAuth token or password and keeps the failed login count in
 * step. When the first OAuth attempt fails, the token is refreshed and stored, and one second
 * attempt follows. A mutex guards the map of pools, and DropAll empties that map, so the next
 * request builds a pool from the account row as it is then.
 */
#include "models/engine/imap_connection.hpp"

#include <map>
#include <mutex>

#include "conf/configuration.hpp"
#include "framework/db.hpp"
#include "framework/log.hpp"
#include "lib/oauth2utils/oauth2utils.hpp"
#include "models/engine/engine.hpp"
#include "models/store/email_settings.hpp"
#include "models/store/secret_keepers.hpp"
#include "websocket_service/events.hpp"

namespace models {

namespace {

using framework::ErrorKind;
using framework::Fail;

constexpr const char* kInvalidSettings = "Invalid Email Settings";

// Only the counter column: every other column keeps what is stored now.
void WriteFailedLogins(int64_t settingsId, int64_t value) {
    auto written =
        framework::db::Exec("UPDATE email_settings SET failed_login_attempt = ? WHERE id = ?", {value, settingsId});
    if (!written) logs::Error("failed login count not stored", written.error());
}

// The push goes out on each failure past the threshold, not just the first one. The count starts
// from the settings loaded at the beginning of the dial, so it must be called at most once per
// dial.
void CountFailedLogin(Engine& engine, const EmailSettings& settings, const EmailAccount& account, bool useOauth) {
    int64_t failed = settings.FailedLoginAttempt + 1;
    WriteFailedLogins(settings.Id, failed);
    if (failed > kImapFailedLoginsBeforePush)
        websocket_service::BroadcastEmailAuthenticationFailedNotification(
            engine.Hub(), account.EmailAccountCrvUserId, account.Id, account.EmailAccountEmail, useOauth);
}

// Cuts at the last colon: "imap.example.com:993" gives "imap.example.com", and a name without a
// colon comes back whole.
std::string HostPart(const std::string& hostAndPort) {
    auto colon = hostAndPort.rfind(':');
    return colon == std::string::npos ? hostAndPort : hostAndPort.substr(0, colon);
}

// Selected counts as well, because a connection that still has a mailbox open is also logged in.
bool Usable(const ImapConnection& c) {
    auto state = c->GetState();
    return state == imap::State::Authenticated || state == imap::State::Selected;
}

// The pool's Dial for one account.
framework::Result<ImapConnection> DialAccount(Engine& engine, int64_t accountId, const EmailAccount& account) {
    logs::Debug("emailAccountID", accountId);
    // Settings are read again for each dial, so a changed host, password or token takes effect on
    // the next new connection. The account, in contrast, is the copy taken when the pool was made.
    auto settings = GetEmailSettingsByEmailAccountId(accountId);
    if (!settings) return Fail(kInvalidSettings, ErrorKind::NotFound);
    const std::string address = settings->IncomingServerHost + ":" + std::to_string(settings->IncomingServerPort);
    logs::Debug("imapServerAddr", address);
    auto options = imap::EngineConnectOptions(settings->IncomingServerHost, settings->IncomingServerPort,
                                              engine.ImapDialer(), engine.SharedClock());
    auto client = imap::Client::Dial(options);
    if (!client) return Fail(client.error());
    logs::Debug("imap client Connected, now authenticating");

    if (settings->UseOauth == 1) {
        auto first = (*client)->AuthenticateXOAuth2(settings->IncomingUsername, settings->AccessToken);
        // Any failure of the first attempt leads to a refresh, not only an expired token.
        if (!first) {
            logs::Error("Oauth failed: for ", settings->IncomingUsername, first.error());
            const std::string provider = OauthProviderForImapHost(settings->IncomingServerHost);
            auto token = RefreshOauthToken(engine.OauthRefresher(), engine.Http(), engine.Clock(), provider,
                                           settings->RefreshToken);
            if (!token) {
                logs::Error("errRefreshToken", token.error());
                (*client)->Disconnect();
                CountFailedLogin(engine, *settings, account, true);
                // The caller gets the server's refusal; the reason the refresh failed is only in
                // the log.
                return Fail(first.error());
            }
            // Stored before the second attempt, so the new token is kept even if that login fails
            // too.
            StoreRefreshedOauthToken(engine.OauthStore(), engine.Http(), provider, *token, settings->IncomingUsername,
                                     account);
            // The server may have ended the connection after the refusal.
            if ((*client)->GetState() != imap::State::NotAuthenticated) {
                client = imap::Client::Dial(options);
                // A failed reconnect is not counted as a failed login, because the new token has
                // not been tried yet.
                if (!client) return Fail(client.error());
            }
            // The token comes from the refresh result, as `settings` still holds the one that was
            // refused.
            auto second = (*client)->AuthenticateXOAuth2(settings->IncomingUsername, token->AccessToken);
            if (!second) {
                logs::Error("Oauth failed with refresh token: for ", settings->IncomingUsername, second.error());
                (*client)->Disconnect();
                CountFailedLogin(engine, *settings, account, true);
                return Fail(second.error());
            }
        }
        logs::Info("NewXoauth2Client Authenticated");
    } else {
        auto password = engine.MailPasswords().Decipher(account.EmailAccountCrvUserId, settings->IncomingPassword);
        if (!password) {
            logs::Error("Netpgp decrypt email failed:", password.error());
            (*client)->Disconnect();
            // Not counted as a failed login: the password could not be deciphered, so the server
            // was never asked.
            return Fail(password.error());
        }
        auto login = (*client)->Login(settings->IncomingUsername, *password);
        if (!login) {
            logs::Error("Imap login err by username,password", login.error());
            (*client)->Disconnect();
            CountFailedLogin(engine, *settings, account, false);
            return Fail(login.error());
        }
    }
    // A success clears the count, so only failures in a row add up: with 2 stored, a failure
    // writes 3, a success writes 0 and the next failure writes 1.
    WriteFailedLogins(settings->Id, 0);
    logs::Info("imap client Logged in");
    return std::move(*client);
}

std::shared_ptr<ImapPool> MakePool(Engine& engine, int64_t accountId, EmailAccount account) {
    auto pool = ImapPool::Make(engine.SharedClock());
    pool->MaxIdle = kImapPoolMaxIdle;
    pool->MaxActive = kImapPoolMaxActive;
    pool->Wait = true;
    pool->WaitTimeout = kImapPoolWaitTimeout;
    pool->IdleTimeout = kImapPoolIdleTimeout;
    // The engine is captured by reference and must outlive every use of the pool; the account is
    // moved into the closure, so the pool has its own copy.
    pool->Dial = [&engine, accountId, account = std::move(account)] { return DialAccount(engine, accountId, account); };
    pool->TestOnBorrow = [clock = engine.SharedClock()](ImapConnection& c, framework::Clock::TimePoint returnedAt) {
        return ImapTestOnBorrow(*clock, c, returnedAt);
    };
    pool->TestState = ImapTestState;
    // LOGOUT, never CLOSE: CLOSE would expunge every \Deleted message of the
    // selected mailbox, other clients' included.
    pool->Retire = [](ImapConnection& c) {
        if (c) c->Logout();
    };
    return pool;
}

}  // namespace

framework::Status ImapTestOnBorrow(const framework::Clock& clock, ImapConnection& connection,
                                   framework::Clock::TimePoint returnedAt) {
    // A connection returned more recently than the trust window is accepted without a look at its
    // state. The comparison is strict, so one idle for exactly the window goes on to the state
    // check.
    if (clock.Now() - returnedAt < kImapBorrowTrustWindow) {
        logs::Debug("Idle connection should be OK");
        return {};
    }
    if (connection && Usable(connection)) {
        logs::Debug("Idle connection OK");
        return {};
    }
    logs::Debug("Idle connection Not logged in");
    return Fail("Idle connection Not logged in", ErrorKind::Unavailable);
}

// Applies the same state rule as the borrow test, but without the time shortcut.
framework::Status ImapTestState(ImapConnection& connection) {
    if (connection && Usable(connection)) {
        logs::Debug("Connection OK");
        return {};
    }
    logs::Debug("Not logged in");
    return Fail("Not logged in", ErrorKind::Unavailable);
}

framework::Result<std::shared_ptr<ImapPool>> ImapConnectionPools::Get(int64_t emailAccountId) {
    // Held from the lookup to the insert, so two threads asking for the same new account cannot
    // each create a pool. No connection is dialled here; that is left to the pool.
    std::lock_guard lock(mutex_);
    if (auto found = pools_.find(emailAccountId); found != pools_.end()) return found->second;
    auto account = GetEmailAccountById(emailAccountId);
    if (!account) return Fail(kInvalidSettings, ErrorKind::NotFound);
    auto settings = GetEmailSettingsByEmailAccountId(emailAccountId);
    // Checked only when a pool is created. Once it is in the map, later calls return it without
    // reading the account or settings again, until DropAll.
    if (!settings || settings->IsAuthenticated != 1) return Fail(kInvalidSettings, ErrorKind::NotFound);
    auto pool = MakePool(engine_, emailAccountId, std::move(*account));
    pools_[emailAccountId] = pool;
    logs::Debug("imap connection pool created");
    return pool;
}

void ImapConnectionPools::DropAll() {
    logs::Debug("DeleteAllImapConnectionPools.Exec");
    std::map<int64_t, std::shared_ptr<ImapPool>> dropped;
    {
        std::lock_guard lock(mutex_);
        // The swap leaves an empty map behind and lets the pools be closed after the lock is
        // released, so logging out idle connections does not hold up Get.
        dropped.swap(pools_);
    }
    // A dropped pool retires its idle connections now and every borrowed one
    // when it comes back.
    for (auto& [id, pool] : dropped) pool->Close();
}

framework::Result<std::shared_ptr<ImapPool>> GetImapConnection(ImapConnectionPools& pools, int64_t emailAccountId) {
    return pools.Get(emailAccountId);
}

void DeleteAllImapConnectionPools(ImapConnectionPools& pools) { pools.DropAll(); }

framework::Result<PooledImapConnection> BorrowImapConnection(ImapConnectionPools& pools, int64_t emailAccountId) {
    auto pool = GetImapConnection(pools, emailAccountId);
    // Errors from finding the pool and from taking a connection are passed on unchanged, so an
    // account without authenticated settings shows up as NotFound.
    if (!pool) return Fail(pool.error());
    auto conn = (*pool)->Get();
    if (!conn) return Fail(conn.error());
    logs::Debug("Pool Connection ActiveCount", (*pool)->ActiveCount());
    logs::Debug("Pool Connection IdleCount", (*pool)->IdleCount());
    return conn;
}

// Fallback used when no OauthTokenStore is set; the provider and user name are not needed, since
// the row is found by account id. An empty refresh token in the reply leaves the stored one in
// place, because overwriting it would make the next refresh impossible.
framework::Status StoreOauthTokenColumns(const std::string&, const RefreshedOauthToken& token, const std::string&,
                                         const EmailAccount& account) {
    auto written =
        token.RefreshToken.empty()
            ? framework::db::Exec(
                  "UPDATE email_settings SET access_token = ?, token_expires_at = ? WHERE email_account_id = ?",
                  {token.AccessToken, token.ExpiresAt, account.Id})
            : framework::db::Exec(
                  "UPDATE email_settings SET access_token = ?, refresh_token = ?, token_expires_at = ? "
                  "WHERE email_account_id = ?",
                  {token.AccessToken, token.RefreshToken, token.ExpiresAt, account.Id});
    if (!written) return Fail(written.error());
    return {};
}

framework::Result<RefreshedOauthToken> RefreshOauthToken(const OauthTokenRefresher& refresher,
                                                         framework::HttpClient& http, const framework::Clock& clock,
                                                         const std::string& provider, const std::string& refreshToken) {
    // Checked before the custom refresher, so that one is not called without a provider either.
    if (provider.empty()) return Fail("no OAuth provider for this IMAP host", ErrorKind::Invalid);
    if (refresher) return refresher(provider, refreshToken);
    auto token = oauth2utils::GetClientAccessTokenByRefreshToken(http, clock, provider, refreshToken);
    if (!token) return Fail(token.error());
    return RefreshedOauthToken{token->AccessToken, token->RefreshToken, token->Expiry};
}

void StoreRefreshedOauthToken(const OauthTokenStore& store, framework::HttpClient& http, const std::string& provider,
                              const RefreshedOauthToken& token, const std::string& username,
                              const EmailAccount& account) {
    auto stored = store ? store(http, provider, token, username, account)
                        : StoreOauthTokenColumns(provider, token, username, account);
    // A failed store is only logged: the login in progress goes on with the token held in memory.
    if (!stored) logs::Error("oauth token not stored", stored.error());
}

// The port is cut from the configured value only, so `host` must be a bare name, and it must match
// exactly, including case. An empty result makes RefreshOauthToken fail with kind Invalid.
std::string OauthProviderForImapHost(const std::string& host) {
    if (host == HostPart(conf::Configuration.Oauth.Microsoft.ImapHost)) return "microsoft";
    if (host == HostPart(conf::Configuration.Oauth.Google.ImapHost)) return "google";
    return "";
}

}  // namespace models
