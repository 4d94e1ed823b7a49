/*
 * Encodes text as quoted-printable in one pass. QuotedPrintableEncode classifies each byte and
 * hands Lines the finished unit; Lines alone tracks the line length and places the breaks.
 */
#include "smtp/quoted_printable.hpp"

namespace smtp {

namespace {

constexpr size_t kLineLimit = 76;

class Lines {
public:
    explicit Lines(std::string& out) : out_(out) {}
    // Adds one encoded unit ("a", "=3D"); a soft break first when the unit
    // and the "=" of a later soft break would pass the limit.
    void Unit(std::string_view unit, bool lastOfLine) {
        // The last unit of a line may fill column 76; the others leave it free for the "=". So 77
        // times "a" gives 75 and "=", then 2.
        const size_t room = lastOfLine ? kLineLimit : kLineLimit - 1;
        if (length_ + unit.size() > room) {
            out_ += "=\r\n";
            length_ = 0;
        }
        out_.append(unit);
        length_ += unit.size();
    }
    void HardBreak() {
        out_ += "\r\n";
        length_ = 0;
    }

private:
    std::string& out_;
    size_t length_ = 0;
};

}  // namespace

std::string QuotedPrintableEncode(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() + text.size() / 8 + 16);
    Lines lines(out);
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\r' || c == '\n') {
            // Steps over the LF, so that CRLF counts as one line end.
            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
            lines.HardBreak();
            continue;
        }
        // The end of the text counts as a line end too, so a blank in last place becomes "=20".
        const bool lineEnds = i + 1 == text.size() || text[i + 1] == '\r' || text[i + 1] == '\n';
        const bool literal = (c >= 33 && c <= 126 && c != '=') || ((c == ' ' || c == '\t') && !lineEnds);
        if (literal) {
            const char unit[1] = {static_cast<char>(c)};
            lines.Unit(std::string_view(unit, 1), lineEnds);
        } else {
            const char unit[3] = {'=', kHex[c >> 4], kHex[c & 0x0F]};
            lines.Unit(std::string_view(unit, 3), lineEnds);
        }
    }
    return out;
}

}  // namespace smtp
