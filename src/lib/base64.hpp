#pragma once
// Base64 of RFC 4648 section 4: the standard alphabet with "+" and "/", padded
// with "=" to a multiple of four characters.
#include <string>
#include <string_view>

#include "framework/error.hpp"

namespace lib {

// The padded standard encoding of the bytes, on one line.
std::string Base64Encode(std::string_view bytes);

// The bytes of a padded standard encoding; carriage returns and line feeds
// are skipped. Anything else outside the alphabet, a missing "=" or data after
// the padding is refused (ErrorKind::Invalid).
framework::Result<std::string> Base64Decode(std::string_view text);

}  // namespace lib
