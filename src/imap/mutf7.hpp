#pragma once
// Mailbox names on the wire: the modified UTF-7 of RFC 3501 section 5.1.3.
// Printable US-ASCII (0x20-0x7e) stands for itself, "&" is written "&-", and
// every other run of characters is UTF-16 in a modified Base64 ("," for "/",
// no padding) between "&" and "-". Callers of the client layer pass and get
// UTF-8; only the client encodes and decodes.
#include <string>
#include <string_view>

#include "framework/error.hpp"

namespace imap {

// UTF-8 to modified UTF-7. Refuses text that is not valid UTF-8 (ErrorKind::Invalid).
framework::Result<std::string> EncodeMailboxName(std::string_view utf8);

// Modified UTF-7 to UTF-8. Refuses malformed input (an unterminated or empty
// shift, bad Base64, leftover bits, a lone surrogate, a shifted character that
// could have stood for itself) with ErrorKind::Invalid.
framework::Result<std::string> DecodeMailboxName(std::string_view mutf7);

}  // namespace imap
