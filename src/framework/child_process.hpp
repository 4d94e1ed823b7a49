#pragma once
// Child processes of the program: the OpenPGP tool for every key and crypto
// step, and the desktop's opener of the browser.
//
// A child gets only the descriptors it is handed. Its standard streams are
// the descriptors given for them (/dev/null where none is), each descriptor
// of `handed` stays open at its own number, and everything else the program
// holds is closed in the child before exec: the program's own descriptors are
// close-on-exec anyway, but those a library opened without it (libcurl's and
// libetpan's sockets, an accepted socket between its accept and its fcntl)
// would otherwise reach the child, and a child holding the listening socket
// keeps the port taken after the program ended.
//
// A child of StartChild ends with the program: the kernel sends it SIGKILL
// when the thread that started it ends (PR_SET_PDEATHSIG, which follows the
// starting thread, not the process), so that thread must wait for the child
// and reap it. It leads a process group of its own, so that KillChild ends
// whatever it started as well, and a Ctrl-C at a terminal reaches the program,
// which ends its children itself.
//
// The child runs nothing but system calls between fork and exec (no memory
// is allocated there, no lock taken), so starting one from any thread of a
// program with many threads is safe.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/error.hpp"

namespace framework {

struct ChildLaunch {
    std::filesystem::path program;  // the file to execute, absolute
    std::vector<std::string> argv;  // argv[0] included
    int stdinFd = -1;               // -1: /dev/null
    int stdoutFd = -1;              // -1: /dev/null
    int stderrFd = -1;              // -1: /dev/null
    // Descriptors (each above 2) the child keeps at their own numbers.
    std::vector<int> handed;
};

// Starts the child and returns once it runs the program. A program that
// cannot be executed fails with the system's reason ("fork/exec PATH: ...").
// The caller reaps the child (waitpid) on the thread that started it.
Result<pid_t> StartChild(const ChildLaunch& launch);

// SIGKILL to the child's process group: the child and what it started.
void KillChild(pid_t pid);

// Waits for the child to end and reaps it: its wait status (as waitpid gives
// it). With a bound, none when the child still runs after `bound` (it is then
// neither ended nor reaped); none also when it cannot be waited for.
std::optional<int> WaitChild(pid_t pid, std::optional<std::chrono::milliseconds> bound);

// Starts a program that is no child of ours and outlives the program: the
// desktop's opener, whose browser belongs to the user. It is handed nothing
// (its standard streams are /dev/null) and runs in a session of its own.
// Returns once it runs the program, or with the reason it could not.
Status StartDetached(const std::filesystem::path& program, const std::vector<std::string>& argv);

// The first executable file `name` in the absolute folders of path_list (a
// PATH value); relative and empty entries are skipped, so the working folder
// is never searched.
Result<std::filesystem::path> FindOnPath(std::string_view name, std::string_view path_list);

}  // namespace framework
