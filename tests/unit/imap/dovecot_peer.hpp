#pragma once
// A real Dovecot for one test suite (tests/support/dovecot_server.py): IMAPS
// behind the test CA, password and XOAUTH2 logins, special-use folders, and
// mail seeded straight into the maildirs.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "imap/client.hpp"
#include "imap/mutf7.hpp"
#include "test_support.hpp"

namespace testing_support {

class DovecotPeer {
public:
    // Whether Dovecot is installed (Debian package dovecot-imapd).
    static bool Available() { return std::filesystem::exists("/usr/sbin/dovecot"); }

    // `flags`: the launcher's options beyond --cert-dir, --work-dir and --port.
    explicit DovecotPeer(std::vector<std::string> flags) {
        std::vector<std::string> argv{
            "/usr/bin/python3",
            (std::filesystem::path(CORVANE_SOURCE_DIR) / "tests/support/dovecot_server.py").string(),
            "--cert-dir",
            (dir_.path() / "pki").string(),
            "--work-dir",
            Work().string(),
            "--port",
            "0"};
        argv.insert(argv.end(), flags.begin(), flags.end());
        process_ = std::make_unique<StandinProcess>(argv);
        std::ifstream in(Work() / "listeners.json");
        auto listeners = nlohmann::json::parse(in, nullptr, false);
        if (listeners.is_object()) plainPort_ = listeners.value("imap", 0);
    }

    bool Ready() const { return process_->Ready(); }
    int Port() const { return process_->Port(); }
    int PlainPort() const { return plainPort_; }
    std::filesystem::path Work() const { return dir_.path() / "work"; }
    std::string CaFile() const { return (dir_.path() / "pki" / "ca.pem").string(); }
    // A CA that did not sign the server's certificate.
    std::string OtherCaFile() const {
        auto other = dir_.path() / "pki-other";
        RunCommand({"/usr/bin/python3",
                    (std::filesystem::path(CORVANE_SOURCE_DIR) / "tests/support/testca.py").string(), other.string()});
        return (other / "ca.pem").string();
    }

    // Options for a TLS connection to this server as `host` (a name the
    // certificate holds: localhost, 127.0.0.1, or an --extra-name).
    imap::ConnectOptions Options(const std::string& host = "localhost") const {
        imap::ConnectOptions options;
        options.Dialer = std::make_shared<imap::TcpDialer>();
        options.Host = host;
        options.Port = std::to_string(Port());
        options.CaFile = CaFile();
        options.Limits.Connect = options.Limits.Command = std::chrono::seconds(20);
        return options;
    }

    // One message into a folder's maildir ("INBOX" or a name below it with
    // "/"); flags in maildir letters: S seen, F flagged, D draft, T deleted.
    void Seed(const std::string& user, const std::string& folder, const std::string& bytes,
              const std::string& flags = "") {
        auto path = Work() / "home" / user / "Maildir";
        if (folder != "INBOX") {
            std::string encoded = *imap::EncodeMailboxName(folder);
            for (auto& c : encoded)
                if (c == '/') c = '.';
            path /= "." + encoded;
        }
        for (const char* sub : {"", "cur", "new", "tmp"}) {
            std::filesystem::create_directories(path / sub);
            Own(path / sub);
        }
        static int counter = 0;
        std::ostringstream name;
        name << std::time(nullptr) << ".M" << ++counter << "P" << ::getpid() << ".seed,S=" << bytes.size() << ":2,"
             << flags;
        auto file = path / "cur" / name.str();
        std::ofstream(file, std::ios::binary) << bytes;
        Own(file);
    }

private:
    static void Own(const std::filesystem::path& p) {
        if (::geteuid() == 0 && ::chown(p.c_str(), 65534, 65534) != 0) std::perror("chown");
    }

    TempDir dir_;
    std::unique_ptr<StandinProcess> process_;
    int plainPort_ = 0;
};

// A small message for seeding and appending.
inline std::string TestMessage(const std::string& subject, const std::string& body = "Hello.\r\n") {
    return "From: Ann Sender <ann@example.org>\r\nTo: bob@example.org\r\nSubject: " + subject + "\r\nMessage-ID: <" +
           subject + "@example.org>\r\nDate: Mon, 1 Jan 2024 10:00:00 +0000\r\n\r\n" + body;
}

}  // namespace testing_support
