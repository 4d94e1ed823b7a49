#pragma once
// The quoted-printable content transfer encoding of RFC 2045 section 6.7, as
// the text part of an outgoing message carries its body.
#include <string>
#include <string_view>

namespace smtp {

// Each line end of the text ("\r\n", or a lone "\n" or "\r") becomes CRLF;
// printable ASCII other than "=" stays as it is; a blank or tab stays unless
// it ends a line; every other byte is "=" and two upper-case hex digits.
// Encoded lines longer than 76 characters are split by a soft line break
// ("=" CRLF) that never cuts an "=XX" sequence. Cannot fail.
std::string QuotedPrintableEncode(std::string_view text);

}  // namespace smtp
