#include "lib/html_sanitizer.hpp"

#include <gumbo.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "framework/text.hpp"

namespace lib {

namespace {

bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsTagSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Elements whose content is raw text: it runs to the element's end tag
// without any markup inside.
constexpr std::array<std::string_view, 10> kRawText = {"iframe", "noembed", "noframes", "noscript", "plaintext",
                                                       "script", "style",   "textarea", "title",    "xmp"};
// Elements whose whole content is dropped.
constexpr std::array<std::string_view, 9> kSkipped = {"frameset", "iframe", "noembed", "noframes", "noscript",
                                                      "object",   "script", "style",   "title"};

template <size_t N>
bool In(const std::array<std::string_view, N>& set, std::string_view name) {
    for (auto s : set)
        if (s == name) return true;
    return false;
}

// "\r\n" and a lone "\r" become "\n", as a parser's input stream reads them.
std::string NormaliseNewlines(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\r') {
            out += text[i];
            continue;
        }
        out += '\n';
        if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    }
    return out;
}

void CollectText(const GumboNode* node, std::string& out) {
    if (node->type == GUMBO_NODE_TEXT || node->type == GUMBO_NODE_WHITESPACE || node->type == GUMBO_NODE_CDATA) {
        out += node->v.text.text;
        return;
    }
    if (node->type != GUMBO_NODE_ELEMENT) return;
    const GumboVector& children = node->v.element.children;
    for (unsigned i = 0; i < children.length; ++i) CollectText(static_cast<const GumboNode*>(children.data[i]), out);
}

// The run decoded here when every reference in it is one of the few that
// most mail uses, written in full; false for any other "&".
bool DecodeCommon(std::string_view text, std::string& out) {
    static constexpr std::pair<std::string_view, std::string_view> kCommon[] = {
        {"&amp;", "&"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&apos;", "'"}, {"&nbsp;", "\xc2\xa0"},
    };
    std::string plain;
    size_t from = 0;
    for (size_t at; (at = text.find('&', from)) != std::string_view::npos;) {
        plain.append(text.substr(from, at - from));
        const auto* ref = std::find_if(std::begin(kCommon), std::end(kCommon),
                                       [&](const auto& r) { return text.substr(at).starts_with(r.first); });
        if (ref == std::end(kCommon)) return false;
        plain.append(ref->second);
        from = at + ref->first.size();
    }
    plain.append(text.substr(from));
    out = NormaliseNewlines(plain);
    return true;
}

// The text of a run that holds no markup, its character references decoded:
// the common ones here, any other by gumbo (the full table of named
// references and the numeric rules), which parses the run as the content of
// a body, so it never nests anything.
std::string DecodeText(std::string_view text) {
    if (text.find('&') == std::string_view::npos) return NormaliseNewlines(text);
    if (std::string common; DecodeCommon(text, common)) return common;
    std::string doc = "<body>";
    doc.append(text);
    GumboOptions options = kGumboDefaultOptions;
    options.max_errors = 0;
    GumboOutput* parsed = gumbo_parse_with_options(&options, doc.data(), doc.size());
    std::string out;
    CollectText(parsed->root, out);
    gumbo_destroy_output(&options, parsed);
    return out;
}

void AppendEscaped(std::string_view text, std::string& out, std::size_t& chars) {
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        switch (c) {
        case '&':
            out += "&amp;";
            chars += 5;
            continue;
        case '\'':
            out += "&#39;";
            chars += 5;
            continue;
        case '<':
            out += "&lt;";
            chars += 4;
            continue;
        case '>':
            out += "&gt;";
            chars += 4;
            continue;
        case '"':
            out += "&#34;";
            chars += 5;
            continue;
        default: break;
        }
        out += c;
        // Only the first byte of a UTF-8 sequence starts a character; an
        // invalid byte is counted as one, which only ever counts more.
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++chars;
    }
}

// Reads an HTML document as a stream of text runs and tags.
class Reader {
public:
    explicit Reader(std::string_view html) : s_(html) {}

    std::string Run(std::size_t maxChars) {
        std::string out;
        std::size_t chars = 0;
        size_t textStart = 0;
        // The text before a tag belongs to the depth before that tag.
        auto flush = [&](size_t end, int depth) {
            if (end > textStart && depth == 0)
                AppendEscaped(DecodeText(s_.substr(textStart, end - textStart)), out, chars);
        };
        while (pos_ < s_.size() && chars < maxChars) {
            if (s_[pos_] != '<') {
                ++pos_;
                continue;
            }
            const size_t markup = pos_;
            const int depth = skipDepth_;
            if (!Markup()) {
                ++pos_;  // a "<" that starts no markup is text
                continue;
            }
            flush(markup, depth);
            if (!rawTag_.empty()) {
                // The raw text runs to the element's end tag (or the end).
                const size_t end = RawTextEnd();
                if (!In(kSkipped, rawTag_) && skipDepth_ == 0) {
                    const std::string_view raw = s_.substr(pos_, end - pos_);
                    // Escapable raw text (textarea, title) has references; the
                    // rest is taken as it stands.
                    std::string text = rawTag_ == "textarea" ? DecodeText(raw) : NormaliseNewlines(raw);
                    AppendEscaped(text, out, chars);
                }
                pos_ = end;
                rawTag_.clear();
            }
            textStart = pos_;
        }
        if (chars < maxChars) flush(pos_, skipDepth_);
        return out;
    }

private:
    // Consumes the markup at pos_ ("<" something) and returns true, or
    // returns false when the "<" starts none.
    bool Markup() {
        const size_t next = pos_ + 1;
        if (next >= s_.size()) return false;
        const char c = s_[next];
        if (IsAsciiLetter(c)) return Tag(next, false);
        if (c == '/') {
            if (next + 1 < s_.size() && IsAsciiLetter(s_[next + 1])) return Tag(next + 1, true);
            // "</>" is dropped; any other "</" opens a bogus comment.
            pos_ = Past(">", next);
            return true;
        }
        if (c == '!') {
            if (s_.substr(next, 3) == "!--") {
                // A comment runs to "-->"; "<!-->" and "<!--->" end at once.
                size_t body = next + 3;
                if (s_.substr(body, 1) == ">") pos_ = body + 1;
                else if (s_.substr(body, 2) == "->") pos_ = body + 2;
                else pos_ = Past("-->", body);
                return true;
            }
            pos_ = Past(">", next);  // a declaration or bogus comment
            return true;
        }
        if (c == '?') {
            pos_ = Past(">", next);
            return true;
        }
        return false;
    }

    // A start or end tag whose name starts at `at`; attribute values in
    // quotes may hold ">".
    bool Tag(size_t at, bool end) {
        size_t i = at;
        while (i < s_.size() && !IsTagSpace(s_[i]) && s_[i] != '/' && s_[i] != '>') ++i;
        const std::string name = framework::AsciiLower(s_.substr(at, i - at));
        bool selfClosing = false;
        while (i < s_.size() && s_[i] != '>') {
            if (s_[i] == '=') {
                ++i;
                while (i < s_.size() && IsTagSpace(s_[i])) ++i;
                if (i < s_.size() && (s_[i] == '"' || s_[i] == '\'')) {
                    const size_t close = s_.find(s_[i], i + 1);
                    i = close == std::string_view::npos ? s_.size() : close + 1;
                    continue;
                }
                continue;
            }
            selfClosing = s_[i] == '/' && i + 1 < s_.size() && s_[i + 1] == '>';
            ++i;
        }
        pos_ = std::min(i + 1, s_.size());
        if (end) {
            if (In(kSkipped, name) && !In(kRawText, name) && skipDepth_ > 0) --skipDepth_;
            return true;
        }
        // A raw-text element is read whole at once, so only the others
        // count their depth.
        if (In(kRawText, name)) {
            rawTag_ = name;
        } else if (!selfClosing && In(kSkipped, name)) {
            ++skipDepth_;
        }
        return true;
    }

    // Where the raw text of rawTag_ ends: at "</" + its name (any case)
    // followed by a blank, "/" or ">"; "plaintext" runs to the end.
    size_t RawTextEnd() const {
        if (rawTag_ == "plaintext") return s_.size();
        size_t i = pos_;
        while ((i = s_.find("</", i)) != std::string_view::npos) {
            const size_t nameAt = i + 2;
            if (nameAt + rawTag_.size() <= s_.size() &&
                framework::AsciiLower(s_.substr(nameAt, rawTag_.size())) == rawTag_) {
                const size_t after = nameAt + rawTag_.size();
                if (after == s_.size() || IsTagSpace(s_[after]) || s_[after] == '/' || s_[after] == '>') return i;
            }
            i = nameAt;
        }
        return s_.size();
    }

    // The position just past `what` from `from`; the end of the text when
    // it does not occur (unterminated markup runs to the end).
    size_t Past(std::string_view what, size_t from) const {
        size_t at = s_.find(what, from);
        return at == std::string_view::npos ? s_.size() : at + what.size();
    }

    std::string_view s_;
    size_t pos_ = 0;
    std::string rawTag_;
    int skipDepth_ = 0;
};

}  // namespace

std::string SanitizeHtmlStrict(std::string_view html, std::size_t maxChars) { return Reader(html).Run(maxChars); }

namespace {

constexpr std::string_view kAllowedElements[] = {
    "a",     "abbr",  "address",  "b",     "bdi", "bdo",   "big",   "blockquote", "br",     "caption", "center", "cite",
    "code",  "col",   "colgroup", "dd",    "del", "dfn",   "div",   "dl",         "dt",     "em",      "font",   "h1",
    "h2",    "h3",    "h4",       "h5",    "h6",  "hr",    "i",     "img",        "ins",    "kbd",     "li",     "mark",
    "ol",    "p",     "pre",      "q",     "s",   "samp",  "small", "span",       "strike", "strong",  "sub",    "sup",
    "table", "tbody", "td",       "tfoot", "th",  "thead", "tr",    "tt",         "u",      "ul",      "var",    "wbr"};
// Dropped with everything inside.
constexpr std::string_view kDroppedElements[] = {
    "applet", "base", "button",   "embed",    "frame",    "frameset", "head",   "iframe", "input",  "link",
    "math",   "meta", "noembed",  "noframes", "noscript", "object",   "option", "param",  "script", "select",
    "style",  "svg",  "template", "textarea", "title",    "audio",    "video",  "canvas", "portal", "dialog"};
constexpr std::string_view kAllowedAttributes[] = {
    "align",   "alt",   "bgcolor", "border", "cellpadding", "cellspacing", "cite", "class", "color",
    "colspan", "dir",   "face",    "height", "lang",        "rowspan",     "size", "span",  "start",
    "style",   "title", "type",    "valign", "width",       "nowrap",      "abbr", "scope", "datetime"};
constexpr int kMaxDepth = 200;

template <class Range>
bool Contains(const Range& range, std::string_view name) {
    for (auto item : range)
        if (item == name) return true;
    return false;
}

// The value as a browser compares its scheme: ASCII blanks and controls
// removed, letters lower-cased.
std::string UrlForCheck(std::string_view value) {
    std::string out;
    for (char c : value) {
        const auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u == 0x7f) continue;
        out += static_cast<char>(u < 0x80 ? std::tolower(u) : u);
    }
    return out;
}

bool SafeLink(std::string_view value) {
    const std::string url = UrlForCheck(value);
    return url.starts_with("http://") || url.starts_with("https://") || url.starts_with("mailto:");
}

bool SafeImage(std::string_view value) {
    const std::string url = UrlForCheck(value);
    constexpr std::string_view local = "/attachment/download/";
    if (url.starts_with(local) && url.size() > local.size()) {
        for (size_t i = local.size(); i < url.size(); ++i)
            if (url[i] < '0' || url[i] > '9') return false;
        return true;
    }
    for (std::string_view type : {"data:image/png;", "data:image/gif;", "data:image/jpeg;", "data:image/webp;"})
        if (url.starts_with(type)) return true;
    return false;
}

// ---- Inline style -------------------------------------------------------
//
// A style attribute keeps only declarations of properties that can neither
// load anything nor place content over the page, with values made of words,
// numbers, colours, plain strings and the colour functions. The check runs on
// the value as the browser's CSS reader sees it (the HTML parser has decoded
// the character references; here comments go and CSS escapes are decoded),
// and what is written out is that checked text, without escapes or comments:
// the browser reads exactly what was checked. So "\75 rl(", "ur/**/l(",
// image-set(), var() and every other function or URL are dropped, whatever
// property carries them.

// None of these takes an image or a URL.
constexpr std::string_view kStyleProperties[] = {"background-color",
                                                 "border",
                                                 "border-bottom",
                                                 "border-bottom-color",
                                                 "border-bottom-style",
                                                 "border-bottom-width",
                                                 "border-collapse",
                                                 "border-color",
                                                 "border-left",
                                                 "border-left-color",
                                                 "border-left-style",
                                                 "border-left-width",
                                                 "border-radius",
                                                 "border-right",
                                                 "border-right-color",
                                                 "border-right-style",
                                                 "border-right-width",
                                                 "border-spacing",
                                                 "border-style",
                                                 "border-top",
                                                 "border-top-color",
                                                 "border-top-style",
                                                 "border-top-width",
                                                 "border-width",
                                                 "caption-side",
                                                 "clear",
                                                 "color",
                                                 "direction",
                                                 "display",
                                                 "empty-cells",
                                                 "float",
                                                 "font",
                                                 "font-family",
                                                 "font-size",
                                                 "font-style",
                                                 "font-variant",
                                                 "font-weight",
                                                 "height",
                                                 "letter-spacing",
                                                 "line-height",
                                                 "list-style-position",
                                                 "list-style-type",
                                                 "margin",
                                                 "margin-bottom",
                                                 "margin-left",
                                                 "margin-right",
                                                 "margin-top",
                                                 "max-height",
                                                 "max-width",
                                                 "min-height",
                                                 "min-width",
                                                 "overflow",
                                                 "overflow-wrap",
                                                 "padding",
                                                 "padding-bottom",
                                                 "padding-left",
                                                 "padding-right",
                                                 "padding-top",
                                                 "table-layout",
                                                 "text-align",
                                                 "text-decoration",
                                                 "text-indent",
                                                 "text-transform",
                                                 "vertical-align",
                                                 "white-space",
                                                 "width",
                                                 "word-break",
                                                 "word-spacing",
                                                 "word-wrap"};
constexpr std::string_view kColourFunctions[] = {"rgb", "rgba", "hsl", "hsla"};

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
uint32_t HexValue(char c) {
    if (c >= '0' && c <= '9') return static_cast<uint32_t>(c - '0');
    return static_cast<uint32_t>((c | 0x20) - 'a' + 10);
}
constexpr std::string_view kCssSpaces = " \t\n\r\f";
bool IsCssSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

void AppendUtf8(uint32_t cp, std::string& out) {
    if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// The text with comments removed and escapes decoded: "\" and up to six hex
// digits (and one blank after them) is that character, "\" before a line
// break is dropped with it, "\" before anything else is that character.
std::string CssDecode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const char c = text[i];
        if (c == '/' && i + 1 < text.size() && text[i + 1] == '*') {
            const size_t end = text.find("*/", i + 2);
            i = end == std::string_view::npos ? text.size() : end + 2;
            continue;
        }
        if (c != '\\') {
            out += c;
            ++i;
            continue;
        }
        ++i;
        if (i == text.size()) break;
        if (IsHex(text[i])) {
            uint32_t cp = 0;
            size_t digits = 0;
            for (; digits < 6 && i < text.size() && IsHex(text[i]); ++digits, ++i) cp = cp * 16 + HexValue(text[i]);
            if (i + 1 < text.size() && text[i] == '\r' && text[i + 1] == '\n') i += 2;
            else if (i < text.size() && IsCssSpace(text[i])) ++i;
            AppendUtf8(cp, out);
            continue;
        }
        if (text[i] == '\n' || text[i] == '\r' || text[i] == '\f') {
            ++i;
            continue;
        }
        out += text[i++];
    }
    return out;
}

std::string AsciiTrim(std::string_view text) { return std::string(framework::TrimChars(text, kCssSpaces)); }

bool IsWordChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           static_cast<unsigned char>(c) >= 0x80;
}

// A declaration's value with its blanks made single, when it holds only
// words, numbers, colours, "!important", plain strings and colour functions
// of numbers; none for anything else.
std::optional<std::string> SafeStyleValue(std::string_view value) {
    std::string out;
    bool blank = false;
    for (size_t i = 0; i < value.size();) {
        const char c = value[i];
        if (IsCssSpace(c)) {
            blank = true;
            ++i;
            continue;
        }
        if (blank && !out.empty()) out += ' ';
        blank = false;
        if (IsWordChar(c) || c == '#' || c == '%' || c == '.' || c == ',' || c == '+' || c == '/' || c == '!') {
            // A word directly followed by "(" names a function: only the
            // colour functions, with numbers inside, are kept.
            size_t end = i;
            while (end < value.size() && IsWordChar(value[end])) ++end;
            if (end > i && end < value.size() && value[end] == '(') {
                const std::string name = framework::AsciiLower(value.substr(i, end - i));
                if (!Contains(kColourFunctions, name)) return std::nullopt;
                const size_t close = value.find(')', end);
                if (close == std::string_view::npos) return std::nullopt;
                for (size_t k = end + 1; k < close; ++k) {
                    const char a = value[k];
                    const bool number = (a >= '0' && a <= '9') || a == '.' || a == '%' || a == ',' || a == '/' ||
                                        a == '+' || a == '-' || (a >= 'a' && a <= 'z') || (a >= 'A' && a <= 'Z');
                    if (!number && !IsCssSpace(a)) return std::nullopt;
                }
                out += name;
                out.append(value.substr(end, close + 1 - end));
                i = close + 1;
                continue;
            }
            if (end == i) ++end;
            out.append(value.substr(i, end - i));
            i = end;
            continue;
        }
        if (c == '"' || c == '\'') {
            const size_t close = value.find(c, i + 1);
            if (close == std::string_view::npos) return std::nullopt;
            for (size_t k = i + 1; k < close; ++k) {
                const char a = value[k];
                if (!IsWordChar(a) && a != ' ' && a != ',' && a != '.') return std::nullopt;
            }
            out.append(value.substr(i, close + 1 - i));
            i = close + 1;
            continue;
        }
        return std::nullopt;
    }
    if (out.empty()) return std::nullopt;
    return out;
}

// ---- Kept styles stay inside the mail's box ----------------------------
//
// No kept declaration moves content out of the mail's box: positioning,
// offsets, z-index and transforms are not on the list above, and every number
// in a kept value is a non-negative amount within its property's bound, in a
// unit measured against the page or the font. So a negative margin, indent or
// spacing goes, and so do a length past the bound, a percentage of the mail's
// width above 100, and a unit of the window (vw, vh, vmin, vmax), whose 100 is
// wider than the mail's box. A declaration out of bounds is dropped, never
// clamped: what is kept is what was written.

// The widest layout mail uses (templates are 600 to 800 pixels wide, a few go
// to 1200): a box, margin, padding, border or indent past it serves only to
// overflow the message pane.
constexpr double kMaxLengthPx = 1200;
// Headlines in mail stay well under this; letter and word spacing too.
constexpr double kMaxFontPx = 200;
// Units of the font are counted at the default font size; "ex" and "ch" as a
// whole em, which only ever counts more.
constexpr double kEmPx = 16;
constexpr double kMaxWeight = 1000;

// What a property's numbers measure.
enum class Scale {
    Box,         // sizes, margins, paddings, borders, indents: % of the box around
    Font,        // font sizes: % of the font around
    Spacing,     // letter and word spacing
    LineHeight,  // a bare number or a % multiplies the font size
    Weight,      // bare numbers from 1 to 1000
};

Scale ScaleOf(std::string_view property) {
    if (property == "font-size") return Scale::Font;
    if (property == "letter-spacing" || property == "word-spacing") return Scale::Spacing;
    if (property == "line-height") return Scale::LineHeight;
    if (property == "font-weight") return Scale::Weight;
    return Scale::Box;
}

// Pixels per unit of the units whose size does not depend on the window.
std::optional<double> PixelsPer(std::string_view unit) {
    static constexpr std::pair<std::string_view, double> kUnits[] = {
        {"px", 1.0},         {"pt", 96.0 / 72}, {"pc", 16.0},   {"in", 96.0},  {"cm", 96.0 / 2.54}, {"mm", 96.0 / 25.4},
        {"q", 96.0 / 101.6}, {"em", kEmPx},     {"rem", kEmPx}, {"ex", kEmPx}, {"ch", kEmPx},
    };
    for (const auto& [name, pixels] : kUnits)
        if (unit == name) return pixels;
    return std::nullopt;
}

// A number as CSS writes it: sign, digits with an optional fraction, an
// optional exponent, then a unit or "%".
struct CssNumber {
    bool negative = false;
    double value = 0;
    std::string unit;  // lower case; "%" or "" for a bare number
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Whether a value's token starts as a number does ("5", ".5", "-5", "+.5").
bool StartsNumber(std::string_view token) {
    size_t i = token.starts_with('+') || token.starts_with('-') ? 1 : 0;
    if (i < token.size() && token[i] == '.') ++i;
    return i < token.size() && IsDigit(token[i]);
}

// The token read as a number; none when anything but a unit of letters or
// "%" follows the digits ("1px2", "0-5px", "1.px").
std::optional<CssNumber> ReadCssNumber(std::string_view token) {
    CssNumber number;
    size_t i = 0;
    if (token[i] == '+' || token[i] == '-') number.negative = token[i++] == '-';
    const size_t start = i;
    while (i < token.size() && IsDigit(token[i])) ++i;
    if (i + 1 < token.size() && token[i] == '.' && IsDigit(token[i + 1])) {
        for (++i; i < token.size() && IsDigit(token[i]);) ++i;
    }
    if (i < token.size() && (token[i] == 'e' || token[i] == 'E')) {
        size_t k = i + 1;
        if (k < token.size() && (token[k] == '+' || token[k] == '-')) ++k;
        if (k < token.size() && IsDigit(token[k])) {
            for (i = k; i < token.size() && IsDigit(token[i]);) ++i;
        }
    }
    // A number beyond a double's range is read as none, and so dropped.
    const auto [end, error] = std::from_chars(token.data() + start, token.data() + i, number.value);
    if (error != std::errc() || end != token.data() + i) return std::nullopt;
    const std::string_view unit = token.substr(i);
    if (unit != "%" && !std::all_of(unit.begin(), unit.end(), IsAsciiLetter)) return std::nullopt;
    number.unit = framework::AsciiLower(unit);
    return number;
}

bool WithinBounds(const CssNumber& number, Scale scale) {
    if (number.negative) return false;
    if (scale == Scale::Weight) return number.unit.empty() && number.value <= kMaxWeight;
    const double most = scale == Scale::Font || scale == Scale::Spacing ? kMaxFontPx : kMaxLengthPx;
    if (number.unit == "%") {
        if (scale == Scale::Font || scale == Scale::LineHeight) return number.value / 100 * kEmPx <= most;
        return number.value <= 100;
    }
    // A bare number: a multiple of the font size for a line height, else
    // pixels (as a page in quirks mode reads it).
    if (number.unit.empty()) return number.value * (scale == Scale::LineHeight ? kEmPx : 1.0) <= most;
    const auto pixels = PixelsPer(number.unit);
    return pixels && number.value * *pixels <= most;
}

// Whether every number of a checked value (outside its strings and colour
// functions) is within the bounds of the property. In the font shorthand a
// number after "/" is the line height, a bare one before it the weight, a
// length the size.
bool InBounds(std::string_view property, std::string_view value) {
    bool afterSlash = false;
    for (size_t i = 0; i < value.size();) {
        const char c = value[i];
        if (c == ' ' || c == ',' || c == '/') {
            if (c == '/') afterSlash = true;
            ++i;
            continue;
        }
        if (c == '"' || c == '\'') {
            const size_t close = value.find(c, i + 1);
            if (close == std::string_view::npos) return false;
            i = close + 1;
            continue;
        }
        size_t end = i;
        while (end < value.size() && value[end] != ' ' && value[end] != ',' && value[end] != '/') {
            if (value[end] == '(') {  // a colour function
                end = value.find(')', end);
                if (end == std::string_view::npos) return false;
            }
            ++end;
        }
        const std::string_view token = value.substr(i, end - i);
        i = end;
        if (!StartsNumber(token)) continue;
        const auto number = ReadCssNumber(token);
        if (!number) return false;
        Scale scale = ScaleOf(property);
        if (property == "font") {
            scale = afterSlash ? Scale::LineHeight : number->unit.empty() ? Scale::Weight : Scale::Font;
        }
        if (!WithinBounds(*number, scale)) return false;
    }
    return true;
}

// Whether an attribute of the element sizes a box in pixels or a percentage
// of the box around: width and height, a table's cell padding and spacing, a
// table's or image's border, a rule's size.
bool IsSizeAttribute(std::string_view element, std::string_view attribute) {
    return attribute == "width" || attribute == "height" || attribute == "cellpadding" || attribute == "cellspacing" ||
           attribute == "border" || (element == "hr" && attribute == "size");
}

// A size attribute's value as the browser reads it (blanks, then digits with
// an optional fraction and an optional "%"; whatever follows is ignored) when
// it is within the bounds of a box; an empty value stays empty (the default
// size). None when the value is out of bounds or no size at all (a negative
// one included), so the attribute goes.
std::optional<std::string> BoundedSize(std::string_view value) {
    size_t i = 0;
    while (i < value.size() && IsTagSpace(value[i])) ++i;
    if (i == value.size()) return std::string();
    const size_t start = i;
    while (i < value.size() && IsDigit(value[i])) ++i;
    if (i == start) return std::nullopt;
    if (i + 1 < value.size() && value[i] == '.' && IsDigit(value[i + 1])) {
        for (++i; i < value.size() && IsDigit(value[i]);) ++i;
    }
    double number = 0;
    const auto [end, error] = std::from_chars(value.data() + start, value.data() + i, number);
    if (error != std::errc() || end != value.data() + i) return std::nullopt;  // beyond a double's range
    const bool percent = i < value.size() && value[i] == '%';
    if (percent ? number > 100 : number > kMaxLengthPx) return std::nullopt;
    return std::string(value.substr(start, i + (percent ? 1 : 0) - start));
}

// Where the next `what` (";" or ":") stands in the style text from `from`, as
// CSS reads it: not escaped, not inside a comment or a string; the end when
// there is none.
size_t CssFind(std::string_view text, char what, size_t from) {
    for (size_t i = from; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\\') {
            ++i;
        } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '*') {
            const size_t end = text.find("*/", i + 2);
            if (end == std::string_view::npos) return text.size();
            i = end + 1;
        } else if (c == '"' || c == '\'') {
            for (++i; i < text.size() && text[i] != c; ++i)
                if (text[i] == '\\') ++i;
            if (i >= text.size()) return text.size();
        } else if (c == what) {
            return i;
        }
    }
    return text.size();
}

// The kept declarations of a style attribute, "name: value" joined by "; ";
// empty when none is kept.
std::string SafeStyle(std::string_view attribute) {
    std::string out;
    for (size_t from = 0; from < attribute.size();) {
        const size_t end = CssFind(attribute, ';', from);
        const std::string_view declaration = attribute.substr(from, end - from);
        from = end + 1;
        const size_t colon = CssFind(declaration, ':', 0);
        if (colon == declaration.size()) continue;
        const std::string name = framework::AsciiLower(AsciiTrim(CssDecode(declaration.substr(0, colon))));
        if (!Contains(kStyleProperties, name)) continue;
        const auto value = SafeStyleValue(AsciiTrim(CssDecode(declaration.substr(colon + 1))));
        if (!value || !InBounds(name, *value)) continue;
        if (!out.empty()) out += "; ";
        out += name + ": " + *value;
    }
    return out;
}

void AppendAttributeEscaped(std::string_view text, std::string& out) {
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '"': out += "&quot;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        default: out += c;
        }
    }
}

void AppendTextEscaped(std::string_view text, std::string& out) {
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        default: out += c;
        }
    }
}

std::string ElementName(const GumboElement& element) {
    if (element.tag != GUMBO_TAG_UNKNOWN) return gumbo_normalized_tagname(element.tag);
    GumboStringPiece piece = element.original_tag;
    gumbo_tag_from_original_text(&piece);
    return framework::AsciiLower(std::string_view(piece.data, piece.length));
}

class MailWriter {
public:
    std::string out;

    void Node(const GumboNode* node, int depth) {
        switch (node->type) {
        case GUMBO_NODE_TEXT:
        case GUMBO_NODE_WHITESPACE:
        case GUMBO_NODE_CDATA: AppendTextEscaped(node->v.text.text, out); return;
        case GUMBO_NODE_ELEMENT:
        case GUMBO_NODE_TEMPLATE: Element(node, depth); return;
        default: return;  // comments, the document node
        }
    }

private:
    void Children(const GumboNode* node, int depth) {
        const GumboVector& children = node->v.element.children;
        for (unsigned i = 0; i < children.length; ++i) Node(static_cast<const GumboNode*>(children.data[i]), depth);
    }

    void Element(const GumboNode* node, int depth) {
        const GumboElement& element = node->v.element;
        if (element.tag_namespace != GUMBO_NAMESPACE_HTML) return;  // svg, math
        const std::string name = ElementName(element);
        if (Contains(kDroppedElements, name)) return;
        if (depth >= kMaxDepth) {
            Text(node);
            return;
        }
        if (!Contains(kAllowedElements, name)) {
            Children(node, depth + 1);
            return;
        }
        out += '<';
        out += name;
        Attributes(element, name);
        out += '>';
        if (name == "br" || name == "hr" || name == "img" || name == "col" || name == "wbr") return;
        Children(node, depth + 1);
        out += "</";
        out += name;
        out += '>';
    }

    // The text under a node, walked without recursion.
    void Text(const GumboNode* root) {
        std::vector<const GumboNode*> stack{root};
        while (!stack.empty()) {
            const GumboNode* node = stack.back();
            stack.pop_back();
            if (node->type == GUMBO_NODE_TEXT || node->type == GUMBO_NODE_WHITESPACE ||
                node->type == GUMBO_NODE_CDATA) {
                AppendTextEscaped(node->v.text.text, out);
                continue;
            }
            if (node->type != GUMBO_NODE_ELEMENT) continue;
            const std::string name = ElementName(node->v.element);
            if (Contains(kDroppedElements, name)) continue;
            const GumboVector& children = node->v.element.children;
            for (unsigned i = children.length; i > 0; --i)
                stack.push_back(static_cast<const GumboNode*>(children.data[i - 1]));
        }
    }

    void Attributes(const GumboElement& element, const std::string& name) {
        for (unsigned i = 0; i < element.attributes.length; ++i) {
            const auto* attribute = static_cast<const GumboAttribute*>(element.attributes.data[i]);
            const std::string key = framework::AsciiLower(attribute->name);
            std::string_view value = attribute->value;
            std::string checked;  // a value written as checked
            bool keep = false;
            if (name == "a" && key == "href") {
                keep = SafeLink(value);
            } else if (name == "img" && key == "src") {
                keep = SafeImage(value);
            } else if (key == "style") {
                checked = SafeStyle(value);
                keep = !checked.empty();
                value = checked;
            } else if (IsSizeAttribute(name, key)) {
                const auto size = BoundedSize(value);
                keep = size.has_value();
                if (keep) checked = *size;
                value = checked;
            } else {
                keep = Contains(kAllowedAttributes, key);
            }
            if (!keep) continue;
            out += ' ';
            out += key;
            out += "=\"";
            AppendAttributeEscaped(value, out);
            out += '"';
        }
        if (name == "a") out += " target=\"_blank\" rel=\"noopener noreferrer\"";
    }
};

// The parser always puts the body right under the root element.
const GumboNode* FindBody(const GumboNode* root) {
    if (root->type != GUMBO_NODE_ELEMENT) return nullptr;
    const GumboVector& children = root->v.element.children;
    for (unsigned i = 0; i < children.length; ++i) {
        const auto* child = static_cast<const GumboNode*>(children.data[i]);
        if (child->type == GUMBO_NODE_ELEMENT && child->v.element.tag == GUMBO_TAG_BODY) return child;
    }
    return nullptr;
}

// More markup than any real mail carries: the tree parser's time and stack
// grow with the nesting, so such a document is shown as its text only.
constexpr size_t kMaxMarkup = 50000;

// The mail's own box. It clips what its content paints and what takes the
// pointer to its own edges, and scrolls what is wider: text whose glyphs stand
// taller than the line height kept for them (a line height of 0 under a large
// font), a float longer than the text beside it, a line that cannot break or
// a layout wider than the pane all stay inside it. Content that could leave a
// clipping box (positioned content) is never kept.
constexpr std::string_view kBoxOpen = "<div style=\"overflow: auto\">";
constexpr std::string_view kBoxClose = "</div>";

std::string InOwnBox(std::string_view content) {
    if (content.empty()) return {};
    std::string out;
    out.reserve(kBoxOpen.size() + content.size() + kBoxClose.size());
    out.append(kBoxOpen).append(content).append(kBoxClose);
    return out;
}

}  // namespace

std::string SanitizeHtmlEmail(std::string_view html) {
    if (static_cast<size_t>(std::count(html.begin(), html.end(), '<')) > kMaxMarkup) {
        std::string out = "<pre>";
        out += SanitizeHtmlStrict(html);
        out += "</pre>";
        return InOwnBox(out);
    }
    GumboOptions options = kGumboDefaultOptions;
    options.max_errors = 0;
    GumboOutput* parsed = gumbo_parse_with_options(&options, html.data(), html.size());
    MailWriter writer;
    if (const GumboNode* body = FindBody(parsed->root)) {
        const GumboVector& children = body->v.element.children;
        for (unsigned i = 0; i < children.length; ++i) writer.Node(static_cast<const GumboNode*>(children.data[i]), 1);
    }
    gumbo_destroy_output(&options, parsed);
    return InOwnBox(writer.out);
}

}  // namespace lib

namespace lib {

namespace {

// The text being built: line breaks asked for are written only when more
// text follows, so blocks at either end add no empty lines.
class TextOut {
public:
    void Break(int lines) { pending_ = std::max(pending_, lines); }
    void HardBreak() {
        Flush();
        TrimLineEnd();
        out_ += '\n';
        space_ = false;
    }
    // Text outside <pre>: white space runs become one blank, none at a line start.
    void Words(std::string_view text) {
        for (char c : text) {
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f') {
                space_ = true;
                continue;
            }
            Flush();
            if (space_ && !out_.empty() && out_.back() != '\n') out_ += ' ';
            space_ = false;
            out_ += c;
        }
    }
    // Text inside <pre>, as it stands (line ends made "\n").
    void Verbatim(std::string_view text) {
        Flush();
        if (space_ && !out_.empty() && out_.back() != '\n') out_ += ' ';
        space_ = false;
        out_ += NormaliseNewlines(text);
    }
    size_t Size() const { return out_.size(); }
    std::string_view Since(size_t at) const { return std::string_view(out_).substr(std::min(at, out_.size())); }

    std::string Finish() {
        std::string text;
        text.reserve(out_.size());
        size_t from = 0;
        while (from <= out_.size()) {
            size_t end = out_.find('\n', from);
            if (end == std::string::npos) end = out_.size();
            std::string_view line(out_.data() + from, end - from);
            while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
            text.append(line);
            if (end == out_.size()) break;
            text += '\n';
            from = end + 1;
        }
        const size_t first = text.find_first_not_of('\n');
        if (first == std::string::npos) return {};
        const size_t last = text.find_last_not_of('\n');
        return text.substr(first, last - first + 1);
    }

private:
    void Flush() {
        if (pending_ == 0) return;
        if (!out_.empty()) {
            TrimLineEnd();
            int have = 0;
            for (auto it = out_.rbegin(); it != out_.rend() && *it == '\n'; ++it) ++have;
            for (int i = have; i < pending_; ++i) out_ += '\n';
        }
        pending_ = 0;
        space_ = false;
    }
    void TrimLineEnd() {
        while (!out_.empty() && (out_.back() == ' ' || out_.back() == '\t')) out_.pop_back();
    }

    std::string out_;
    int pending_ = 0;
    bool space_ = false;
};

// Lines a block element asks for around itself: 2 for an empty line, 1 for a
// line of its own, 0 for inline content.
int BlockLines(GumboTag tag) {
    switch (tag) {
    case GUMBO_TAG_P:
    case GUMBO_TAG_H1:
    case GUMBO_TAG_H2:
    case GUMBO_TAG_H3:
    case GUMBO_TAG_H4:
    case GUMBO_TAG_H5:
    case GUMBO_TAG_H6:
    case GUMBO_TAG_UL:
    case GUMBO_TAG_OL:
    case GUMBO_TAG_DL:
    case GUMBO_TAG_TABLE:
    case GUMBO_TAG_BLOCKQUOTE:
    case GUMBO_TAG_PRE: return 2;
    case GUMBO_TAG_DIV:
    case GUMBO_TAG_LI:
    case GUMBO_TAG_TR:
    case GUMBO_TAG_DT:
    case GUMBO_TAG_DD:
    case GUMBO_TAG_HR:
    case GUMBO_TAG_SECTION:
    case GUMBO_TAG_ARTICLE:
    case GUMBO_TAG_HEADER:
    case GUMBO_TAG_FOOTER:
    case GUMBO_TAG_NAV:
    case GUMBO_TAG_ASIDE:
    case GUMBO_TAG_ADDRESS:
    case GUMBO_TAG_FORM:
    case GUMBO_TAG_FIELDSET:
    case GUMBO_TAG_FIGURE:
    case GUMBO_TAG_CAPTION:
    case GUMBO_TAG_CENTER:
    case GUMBO_TAG_MAIN:
    case GUMBO_TAG_BODY: return 1;
    default: return 0;
    }
}

std::string_view Trimmed(std::string_view text) {
    const size_t first = text.find_first_not_of(" \t\n");
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t\n") - first + 1);
}

bool NeverShown(GumboTag tag) {
    switch (tag) {
    case GUMBO_TAG_HEAD:
    case GUMBO_TAG_SCRIPT:
    case GUMBO_TAG_STYLE:
    case GUMBO_TAG_TITLE:
    case GUMBO_TAG_NOSCRIPT:
    case GUMBO_TAG_IFRAME:
    case GUMBO_TAG_OBJECT:
    case GUMBO_TAG_TEMPLATE:
    case GUMBO_TAG_NOFRAMES:
    case GUMBO_TAG_NOEMBED:
    case GUMBO_TAG_FRAMESET: return true;
    default: return false;
    }
}

}  // namespace

std::string HtmlToText(std::string_view html) {
    GumboOptions options = kGumboDefaultOptions;
    options.max_errors = 0;
    GumboOutput* parsed = gumbo_parse_with_options(&options, html.data(), html.size());
    TextOut out;
    // An explicit stack instead of recursion: a mail may nest elements
    // deeper than a thread's stack allows.
    struct Visit {
        const GumboNode* node;
        bool leaving;
        size_t textAt;  // where a link's text began
    };
    std::vector<Visit> stack{{parsed->root, false, 0}};
    int preDepth = 0;
    while (!stack.empty()) {
        Visit visit = stack.back();
        stack.pop_back();
        const GumboNode* node = visit.node;
        if (node->type == GUMBO_NODE_TEXT || node->type == GUMBO_NODE_WHITESPACE || node->type == GUMBO_NODE_CDATA) {
            if (preDepth > 0) out.Verbatim(node->v.text.text);
            else out.Words(node->v.text.text);
            continue;
        }
        if (node->type != GUMBO_NODE_ELEMENT && node->type != GUMBO_NODE_TEMPLATE) continue;
        const GumboElement& element = node->v.element;
        const GumboTag tag = element.tag;
        if (visit.leaving) {
            if (tag == GUMBO_TAG_PRE) --preDepth;
            if (tag == GUMBO_TAG_A) {
                const GumboAttribute* href = gumbo_get_attribute(&element.attributes, "href");
                std::string_view link = href ? std::string_view(href->value) : std::string_view();
                if (!link.empty() && !link.starts_with("#") && !link.starts_with("javascript:") &&
                    Trimmed(out.Since(visit.textAt)) != link) {
                    out.Words(" ");
                    out.Words("( ");
                    out.Verbatim(link);
                    out.Words(" )");
                }
            }
            if (tag == GUMBO_TAG_TD || tag == GUMBO_TAG_TH) out.Words(" ");
            out.Break(BlockLines(tag));
            continue;
        }
        if (NeverShown(tag)) continue;
        if (tag == GUMBO_TAG_BR) {
            out.HardBreak();
            continue;
        }
        out.Break(BlockLines(tag));
        if (tag == GUMBO_TAG_LI) {
            out.Words("* ");
        }
        if (tag == GUMBO_TAG_PRE) ++preDepth;
        stack.push_back({node, true, out.Size()});
        for (unsigned i = element.children.length; i-- > 0;)
            stack.push_back({static_cast<const GumboNode*>(element.children.data[i]), false, 0});
    }
    gumbo_destroy_output(&options, parsed);
    return out.Finish();
}

}  // namespace lib
