#pragma once
// Runs the recording mail server (tests/support/smtp_standin.py, aiosmtpd)
// for one test and reads back what it recorded.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "smtp/mime_fixtures.hpp"
#include "test_support.hpp"

namespace testing_support {

class SmtpStandin {
public:
    // Whether aiosmtpd imports under Debian's python.
    static bool Available() {
        static const bool available = RunCommand({"/usr/bin/python3", "-c", "import aiosmtpd"}).exit_code == 0;
        return available;
    }

    // `flags`: the launcher's options beyond --cert-dir, --record-dir and --port.
    explicit SmtpStandin(std::vector<std::string> flags = {}) {
        std::vector<std::string> argv{
            "/usr/bin/python3", SupportScript("smtp_standin.py").string(), "--cert-dir", (dir_.path() / "pki").string(),
            "--record-dir",     (dir_.path() / "records").string(),        "--port",     "0"};
        argv.insert(argv.end(), flags.begin(), flags.end());
        process_ = std::make_unique<StandinProcess>(argv);
    }

    bool Ready() const { return process_->Ready(); }
    int Port() const { return process_->Port(); }
    std::string PortText() const { return std::to_string(Port()); }
    std::string Address() const { return "127.0.0.1:" + PortText(); }
    // The CA that signed the server's certificate (not the --other-ca one).
    std::string CaFile() const { return (dir_.path() / "pki" / "ca.pem").string(); }

    // The dialogue of connection n (from 1), one "S: " or "C: " line each.
    std::vector<std::string> Transcript(int n = 1) const {
        std::vector<std::string> lines;
        std::ifstream in(Record("session-" + std::to_string(n) + ".txt"));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    // Only the client's lines of connection n.
    std::vector<std::string> ClientLines(int n = 1) const {
        std::vector<std::string> lines;
        for (auto& line : Transcript(n))
            if (line.starts_with("C: ")) lines.push_back(line);
        return lines;
    }
    std::string MessageFile(int m, const char* extension) const {
        return Record("message-" + std::to_string(m) + extension).string();
    }
    std::string Stored(int m = 1) const { return Read(MessageFile(m, ".eml")); }
    std::string Wire(int m = 1) const { return Read(MessageFile(m, ".wire")); }
    nlohmann::json Envelope(int m = 1) const {
        return nlohmann::json::parse(Read(MessageFile(m, ".json")), nullptr, false);
    }
    bool HasMessage(int m = 1) const { return std::filesystem::exists(MessageFile(m, ".eml")); }

private:
    std::filesystem::path Record(const std::string& name) const { return dir_.path() / "records" / name; }
    static std::string Read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }

    TempDir dir_;
    std::unique_ptr<StandinProcess> process_;
};

}  // namespace testing_support
