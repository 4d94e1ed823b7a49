#pragma once
// The tool's own standard output and standard error. librnp writes its
// diagnostics straight to descriptor 2; callers treat any text on our stderr
// as a failure, so at start-up the real streams are moved to private
// descriptors and descriptors 1 and 2 are pointed at /dev/null. Only what the
// tool itself prints reaches the caller.

#include <string>
#include <string_view>

namespace netpgp::console {

// Moves stdout and stderr aside; call once, first thing in main.
void Capture();

void Out(std::string_view text);
void Err(std::string_view text);

// Whole-file helpers. ReadFile throws Failure("<what>: <reason>") on error.
std::string ReadFile(const std::string& path);
// Replaces the content of `path` (created with mode 0600 when missing).
void WriteFile(const std::string& path, std::string_view data);

}  // namespace netpgp::console
