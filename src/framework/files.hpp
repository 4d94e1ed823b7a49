#pragma once
// Whole-file reads and writes on plain descriptors: close-on-exec, no stream
// buffering, and writes that never follow a symbolic link (a link planted
// where a file is written cannot redirect the bytes elsewhere).
#include <filesystem>
#include <string>
#include <string_view>

#include "framework/error.hpp"

namespace framework {

// The whole content of a file. Errors: "open P: reason" (errno then still
// holds the reason) and "read P: reason".
Result<std::string> ReadWholeFile(const std::filesystem::path& path);

// Replaces the file's content with the bytes. A missing file is made with mode
// 0600: every file of the program is its user's alone. An existing one keeps
// its mode. Errors: "open P: reason", "write P: reason", "close P: reason".
Status WritePrivateFile(const std::filesystem::path& path, std::string_view bytes);

}  // namespace framework
