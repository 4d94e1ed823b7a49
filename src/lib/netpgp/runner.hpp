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
// hand descriptor N to the child, so texts that are secrets pass to and from
// the tool without a file on disk. Debug lines leave the secrets out.
#include <filesystem>
#include <memory>
#include <optional>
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

// The tool's name, looked up by FindTool.
std::string getNetPGPCommand();

enum class Streams { Merged, Separate };

// What one start of the tool gave.
struct RunOutcome {
    bool started = false;  // false: not started, or its exit status could not be read
    std::string out;       // standard output; with Streams::Merged both streams as they came
    std::string err;       // standard error (empty with Streams::Merged)
    int exit_code = 0;     // meaningful when started
    std::string failure;   // description of the failure when !started
};

// The seam between the driver and the child process: every operation of the
// driver runs the tool through the runner its caller gives. Run may be called
// from several threads at once.
class ToolRunner {
public:
    virtual ~ToolRunner() = default;
    virtual RunOutcome Run(const std::vector<std::string>& args, Streams streams) = 0;
};

// Finds the tool: first in exe_dir, then in the absolute folders of
// path_list (a PATH value). Relative and empty PATH entries are skipped, so the
// working folder is never searched.
std::optional<std::filesystem::path> FindTool(const std::string& name,
                                              const std::filesystem::path& exe_dir,
                                              std::string_view path_list);

// Starts the real tool with posix_spawn. Without an explicit path the tool is
// looked up on every run beside the running executable, then on PATH.
class ProcessToolRunner : public ToolRunner {
public:
    ProcessToolRunner() = default;
    explicit ProcessToolRunner(std::filesystem::path tool) : tool_(std::move(tool)) {}
    RunOutcome Run(const std::vector<std::string>& args, Streams streams) override;

private:
    std::optional<std::filesystem::path> tool_;
};

// Runner A: the merged output on exit code 0; otherwise an error whose text is
// the merged output (empty when the tool could not be started).
framework::Result<std::string> ExecuteCommand(ToolRunner& runner, const std::vector<std::string>& args);

struct CommandOutput {
    std::string Stdout;
    std::string Stderr;
    int ExitCode = 0;
};

// Runner B: both streams and the exit code. Not started or status unreadable:
// exit code 1 and, when standard error is empty, the failure's description in it.
CommandOutput ExecuteCommandNew(ToolRunner& runner, const std::vector<std::string>& args);

// The arguments as debug lines show them: values of "--passphrase" and
// "--change-passphrase-to" left out.
std::vector<std::string> ArgsForDisplay(const std::vector<std::string>& args);

// Writes one debug line of the driver to the process's standard error (never
// to the application log). No line carries message text, a signature, a
// passphrase, a token or a key: the driver writes sizes, exit codes and ids.
void DebugLine(const std::string& line);

}  // namespace netpgp
