// The plain-text version of a composed HTML body and its quoted-printable
// form, as the text part of an outgoing message carries them.
#include <gtest/gtest.h>

#include "lib/html_sanitizer.hpp"
#include "smtp/quoted_printable.hpp"

namespace {

struct TextCase {
    const char* name;
    std::string html;
    std::string text;
};

TEST(HtmlToText, TextOfComposedBodies) {
    const TextCase cases[] = {
        {"plain words", "Hello Bob", "Hello Bob"},
        {"white space runs made one blank", "<p>  Hello \n\t Bob  </p>", "Hello Bob"},
        {"line breaks", "one<br>two<br/><br>three", "one\ntwo\n\nthree"},
        {"paragraphs set apart", "<p>first</p><p>second</p>", "first\n\nsecond"},
        {"divs on lines of their own", "<div>a</div><div>b</div>c", "a\nb\nc"},
        {"references decoded", "<p>Fish &amp; chips &lt;3 &eacute;t&#233;</p>", "Fish & chips <3 été"},
        {"list items", "<ul><li>one</li><li>two</li></ul>after", "* one\n* two\n\nafter"},
        {"link with its address", "see <a href=\"https://example.org/x\">the page</a>.",
         "see the page ( https://example.org/x )."},
        {"link whose text is its address", "<a href=\"https://example.org\">https://example.org</a>",
         "https://example.org"},
        {"head, script and style dropped",
         "<html><head><title>T</title><style>p{}</style></head><body><script>x()</script>shown</body></html>", "shown"},
        {"pre keeps its blanks", "<pre>a  b\n  c</pre>", "a  b\n  c"},
        {"no blank line ends", "<p></p><p>x</p><p></p>", "x"},
        {"empty", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(lib::HtmlToText(c.html), c.text);
    }
}

TEST(HtmlToText, DeepNestingNeedsNoDeepStack) {
    std::string html;
    for (int i = 0; i < 5000; ++i) html += "<div><span>";
    html += "deep";
    EXPECT_EQ(lib::HtmlToText(html), "deep");
}

struct QpCase {
    const char* name;
    std::string text;
    std::string encoded;
};

TEST(QuotedPrintable, EncodesAsRfc2045Asks) {
    const QpCase cases[] = {
        {"printable ASCII stays", "Hello, Bob!", "Hello, Bob!"},
        {"equals sign encoded", "a=b", "a=3Db"},
        {"UTF-8 bytes encoded", "Grüße", "Gr=C3=BC=C3=9Fe"},
        {"line ends become CRLF", "a\nb\r\nc\rd", "a\r\nb\r\nc\r\nd"},
        {"blank before a line end encoded", "a \nb\t", "a=20\r\nb=09"},
        {"inner blanks stay", "a b\tc", "a b\tc"},
        {"76 characters fit one line", std::string(76, 'x'), std::string(76, 'x')},
        {"77 characters get a soft break", std::string(77, 'x'), std::string(75, 'x') + "=\r\n" + "xx"},
        {"an encoded byte is never cut", std::string(74, 'x') + "é", std::string(74, 'x') + "=\r\n=C3=A9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(smtp::QuotedPrintableEncode(c.text), c.encoded);
    }
}

}  // namespace
