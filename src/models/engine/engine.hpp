#pragma once
// The engine: the one object that holds what the program's work shares beyond
// a single request. Start-up makes it once, wires its parts together and hands
// it to what needs it: a model function takes the part it uses (the tool
// runner, the clock, the HTTP client, the hub, a registry) and the whole
// engine only where it orchestrates several; request handlers reach it
// through the App that serves them (controllers::EngineOf), scheduled tasks
// get it in their constructor. Nothing of it sits in a process-wide slot: a
// test builds an engine of its own with fakes (a FakeClock, a recording hub,
// recording operations) and drops it at the end of the test.
//
// What it owns
//   clock       the time every part of the engine reads and waits on
//   SMTP        the dialer of every connection to an SMTP server
//   workers     a bounded pool for short background work (Workers()): run at
//               once, or after a delay on the engine's clock (a mail fetch
//               15 s after a send, the Sent folder re-read 5 s after a
//               delivery, a contact re-import seconds after a change, the
//               jobs of a sign-in)
//   threads     the loops that last as long as the program or a sign-in (the
//               request workers, the IDLE watches): each is a thread of
//               Threads(), told to end through its stop token and joined
//   queues      the request queues and the on-demand queue of each account
//               (Queues(), request_queues.hpp)
//   IDLE        the registry of IMAP IDLE watches (Idle(), imap_idle.hpp)
//   secrets     the remembered passphrase of each user (Passphrases()) and
//               the clear mail-server passwords (MailPasswords()), held in
//               memory for no longer than their rules allow
//               (secret_keepers.hpp); dropped at sign-out and by Stop
//   operations  what one part of the engine hands to another (Operations
//               below): start-up binds the program's own, a test binds
//               recorders; an operation left empty does nothing
//   OpenPGP     the runner of the OpenPGP tool (Tool()) that every key and
//               crypto step of the models runs the tool through
//   HTTP        the client of every outbound HTTP(S) call (Http()): the
//               cloud, the update feed, OAuth providers, autoconfig lookups
//   task queue  the runner of the persistent task queue (Tasks()): its
//               scheduler, which reads the schedules on the engine's clock,
//               and the threads of the handlers it starts
//   IMAP        the dialer of every connection to an IMAP server (the
//               pools', the one-off sessions', the developer probe's), the
//               connection pool of each account (ImapPools(), built with the
//               engine's dialer and clock), and the OAuth token refresher
//               and store of the mail logins
//   folders     which account folders a download or reconciliation holds
//               now (FolderRuns(), folder_state.hpp)
//   push hub    the hub that writes the push events to the websocket clients
//               (Hub(), websocket_service/hub.hpp); the models hand their
//               events to its builders (websocket_service/events.hpp). Its
//               thread runs from the engine's making on
//
// Start and stop
//   Stop        stops everything the engine owns, within one deadline. At
//               once, on the caller's thread: the stop token that every task
//               and thread of the engine sees is raised, every IDLE watch is
//               told to end (DONE, its connection back to the pool) and the
//               request queues close (what waits in them is dropped; a worker
//               ends after the request it handles). Then, in this order, on a
//               thread of the engine's own (kStopSteps): the OpenPGP tool's
//               runs under way end and new ones are refused
//               (ToolRunner::Stop); the background tasks that have not begun
//               are dropped and those under way waited for (a message being
//               stored finishes its transaction); the long-lived threads are
//               joined; the task queue starts nothing more and its handlers
//               under way are waited for; the push hub stops (its clients
//               closed, later events refused, so that nothing waits on its
//               queue); the IMAP connection pools are dropped (their logins
//               use the engine's password keeper); the held secrets are
//               wiped. A thread that waits on the engine's clock with the stop
//               token (Sleep) ends at once; one in a blocking call ends when
//               that call returns. Stop returns once every step has ended or
//               the deadline (on the engine's clock) has come, and names the
//               steps that had not ended then; those go on, and the caller
//               that cannot wait for them ends the process. Idempotent (a
//               later call waits again); the destructor stops without a
//               deadline.
//
// Thread rules: every member may be called from any thread. Stop (and the
// destructor) must not run on a thread the engine owns, since it joins them.
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "framework/clock.hpp"
#include "framework/error.hpp"
#include "framework/http_client.hpp"
#include "framework/worker_pool.hpp"
#include "imap/stream.hpp"
#include "lib/netpgp/runner.hpp"
#include "models/engine/folder_state.hpp"
#include "models/engine/imap_connection.hpp"
#include "models/engine/imap_idle.hpp"
#include "models/engine/request_queues.hpp"
#include "models/keys/key_peers.hpp"
#include "models/store/crv_email.hpp"
#include "models/store/email_account.hpp"
#include "models/store/email_folder.hpp"
#include "models/store/email_settings.hpp"
#include "models/store/secret_keepers.hpp"
#include "smtp/transport.hpp"
#include "tasker/tasker.hpp"
#include "websocket_service/hub.hpp"

namespace models {

// What sign-out ends of the IMAP engine's shared state.
enum class ImapTeardown {
    IdleConnections,          // every running IDLE connection is told to stop
    IdleConnectionsAndPools,  // and every IMAP connection pool is dropped
};

// The operations one part of the engine hands to another. Start-up binds the
// program's own (startup.cpp); where one is left empty the step does nothing,
// which is what most tests want; a test binds a recorder or a stand-in.
struct Operations {
    // The message download of some folders of one account (SyncEmails of
    // imap_download.hpp): folder synchronisation and the IDLE watches hand
    // their folders to it.
    std::function<framework::Status(const EmailAccount& account, const EmailSettings& settings,
                                    const std::vector<EmailFolder>& folders)>
        DownloadFolders;
    // Starts IMAP IDLE for the user's (a cloud id) accounts and returns at
    // once, the watches running on threads of the engine's
    // (StartImapIdleInBackground): start-up, the mail fetch of a sign-in, the
    // end of a download run and a set-up with authenticated settings.
    std::function<void(int64_t crvUserId)> StartIdle;
    // Stops every IDLE watch of one account (settings that no longer pass
    // their server check).
    std::function<void(int64_t emailAccountId)> StopAccountIdle;
    // Sign-out: ends what `what` names and returns; nothing is sent to the
    // mail servers for the pools.
    std::function<void(ImapTeardown what)> StopIdle;
    // Downloads one folder of the account, found by its display name, for
    // the signed-in user (ReloadEmailbox): the Trash folder after a delete,
    // Sent after a delivery, Drafts after a draft.
    std::function<void(int64_t emailAccountId, const std::string& folderName)> ReloadMailbox;
    // Removes a stored message of the account from the server and the store
    // (RemoveEmail of mailbox_ops.hpp): the draft a sent message replaces.
    std::function<framework::Status(const EmailAccount& account, const CrvEmail& email)> RemoveEmail;
    // What the request workers hand their requests to.
    std::shared_ptr<MailEngine> Mail;
    std::shared_ptr<ContactEngine> Contacts;
    // CheckForNewEmailInterval of the user's account settings row, none
    // without a row (the scheduled mail check).
    std::function<std::optional<int64_t>(int64_t crvUserId)> EmailCheckInterval;
    // The update check of the scheduled task (not forced from there).
    std::function<framework::Status(bool forced)> CheckForUpdate;
};

// The program's HTTP client: libcurl, verifying HTTPS peers against TLS.CaFile
// of the configuration as it stands at each request (the system roots while
// it is empty).
std::shared_ptr<framework::HttpClient> ConfiguredHttpClient();

class Engine final {
public:
    // Workers of the background pool.
    static constexpr std::size_t kWorkers = 8;

    // What an engine is built from; a member left empty gets the real one.
    struct Peers {
        std::shared_ptr<const framework::Clock> clock = nullptr;  // the system clock
        std::size_t workers = kWorkers;
        // The pause of a request worker after each request (kWorkerPause).
        framework::Clock::Duration workerPause = kWorkerPause;
        // What opens the connections to SMTP servers (a smtp::TcpDialer).
        std::shared_ptr<smtp::Dialer> smtpDialer = nullptr;
        // What runs the OpenPGP tool (a netpgp::ProcessToolRunner).
        std::shared_ptr<netpgp::ToolRunner> toolRunner = nullptr;
        // What makes outbound HTTP(S) calls (ConfiguredHttpClient()).
        std::shared_ptr<framework::HttpClient> http = nullptr;
        // What opens the connections to IMAP servers (an imap::TcpDialer).
        std::shared_ptr<imap::Dialer> imapDialer = nullptr;
        // The OAuth refresh grant of the mail logins (the OAuth client's).
        OauthTokenRefresher oauthRefresher = nullptr;
        // Where a refreshed OAuth token goes (StoreOauthTokenColumns).
        OauthTokenStore oauthStore = nullptr;
        // The push hub (a websocket_service::Hub with the default write
        // time-out on the engine's clock); the engine starts its thread.
        std::shared_ptr<websocket_service::Hub> hub = nullptr;
    };

    // The steps of Stop after the signals, in their order; a report names
    // those that had not ended by the deadline.
    static constexpr std::array<const char*, 7> kStopSteps = {
        "OpenPGP tool", "background tasks", "threads", "task queue", "push hub", "IMAP pools", "secrets"};
    // What a Stop left running at its deadline.
    struct StopReport {
        // The steps (of kStopSteps) that had not ended, in their order.
        std::vector<std::string> overran;
        bool Complete() const { return overran.empty(); }
    };

    Engine();
    explicit Engine(Peers peers);
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    const framework::Clock& Clock() const { return *clock_; }
    const std::shared_ptr<const framework::Clock>& SharedClock() const { return clock_; }

    framework::WorkerPool& Workers() { return workers_; }
    framework::ThreadGroup& Threads() { return threads_; }
    RequestQueues& Queues() { return queues_; }
    IdleWatches& Idle() { return idle_; }
    models::FolderRuns& FolderRuns() { return folderRuns_; }
    PassphraseKeeper& Passphrases() { return passphrases_; }
    MailPasswordKeeper& MailPasswords() { return mailPasswords_; }
    // Wipes every held passphrase and mail password: sign-out, the deletion
    // of the user's account, Stop.
    void DropSecrets();

    // The bound operations: a snapshot that a later Bind leaves as it is.
    std::shared_ptr<const Operations> Ops() const;
    // Changes the bound operations: `edit` changes a copy, which then takes
    // their place.
    void Bind(const std::function<void(Operations&)>& edit);

    // Raised by Stop.
    std::stop_token StopToken() const { return stop_.get_token(); }
    bool Stopping() const { return stop_.stop_requested(); }
    // Sleeps `span` on the engine's clock; false when Stop came first.
    bool Sleep(framework::Clock::Duration span) const { return clock_->SleepFor(span, StopToken()); }
    framework::Clock::Duration WorkerPauseSpan() const { return workerPause_; }
    const std::shared_ptr<smtp::Dialer>& SmtpDialer() const { return smtpDialer_; }
    // The runner of the OpenPGP tool.
    netpgp::ToolRunner& Tool() const { return *toolRunner_; }
    // The client of every outbound HTTP(S) call.
    framework::HttpClient& Http() const { return *http_; }
    // The runner of the scheduled tasks (tasks.hpp).
    tasker::TaskRunner& Tasks() { return tasks_; }
    // The IMAP dialer, the account pools and the OAuth token seams.
    const std::shared_ptr<imap::Dialer>& ImapDialer() const { return imapDialer_; }
    ImapConnectionPools& ImapPools() { return imapPools_; }
    // Empty: the OAuth client's refresh grant.
    const OauthTokenRefresher& OauthRefresher() const { return oauthRefresher_; }
    // Empty: StoreOauthTokenColumns.
    const OauthTokenStore& OauthStore() const { return oauthStore_; }
    // What a session of its own outside the pools is made with.
    ImapSessionPeers ImapSessions() { return {imapDialer_, clock_, mailPasswords_}; }
    // What the key operations work with (mail_keys.hpp).
    models::KeyPeers KeyPeers() { return {*toolRunner_, passphrases_, workers_, *http_, *clock_}; }
    // The push hub.
    websocket_service::Hub& Hub() { return *hub_; }

    // Stops everything the engine owns (see the top of this file); returns by
    // `deadline` on the engine's clock with the steps that had not ended then.
    StopReport Stop(framework::Clock::TimePoint deadline);
    // The same without a deadline: returns once everything has ended.
    void Stop();

private:
    std::shared_ptr<const framework::Clock> clock_;
    framework::Clock::Duration workerPause_;
    std::shared_ptr<smtp::Dialer> smtpDialer_;
    std::shared_ptr<netpgp::ToolRunner> toolRunner_;
    std::shared_ptr<framework::HttpClient> http_;
    std::stop_source stop_;
    mutable std::mutex opsMutex_;
    std::shared_ptr<const Operations> ops_;
    RequestQueues queues_;
    IdleWatches idle_;
    models::FolderRuns folderRuns_;
    framework::WorkerPool workers_;
    framework::ThreadGroup threads_;
    PassphraseKeeper passphrases_;
    MailPasswordKeeper mailPasswords_;
    std::shared_ptr<imap::Dialer> imapDialer_;
    OauthTokenRefresher oauthRefresher_;
    OauthTokenStore oauthStore_;
    ImapConnectionPools imapPools_;
    // Before the task runner: a task handler may push events and ends first.
    std::shared_ptr<websocket_service::Hub> hub_;
    // Its handlers use the members above and end before them.
    tasker::TaskRunner tasks_;

    // The steps of Stop after its signals, on stopper_; stepsEnded_ counts
    // those that have ended (guarded by stopMutex_).
    void RunStopSteps();
    std::mutex stopMutex_;
    std::condition_variable stepEnded_;
    bool stopBegun_ = false;
    std::size_t stepsEnded_ = 0;
    std::thread stopper_;
};

}  // namespace models
