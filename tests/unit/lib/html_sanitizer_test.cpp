#include "lib/html_sanitizer.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(HtmlSanitizerStrict, KeepsOnlyTheTextWrittenAsHtml) {
    struct Row {
        const char* name;
        std::string html;
        std::string text;
    };
    const Row rows[] = {
        {"a paragraph with an ampersand", "<p>Fish &amp; chips</p>", "Fish &amp; chips"},
        {"a bare ampersand", "<p>A & B</p>", "A &amp; B"},
        {"named and numeric references decoded", "caf&eacute; &#x41;&#66;&nbsp;!", "café AB\u00a0!"},
        {"the common references", "a&amp;b&lt;c&gt;d&quot;e&apos;f&nbsp;g", "a&amp;b&lt;c&gt;d&#34;e&#39;f\u00a0g"},
        {"a reference without its semicolon", "AT&amp T &ampx", "AT&amp; T &amp;x"},
        {"quotes escaped, '>' inside a quoted value", "<b title=\"x>y\" class='a>b'>it's \"q\"</b>",
         "it&#39;s &#34;q&#34;"},
        {"attributes and nested tags dropped", "<div class=x><a href=\"/a\"><i>in</i>side</a></div>", "inside"},
        {"script and style dropped", "<style>p{}</style><script>if (a<b) x('</p>')</script>text", "text"},
        {"end tags of raw text in any case", "<SCRIPT>x</SCRIPT >y<STYLE>z</style\n>w", "yw"},
        {"a false end inside a script", "<script>document.write('</scr' + 'ipt>')</script>z", "z"},
        {"the title dropped", "<html><head><title>T</title></head><body>b</body></html>", "b"},
        {"comments dropped", "a<!-- <p>x</p> -->b<!---->c<!-->d", "abcd"},
        {"an unclosed comment runs to the end", "a<!-- b", "a"},
        {"declarations and instructions dropped", "<!DOCTYPE html><?xml version=\"1.0\"?>t", "t"},
        {"a '<' that opens no tag is text", "1 < 2 and 3 <4 </ 5", "1 &lt; 2 and 3 &lt;4 "},
        {"nested object content dropped", "<object><object>x</object>y</object>z", "z"},
        {"a self-closed object has no content", "<object/>z", "z"},
        {"textarea content is text", "<textarea>a &lt; b</textarea>", "a &lt; b"},
        {"line breaks normalised", "a\r\nb\rc\n&amp;\r\n", "a\nb\nc\n&amp;\n"},
        {"an unterminated tag ends the text", "ab<p class=\"x", "ab"},
        {"empty", "", ""},
    };
    for (const auto& row : rows) EXPECT_EQ(lib::SanitizeHtmlStrict(row.html), row.text) << row.name;
}

TEST(HtmlSanitizerStrict, StopsOnceEnoughTextIsRead) {
    std::string html;
    for (int i = 0; i < 1000; ++i) html += "<p>ab&amp;</p>";
    const std::string whole = lib::SanitizeHtmlStrict(html);
    const std::string start = lib::SanitizeHtmlStrict(html, 12);
    EXPECT_GE(start.size(), 12u);
    EXPECT_LT(start.size(), whole.size());
    EXPECT_EQ(whole.substr(0, start.size()), start);
}

TEST(HtmlSanitizerStrict, DeepNestingStaysLinear) {
    // A tree builder needs minutes for this; the token reader a few
    // milliseconds (and ctest's time-out catches a regression).
    std::string html;
    for (int i = 0; i < 200000; ++i) html += "<div>";
    html += "deep";
    EXPECT_EQ(lib::SanitizeHtmlStrict(html), "deep");
}

}  // namespace

namespace {

TEST(HtmlSanitizerMail, HostileMarkupIsNeutralised) {
    struct Row {
        const char* name;
        std::string html;
        std::string out;
    };
    const Row rows[] = {
        {"script dropped with its text", "<p>Hi<script>alert(1)</script></p>", "<p>Hi</p>"},
        {"event handler dropped", "<img src=\"/attachment/download/7\" onerror=\"alert(1)\">",
         "<img src=\"/attachment/download/7\">"},
        {"javascript link", "<a href=\" jav&#x09;ascript:alert(1)\">x</a>",
         "<a target=\"_blank\" rel=\"noopener noreferrer\">x</a>"},
        {"web link kept", "<a href=\"https://ex.com/?a=1&amp;b=2\">x</a>",
         "<a href=\"https://ex.com/?a=1&amp;b=2\" target=\"_blank\" rel=\"noopener noreferrer\">x</a>"},
        {"remote image", "<img src=\"https://tracker.ex/p.gif\" alt=\"p\">", "<img alt=\"p\">"},
        {"inline data image", "<img src=\"data:image/png;base64,AAAA\">", "<img src=\"data:image/png;base64,AAAA\">"},
        {"iframe and form", "<iframe src=\"https://ex.com\"></iframe><form action=\"x\"><input name=q>Go</form>", "Go"},
        {"style element and hostile style", "<style>body{}</style><p style=\"background:url(x)\">a</p>", "<p>a</p>"},
        {"harmless style kept", "<p style=\"color: red\">a</p>", "<p style=\"color: red\">a</p>"},
        {"svg with script", "<svg><script>alert(1)</script></svg>ok", "ok"},
        {"attribute quoting", "<table><tr><td title='a\"><script>'>b</td></tr></table>", "<table><tbody><tr><td title=\"a&quot;&gt;&lt;script&gt;\">b</td></tr></tbody></table>"},
        {"text escaped", "a &lt;b&gt; &amp; c", "a &lt;b&gt; &amp; c"},
        {"meta refresh and base", "<meta http-equiv=refresh content=\"0;url=x\"><base href=\"https://ex\">t", "t"},
        {"unknown element keeps its text", "<blink>x</blink>", "x"},
    };
    for (const auto& row : rows) EXPECT_EQ(lib::SanitizeHtmlEmail(row.html), row.out) << row.name;
}

TEST(HtmlSanitizerMail, DeepNestingStaysBounded) {
    std::string html;
    for (int i = 0; i < 5000; ++i) html += "<div>";
    html += "deep<script>x</script>";
    const std::string out = lib::SanitizeHtmlEmail(html);
    EXPECT_NE(out.find("deep"), std::string::npos);
    EXPECT_EQ(out.find("<script"), std::string::npos);
}

}  // namespace
