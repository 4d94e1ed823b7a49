#pragma once
// Header texts of outgoing messages: the sender's mailbox, the date, encoded
// words (RFC 2047) and Base64 bodies in lines.
#include <chrono>
#include <string>
#include <string_view>

namespace smtp {

// A mail address: display name (may be empty) and address.
struct MailAddress {
    std::string Name;
    std::string Address;
};

// The mailbox as the From header writes it (RFC 5322): "<address>" without a
// display name, else the name, a blank and "<address>". A name of printable
// ASCII, blanks and tabs only is a quoted string; any other name is written in
// UTF-8 encoded words, B encoding when it holds one of
// " # $ % & ' ( ) , . : ; < > @ [ ] ^ ` { | } ~ and Q encoding otherwise. A local
// part that is not a dot-atom is quoted.
std::string FormatAddress(const MailAddress& address);

// A header value as UTF-8 encoded words in B encoding ("=?UTF-8?B?...?="),
// folded (CRLF and a blank) between words so that no line is longer than 76
// characters when the value follows a header name of `nameLength` characters
// and ": ". Words never split a UTF-8 character. The empty text gives the one
// empty word "=?UTF-8?B??=".
std::string EncodedWords(std::string_view text, size_t nameLength);

// The date as RFC 5322 writes it, in the zone `utcOffsetSeconds` east of UTC:
// "Fri, 09 Mar 2018 14:05:07 +0100".
std::string FormatDate(std::chrono::system_clock::time_point when, int utcOffsetSeconds);

// The local zone's offset from UTC at that instant, in seconds east.
int LocalUtcOffset(std::chrono::system_clock::time_point when);

// The Base64 of the bytes with CRLF after every 76th character (also after
// the last one when the length is a multiple of 76).
std::string Base64Lines(std::string_view bytes);

// The text as the inside of a quoted-string parameter value: backslash and
// double quote escaped, carriage return and line feed left out so that a value
// can never end its header line.
std::string QuotedParameterText(std::string_view text);

}  // namespace smtp
