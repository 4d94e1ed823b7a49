#pragma once
// The table of MIME types by file extension. A small built-in table answers
// first, so the common types are the same on every machine; other extensions
// are looked up in the system's table (/etc/mime.types, read once). Text types
// from the system table carry "; charset=utf-8".
#include <string>
#include <string_view>

namespace lib {

// The MIME type of an extension given with its dot (".pdf"), parameters
// included ("text/plain; charset=utf-8"); the empty text when none is known.
// The extension is tried as written, then in lower case.
std::string TypeByExtension(std::string_view extension);

// The extension of a file name: the part from its last "." on, or the empty
// text when there is no ".".
std::string_view ExtensionOf(std::string_view fileName);

// The type of content by its first 512 bytes, after the WHATWG MIME Sniffing
// rules for an unknown type: HTML and XML markers, PDF and PostScript, the
// byte-order marks, images, audio and video, archives and fonts; then
// "text/plain; charset=utf-8" when no binary byte occurs, else
// "application/octet-stream".
std::string SniffContentType(std::string_view content);

}  // namespace lib
