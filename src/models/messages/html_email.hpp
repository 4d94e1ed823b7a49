#pragma once
// The HTML view of a message that has only a plain-text part.
#include <string>
#include <string_view>

namespace models {

// Escapes the text as HTML, turns every line break (CR LF, lone CR, LF) into
// "<br>" and wraps it in a minimal page.
std::string GetHtmlEmailFromPlainText(std::string_view text);

}  // namespace models
