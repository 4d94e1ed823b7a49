// Message download rate: 1,000 messages (median 4 KB) from one local Dovecot,
// our engine (rows in SQLite in WAL mode, synchronous FULL, and the message
// files) against mbsync (isync) into a maildir with its FSync on and off.
// Three rounds, the three runs alternating within each; medians reported.
//
//   build/bench/download_bench    (needs dovecot-imapd, isync, python3)
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "conf/configuration.hpp"
#include "framework/app_settings.hpp"
#include "framework/db.hpp"
#include "framework/orm.hpp"
#include "mime/message_parser.hpp"
#include "models/engine/engine.hpp"
#include "models/engine/imap_connection.hpp"
#include "models/mail/imap_download.hpp"
#include "models/runtime/registry.hpp"
#include "models/store/email_account.hpp"
#include "models/store/email_folder.hpp"
#include "models/store/email_settings.hpp"

namespace fs = std::filesystem;

namespace {

// Seed writes this many files and both runs check what arrived against it, so a partial download
// ends the program instead of yielding a rate.
constexpr int kMessages = 1000;
// An odd count gives Median one true middle value; with an even count it would return the upper of
// the two middle ones.
constexpr int kRounds = 3;

// The Dovecot launcher of the tests, until it prints "READY <port>".
struct Dovecot {
    pid_t pid = -1;
    int port = 0;
    fs::path dir;

    explicit Dovecot(const fs::path& root) : dir(root) {
        // The child's standard output becomes this pipe. The server is started with port 0, so the
        // parent learns the real port only from the line the script prints.
        int out[2];
        bench::Check(::pipe(out) == 0, "pipe");
        const std::string script = std::string(CORVANE_SOURCE_DIR) + "/tests/support/dovecot_server.py";
        const std::string pki = (dir / "pki").string(), work = (dir / "work").string();
        pid = ::fork();
        bench::Check(pid >= 0, "fork");
        // The child replaces itself with Python. If that fails, _exit ends it without running the
        // exit handlers or flushing the stdio buffers it copied from the parent.
        if (pid == 0) {
            ::dup2(out[1], 1);
            ::close(out[0]);
            ::execl("/usr/bin/python3", "python3", script.c_str(), "--cert-dir", pki.c_str(), "--work-dir",
                    work.c_str(), "--port", "0", "--user", "alice:secret", "--token", "alice:bench-token",
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(out[1]);
        // The parent has just closed its own write end; otherwise a script that dies early would
        // leave read waiting forever. As it is, read reports end of file, the line stays short and
        // the check below fails.
        std::string line;
        char c;
        while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
        ::close(out[0]);
        // Position 0 makes this a prefix test, and 6 is the length of that prefix: "READY 40123"
        // gives port 40123.
        bench::Check(line.rfind("READY ", 0) == 0, "dovecot start");
        port = std::stoi(line.substr(6));
    }
    // Waiting for the launcher after the signal reaps it and keeps main from deleting the server's
    // folder while the launcher is still running.
    ~Dovecot() {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
    }
    // Lies in the folder handed over as --cert-dir. Both clients are pointed at it: our engine
    // through the TLS configuration, mbsync through CertificateFile.
    std::string CaFile() const { return (dir / "pki" / "ca.pem").string(); }
};

// 1,000 messages of 1 to 7 KB, median 4 KB, into the maildir of "Bench".
void Seed(const fs::path& work) {
    // This has to match the work folder the launcher was given. The leading dot is the Maildir++
    // spelling of a subfolder, so clients see it as "Bench".
    const fs::path maildir = work / "home" / "alice" / "Maildir", folder = maildir / ".Bench";
    for (const char* sub : {"", "cur", "new", "tmp"}) fs::create_directories(folder / sub);
    for (int i = 1; i <= kMessages; ++i) {
        // The product modulo 6000 scatters sizes over 1000 to 6999 in a repeatable way. Message 1
        // gets 1000 + 7919 % 6000 = 2919 bytes.
        const size_t body = 1000 + static_cast<size_t>((i * 7919) % 6000);
        std::string m = "From: Ann Sender <ann@example.org>\r\nTo: Bob <bob@example.org>\r\nSubject: bench " +
                        std::to_string(i) + "\r\nMessage-ID: <" + std::to_string(i) +
                        "@bench>\r\nDate: Mon, 1 Jan 2024 10:00:00 +0000\r\nDelivered-To: bob@example.org\r\n"
                        "Content-Type: text/plain; charset=utf-8\r\n\r\n";
        // Each step adds 70 letters and a CRLF, 72 bytes, so the body is rounded up to whole
        // lines: 2919 becomes 41 lines, 2952 bytes.
        for (size_t n = 0; n < body; n += 72) m += std::string(70, static_cast<char>('a' + i % 26)) + "\r\n";
        // The ending ":2," is the Maildir flag field with no flags set, so the messages count as
        // unread.
        std::ofstream(folder / "cur" / ("1700000000.M" + std::to_string(i) + ".bench:2,"), std::ios::binary) << m;
    }
    // Only root can give files away, and only then is a change of owner needed; an ordinary user's
    // server reads files that user already owns.
    if (::geteuid() != 0) return;
    // The recursive walk below yields what is inside the maildir but not the maildir itself or its
    // parents, so these are changed separately.
    for (const auto& p : {work / "home", work / "home" / "alice", maildir})
        if (::chown(p.c_str(), 65534, 65534) != 0) std::perror("chown");
    for (auto& e : fs::recursive_directory_iterator(maildir))
        if (::chown(e.path().c_str(), 65534, 65534) != 0) std::perror("chown");
}

double Seconds(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Our engine into a fresh store: the whole folder as one range.
double RunOurs(const Dovecot& dovecot, int round) {
    const fs::path home = bench::MakeTempDir("dl-ours-" + std::to_string(round));
    fs::create_directories(home / "mail");
    // The name "default" is released at the end of this function, so the next round can bind it to
    // a new, empty file.
    bench::Check(framework::db::RegisterDatabase("default", framework::db::FileUri(home / "crv_db.sqlite")).has_value(),
                 "database");
    bench::Check(framework::db::Exec("PRAGMA journal_mode=WAL;").has_value(), "wal");
    bench::Check(framework::orm::SyncSchema().has_value(), "schema");
    framework::AppSettings::Set("crv_mail_dir", (home / "mail").string());
    models::EmailAccount account;
    account.EmailAccountEmail = "alice@example.org";
    account.EmailAccountCrvUserId = 41;
    account.EmailAccountEnabled = 1;
    bench::Check(models::AddEmailAccount(account).has_value(), "account");
    models::EmailSettings settings;
    // The settings and the folder refer to the account by its Id, so the account has to be added
    // first.
    settings.EmailAccountId = account.Id;
    settings.IncomingUsername = "alice";
    settings.IncomingServerHost = "localhost";
    settings.IncomingServerPort = dovecot.port;
    // Our engine signs in with the token registered for alice at server start, whereas mbsync uses
    // her password.
    settings.UseOauth = 1;
    settings.AccessToken = "bench-token";
    settings.IsAuthenticated = 1;
    bench::Check(models::AddEmailSettings(settings).has_value(), "settings");
    models::EmailFolder folder;
    folder.Name = folder.FullName = "Bench";
    folder.FolderEmailAccountId = account.Id;
    folder.CrvUserId = 41;
    bench::Check(models::AddEmailFolder(folder).has_value(), "folder");

    // The login is part of the timed run, as it is of mbsync's.
    models::Engine engine;
    const auto start = std::chrono::steady_clock::now();
    bench::Check(models::SyncEmails(engine, account, settings, {folder}, 1, kMessages).has_value(), "download");
    const double took = Seconds(start);
    // The count runs after the clock has been read, so checking the result costs the measured time
    // nothing.
    auto n = framework::db::Scalar("SELECT COUNT(*) FROM email");
    bench::Check(n && n->AsInt() == kMessages, "all messages stored");
    // Order matters here: the engine stops first, then its database is unregistered, and only then
    // are the files under both deleted.
    engine.Stop();
    framework::db::UnregisterDatabase("default");
    fs::remove_all(home);
    return took;
}

double RunMbsync(const Dovecot& dovecot, bool fsyncOn, int round) {
    const fs::path dir = bench::MakeTempDir("dl-mbsync-" + std::to_string(round));
    fs::create_directories(dir / "maildir");
    const fs::path config = dir / "mbsyncrc";
    // The temporary stream closes at the end of this statement, so the configuration is fully on
    // disk before mbsync starts. "Create Near" lets mbsync make the Bench maildir itself, as only
    // its parent exists.
    std::ofstream(config) << "FSync " << (fsyncOn ? "yes" : "no") << "\n\n"
                          << "IMAPAccount bench\nHost localhost\nPort " << dovecot.port
                          << "\nUser alice\nPass secret\nSSLType IMAPS\nCertificateFile " << dovecot.CaFile()
                          << "\n\nIMAPStore remote\nAccount bench\n\nMaildirStore local\nPath "
                          << (dir / "maildir").string() << "/\nInbox " << (dir / "maildir" / "INBOX").string()
                          << "\nSubFolders Verbatim\n\nChannel bench\nFar :remote:\nNear :local:\nPatterns Bench\n"
                             "Create Near\nSync Pull\nSyncState *\n";
    const std::string command = "/usr/bin/mbsync -q -c " + config.string() + " bench";
    const auto start = std::chrono::steady_clock::now();
    bench::Check(std::system(command.c_str()) == 0, "mbsync");
    const double took = Seconds(start);
    // Pulled messages may land in either cur or new, so both are counted.
    size_t files = 0;
    for (const char* sub : {"cur", "new"})
        for (auto& e : fs::directory_iterator(dir / "maildir" / "Bench" / sub)) files += e.is_regular_file();
    bench::Check(files == kMessages, "all messages in the maildir");
    fs::remove_all(dir);
    return took;
}

// Takes a copy, so the caller's order survives the sort. The list must not be empty.
double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main() {
    bench::Check(fs::exists("/usr/sbin/dovecot") && fs::exists("/usr/bin/mbsync"), "dovecot-imapd and isync");
    mime::InitMessageParser();
    models::RegisterAllModels();
    conf::Configuration = conf::FirstSet();
    const fs::path root = bench::MakeTempDir("dl-dovecot");
    {
        // The inner block ends the server's life before the root folder is removed below.
        Dovecot dovecot(root);
        conf::Configuration.TLS.CaFile = dovecot.CaFile();
        Seed(root / "work");

        std::vector<double> ours, on, off;
        for (int round = 0; round < kRounds; ++round) {
            ours.push_back(RunOurs(dovecot, round));
            on.push_back(RunMbsync(dovecot, true, round));
            off.push_back(RunMbsync(dovecot, false, round));
        }
        // Turns median seconds into a rate: 1000 messages in 2 s are 500 msg/s. A printed ratio
        // above 1 means our engine was faster.
        const double o = kMessages / Median(ours), a = kMessages / Median(on), b = kMessages / Median(off);
        std::printf("download of %d messages (median 4 KB), median of %d rounds\n", kMessages, kRounds);
        std::printf("  ours (store + files)   %8.0f msg/s\n", o);
        std::printf("  mbsync, FSync yes      %8.0f msg/s   ours/mbsync = %.2f\n", a, o / a);
        std::printf("  mbsync, FSync no       %8.0f msg/s   ours/mbsync = %.2f\n", b, o / b);
    }
    fs::remove_all(root);
    return 0;
}
