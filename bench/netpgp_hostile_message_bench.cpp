// Opening a hostile message through the tool as the program runs it
// (ExecuteCommandNew, process start included): 400 public-key session key
// packets that name the reader's RSA-4096 encryption subkey and open nothing,
// then a genuine data packet, some 290 KB in all. The tool must answer
// (refuse it) within 2 s. Beside it: the same with the reader's genuine
// packet last, a message at the bound of tries (63 such packets, then the
// genuine one), which still opens, and the genuine message alone.
//
//   netpgp_hostile_message_bench [rounds=5]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "framework/files.hpp"
#include "framework/paths.hpp"
#include "lib/netpgp/netpgp.hpp"

namespace {

using Clock = std::chrono::steady_clock;

std::filesystem::path FindBuiltTool() {
    if (const char* bin = std::getenv("CORVANE_BIN_DIR")) {
        auto p = std::filesystem::path(bin) / netpgp::getNetPGPCommand();
        if (std::filesystem::exists(p)) return p;
    }
    auto p = framework::ExecutableDir().parent_path() / "bin" / netpgp::getNetPGPCommand();
    return std::filesystem::exists(p) ? p : std::filesystem::path();
}

struct Packet {
    int tag;
    std::string body;
};

// The first packet of a binary OpenPGP message, whose header the tool writes
// in the new format; the rest (the data packet, in partial chunks) is taken
// as it is. A tag of 0 when it does not parse.
Packet FirstPacket(const std::string& data, std::string& rest) {
    auto byte = [&](size_t i) { return i < data.size() ? static_cast<uint8_t>(data[i]) : uint8_t{0}; };
    if ((byte(0) & 0xc0) != 0xc0) return {0, {}};
    size_t head = 0, length = 0;
    const uint8_t l = byte(1);
    if (l < 192) head = 2, length = l;
    else if (l < 224) head = 3, length = ((l - 192) << 8) + byte(2) + 192;
    else if (l == 255) head = 6, length = (size_t{byte(2)} << 24) | (byte(3) << 16) | (byte(4) << 8) | byte(5);
    else return {0, {}};
    if (head + length >= data.size()) return {0, {}};
    rest = data.substr(head + length);
    return {byte(0) & 0x3f, data.substr(head, length)};
}

std::string Encode(const Packet& p) {
    const size_t n = p.body.size();
    std::string out{static_cast<char>(0xc0 | p.tag), static_cast<char>(0xff)};
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((n >> shift) & 0xff);
    return out + p.body;
}

// `count` packets that name the same key as `genuine` and hold random numbers.
std::string Impostors(const Packet& genuine, int count, std::mt19937& rng) {
    std::string out;
    for (int i = 0; i < count; ++i) {
        Packet p = genuine;
        for (size_t j = 13; j < p.body.size(); ++j) p.body[j] = static_cast<char>(rng());
        out += Encode(p);
    }
    return out;
}

int Fail(const std::string& what) {
    std::printf("netpgp_hostile_message_bench: %s\n", what.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const std::filesystem::path tool = FindBuiltTool();
    if (tool.empty()) {
        std::printf("netpgp_hostile_message_bench: the OpenPGP tool is not built; nothing measured\n");
        return 0;
    }
    const std::filesystem::path root = bench::MakeTempDir("netpgp-hostile-bench");
    setenv("NETPGP_HOME", (root / "ring").c_str(), 1);
    setenv("TMPDIR", root.c_str(), 1);
    netpgp::ProcessToolRunner driver(tool);
    const std::string passphrase = "fixture-passphrase";  // tests/support/keys/README.md
    const std::string alice = std::string(CORVANE_SOURCE_DIR) + "/tests/support/keys/alice-4096-secret.asc";
    int status = 0;

    auto imported = netpgp::ExecuteCommandNew(driver, {"--import-secret-key", "--passphrase", passphrase, alice});
    // Some 78 KB of text (the tool does not compress it), so that the whole message
    // comes to some 290 KB.
    std::mt19937 rng(11);
    std::string text;
    while (text.size() < 78 * 1024) text += std::to_string(rng()) + (rng() % 9 ? " " : "\n");
    std::ofstream(root / "plain.txt") << text;
    const std::string genuineFile = (root / "genuine.gpg").string();
    auto encrypted = netpgp::ExecuteCommandNew(driver, {"--encrypt", "--recipient", "05FA5E8A4DF1E39F", "--output",
                                                        genuineFile, (root / "plain.txt").string()});
    const std::string genuine = framework::ReadWholeFile(genuineFile).value_or("");
    std::string dataPacket;
    const Packet sessionKey = FirstPacket(genuine, dataPacket);
    if (imported.ExitCode != 0 || encrypted.ExitCode != 0 || sessionKey.tag != 1 || dataPacket.empty() ||
        (static_cast<uint8_t>(dataPacket[0]) & 0x3f) != 18) {
        status = Fail("set-up failed: " + imported.Stderr + encrypted.Stderr);
    } else {
        struct Case {
            const char* name;
            std::string message;
            int exitCode;
        };
        const std::string tail = Encode(sessionKey) + dataPacket;
        const Case cases[] = {
            {"400 packets naming the subkey, a genuine data packet", Impostors(sessionKey, 400, rng) + dataPacket, 1},
            {"400 packets naming the subkey, the genuine one last", Impostors(sessionKey, 400, rng) + tail, 1},
            {"63 packets naming the subkey, the genuine one last", Impostors(sessionKey, 63, rng) + tail, 0},
            {"the genuine message alone", tail, 0},
        };
        std::printf("opening a message through netPGPclt (process start included), median of %d\n", rounds);
        for (const Case& c : cases) {
            const std::string in = (root / "message.gpg").string();
            std::ofstream(in, std::ios::binary) << c.message;
            std::vector<double> ms;
            int code = -1;
            for (int i = 0; i < rounds; ++i) {
                auto out = netpgp::TempFile::Create("decryptedtext.asc");
                if (!out) return Fail("no temporary file");
                auto start = Clock::now();
                auto run = netpgp::ExecuteCommandNew(
                    driver, {"--decrypt", "--passphrase", passphrase, "--output", out->PathText(), in});
                ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
                code = run.ExitCode;
                const bool opened = out->Read().value_or("") == text;
                if ((code == 0) != opened) status = Fail(std::string(c.name) + ": exit code and output disagree");
            }
            std::sort(ms.begin(), ms.end());
            std::printf("  %-54s %7zu bytes  exit %d (expected %d)  median %8.1f ms  max %8.1f ms%s\n", c.name,
                        c.message.size(), code, c.exitCode, ms[ms.size() / 2], ms.back(),
                        c.exitCode == 1 && ms[ms.size() / 2] > 2000 ? "  (target <= 2000 ms)" : "");
        }
    }
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    return status;
}
