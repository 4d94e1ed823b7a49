/*
 * Holds the HTML sanitizer to its two policies. The strict one reduces markup to its text, still
 * escaped as HTML, and can stop early once it has enough. The mail policy rebuilds the markup with
 * only the elements, attributes and style declarations it accepts, inside one surrounding div.
 * Each table gives an input and the exact output, so a change in escaping, spacing or attribute
 * order fails a row just as a kept script would. The remaining tests feed very long or deeply
 * nested input.
 */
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
    // Text is decoded first and then escaped again, so "&#x41;" comes out as "A" but "&quot;" as
    // "&#34;", and a no-break space as the character itself. "&amp" counts even without its
    // semicolon and with a letter after it.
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
    // EXPECT rather than ASSERT, so one failing row does not hide those after it.
    for (const auto& row : rows) EXPECT_EQ(lib::SanitizeHtmlStrict(row.html), row.text) << row.name;
}

TEST(HtmlSanitizerStrict, StopsOnceEnoughTextIsRead) {
    std::string html;
    // Each paragraph leaves the seven bytes "ab&amp;", so the whole text is 7,000 bytes long.
    for (int i = 0; i < 1000; ++i) html += "<p>ab&amp;</p>";
    const std::string whole = lib::SanitizeHtmlStrict(html);
    // The limit is a floor, not a maximum length: the result holds at least 12 bytes and may hold
    // more, but has to end before the whole text does.
    const std::string start = lib::SanitizeHtmlStrict(html, 12);
    EXPECT_GE(start.size(), 12u);
    EXPECT_LT(start.size(), whole.size());
    // Stopping early may not change what was already written: the short result has to be an exact
    // beginning of the full one.
    EXPECT_EQ(whole.substr(0, start.size()), start);
}

TEST(HtmlSanitizerStrict, DeepNestingStaysLinear) {
    // A tree builder needs minutes for this; the token reader a few
    // milliseconds (and ctest's time-out catches a regression).
    std::string html;
    // No tag is closed, so code that keeps open elements would have 200,000 of them at once.
    for (int i = 0; i < 200000; ++i) html += "<div>";
    html += "deep";
    EXPECT_EQ(lib::SanitizeHtmlStrict(html), "deep");
}

}  // namespace

namespace {

// A text as an attribute value of the mail policy writes it.
std::string Escaped(const std::string& text) {
    std::string out;
    // Only the double quote is replaced. That is enough for the styles expected below, none of
    // which contains an ampersand or an angle bracket; a row with one would need more here.
    for (char c : text) out += c == '"' ? std::string("&quot;") : std::string(1, c);
    return out;
}

// The mail policy's result for kept content: the mail's own box around it.
std::string Boxed(const std::string& content) { return "<div style=\"overflow: auto\">" + content + "</div>"; }

TEST(HtmlSanitizerMail, HostileMarkupIsNeutralised) {
    struct Row {
        const char* name;
        std::string html;
        std::string out;
    };
    // An element goes either with its content (script, style, svg) or alone, leaving its text
    // (form, blink). A link whose address is refused stays as an element without href and still
    // gets target and rel. In "jav&#x09;ascript" the reference is a tab, which browsers ignore
    // inside an address, so the scheme has to be checked after decoding. An image keeps a src that
    // points to the own attachment path or carries inline data, while a remote one loses it and
    // keeps its alt text.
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
        {"attribute quoting", "<table><tr><td title='a\"><script>'>b</td></tr></table>",
         "<table><tbody><tr><td title=\"a&quot;&gt;&lt;script&gt;\">b</td></tr></tbody></table>"},
        {"text escaped", "a &lt;b&gt; &amp; c", "a &lt;b&gt; &amp; c"},
        {"meta refresh and base", "<meta http-equiv=refresh content=\"0;url=x\"><base href=\"https://ex\">t", "t"},
        {"unknown element keeps its text", "<blink>x</blink>", "x"},
    };
    // The table rows come back with a tbody they did not have, as an HTML parser adds it, so
    // expected outputs have to be written as the parsed tree and not as the input.
    for (const auto& row : rows) EXPECT_EQ(lib::SanitizeHtmlEmail(row.html), Boxed(row.out)) << row.name;
}

// Every way CSS can make the browser load an address, through every property
// that takes an image or a URL, written plainly, with character references,
// CSS escapes or comments: the declaration goes, and a style attribute with
// nothing left goes with it. Harmless declarations stay, written as checked.
TEST(HtmlSanitizerMail, StyleKeepsOnlyDeclarationsThatLoadNothing) {
    struct Row {
        const char* name;
        std::string style;  // as written between the attribute's double quotes
        std::string kept;   // the style written out; empty: no style attribute
    };
    // Put into most of the hostile rows, so that a single search for the host name shows whether
    // an address got through.
    const std::string evil = "https://evil.example/x.png";
    // Bytes outside ASCII have to survive unchanged in a quoted font name.
    const std::string msGothic = "\xef\xbc\xad\xef\xbc\xb3 \xe3\x82\xb4\xe3\x82\xb7\xe3\x83\x83\xe3\x82\xaf";
    // Escapes are decoded before a value is checked. In "\72 ed" the space ends the escape, so it
    // reads "red"; "\75 rl(" and "\000075", a line break and "rl(" both read "url(". An escaped
    // semicolon or colon is different: it is part of the name or value and separates nothing, so
    // "\3b" does not start a second declaration and the whole value goes. Property and function
    // names come out in lower case, and runs of blanks as one.
    const Row rows[] = {
        {"a colour", "color: red", "color: red"},
        {"colour functions", "color: rgb(255, 0, 0); background-color: HSLA(120, 50%, 50%, 0.5)",
         "color: rgb(255, 0, 0); background-color: hsla(120, 50%, 50%, 0.5)"},
        {"fonts with quoted names", "font-family: &quot;Helvetica Neue&quot;, 'Arial', sans-serif; FONT-SIZE: 12px",
         "font-family: \"Helvetica Neue\", 'Arial', sans-serif; font-size: 12px"},
        {"a font shorthand", "font: italic 12px/1.5 Georgia", "font: italic 12px/1.5 Georgia"},
        {"a font name in Japanese", "font-family: &quot;" + msGothic + "&quot;", "font-family: \"" + msGothic + "\""},
        {"a border, important", "border: 1px  solid #ccc !important", "border: 1px solid #ccc !important"},
        {"a harmless escape, decoded", "color: \\72 ed", "color: red"},
        {"the good kept beside the bad", "color: red; background-image: url(" + evil + "); margin: 0",
         "color: red; margin: 0"},
        {"url() where a colour goes", "background-color: url(" + evil + ")", ""},
        {"background shorthand", "background: url(" + evil + ")", ""},
        {"background-image", "background-image: url('" + evil + "')", ""},
        {"image-set with quotes as references", "background-image: image-set(&quot;" + evil + "&quot; 1x)", ""},
        {"image-set in a kept property", "color: image-set(&quot;" + evil + "&quot; 1x)", ""},
        {"-webkit-image-set", "border: -webkit-image-set(url(" + evil + ") 1x)", ""},
        {"list-style-image", "list-style-image: url(" + evil + ")", ""},
        {"list-style shorthand", "list-style: square url(" + evil + ")", ""},
        {"border-image", "border-image: url(" + evil + ") 30 round", ""},
        {"border-image-source", "border-image-source: url(" + evil + ")", ""},
        {"cursor", "cursor: url(" + evil + "), auto", ""},
        {"content", "content: url(" + evil + ")", ""},
        {"filter, mask and clip-path", "filter: url(" + evil + "#f); mask-image: url(" + evil + "); clip-path: url(#c)",
         ""},
        {"a custom property", "--x: url(" + evil + ")", ""},
        {"var() in a kept property", "--x: url(" + evil + "); border: var(--x)", ""},
        {"var() inside a colour function", "color: rgb(var(--x))", ""},
        {"an escaped url", "border: 1px solid \\75 rl(" + evil + ")", ""},
        {"an escaped url, six digits and a line break", "border: \\000075\nrl(" + evil + ")", ""},
        {"an escaped property name", "\\62 order-image: url(" + evil + ")", ""},
        {"a comment inside url", "border: ur/**/l(" + evil + ")", ""},
        {"a comment inside the name", "back/**/ground-image: url(" + evil + ")", ""},
        {"a character reference inside url", "border: &#117;rl(" + evil + ")", ""},
        {"an escaped semicolon is no end", "color: red\\3b background-image: url(" + evil + ")", ""},
        {"an escaped colon is no separator", "color\\3a red", ""},
        {"a semicolon in a string is no end", "font-family: 'a;b'; color: red", "color: red"},
        {"an address in a string", "font-family: &quot;" + evil + "&quot;", ""},
        {"an unclosed string", "font-family: &quot;Arial", ""},
        {"expression()", "width: expression(alert(1))", ""},
        {"calc() and attr()", "width: calc(100% - 1px); height: attr(data-h)", ""},
        {"behaviours and bindings", "behavior: url(x.htc); -moz-binding: url(" + evil + "#b)", ""},
        {"@import in an attribute", "@import url(https://evil.example/a.css); color: blue", "color: blue"},
        {"a fixed box over the page", "position: fixed; top: 0; z-index: 9", ""},
        {"nothing", "", ""},
    };
    for (const auto& row : rows) {
        // The style is pasted in unchanged, so a row has to write a double quote as a reference,
        // or it would end the attribute. Single quotes may stand as they are.
        const std::string out = lib::SanitizeHtmlEmail("<p style=\"" + row.style + "\">x</p>");
        // When nothing is kept the attribute itself has to be gone; an empty style attribute fails
        // the row.
        const std::string expected = row.kept.empty() ? "<p>x</p>" : "<p style=\"" + Escaped(row.kept) + "\">x</p>";
        EXPECT_EQ(out, Boxed(expected)) << row.name;
        // Does not rely on the row's expected text: the host may not appear anywhere in the
        // output, even if a row had been written wrongly.
        EXPECT_EQ(out.find("evil.example"), std::string::npos) << row.name;
    }
    // Style sheets go with their content, wherever they stand.
    EXPECT_EQ(lib::SanitizeHtmlEmail("<style>@import url(https://evil.example/a.css);</style><p>x</p>"),
              Boxed("<p>x</p>"));
    // This style sheet stands inside a paragraph, which has to stay whole around the gap.
    EXPECT_EQ(lib::SanitizeHtmlEmail("<p>x<style>p{background:url(https://evil.example/b)}</style></p>"),
              Boxed("<p>x</p>"));
    // The svg goes with all it contains, and the text after it stays.
    EXPECT_EQ(lib::SanitizeHtmlEmail("<svg><style>*{cursor:url(https://evil.example/c)}</style></svg>y"), Boxed("y"));
}

// No kept declaration moves content out of the mail's box: no positioning,
// offset or transform, no negative amount in any property, unit or spelling,
// no length past the bound, no percentage of the box past 100 and no unit of
// the window. Such a declaration goes whole (never clamped); the rest of the
// attribute stays, and what real mail writes is kept as written.
TEST(HtmlSanitizerMail, KeptStyleStaysInsideTheMailsBox) {
    struct Row {
        const char* name;
        std::string style;  // as written between the attribute's double quotes
        std::string kept;   // the style written out; empty: no style attribute
    };
    // Where kept is empty, each declaration of the row has to be refused for itself, as a single
    // survivor would leave a style attribute. Box lengths may reach 1200 pixels: 12.5in and 75em
    // are exactly that, the latter at 16 pixels an em, while 13in is 1248 and 76em is 1216. A sign
    // alone decides on negatives, so "-0" goes too. Exponents are read: "1e2px" is 100 and stays,
    // "2e3px" is 2000 and goes. The digits in "#1e5e5e" are a colour and not measured.
    const Row rows[] = {
        // Pulled out by a negative amount.
        {"the reported shape", "margin-top:-400px; margin-left:-400px; width:3000px; height:3000px", ""},
        {"a negative margin in every longhand",
         "margin-top: -1px; margin-right: -2em; margin-bottom: -3pt; margin-left: -4%", ""},
        {"a negative margin in the shorthand", "margin: 0 0 0 -20px", ""},
        {"a negative margin in every unit",
         "margin-top: -1in; margin-top: -1cm; margin-top: -1mm; margin-top: -1q; margin-top: -1pc; "
         "margin-top: -1rem; margin-top: -1ex; margin-top: -1ch; margin-top: -1vh; margin-top: -1",
         ""},
        {"a minus as a CSS escape", "margin-top: \\2d 400px", ""},
        {"a minus as a character reference", "margin-top: &#45;400px", ""},
        {"a minus in scientific notation", "margin-top: -4e2px; margin-left: -.5E+3px", ""},
        {"a negative zero", "margin: -0", ""},
        {"a negative indent", "text-indent: -9999px", ""},
        {"negative letter and word spacing", "letter-spacing: -50px; word-spacing: -1em", ""},
        {"a negative vertical offset", "vertical-align: -500px", ""},
        // Positioned, offset or transformed: not on the list.
        {"positioning and offsets",
         "position: absolute; top: -500px; left: 0; right: 0; bottom: 0; inset: 0; z-index: 9", ""},
        {"logical margins and insets", "margin-block-start: -400px; margin-inline-start: -400px; inset-block: 0", ""},
        {"transforms", "transform: translate(-500px, -500px); translate: -500px; rotate: 10deg; scale: 20", ""},
        {"paint outside the box", "outline: 400px solid red; outline-offset: -400px; box-shadow: 0 -400px red", ""},
        // Past the bound.
        {"box sizes past the bound",
         "width: 1201px; height: 3000px; min-width: 2000px; min-height: 1300px; max-width: 99999px; "
         "max-height: 2e3px",
         ""},
        {"sizes past the bound in other units", "width: 13in; height: 76em; width: 32cm; height: 901pt", ""},
        {"percentages of the box past 100", "width: 101%; margin-left: 150%; padding: 200%", ""},
        {"units of the window", "width: 100vw; height: 100vh; min-width: 50vmin; max-width: 50vmax; width: 9dvw", ""},
        {"units that are not lengths of the page", "width: 10cqw; height: 2lh; width: 3fr", ""},
        {"paddings, borders and spacing past the bound",
         "padding: 5000px; border: 2000px solid red; border-top-width: 1300px; border-spacing: 0 3000px", ""},
        {"a bare number read as pixels", "width: 3000; margin-top: 1201", ""},
        {"a number too large for a double", "width: 1e999px", ""},
        {"fonts past the bound", "font-size: 201px; font-size: 1300%; font: bold 400px Arial; font-size: 13em", ""},
        {"line heights past the bound", "line-height: 100; line-height: 8000%; font: 12px/9000px Arial", ""},
        {"a weight past 1000", "font-weight: 5000", ""},
        {"letter spacing past the bound", "letter-spacing: 500px; word-spacing: 13em", ""},
        {"a number glued to more", "width: 1px2px; margin: 0-5px; height: 1.px", ""},
        // What mail writes, kept.
        {"a mail's layout",
         "margin: 0 auto; padding: 10px 20px; border: 1px solid #ccc; border-radius: 4px; width: 600px; "
         "max-width: 100%",
         "margin: 0 auto; padding: 10px 20px; border: 1px solid #ccc; border-radius: 4px; width: 600px; "
         "max-width: 100%"},
        {"sizes at the bound", "width: 1200px; height: 100%; min-height: 12.5in; max-width: 75em",
         "width: 1200px; height: 100%; min-height: 12.5in; max-width: 75em"},
        {"mail's fonts", "font: bold 16px/1.5 Arial, sans-serif; font-size: 120%; font-weight: 700; line-height: 24px",
         "font: bold 16px/1.5 Arial, sans-serif; font-size: 120%; font-weight: 700; line-height: 24px"},
        {"a spacer row", "font-size: 0; line-height: 0; height: 20px", "font-size: 0; line-height: 0; height: 20px"},
        {"small letter spacing and an indent", "letter-spacing: 0.5px; text-indent: 2em; vertical-align: middle",
         "letter-spacing: 0.5px; text-indent: 2em; vertical-align: middle"},
        {"numbers spelled otherwise", "width: +600PX; line-height: .5; height: 1e2px",
         "width: +600PX; line-height: .5; height: 1e2px"},
        {"numbers in colours are no lengths", "color: rgb(255, 0, 0); background-color: #1e5e5e",
         "color: rgb(255, 0, 0); background-color: #1e5e5e"},
        {"floats, kept inside the box", "float: left; clear: both", "float: left; clear: both"},
        {"the good kept beside the bad", "color: red; margin-top: -400px; width: 600px", "color: red; width: 600px"},
    };
    // A row with several declarations also fixes their order and the "; " between them, since the
    // whole attribute is compared.
    for (const auto& row : rows) {
        const std::string out = lib::SanitizeHtmlEmail("<p style=\"" + row.style + "\">x</p>");
        // Kept values are expected in the row's own spelling, as in "+600PX", and not converted to
        // pixels; only their quotes are escaped for the attribute.
        const std::string expected = row.kept.empty() ? "<p>x</p>" : "<p style=\"" + Escaped(row.kept) + "\">x</p>";
        EXPECT_EQ(out, Boxed(expected)) << row.name;
    }
}

// Attributes that size a box keep what real mail writes (a table 600 pixels
// wide, an image's size), written as the browser reads it, and go when past
// the bound, negative or no size at all.
TEST(HtmlSanitizerMail, SizeAttributesStayWithinTheBound) {
    struct Row {
        const char* name;
        std::string html;
        std::string out;  // inside the mail's box
    };
    // 1 followed by 400 zeros lies beyond the largest double, about 1.8e308, so reading it must
    // end in a refusal and not in a wrapped or undefined number.
    const std::string tooLargeForADouble = "1" + std::string(400, '0');
    // Unlike in CSS, reading stops at the first character that cannot continue the number, and
    // what was read is written back: " 600px" becomes 600, "1e5" becomes 1 and "30." becomes 30. A
    // percent sign counts only directly after the digits, so "50 %" turns into 50 pixels. A
    // leading "+" makes it no size at all. The number on a font element is not a box size and is
    // left alone, and an empty border is kept because it means the default border.
    const Row rows[] = {
        {"a mail's layout table",
         "<table width=\"600\" cellpadding=\"10\" cellspacing=\"0\" border=\"0\"><tr><td width=\"50%\" "
         "height=\"40\">x</td></tr></table>",
         "<table width=\"600\" cellpadding=\"10\" cellspacing=\"0\" border=\"0\"><tbody><tr><td width=\"50%\" "
         "height=\"40\">x</td></tr></tbody></table>"},
        {"an image with its size", "<img src=\"/attachment/download/3\" width=\"300\" height=\"200.5\">",
         "<img src=\"/attachment/download/3\" width=\"300\" height=\"200.5\">"},
        {"sizes past the bound",
         "<table width=\"5000\" height=\"3000\" cellpadding=\"2000\" cellspacing=\"1201\" border=\"9999\"><tr>"
         "<td width=\"101%\" height=\"" +
             tooLargeForADouble + "\">x</td></tr></table>",
         "<table><tbody><tr><td>x</td></tr></tbody></table>"},
        {"negative and non-sizes", "<img width=\"-500\" height=\"+40\" border=\"auto\">", "<img>"},
        {"read as the browser reads it",
         "<table><tr><td width=\" 600px\" height=\"50 %\">x</td><td width=\"1e5\" height=\"30.\">y</td></tr></table>",
         "<table><tbody><tr><td width=\"600\" height=\"50\">x</td><td width=\"1\" height=\"30\">y</td></tr></tbody>"
         "</table>"},
        {"a rule's size", "<hr size=\"5000\" width=\"100%\"><hr size=\"2\">", "<hr width=\"100%\"><hr size=\"2\">"},
        {"a font's size is no box", "<font size=\"7\">x</font>", "<font size=\"7\">x</font>"},
        {"an empty border is the default one", "<table border><tr><td>x</td></tr></table>",
         "<table border=\"\"><tbody><tr><td>x</td></tr></tbody></table>"},
    };
    // A refused attribute disappears alone; its element and the other attributes stay, as the rule
    // with size 5000 and width 100% shows.
    for (const auto& row : rows) EXPECT_EQ(lib::SanitizeHtmlEmail(row.html), Boxed(row.out)) << row.name;
}

// The result is one box that the mail's markup cannot close or leave; a mail
// with nothing to show has no box.
TEST(HtmlSanitizerMail, TheMailIsOneBox) {
    EXPECT_EQ(lib::SanitizeHtmlEmail(""), "");
    // Content that is dropped completely counts as nothing to show, so no empty box is left
    // behind.
    EXPECT_EQ(lib::SanitizeHtmlEmail("<script>x</script><style>p{}</style>"), "");
    // End tags without a matching start are ignored, and text after the end of body or html still
    // lands inside. Were the first div end passed through, it would close the mail's box and put
    // the rest outside.
    EXPECT_EQ(lib::SanitizeHtmlEmail("</div></div></body><p>x</p></html><p>y</p>"), Boxed("<p>x</p><p>y</p>"));
    std::string huge;
    // No tag is closed, so the elements nest 50,001 deep.
    for (int i = 0; i < 50001; ++i) huge += "<b>";
    huge += "z";
    // At this size the markup is given up: the text alone comes back in a pre element, still
    // inside the box. Callers therefore get the mail's words even when its structure is refused.
    EXPECT_EQ(lib::SanitizeHtmlEmail(huge), Boxed("<pre>z</pre>"));
}

// 5,000 open elements are a tenth of the count above. Only two things are fixed here: the text
// survives and the script does not. How deep the output nests is left open, so the sanitizer may
// flatten it.
TEST(HtmlSanitizerMail, DeepNestingStaysBounded) {
    std::string html;
    for (int i = 0; i < 5000; ++i) html += "<div>";
    html += "deep<script>x</script>";
    const std::string out = lib::SanitizeHtmlEmail(html);
    EXPECT_NE(out.find("deep"), std::string::npos);
    // Searched without the closing bracket, so a script tag with attributes would be found as
    // well.
    EXPECT_EQ(out.find("<script"), std::string::npos);
}

}  // namespace
