// Decrypting and verifying a 50 KB signed-and-encrypted message through the
// driver (process start included) against `gpg --batch --decrypt` of the same
// message with the same key, alternating in one run; and the time of one
// RSA-4096 key generation.
//
//   netpgp_decrypt_bench [rounds=30] [generations=3]
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "framework/files.hpp"
#include "framework/paths.hpp"
#include "lib/netpgp/netpgp.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// With an even count the two middle values are averaged: 1, 2, 3, 4 gives 2.5. An empty list gives
// 0 instead of reading outside the vector.
double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    if (v.empty()) return 0;
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

double MillisSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// A folder named in the environment wins, but if the tool is not in it the search goes on to the
// bin folder beside the one holding this executable. An empty path means not found.
std::filesystem::path FindBuiltTool() {
    if (const char* bin = std::getenv("CORVANE_BIN_DIR")) {
        auto p = std::filesystem::path(bin) / netpgp::getNetPGPCommand();
        if (std::filesystem::exists(p)) return p;
    }
    auto p = framework::ExecutableDir().parent_path() / "bin" / netpgp::getNetPGPCommand();
    return std::filesystem::exists(p) ? p : std::filesystem::path();
}

std::string MessageText(size_t size) {
    static const char* words[] = {"privacy", "message", "key", "sender", "reader", "mail", "signed", "plain"};
    // The fixed seed produces the same text on every run, so figures from different runs concern
    // the same message.
    std::mt19937 rng(7);
    std::string text = "Content-Type: text/plain; charset=utf-8\r\n\r\n";
    // The length is tested before a word is added, so the text can pass the requested size by up
    // to 8 bytes: a 7-letter word and a CRLF added at one byte short.
    while (text.size() < size) {
        text += words[rng() % 8];
        text += (rng() % 12 == 0) ? "\r\n" : " ";
    }
    return text;
}

// Sends the process's standard error (the driver's debug lines) elsewhere.
class QuietStderr {
public:
    // Keeps a duplicate of the real standard error, because the dup2 below closes the original
    // descriptor 2. The destructor puts it back.
    QuietStderr() : saved_(::dup(2)) {
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 2);
        ::close(null);
    }
    ~QuietStderr() {
        ::dup2(saved_, 2);
        ::close(saved_);
    }

private:
    int saved_;
};

// Prints to standard output, so the message still appears while QuietStderr is active. Returning 1
// lets callers use it directly as a status.
int Fail(const std::string& what) {
    std::printf("netpgp_decrypt_bench: %s\n", what.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    // atoi yields 0 for text that is not a number, and max raises that to 1, so at least one round
    // runs and the medians have data.
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
    const int generations = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    const std::filesystem::path tool = FindBuiltTool();
    if (tool.empty()) {
        std::printf("netpgp_decrypt_bench: the OpenPGP tool is not built; nothing measured\n");
        // A tool that was not built counts as a skipped run, not a failure.
        return 0;
    }
    std::string pattern = (std::filesystem::temp_directory_path() / "netpgp-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data())) return Fail("no temporary folder");
    const std::filesystem::path root = pattern;
    std::filesystem::create_directories(root / "tmp");
    std::filesystem::create_directories(root / "gnupg");
    ::chmod((root / "gnupg").c_str(), 0700);
    // Both programs get key folders of their own under root, which keeps the user's keyrings out
    // of the run. The variables must be set before the first tool starts, as child processes
    // inherit them.
    setenv("NETPGP_HOME", (root / "netpgp").c_str(), 1);
    setenv("GNUPGHOME", (root / "gnupg").c_str(), 1);
    setenv("TMPDIR", (root / "tmp").c_str(), 1);

    netpgp::ProcessToolRunner driver(tool);
    netpgp::ProcessToolRunner gpg("/usr/bin/gpg");
    const std::string passphrase = "bench passphrase";
    // From here on failures are recorded in status instead of returned, so the clean-up at the end
    // is still reached.
    int status = 0;
    {
        QuietStderr quiet;
        std::vector<double> generation_ms;
        // Each generation overwrites the last key; the earlier ones only supply timings and the
        // final one is used for the message.
        std::optional<netpgp::GenerateKey> key;
        for (int i = 0; i < generations; ++i) {
            auto start = Clock::now();
            key = netpgp::GenerateKeys(driver, passphrase, "Bench Reader <bench@example.org>");
            generation_ms.push_back(MillisSince(start));
            if (!key) break;
        }
        if (!key || key->SecretKey.empty()) {
            status = Fail("key generation failed");
        } else {
            const std::string id = key->SecretKey;
            // gpg receives the very key the driver generated. A failed export writes an empty file
            // here and is reported with the other set-up errors below.
            auto secret = netpgp::GetPrivateKeyContent(driver, id, passphrase);
            std::ofstream(root / "secret.asc") << secret.value_or("");
            auto imported = gpg.Run({"--batch", "--pinentry-mode", "loopback", "--passphrase", passphrase, "--import",
                                     (root / "secret.asc").string()},
                                    netpgp::Streams::Separate);
            const std::string text = MessageText(50 * 1024);
            // The same key is both signer and recipient, so one key pair is enough to decrypt and
            // to verify.
            auto sealed = netpgp::SignAndEncryptString(driver, id, id, passphrase, text);
            if (!secret || !imported.started || imported.exit_code != 0 || !sealed) {
                status = Fail("set-up failed: " + (sealed ? imported.err : sealed.error().text));
            } else {
                const std::string in = (root / "message.asc").string();
                std::ofstream(in) << *sealed;
                auto driver_decrypt = [&]() -> bool {
                    auto out = netpgp::TempFile::Create("decryptedtext.asc");
                    if (!out) return false;
                    auto run = netpgp::ExecuteCommandNew(
                        driver, {"--decrypt", "--passphrase", passphrase, "--output", out->PathText(), in});
                    // The exit code has to report a good signature and the output has to equal the
                    // original text, so a fast but wrong decryption cannot count.
                    return run.ExitCode == netpgp::kDecryptGoodSignature && out->Read().value_or("") == text;
                };
                const std::string gpg_out = (root / "gpg-out.txt").string();
                auto gpg_decrypt = [&]() -> bool {
                    // Every round writes the same output file, and --yes lets gpg overwrite it
                    // without asking. Loopback mode takes the passphrase from the arguments
                    // instead of opening a prompt.
                    auto run = gpg.Run({"--batch", "--yes", "--pinentry-mode", "loopback", "--passphrase", passphrase,
                                        "--output", gpg_out, "--decrypt", in},
                                       netpgp::Streams::Separate);
                    // Exit code 0 alone would also fit a message with no signature, so gpg's
                    // report on standard error is searched as well.
                    return run.started && run.exit_code == 0 && run.err.find("Good signature") != std::string::npos &&
                           framework::ReadWholeFile(gpg_out).value_or("") == text;
                };
                // One untimed run of each loads programs and files into the caches and proves that
                // both work before any time is recorded.
                if (!driver_decrypt() || !gpg_decrypt()) {
                    status = Fail("a warm-up decryption failed");
                } else {
                    std::vector<double> ours, theirs;
                    for (int i = 0; i < rounds && status == 0; ++i) {
                        auto start = Clock::now();
                        bool a = driver_decrypt();
                        ours.push_back(MillisSince(start));
                        // The clock is restarted so that the driver's time does not count towards
                        // gpg's.
                        start = Clock::now();
                        bool b = gpg_decrypt();
                        theirs.push_back(MillisSince(start));
                        if (!a || !b) status = Fail("a timed decryption failed");
                    }
                    if (status == 0) {
                        double m_ours = Median(ours), m_gpg = Median(theirs);
                        std::printf("decrypt+verify 50 KB, %d rounds alternating\n", rounds);
                        std::printf("  driver + netPGPclt median: %8.2f ms\n", m_ours);
                        std::printf("  gpg --batch --decrypt median: %8.2f ms\n", m_gpg);
                        std::printf("  ratio driver/gpg: %.3f (target <= 1.0)\n", m_ours / m_gpg);
                        std::printf("RSA-4096 key generation median of %d: %.0f ms\n", generations,
                                    Median(generation_ms));
                    }
                }
            }
        }
    }
    // gpg leaves its agent running in the background. GNUPGHOME still names the benchmark's
    // folder, so this stops that agent and not the user's, before the folder is deleted.
    netpgp::ProcessToolRunner("/usr/bin/gpgconf").Run({"--kill", "gpg-agent"}, netpgp::Streams::Separate);
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    return status;
}
