#pragma once
// A minimal page-template renderer: "{{.Name}}" (blanks inside the braces
// allowed) is replaced by the value of Name, HTML-escaped. A name without a
// value gives the empty text. Any other action, or "{{" without "}}", is an
// error.
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "framework/error.hpp"

namespace framework {

using TemplateData = std::map<std::string, std::string, std::less<>>;

// & < > " ' become "&amp;" "&lt;" "&gt;" "&#34;" "&#39;"; nothing else changes.
std::string HtmlEscape(std::string_view text);

Result<std::string> RenderTemplate(std::string_view source, const TemplateData& data);
// Reads the template file, then renders it.
Result<std::string> RenderTemplateFile(const std::filesystem::path& file, const TemplateData& data);

}  // namespace framework
