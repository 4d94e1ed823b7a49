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
// element, and an attachment name is reduced to its last element.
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

// The attachment name reduced to its last element: everything up to the last
// "/", "\\", ":" or NUL is dropped; "noname" when nothing remains or the rest
// is "." or "..".
std::string AttachmentFileName(std::string_view name);

framework::Result<std::filesystem::path> MessageTextFilePath(std::string_view identifier);
framework::Result<std::filesystem::path> MessageHtmlFilePath(std::string_view identifier);
framework::Result<std::filesystem::path> MessageAttachmentDir(std::string_view identifier);
// D/attachment/X/ followed by AttachmentFileName(name).
framework::Result<std::filesystem::path> MessageAttachmentFilePath(std::string_view identifier,
                                                                   std::string_view name);

}  // namespace models
