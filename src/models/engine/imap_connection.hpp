#pragma once
// One IMAP connection pool per mail account (ImapConnectionPools, owned by the
// engine), the login that fills it, and the account's failed-login counter.
//
// How every IMAP operation of the engine borrows a connection:
//
//   auto conn = models::BorrowImapConnection(engine.ImapPools(), account.Id);  // GetImapConnection + Get, counts
//   logged if (!conn) return conn.error(); auto& client = *conn->C;                                // imap::Client
//   (imap/client.hpp) client.Examine(folder.FullName);                        // select what you need: the
//   ...                                                     // connection may come with another mailbox selected
//   // given back when `conn` goes out of scope (or conn->Close())
//
// Rules: never borrow a second connection of the same account while holding
// one (pass the held connection down instead); an IDLE watch holds one of the
// account's four connections for as long as it watches. A borrower waits at
// most kImapPoolWaitTimeout for a free connection, then gets
// pool::ErrPoolWaitTimeout().
//
// The login (the pool's Dial): through the engine's IMAP dialer, TLS from the
// first byte with the certificate verified (TLS.CaFile of the configuration;
// the account's security type is not consulted), then SASL XOAUTH2 with the
// stored token (refreshed once through the engine's token refresher when the
// server refuses it) or LOGIN with the stored password, its clear text from
// the engine's MailPasswordKeeper (the pool keeps a reference to the engine:
// pools are dropped before their engine). Consecutive failed logins are
// counted in FailedLoginAttempt; the third and every later one pushes
// "EMAIL_AUTHENTICATION_FAILED". A retired connection is logged out; CLOSE is
// never sent (see pool/pool.hpp).
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "framework/clock.hpp"
#include "framework/error.hpp"
#include "framework/http_client.hpp"
#include "imap/client.hpp"
#include "models/store/email_account.hpp"
#include "models/store/secret_keepers.hpp"
#include "pool/pool.hpp"

namespace models {

class Engine;

using ImapConnection = std::unique_ptr<imap::Client>;
using ImapPool = pool::Pool<ImapConnection>;
using PooledImapConnection = pool::PooledConnection<ImapConnection>;

// Settings of every account's pool.
inline constexpr int kImapPoolMaxIdle = 3;
inline constexpr int kImapPoolMaxActive = 4;
inline constexpr std::chrono::seconds kImapPoolIdleTimeout{1500};
inline constexpr std::chrono::seconds kImapPoolWaitTimeout{120};
// A connection given back less than this long ago is lent again unlooked-at.
inline constexpr std::chrono::seconds kImapBorrowTrustWindow{60};
// Failed logins in a row after which each further one is pushed to the browser.
inline constexpr int64_t kImapFailedLoginsBeforePush = 2;

// The pools of one engine (Engine::ImapPools()), by mail account id. A pool
// dials through the engine's IMAP dialer, reads the engine's clock and logs in
// with the engine's password keeper and OAuth token seams.
class ImapConnectionPools {
public:
    explicit ImapConnectionPools(Engine& engine) : engine_(engine) {}
    // A pool made after the last DropAll (a task that ended after the
    // engine's stop) is dropped too.
    ~ImapConnectionPools() { DropAll(); }
    ImapConnectionPools(const ImapConnectionPools&) = delete;
    ImapConnectionPools& operator=(const ImapConnectionPools&) = delete;

    // GetImapConnection.
    framework::Result<std::shared_ptr<ImapPool>> Get(int64_t emailAccountId);
    // DeleteAllImapConnectionPools.
    void DropAll();

private:
    Engine& engine_;
    std::mutex mutex_;
    std::map<int64_t, std::shared_ptr<ImapPool>> pools_;
};

// The account's pool, made on first use. "Invalid Email Settings" (kind
// NotFound) when the account or its settings row is missing or the settings
// are not authenticated; no pool is made then. An existing pool is returned
// without looking at the settings again.
framework::Result<std::shared_ptr<ImapPool>> GetImapConnection(ImapConnectionPools& pools, int64_t emailAccountId);
// Drops every pool of the engine (sign-out, Engine::Stop). Connections still
// borrowed go back to their dropped pool, which retires them.
void DeleteAllImapConnectionPools(ImapConnectionPools& pools);

// GetImapConnection, then Get of the pool, with the pool's counts logged at
// debug level ("Pool Connection ActiveCount", "Pool Connection IdleCount").
// Either error is returned unchanged.
framework::Result<PooledImapConnection> BorrowImapConnection(ImapConnectionPools& pools, int64_t emailAccountId);

// The borrow and return tests of the pools, by the connection's state alone
// (nothing is sent); `clock` tells how long ago the connection came back.
// Exposed for tests.
framework::Status ImapTestOnBorrow(const framework::Clock& clock, ImapConnection& connection,
                                   framework::Clock::TimePoint returnedAt);
framework::Status ImapTestState(ImapConnection& connection);

// What a session of its own (outside the pools) is opened and logged in
// with (Engine::ImapSessions()): the IMAP dialer, the clock of its time-outs
// and the keeper of the clear mail passwords.
struct ImapSessionPeers {
    std::shared_ptr<imap::Dialer> dialer;
    std::shared_ptr<const framework::Clock> clock;
    MailPasswordKeeper& passwords;
};

// A token from the refresh grant of the account's OAuth provider.
struct RefreshedOauthToken {
    std::string AccessToken;
    std::string RefreshToken;  // empty: the provider kept the old one
    int64_t ExpiresAt = 0;     // Unix seconds
};
// Asks the provider ("google", "microsoft"; "" for a host that is neither)
// for a new access token (Engine::Peers::oauthRefresher). Left empty: the
// OAuth client's refresh grant (oauth2utils::GetClientAccessTokenByRefreshToken).
// An empty provider fails without any network call.
using OauthTokenRefresher =
    std::function<framework::Result<RefreshedOauthToken>(const std::string& provider, const std::string& refreshToken)>;
// Stores a refreshed token for the account (Engine::Peers::oauthStore), with
// the HTTP client of the engine whose login refreshed it. Left empty:
// StoreOauthTokenColumns.
using OauthTokenStore = std::function<framework::Status(framework::HttpClient& http, const std::string& provider,
                                                        const RefreshedOauthToken& token, const std::string& username,
                                                        const EmailAccount& account)>;
// The default store: the three token columns of the account's settings row
// (RefreshToken only when given).
framework::Status StoreOauthTokenColumns(const std::string& provider, const RefreshedOauthToken& token,
                                         const std::string& username, const EmailAccount& account);
// The refresh grant and the token store as the pool's login uses them, for
// the other logins of an account (the outgoing server's): the engine's
// refresher (the OAuth client when it has none; an empty provider fails
// without any network call), and the engine's store (failures only logged).
framework::Result<RefreshedOauthToken> RefreshOauthToken(const OauthTokenRefresher& refresher,
                                                         framework::HttpClient& http, const framework::Clock& clock,
                                                         const std::string& provider, const std::string& refreshToken);
void StoreRefreshedOauthToken(const OauthTokenStore& store, framework::HttpClient& http, const std::string& provider,
                              const RefreshedOauthToken& token, const std::string& username,
                              const EmailAccount& account);

// The provider key of an incoming server host by exact, case-sensitive
// comparison with the host part of ImapHost of the Google and Microsoft
// OAuth settings: "google", "microsoft", or "".
std::string OauthProviderForImapHost(const std::string& host);

}  // namespace models
