#pragma once
// Folders the program works with.
#include <filesystem>

#include "framework/error.hpp"

namespace framework {

// The running executable's real folder, made absolute (not derived from argv[0],
// which is wrong when the program was started through PATH).
std::filesystem::path ExecutableDir();

// The user's home folder: $HOME when set and not empty, else the user record's.
Result<std::filesystem::path> HomeDir();

}  // namespace framework
