/*
 * Renders a page in one pass from left to right, copying plain text and replacing each action by
 * its escaped value. Values go straight to the output and are not scanned again, so "{{" inside a
 * value stays text.
 */
#include "framework/template.hpp"

#include "framework/files.hpp"
#include "framework/text.hpp"

namespace framework {

std::string HtmlEscape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // Each input character is looked at once, so the "&" of an added "&lt;" is not escaped again.
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&#34;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
        }
    }
    return out;
}

namespace {

// ASCII only: "Name_2" passes, "2Name" and "a.b" do not.
bool IsIdentifier(std::string_view name) {
    if (name.empty()) return false;
    for (char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        if (!ok) return false;
    }
    return !(name.front() >= '0' && name.front() <= '9');
}

}  // namespace

Result<std::string> RenderTemplate(std::string_view source, const TemplateData& data) {
    std::string out;
    out.reserve(source.size());
    std::size_t pos = 0;
    while (true) {
        const std::size_t open = source.find("{{", pos);
        if (open == std::string_view::npos) {
            out.append(source.substr(pos));
            return out;
        }
        out.append(source.substr(pos, open - pos));
        const std::size_t close = source.find("}}", open + 2);
        if (close == std::string_view::npos) return Fail("template: unclosed action");
        // In "Hi {{ .Name }}!" open is 3 and close is 12; the text between them trims to ".Name",
        // and the scan goes on at 14 with "!".
        const std::string_view action = TrimChars(source.substr(open + 2, close - open - 2), " \t\r\n");
        // The length test comes first, since front() must not be called on an empty action; it
        // also rejects a lone ".".
        if (action.size() < 2 || action.front() != '.' || !IsIdentifier(action.substr(1))) {
            return Fail("template: unsupported action \"" + std::string(action) + "\"");
        }
        if (auto found = data.find(action.substr(1)); found != data.end()) {
            out += HtmlEscape(found->second);
        }
        pos = close + 2;
    }
}

Result<std::string> RenderTemplateFile(const std::filesystem::path& file, const TemplateData& data) {
    auto text = ReadWholeFile(file);
    if (!text) return Fail("template: cannot read " + file.string());
    return RenderTemplate(*text, data);
}

}  // namespace framework
