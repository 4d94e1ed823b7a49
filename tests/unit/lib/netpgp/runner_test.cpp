#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "lib/netpgp/netpgp.hpp"
#include "lib/netpgp/stand_in_tool.hpp"
#include "test_support.hpp"

namespace {

using nlohmann::json;
using testing_support::StandInTool;
using testing_support::StreamCapture;
using testing_support::TempDir;

// Descriptors of this process that any child inherits (not ours to close).
std::set<int> InheritedFromOutside() {
    std::set<int> fds;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        int fd = std::stoi(e.path().filename().string());
        int flags = ::fcntl(fd, F_GETFD);
        if (fd > 2 && flags >= 0 && !(flags & FD_CLOEXEC)) fds.insert(fd);
    }
    return fds;
}

void MakeExecutable(const std::filesystem::path& p, bool executable = true) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << "#!/bin/sh\n";
    std::filesystem::permissions(p, executable ? std::filesystem::perms::owner_all
                                               : std::filesystem::perms::owner_read);
}

TEST(FindTool, ExecutableFolderFirstThenAbsolutePathEntriesNeverTheWorkingFolder) {
    TempDir root;
    auto exe = root.path() / "exe";
    auto path1 = root.path() / "p1";
    auto path2 = root.path() / "p2";
    auto cwd = root.path() / "cwd";
    MakeExecutable(path1 / "netPGPclt", /*executable=*/false);
    MakeExecutable(path2 / "netPGPclt");
    MakeExecutable(cwd / "netPGPclt");
    std::filesystem::create_directories(exe);
    auto old_cwd = std::filesystem::current_path();
    std::filesystem::current_path(cwd);

    std::string path_list = ":.:cwd:" + path1.string() + ":" + path2.string();
    EXPECT_EQ(netpgp::FindTool("netPGPclt", exe, path_list), path2 / "netPGPclt");
    EXPECT_EQ(netpgp::FindTool("netPGPclt", exe, ":.:"), std::nullopt);
    MakeExecutable(exe / "netPGPclt");
    EXPECT_EQ(netpgp::FindTool("netPGPclt", exe, path_list), exe / "netPGPclt");

    std::filesystem::current_path(old_cwd);
    EXPECT_EQ(netpgp::getNetPGPCommand(), "netPGPclt");
}

class RunnerTest : public ::testing::Test {
protected:
    StandInTool tool;
    netpgp::ToolRunner& runner = *tool.runner();
};

TEST_F(RunnerTest, RunnerAMergesStreamsAndFailsWithTheWholeOutput) {
    struct Row {
        const char* name;
        json canned;
        bool ok;
        std::string text;  // the value, or the error's text
    };
    const Row rows[] = {
        {"only stderr, code 0", {{"stderr", "warning\n"}}, true, "warning\n"},
        {"streams interleaved", {{"steps", json::array({json::array({"out", "a"}), json::array({"err", "b"}), json::array({"out", "c"})})}}, true, "abc"},
        {"non-zero code", {{"stdout", "out "}, {"stderr", "err"}, {"exit", 2}}, false, "out err"},
        {"killed by a signal", {{"stdout", "partial"}, {"signal", 9}}, false, "partial"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        tool.Canned(row.canned);
        auto result = netpgp::ExecuteCommand(runner, {"--list-keys"});
        ASSERT_EQ(result.has_value(), row.ok);
        EXPECT_EQ(row.ok ? *result : result.error().text, row.text);
    }
}

TEST_F(RunnerTest, RunnerBKeepsStreamsApartAndReportsTheExitCode) {
    struct Row {
        const char* name;
        json canned;
        netpgp::CommandOutput expected;
    };
    const Row rows[] = {
        {"code 140, silent", {{"exit", 140}}, {"", "", 140}},
        {"both streams", {{"stdout", "o"}, {"stderr", "e"}, {"exit", 3}}, {"o", "e", 3}},
        {"signal with stderr", {{"stderr", "dying"}, {"signal", 9}}, {"", "dying", 1}},
        {"signal, silent", {{"signal", 9}}, {"", "signal: Killed", 1}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        tool.Canned(row.canned);
        auto out = netpgp::ExecuteCommandNew(runner, {"--verify", "x"});
        EXPECT_EQ(out.Stdout, row.expected.Stdout);
        EXPECT_EQ(out.Stderr, row.expected.Stderr);
        EXPECT_EQ(out.ExitCode, row.expected.ExitCode);
    }
}

TEST(Runner, AToolThatCannotStart) {
    auto missing = std::make_shared<netpgp::ProcessToolRunner>("/nonexistent/netPGPclt");
    auto a = netpgp::ExecuteCommand(*missing, {"--list-keys"});
    ASSERT_FALSE(a.has_value());
    EXPECT_EQ(a.error().text, "");
    auto b = netpgp::ExecuteCommandNew(*missing, {"--list-keys"});
    EXPECT_EQ(b.ExitCode, 1);
    EXPECT_EQ(b.Stdout, "");
    EXPECT_NE(b.Stderr.find("/nonexistent/netPGPclt"), std::string::npos) << b.Stderr;
}

TEST_F(RunnerTest, LargeOutputOnBothStreamsDoesNotStall) {
    tool.Canned({{"big", 1 << 20}});
    auto out = netpgp::ExecuteCommandNew(runner, {"--list-keys"});
    EXPECT_EQ(out.ExitCode, 0);
    EXPECT_EQ(out.Stdout.size(), 1u << 20);
    EXPECT_EQ(out.Stderr.size(), 1u << 20);
    auto merged = netpgp::ExecuteCommand(runner, {"--list-keys"});
    ASSERT_TRUE(merged.has_value());
    EXPECT_EQ(merged->size(), 2u << 20);
}

// Each secret travels through its own pipe; nothing else of ours reaches the
// child; an option value that looks like an option stays a value.
TEST_F(RunnerTest, SecretsArriveOnTheirOwnDescriptorsAndNeverOnTheCommandLine) {
    tool.Canned({});
    auto out = netpgp::ExecuteCommandNew(runner, {"--edit-secret-key", "--keyid", "--passphrase", "--passphrase",
                                          "old secret", "--change-passphrase-to", ""});
    ASSERT_EQ(out.ExitCode, 0) << out.Stderr;
    json call = tool.OnlyCall();
    auto argv = call["argv"].get<std::vector<std::string>>();
    ASSERT_EQ(argv.size(), 7u);
    EXPECT_EQ(argv[0], "--edit-secret-key");
    EXPECT_EQ(argv[1], "--keyid");
    EXPECT_EQ(argv[2], "--passphrase");  // the key id, not an option
    EXPECT_EQ(argv[3], "--passphrase-fd");
    EXPECT_EQ(argv[5], "--change-passphrase-to-fd");
    EXPECT_EQ(call["fds"][argv[4]], "old secret");
    EXPECT_EQ(call["fds"][argv[6]], "");
    std::set<int> expected_fds = InheritedFromOutside();
    expected_fds.insert({0, 1, 2, std::stoi(argv[4]), std::stoi(argv[6])});
    auto open_fds = call["open_fds"].get<std::vector<int>>();
    EXPECT_EQ(std::set<int>(open_fds.begin(), open_fds.end()), expected_fds);
}

// A memory file named on the command line reaches the child by its path and
// takes what the child writes; one that is not named, and a descriptor of
// ours that is no memory file, stay out of it.
TEST_F(RunnerTest, MemoryFilesReachOnlyTheChildThatNamesThem) {
    tool.Canned({{"output", "ARMOURED"}});
    auto input = netpgp::MemoryFile::Create("input_secret");
    auto output = netpgp::MemoryFile::Create("output_secret");
    auto unnamed = netpgp::MemoryFile::Create("unnamed_secret");
    ASSERT_TRUE(input && output && unnamed);
    ASSERT_TRUE(input->Write("clear secret"));
    ASSERT_TRUE(unnamed->Write("other secret"));
    int plain = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(plain, 0);
    const std::string plainPath = "/dev/fd/" + std::to_string(plain);
    EXPECT_EQ(netpgp::MemoryFileDescriptor(plainPath), -1);

    auto out = netpgp::ExecuteCommandNew(runner,
        {"--encrypt", "--recipient", "K", "--output", output->PathText(), input->PathText(), plainPath});
    ::close(plain);
    ASSERT_EQ(out.ExitCode, 0) << out.Stderr;
    json call = tool.OnlyCall();
    EXPECT_EQ(call["links"].value(input->PathText(), ""), "/memfd:input_secret (deleted)");
    EXPECT_EQ(call["files"][input->PathText()]["content"], "clear secret");
    EXPECT_FALSE(call["links"].contains(plainPath)) << call.dump();
    std::set<int> expected_fds = InheritedFromOutside();
    expected_fds.insert({0, 1, 2, input->fd(), output->fd()});
    auto open_fds = call["open_fds"].get<std::vector<int>>();
    EXPECT_EQ(std::set<int>(open_fds.begin(), open_fds.end()), expected_fds);
    EXPECT_EQ(output->Read().value_or("?"), "ARMOURED");

    // Gone with its object: the number names no memory file any more.
    const std::string gone = input->PathText();
    { netpgp::MemoryFile dropped = std::move(*input); }
    EXPECT_EQ(netpgp::MemoryFileDescriptor(gone), -1);
    EXPECT_EQ(netpgp::MemoryFileDescriptor(output->PathText()), output->fd());
}

TEST_F(RunnerTest, ParallelRunsKeepTheirSecretsApart) {
    tool.Canned({});
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([this, i] {
            netpgp::ExecuteCommandNew(runner, {"--decrypt", "--passphrase", "secret-" + std::to_string(i), "--output",
                                       "out-" + std::to_string(i), "in"});
        });
    }
    for (auto& t : threads) t.join();
    auto calls = tool.Calls();
    ASSERT_EQ(calls.size(), 8u);
    const size_t outside = InheritedFromOutside().size();
    for (const json& call : calls) {
        auto argv = call["argv"].get<std::vector<std::string>>();
        std::string n = argv[4].substr(4);
        EXPECT_EQ(call["fds"][argv[2]], "secret-" + n);
        EXPECT_EQ(call["open_fds"].size(), 4u + outside) << call.dump();
    }
}

TEST_F(RunnerTest, DebugLinesNameTheToolButNoSecret) {
    testing_support::LogCapture log;
    tool.Canned({{"stdout", "done"}, {"exit", 1}});
    StreamCapture err;
    netpgp::ExecuteCommandNew(runner, {"--edit-secret-key", "--keyid", "K", "--passphrase", "S3cret-old",
                               "--change-passphrase-to", "S3cret-new"});
    (void)netpgp::ExecuteCommand(runner, {"--decrypt", "--passphrase", "S3cret-old", "--output", "o", "i"});
    auto missing = std::make_shared<netpgp::ProcessToolRunner>("/nonexistent/netPGPclt");
    netpgp::ExecuteCommandNew(*missing, {"--decrypt", "--passphrase", "S3cret-old", "--output", "o", "i"});
    std::string text = err.Text();
    EXPECT_NE(text.find("netPGPclt --edit-secret-key --keyid K --passphrase --change-passphrase-to"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("command result, stdout: [4 bytes], stderr: [0 bytes], exitCode: [1]"), std::string::npos)
        << text;
    EXPECT_NE(text.find("Could not get exit code for failed program: netPGPclt, [--decrypt --passphrase "
                        "--output o i]"),
              std::string::npos);
    EXPECT_EQ(text.find("S3cret"), std::string::npos) << text;
    for (const auto& line : log.Lines()) EXPECT_EQ(line.find("S3cret"), std::string::npos) << line;
}

}  // namespace
