/*
 * Renders templates from a string and from a file. Each {{.Name}} action gives way to its value,
 * HTML-escaped, while a broken or unsupported action gives an error instead of text. One test runs
 * a table of sources over a shared data map, the other goes through a temporary directory.
 */
#include "framework/template.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "test_support.hpp"

namespace {

TEST(RenderTemplate, Cases) {
    const framework::TemplateData data = {
        {"Website", "http://127.0.0.1:59269"},
        {"Email", ""},
        {"version", "1.0.1"},
        {"Evil", "<b>\"x\" & 'y'</b>"},
    };
    struct Case {
        const char* name;
        const char* source;
        const char* want;  // nullptr: an error
    };
    // In the escaping row both kinds of quote turn into numeric references, 34 and 39, so a switch
    // to named references would fail the comparison.
    const Case cases[] = {
        {"plain text", "<p>hello</p>", "<p>hello</p>"},
        {"values", "<a href=\"{{.Website}}\">v{{ .version }}</a>{{.Email}}",
         "<a href=\"http://127.0.0.1:59269\">v1.0.1</a>"},
        {"escaped by default", "{{.Evil}}", "&lt;b&gt;&#34;x&#34; &amp; &#39;y&#39;&lt;/b&gt;"},
        {"missing value is empty", "[{{.Nothing}}]", "[]"},
        {"value is not re-read as a template", "{{.Evil}}{{.Website}}",
         "&lt;b&gt;&#34;x&#34; &amp; &#39;y&#39;&lt;/b&gt;http://127.0.0.1:59269"},
        {"unclosed action", "a {{.Website", nullptr},
        {"unsupported action", "{{range .X}}", nullptr},
    };
    for (const auto& c : cases) {
        auto out = framework::RenderTemplate(c.source, data);
        if (c.want) {
            ASSERT_TRUE(out.has_value()) << c.name << ": " << out.error().text;
            EXPECT_EQ(*out, c.want) << c.name;
        } else {
            EXPECT_FALSE(out.has_value()) << c.name;
        }
    }
}

TEST(RenderTemplateFile, ReadsTheFileAndFailsWhenMissing) {
    testing_support::TempDir dir;
    // The stream is a temporary: it is flushed and closed at the end of this statement, before the
    // template is read.
    std::ofstream(dir.path() / "index.tpl") << "<title>{{.version}}</title>\n";
    auto out = framework::RenderTemplateFile(dir.path() / "index.tpl", {{"version", "1.0.1"}});
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(*out, "<title>1.0.1</title>\n");
    EXPECT_FALSE(framework::RenderTemplateFile(dir.path() / "missing.tpl", {}).has_value());
}

}  // namespace
