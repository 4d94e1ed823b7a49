#pragma once
// Where a stored message's files lie under the application setting
// "crv_mail_dir" (D), for message identifier X:
//   D/X.text.txt             the plain-text part
//   D/X.html.txt             the HTML part
//   D/attachment/X/          the attachment folder
//   D/attachment/X/N         one attachment part, N its reduced file name
//
// X and N come from outside (a stored row, a received mail), so every path is
// built to stay inside its folder: an identifier must be a single plain path
// element, and an attachment name is reduced to its last element and, when
// long, shortened to fit a file name (the rows keep the name as given).
#include <filesystem>
#include <string>
#include <string_view>

#include "framework/error.hpp"

namespace models {

// The mail folder D; fails when the setting is empty.
framework::Result<std::filesystem::path> MailDir();

// True when the identifier can name a file stem and a folder: not empty, not
// "." or "..", and without "/", "\\", ":" or NUL.
bool IsSafeMessageIdentifier(std::string_view identifier);

// Bytes of an attachment's file name at most: the 255 that file systems
// allow, less room for what is added to it (" (2)" for a second part of the
// same name in one message, the random digits of a temporary file).
inline constexpr size_t kAttachmentFileNameBytes = 200;

// The attachment name reduced to its last element: everything up to the last
// "/", "\\", ":" or NUL is dropped; "noname" when nothing remains or the rest
// is "." or "..". The name an upload is known by.
std::string AttachmentBaseName(std::string_view name);

// The name of an attachment's file: AttachmentBaseName, and when that is
// longer than kAttachmentFileNameBytes, its beginning cut at a UTF-8
// character boundary, then "~" and eight hexadecimal digits of a digest of
// the whole name (names that begin alike stay apart), then its extension
// (from the last ".", when that is at most 32 bytes).
std::string AttachmentFileName(std::string_view name);

framework::Result<std::filesystem::path> MessageTextFilePath(std::string_view identifier);
framework::Result<std::filesystem::path> MessageHtmlFilePath(std::string_view identifier);
framework::Result<std::filesystem::path> MessageAttachmentDir(std::string_view identifier);
// D/attachment/X/ followed by AttachmentFileName(name).
framework::Result<std::filesystem::path> MessageAttachmentFilePath(std::string_view identifier, std::string_view name);

}  // namespace models
