#pragma once
// Runs the OpenPGP command-line tool, one child process per operation.
//
// Two runners sit on one seam, ToolRunner:
//  - ExecuteCommand (runner A): standard output and standard error captured as
//    one text; any exit code but 0 is an error whose text is that output.
//  - ExecuteCommandNew (runner B): the two streams apart plus the exit code; it
//    never fails on its own, a tool that cannot be started gives exit code 1.
//
// Callers give the tool's arguments in their plain form, passphrases included
// ("--passphrase" P, "--change-passphrase-to" P). The process runner never
// puts a secret on the command line: it rewrites each such pair into
// "--passphrase-fd N" / "--change-passphrase-to-fd N" and hands the secret to
// the child through a pipe of its own. A path "/dev/fd/N" of a live
// MemoryFile (memory_file.hpp) among the arguments makes the process runner
// hand descriptor N to the child, so secrets and clear texts pass to and from
// the tool without a file on disk. Debug lines leave the secrets out.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "framework/error.hpp"

namespace netpgp {

// Exit codes of the tool's decryption.
inline constexpr int kDecryptNoSignature = 0;
inline constexpr int kDecryptGoodSignature = 140;  // signer to be checked by the caller
inline constexpr int kDecryptBadSignature = 138;
inline constexpr int kDecryptUnknownSigner = 139;
inline constexpr int kDecryptSignatureUncheckable = 120;
// The clear text would pass the bound the caller gave (--max-output): the
// tool kept nothing.
inline constexpr int kDecryptOutputOverBound = 3;

// The tool's name, looked up by FindTool.
std::string getNetPGPCommand();

enum class Streams { Merged, Separate };

// What one start of the tool gave.
struct RunOutcome {
    bool started = false;  // false: not started, ended by a signal, or its exit status could not be read
    std::string out;       // standard output; with Streams::Merged both streams as they came
    std::string err;       // standard error (empty with Streams::Merged)
    int exit_code = 0;     // meaningful when started
    std::string failure;   // description of the failure when !started
    // Unavailable when the runner ended the run (its time limit, the
    // program's shutdown) or refused to start it after Stop.
    framework::ErrorKind failureKind = framework::ErrorKind::Other;
};

// The seam between the driver and the child process: every operation of the
// driver runs the tool through the runner its caller gives. Run may be called
// from several threads at once.
class ToolRunner {
public:
    virtual ~ToolRunner() = default;
    virtual RunOutcome Run(const std::vector<std::string>& args, Streams streams) = 0;
    // The program's shutdown: ends every run under way and refuses every
    // later one (failureKind Unavailable). Returns once the ended children
    // are reaped, or after a short bound. Idempotent.
    virtual void Stop() {}
};

// How long one run of the tool may last; a run past its limit is ended
// (SIGKILL to the tool and what it started), reaped, and reported as a
// failure of kind Unavailable. The limits are far above what real work
// takes, on a slow machine under load: they end a tool that hangs or loops,
// never one that works.
struct RunLimits {
    // "--generate-key": an RSA-4096 pair with its subkey, the largest the
    // program makes, took 9 to 16 s here on a machine loaded four times over
    // (3 to 5 s idle); the search for primes has a long tail.
    std::chrono::milliseconds keyGeneration{std::chrono::minutes(10)};
    // Every other run: this much, plus perMiB for each MiB of the files it
    // reads. On that loaded machine the tool encrypted 193 MiB in 48 s (its
    // slowest direction, about 4 MiB/s) and decrypted 264 MiB of armoured
    // text in 2.3 s; the allowance assumes 0.2 MiB/s.
    std::chrono::milliseconds base{std::chrono::minutes(2)};
    std::chrono::milliseconds perMiB{std::chrono::seconds(5)};
};
inline constexpr RunLimits kRunLimits{};

// The limit of one run: by its command, and by the sizes of the files it
// names to read (the elements that are neither options nor option values).
std::chrono::milliseconds RunLimitFor(const RunLimits& limits, const std::vector<std::string>& args);

// Finds the tool: first in exe_dir, then in the absolute folders of
// path_list (a PATH value). Relative and empty PATH entries are skipped, so the
// working folder is never searched.
std::optional<std::filesystem::path> FindTool(const std::string& name, const std::filesystem::path& exe_dir,
                                              std::string_view path_list);

// Starts the real tool as a child process (framework::StartChild): it gets
// its standard streams, the secret pipes and the memory files its command
// line names, and no other descriptor; it ends with the program, within its
// run limit, or at Stop. Without an explicit path the tool is looked up on
// every run beside the running executable, then on PATH.
class ProcessToolRunner : public ToolRunner {
public:
    explicit ProcessToolRunner(RunLimits limits = kRunLimits) : limits_(limits) {}
    explicit ProcessToolRunner(std::filesystem::path tool, RunLimits limits = kRunLimits)
        : tool_(std::move(tool)), limits_(limits) {}
    ~ProcessToolRunner() override;
    RunOutcome Run(const std::vector<std::string>& args, Streams streams) override;
    void Stop() override;

private:
    // Registers a started child; false (and the child killed) after Stop.
    bool Track(pid_t pid);
    // Forgets a child that has ended, before it is reaped; whether Stop came.
    bool Forget(pid_t pid);

    std::optional<std::filesystem::path> tool_;
    RunLimits limits_;
    std::mutex mutex_;
    std::condition_variable ended_;
    std::set<pid_t> running_;  // started, not yet reaped
    bool stopped_ = false;
};

// Runner A: the merged output on exit code 0; otherwise an error whose text is
// the merged output (empty when the tool could not be started), or for a run
// the runner ended or refused its description, of kind Unavailable.
framework::Result<std::string> ExecuteCommand(ToolRunner& runner, const std::vector<std::string>& args);

struct CommandOutput {
    std::string Stdout;
    std::string Stderr;
    int ExitCode = 0;
    // Set when the tool did not run to its own end: not started, ended by a
    // signal, by its time limit or by the shutdown (those two and a run
    // refused after Stop of kind Unavailable).
    std::optional<framework::Error> Failure;
};

// Runner B: both streams and the exit code. Not started or status unreadable:
// exit code 1 and, when standard error is empty, the failure's description in
// it; a run the runner ended has that description in place of its standard
// error.
CommandOutput ExecuteCommandNew(ToolRunner& runner, const std::vector<std::string>& args);

// The arguments as debug lines show them: values of "--passphrase" and
// "--change-passphrase-to" left out.
std::vector<std::string> ArgsForDisplay(const std::vector<std::string>& args);

// Writes one debug line of the driver to the process's standard error (never
// to the application log). No line carries message text, a signature, a
// passphrase, a token or a key: the driver writes sizes, exit codes and ids.
void DebugLine(const std::string& line);

}  // namespace netpgp
