/*
 * Runs real child processes through the runner and checks what they receive, what comes back and
 * how they end. Most tests set an answer with Canned, run a command through ExecuteCommand
 * (streams merged, result or error) or ExecuteCommandNew (streams apart, with an exit code), and
 * then read the tool's record of its arguments and open descriptors. The tests of time limits and
 * of Stop use a shell script that never ends by itself, and look up the recorded process ids
 * afterwards. The search for the tool's executable is tested on folders made for the purpose.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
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

// A descriptor of this process that a child would inherit if the runner
// let it: open, and without close-on-exec, as a library's socket may be.
class InheritableSocket {
public:
    // The flag is checked because a socket that closed itself on exec would let the descriptor
    // test pass without proving anything. These are EXPECT checks since a constructor cannot use
    // the ASSERT forms, which return.
    InheritableSocket() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        EXPECT_GE(fd_, 0);
        EXPECT_EQ(::fcntl(fd_, F_GETFD) & FD_CLOEXEC, 0);
    }
    ~InheritableSocket() { ::close(fd_); }
    int fd() const { return fd_; }

private:
    int fd_;
};

// A set, so that the order in which the child listed its descriptors does not matter.
std::set<int> OpenIn(const json& call) {
    auto fds = call["open_fds"].get<std::vector<int>>();
    return {fds.begin(), fds.end()};
}

// With false the file exists and can be read but not run, which tells a search for executables
// from a search for names. The stream is a temporary, so the file is written and closed before its
// permissions change.
void MakeExecutable(const std::filesystem::path& p, bool executable = true) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << "#!/bin/sh\n";
    std::filesystem::permissions(p,
                                 executable ? std::filesystem::perms::owner_all : std::filesystem::perms::owner_read);
}

TEST(FindTool, ExecutableFolderFirstThenAbsolutePathEntriesNeverTheWorkingFolder) {
    TempDir root;
    auto exe = root.path() / "exe";
    auto path1 = root.path() / "p1";
    auto path2 = root.path() / "p2";
    auto cwd = root.path() / "cwd";
    // This entry comes before path2 in the list, so finding path2 proves that a file without
    // execute permission is passed over.
    MakeExecutable(path1 / "netPGPclt", /*executable=*/false);
    MakeExecutable(path2 / "netPGPclt");
    MakeExecutable(cwd / "netPGPclt");
    std::filesystem::create_directories(exe);
    // The working folder belongs to the whole process, so it is put back at the end. The checks in
    // between are EXPECT, which do not leave the test early and skip that.
    auto old_cwd = std::filesystem::current_path();
    std::filesystem::current_path(cwd);

    // The empty entry and the dot both stand for the working folder, which holds an executable of
    // the right name, and cwd is a relative path. All three must be skipped.
    std::string path_list = ":.:cwd:" + path1.string() + ":" + path2.string();
    EXPECT_EQ(netpgp::FindTool("netPGPclt", exe, path_list), path2 / "netPGPclt");
    EXPECT_EQ(netpgp::FindTool("netPGPclt", exe, ":.:"), std::nullopt);
    // The list is unchanged and still leads to path2, so this result shows that the executable's
    // own folder is tried first.
    MakeExecutable(exe / "netPGPclt");
    EXPECT_EQ(netpgp::FindTool("netPGPclt", exe, path_list), exe / "netPGPclt");

    std::filesystem::current_path(old_cwd);
    EXPECT_EQ(netpgp::getNetPGPCommand(), "netPGPclt");
}

// The runner is a reference obtained from the tool, so the tool must stay declared before it. Each
// test gets a fresh fixture.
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
    // The interleaved row gives abc only if both streams are written to one pipe; two pipes joined
    // afterwards would give acb. A non-zero code or a signal makes an error whose text is
    // everything printed until then.
    const Row rows[] = {
        {"only stderr, code 0", {{"stderr", "warning\n"}}, true, "warning\n"},
        {"streams interleaved",
         {{"steps", json::array({json::array({"out", "a"}), json::array({"err", "b"}), json::array({"out", "c"})})}},
         true,
         "abc"},
        {"non-zero code", {{"stdout", "out "}, {"stderr", "err"}, {"exit", 2}}, false, "out err"},
        {"killed by a signal", {{"stdout", "partial"}, {"signal", 9}}, false, "partial"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        tool.Canned(row.canned);
        auto result = netpgp::ExecuteCommand(runner, {"--list-keys"});
        // The value is read below only when the run succeeded, so a mismatch has to stop the test
        // here.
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
    // Code 140 is passed on as a plain exit code and not read as a signal. A real signal gives
    // code 1, and its name goes into Stderr only if the tool wrote nothing there: dying stays as
    // it is, silence becomes signal: Killed.
    const Row rows[] = {
        {"code 140, silent", {{"exit", 140}}, {"", "", 140, {}}},
        {"both streams", {{"stdout", "o"}, {"stderr", "e"}, {"exit", 3}}, {"o", "e", 3, {}}},
        {"signal with stderr", {{"stderr", "dying"}, {"signal", 9}}, {"", "dying", 1, {}}},
        {"signal, silent", {{"signal", 9}}, {"", "signal: Killed", 1, {}}},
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

// The two calls report a failed start differently: ExecuteCommand has no output and so an empty
// error text, while ExecuteCommandNew gives code 1 and a message with the path.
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
    // 1 << 20 is 1 MiB on each stream, far more than a pipe holds by default. A runner that read
    // one stream to its end before the other would leave the child blocked on the second, and both
    // would wait for ever.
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
    // The first --passphrase is the value of --keyid and stays as it is; the second is the option.
    // Its value is replaced by a descriptor number and its name becomes --passphrase-fd, so the
    // count stays at seven.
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
    // The record maps a descriptor number to what the child read from it. The empty new passphrase
    // gets a pipe too and arrives as an empty text, not as a missing option.
    EXPECT_EQ(call["fds"][argv[4]], "old secret");
    EXPECT_EQ(call["fds"][argv[6]], "");
    // The three standard streams and the two secret pipes, with nothing else inherited.
    EXPECT_EQ(OpenIn(call), (std::set<int>{0, 1, 2, std::stoi(argv[4]), std::stoi(argv[6])}));
}

// A memory file named on the command line reaches the child by its path and
// takes what the child writes; one that is not named, and a descriptor of
// ours that is no memory file, stay out of it.
TEST_F(RunnerTest, MemoryFilesReachOnlyTheChildThatNamesThem) {
    tool.Canned({{"output", "ARMOURED"}});
    InheritableSocket socket;
    auto input = netpgp::MemoryFile::Create("input_secret");
    auto output = netpgp::MemoryFile::Create("output_secret");
    auto unnamed = netpgp::MemoryFile::Create("unnamed_secret");
    ASSERT_TRUE(input && output && unnamed);
    ASSERT_TRUE(input->Write("clear secret"));
    ASSERT_TRUE(unnamed->Write("other secret"));
    // An ordinary descriptor whose path has the /dev/fd form. MemoryFileDescriptor must look at
    // what the number refers to, since the path alone would pass.
    int plain = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(plain, 0);
    const std::string plainPath = "/dev/fd/" + std::to_string(plain);
    EXPECT_EQ(netpgp::MemoryFileDescriptor(plainPath), -1);

    auto out = netpgp::ExecuteCommandNew(
        runner, {"--encrypt", "--recipient", "K", "--output", output->PathText(), input->PathText(), plainPath});
    ::close(plain);
    ASSERT_EQ(out.ExitCode, 0) << out.Stderr;
    json call = tool.OnlyCall();
    // Linux shows a memory file's link as /memfd: with its name and (deleted), so this proves that
    // the child sees the same file under the same number.
    EXPECT_EQ(call["links"].value(input->PathText(), ""), "/memfd:input_secret (deleted)");
    EXPECT_EQ(call["files"][input->PathText()]["content"], "clear secret");
    EXPECT_FALSE(call["links"].contains(plainPath)) << call.dump();
    // The socket, which would pass an exec, stays out too.
    EXPECT_EQ(OpenIn(call), (std::set<int>{0, 1, 2, input->fd(), output->fd()})) << "socket " << socket.fd();
    // The child's writing is visible through our own descriptor because both refer to one file.
    // The question mark keeps a failed read apart from an empty file.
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
            // The same number goes into the secret and the output name, so each record can later
            // be paired with its own secret whatever order the runs finish in.
            netpgp::ExecuteCommandNew(runner, {"--decrypt", "--passphrase", "secret-" + std::to_string(i), "--output",
                                               "out-" + std::to_string(i), "in"});
        });
    }
    // The record is complete only when every run has returned.
    for (auto& t : threads) t.join();
    auto calls = tool.Calls();
    ASSERT_EQ(calls.size(), 8u);
    for (const json& call : calls) {
        auto argv = call["argv"].get<std::vector<std::string>>();
        // The arguments arrive as --decrypt, --passphrase-fd, the number, --output, out-3, in;
        // cutting four characters from out-3 leaves 3, and the secret must then be secret-3.
        std::string n = argv[4].substr(4);
        EXPECT_EQ(call["fds"][argv[2]], "secret-" + n);
        // Not one of the other runs' secret pipes.
        EXPECT_EQ(OpenIn(call), (std::set<int>{0, 1, 2, std::stoi(argv[2])})) << call.dump();
    }
}

TEST_F(RunnerTest, DebugLinesNameTheToolButNoSecret) {
    testing_support::LogCapture log;
    tool.Canned({{"stdout", "done"}, {"exit", 1}});
    StreamCapture err;
    // The old and the new secret share the beginning S3cret, so one search for it at the end
    // covers both.
    netpgp::ExecuteCommandNew(runner, {"--edit-secret-key", "--keyid", "K", "--passphrase", "S3cret-old",
                                       "--change-passphrase-to", "S3cret-new"});
    (void)netpgp::ExecuteCommand(runner, {"--decrypt", "--passphrase", "S3cret-old", "--output", "o", "i"});
    auto missing = std::make_shared<netpgp::ProcessToolRunner>("/nonexistent/netPGPclt");
    // A failed start writes a debug line of its own, which must leave out the secret as well.
    netpgp::ExecuteCommandNew(*missing, {"--decrypt", "--passphrase", "S3cret-old", "--output", "o", "i"});
    std::string text = err.Text();
    EXPECT_NE(text.find("netPGPclt --edit-secret-key --keyid K --passphrase --change-passphrase-to"), std::string::npos)
        << text;
    // The output is logged by size: done is 4 bytes.
    EXPECT_NE(text.find("command result, stdout: [4 bytes], stderr: [0 bytes], exitCode: [1]"), std::string::npos)
        << text;
    EXPECT_NE(text.find("Could not get exit code for failed program: netPGPclt, [--decrypt --passphrase "
                        "--output o i]"),
              std::string::npos);
    EXPECT_EQ(text.find("S3cret"), std::string::npos) << text;
    for (const auto& line : log.Lines()) EXPECT_EQ(line.find("S3cret"), std::string::npos) << line;
}

// A tool that starts a child of its own, records both process ids and then
// waits for ever: only the runner ends it.
class HangingTool {
public:
    // The script bears the tool's own name because the messages checked below are built with it.
    // The folder is declared before the path and so exists when the path is made from it.
    HangingTool() : script_(dir_.path() / netpgp::getNetPGPCommand()) {
        // The child's id is written before the script's own, so once started has a line, the
        // grandchild is on record too. The started file gains a line with each run, while
        // grandchild holds the id of the latest.
        std::ofstream(script_) << "#!/bin/sh\n"
                               << "sleep 100000 &\n"
                               << "echo $! > '" << (dir_.path() / "grandchild").string() << "'\n"
                               << "echo $$ >> '" << (dir_.path() / "started").string() << "'\n"
                               << "wait\n";
        std::filesystem::permissions(script_, std::filesystem::perms::owner_all);
    }
    const std::filesystem::path& script() const { return script_; }
    // The tool's runs that got as far as recording themselves.
    std::vector<pid_t> Started() const { return Pids("started"); }
    std::vector<pid_t> Grandchildren() const { return Pids("grandchild"); }

private:
    // A file that does not exist yet reads as empty and gives no ids.
    std::vector<pid_t> Pids(const char* name) const {
        std::ifstream in(dir_.path() / name);
        std::vector<pid_t> pids;
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // A number counts only once its line feed is there, so an id still being written is not
        // read in half.
        for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
            pids.push_back(std::stoi(text.substr(at, nl - at)));
        return pids;
    }
    TempDir dir_;
    std::filesystem::path script_;
};

// Ended: no such process, or one that only waits to be reaped by its new parent.
bool Ended(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    if (text.empty()) return true;
    size_t close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

// Signal 0 tests for a process without touching it. A process that ended but was not reaped would
// still be found, so ESRCH shows that the runner collected its child. The grandchild is reaped
// elsewhere at an unknown time, hence the wait.
void ExpectEveryProcessEnded(const HangingTool& tool) {
    // The tool itself was reaped by the run.
    for (pid_t pid : tool.Started()) EXPECT_EQ(::kill(pid, 0) == 0 ? 0 : errno, ESRCH) << "tool " << pid;
    // What it started was killed with it; its new parent reaps it.
    for (pid_t pid : tool.Grandchildren()) EXPECT_TRUE(testing_support::WaitFor([&] { return Ended(pid); })) << pid;
}

TEST(RunnerLimits, ARunPastItsLimitIsEndedWithWhatItStartedAndReportedAsSuch) {
    HangingTool hanging;
    // The hour for key generation would show a wrongly chosen limit as a test that hangs, and 0
    // per MiB leaves the base of 300 ms as the whole limit.
    netpgp::ProcessToolRunner runner(hanging.script(), netpgp::RunLimits{.keyGeneration = std::chrono::hours(1),
                                                                         .base = std::chrono::milliseconds(300),
                                                                         .perMiB = std::chrono::milliseconds(0)});
    // The message counts whole seconds, rounded up, so 300 ms reads as 1 s.
    const std::string ended = "netPGPclt ran longer than 1 s and was ended";

    auto b = netpgp::ExecuteCommandNew(runner, {"--list-keys"});
    EXPECT_EQ(b.ExitCode, 1);
    EXPECT_EQ(b.Stderr, ended);
    // Exit code 1 could also come from the tool itself; Failure is what tells a caller that the
    // runner ended the run.
    ASSERT_TRUE(b.Failure.has_value());
    EXPECT_TRUE(b.Failure->Is(framework::ErrorKind::Unavailable));
    auto a = netpgp::ExecuteCommand(runner, {"--list-keys"});
    ASSERT_FALSE(a.has_value());
    EXPECT_EQ(a.error(), framework::Error(ended, framework::ErrorKind::Unavailable));
    ExpectEveryProcessEnded(hanging);
}

TEST(RunnerLimits, TheLimitFollowsTheCommandAndTheSizeOfWhatTheRunReads) {
    using std::chrono::milliseconds;
    using std::chrono::minutes;
    using std::chrono::seconds;
    TempDir dir;
    const std::string big = (dir.path() / "big.asc").string();
    // One byte over 3 MiB is charged as a fourth, and the 10 bytes of the memory file below as a
    // full one.
    std::ofstream(big) << std::string((3u << 20) + 1, 'x');
    auto memory = netpgp::MemoryFile::Create("plaintext.asc");
    ASSERT_TRUE(memory && memory->Write(std::string(10, 'y')));
    const netpgp::RunLimits limits{.keyGeneration = minutes(10), .base = minutes(2), .perMiB = seconds(1)};
    struct Row {
        const char* name;
        std::vector<std::string> args;
        milliseconds limit;
    };
    // The large file is also given as user id, passphrase and output, where its size must not
    // count. In the decrypt row the input alone adds 4 s; counting all three would add 12 s. A
    // path that does not exist adds nothing.
    const Row rows[] = {
        {"key generation", {"--generate-key", "--numbits", "4096", "--userid", big}, minutes(10)},
        {"listing", {"--list-keys"}, minutes(2)},
        {"a file of 3 MiB and a byte read, the output not counted",
         {"--decrypt", "--passphrase", big, "--output", big, big},
         minutes(2) + seconds(4)},
        {"a memory file read",
         {"--encrypt", "--recipient", "K", "--output", "o", memory->PathText()},
         minutes(2) + seconds(1)},
        {"a name that is no file", {"--import-key", (dir.path() / "missing").string()}, minutes(2)},
    };
    for (const Row& row : rows) EXPECT_EQ(netpgp::RunLimitFor(limits, row.args), row.limit) << row.name;
}

TEST(RunnerStop, StopEndsTheRunsUnderWayAndRefusesEveryLaterOne) {
    HangingTool hanging;
    netpgp::ProcessToolRunner runner(hanging.script());
    netpgp::CommandOutput first;
    // The call blocks until the run ends, so it needs a thread of its own while this one calls
    // Stop.
    std::thread run([&] { first = netpgp::ExecuteCommandNew(runner, {"--list-keys"}); });
    // The answer is kept and asserted only after the join: leaving the test with the thread still
    // running would end the whole program. Waiting for the script's record makes sure that Stop
    // meets a run under way and not one yet to start.
    const bool started = testing_support::WaitFor([&] { return hanging.Started().size() == 1; });
    runner.Stop();
    run.join();
    ASSERT_TRUE(started);
    EXPECT_EQ(first.ExitCode, 1);
    EXPECT_EQ(first.Stderr, "netPGPclt was ended: the program is shutting down");
    ASSERT_TRUE(first.Failure.has_value());
    EXPECT_TRUE(first.Failure->Is(framework::ErrorKind::Unavailable));
    ExpectEveryProcessEnded(hanging);

    // The refusal has its own text, not started, and the unchanged count of recorded runs below
    // shows that no process was made for it.
    auto later = netpgp::ExecuteCommand(runner, {"--list-keys"});
    ASSERT_FALSE(later.has_value());
    EXPECT_EQ(later.error(), framework::Error("netPGPclt not started: the program is shutting down",
                                              framework::ErrorKind::Unavailable));
    EXPECT_EQ(hanging.Started().size(), 1u) << "a run started after Stop";
}

}  // namespace
