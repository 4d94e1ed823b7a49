#pragma once
// The inner message of an encrypted mail and the detached signature of a
// signed one.
//
// An encrypted mail hands the OpenPGP tool not the outgoing Message but an
// inner MIME entity built from it: the body and every attachment in one
// multipart/mixed entity. The tool's armoured output becomes the Message's
// EncryptedParts. The entity starts with its Content-Type header and an empty
// line, so what a standard reader (GnuPG, a mail program) decrypts is a MIME
// entity; our own reader takes the boundary from the first quoted boundary
// parameter and skips everything before the first delimiter, so it reads this
// form and the older one that began with a "Version: GnuPG v1" line alike.
#include <string>

#include "framework/error.hpp"
#include "lib/netpgp/runner.hpp"
#include "smtp/message.hpp"

namespace smtp {

// The inner text of the message with a new boundary: Body (of type
// BodyContentType, UTF-8) and every attachment, Base64 unless inline.
// Cannot fail.
std::string EncryptMessage(const Message& message);
// The same with the given boundary.
std::string EncryptMessage(const Message& message, const std::string& boundary);

// The armoured detached signature of the text by the key, through the
// OpenPGP tool run by `runner`; the tool driver's error unchanged on failure
// (a wrong passphrase gives a text starting with "bad passphrase").
framework::Result<std::string> SignMessage(netpgp::ToolRunner& runner, const std::string& text,
                                           const std::string& keyId, const std::string& passphrase);

}  // namespace smtp
