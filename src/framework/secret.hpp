#pragma once
// Secrets in memory (passwords, passphrases, tokens): a comparison whose time
// does not depend on where two texts differ, and a wipe that the compiler
// cannot leave out.
#include <string>
#include <string_view>

namespace framework {

// Whether a and b are the same bytes; for texts of equal length the time
// taken does not depend on their content.
bool ConstantTimeEquals(std::string_view a, std::string_view b);

// Overwrites every byte of `secret` with zeros, then empties it.
void Wipe(std::string& secret);

}  // namespace framework
