/*
 * Checks a mixed set of helpers: the provider key of a mail address, time parsing, cutting text by
 * characters, numbering file names, random tokens, the API log line and the HTML page made from
 * plain text. Most tests walk a table and name the failing row. FreeFileNames is the one helper
 * here that keeps state between calls, so its tests depend on the order in which names are asked
 * for.
 */
#include "lib/helpers.hpp"

#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "models/messages/html_email.hpp"
#include "test_support.hpp"

namespace {

TEST(GetDomainFromEmailAddress, ProviderKeys) {
    struct Case {
        const char* name;
        const char* address;
        const char* key;  // nullptr: the error "Invalid Email"
    };
    // Only the exact domain, in any letter case, gives a provider's key; a sub-domain or country
    // domain is "other". An empty domain is accepted as "other" too, while an address without
    // exactly one "@" is an error.
    const Case cases[] = {
        {"gmail", "a@gmail.com", "gmail"},
        {"gmail upper case", "ANN@GMAIL.COM", "gmail"},
        {"yahoo", "a@yahoo.com", "yahoo"},
        {"hotmail", "a@Hotmail.com", "hotmail"},
        {"outlook", "a@outlook.com", "outlook"},
        {"gmail sub-domain", "a@mail.gmail.com", "other"},
        {"country domain", "a@yahoo.co.uk", "other"},
        {"other provider", "a@example.org", "other"},
        {"empty domain", "a@", "other"},
        {"two at", "a@b@gmail.com", nullptr},
        {"no at", "gmail.com", nullptr},
    };
    for (const auto& c : cases) {
        auto key = lib::GetDomainFromEmailAddress(c.address);
        // A null key marks a row that has to fail. The check comes first because comparing with a
        // null text would be undefined.
        if (c.key) {
            ASSERT_TRUE(key.has_value()) << c.name;
            EXPECT_EQ(*key, c.key) << c.name;
        } else {
            ASSERT_FALSE(key.has_value()) << c.name;
            EXPECT_EQ(key.error().text, "Invalid Email") << c.name;
        }
    }
}

TEST(ParseTime, TheCloudsLayoutWithItsZone) {
    const std::string layout = "%Y-%m-%dT%H:%M:%S%z";
    struct Case {
        const char* name;
        const char* text;
        int64_t unix;  // -1: refused
    };
    // The three accepted rows are one instant: 04:04:05 at +01:00 and 02:04:05 at -0100 are both
    // 03:04:05 UTC. The layout has to match the text to its end, so fractions and trailing words
    // are refused.
    const Case cases[] = {
        {"UTC as Z", "2026-01-02T03:04:05Z", 1767323045},
        {"a numeric zone", "2026-01-02T04:04:05+01:00", 1767323045},
        {"a zone without colon", "2026-01-02T02:04:05-0100", 1767323045},
        {"fractions are not in the layout", "2026-01-02T03:04:05.5Z", -1},
        {"trailing text", "2026-01-02T03:04:05Z and more", -1},
        {"empty", "", -1},
        {"words", "yesterday", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = lib::ParseTime(c.text, layout);
        if (c.unix >= 0) {
            // A refusal turns into -1 here, which no accepted row expects, so it shows up as a
            // mismatch.
            EXPECT_EQ(parsed.value_or(-1), c.unix);
        } else {
            ASSERT_FALSE(parsed);
            EXPECT_TRUE(parsed.error().Is(framework::ErrorKind::Invalid));
        }
    }
}

TEST(MultibyteSubstr, CountsCharactersNotBytes) {
    struct Case {
        const char* name;
        std::string text;
        int64_t start, length;
        std::string want;
    };
    const std::string word = "\u00e4\u20ac\U0001F600";  // 2, 3 and 4 bytes
    // The word is three characters in nine bytes, so start 1 and length 5 are clipped to the last
    // two characters. Bytes that form no valid sequence count one by one: of the cut-off
    // "\xe2\x82" only the first comes back. A negative start acts as 0 and does not count from the
    // end, so "abc" from -2 gives "ab". The split literal keeps "b" out of the hex escape.
    const Case cases[] = {
        {"whole with length 500", word, 0, 500, word},
        {"start beyond end", word, 5, 2, ""},
        {"start at end", word, 3, 1, ""},
        {"middle character whole", word, 1, 1, "\u20ac"},
        {"last two", word, 1, 5, "\u20ac\U0001F600"},
        {"zero length", word, 0, 0, ""},
        {"ascii", "preview text", 0, 7, "preview"},
        {"invalid byte is one character kept as is",
         "a\xff"
         "b",
         1, 1, "\xff"},
        {"truncated sequence", "\xe2\x82", 0, 1, "\xe2"},
        {"negative start", "abc", -2, 2, "ab"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(lib::MultibyteSubstr(c.text, c.start, c.length), c.want) << c.name;
    }
}

// Each row asks for its names in order from one fresh set; the names given
// are the ones users see: the first as it is, then numbered from 2, past
// every name taken already (whether numbered by the set or given so).
TEST(FreeFileNames, NumbersANameAlreadyTaken) {
    struct Case {
        const char* name;
        std::vector<std::string> asked;
        std::vector<std::string> given;
    } cases[] = {
        {"distinct names stay as they are", {"b.pdf", "a.pdf", "notes"}, {"b.pdf", "a.pdf", "notes"}},
        {"one name three times", {"a.bin", "a.bin", "a.bin"}, {"a.bin", "a (2).bin", "a (3).bin"}},
        {"a name given as a numbered one is passed over",
         {"a (2).pdf", "a.pdf", "a.pdf", "a.pdf"},
         {"a (2).pdf", "a.pdf", "a (3).pdf", "a (4).pdf"}},
        {"a numbered name asked after its number was given",
         {"a.pdf", "a.pdf", "a (2).pdf"},
         {"a.pdf", "a (2).pdf", "a (2) (2).pdf"}},
        {"without an extension the number goes at the end", {"notes", "notes"}, {"notes", "notes (2)"}},
        {"a leading dot is no extension", {".profile", ".profile"}, {".profile", ".profile (2)"}},
        {"only the last dot starts the extension", {"a.b.c", "a.b.c"}, {"a.b.c", "a.b (2).c"}},
        {"names that differ in case are distinct", {"A.txt", "a.txt", "a.txt"}, {"A.txt", "a.txt", "a (2).txt"}},
        {"two names numbered side by side",
         {"x.png", "y.png", "x.png", "y.png", "x.png"},
         {"x.png", "y.png", "x (2).png", "y (2).png", "x (3).png"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new set for each row, because taken names stay taken for the life of the object.
        lib::FreeFileNames names;
        std::vector<std::string> given;
        // Order matters. With "a.pdf", "a.pdf", "a (2).pdf" the second call hands out "a (2).pdf",
        // so the third finds its name taken and numbers that whole stem again: "a (2) (2).pdf".
        for (const auto& name : c.asked) given.push_back(names.Take(name));
        EXPECT_EQ(given, c.given);
    }
}

// Many parts of one name: every one distinct, numbered in order, the last
// one's number the count.
TEST(FreeFileNames, ManyPartsOfOneNameAreNumberedInOrder) {
    lib::FreeFileNames names;
    std::set<std::string> seen;
    std::string last;
    // The first call gives the bare name and the second number 2, so call 20,000 ends at "a
    // (20000).bin". A Take that tried every number from 2 again on each call would make about 200
    // million attempts here.
    for (int i = 0; i < 20'000; ++i) {
        last = names.Take("a.bin");
        // insert reports false for a name seen before, so a repeat fails at the call that caused
        // it.
        EXPECT_TRUE(seen.insert(last).second) << last;
    }
    EXPECT_EQ(last, "a (20000).bin");
}

TEST(RandStringBytesRmndr, LengthAndAlphabet) {
    EXPECT_EQ(lib::RandStringBytesRmndr(0), "");
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        std::string token = lib::RandStringBytesRmndr(64);
        ASSERT_EQ(token.size(), 64u);
        EXPECT_EQ(token.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789"), std::string::npos);
        seen.insert(token);
    }
    // With 36 possible characters in 64 places, a chance repeat among 50 tokens is out of the
    // question; fewer than 50 means the generator repeats itself.
    EXPECT_EQ(seen.size(), 50u);
}

TEST(LogApiResponse, AnswerIsWrittenOnlyForErrors) {
    testing_support::LogCapture capture;
    nlohmann::ordered_json answer = {{"error", "invalid_grant"}, {"error_description", "bad"}};
    lib::LogApiResponse({"error", "POST", "/oauth/token", answer, 400});
    lib::LogApiResponse({"success", "GET", "/account", {{"first_name", "Ann"}}, 200});
    lib::LogApiResponse({"Error", "GET", "/contacts", {{"x", 1}}, 500});
    auto lines = capture.Lines();
    ASSERT_EQ(lines.size(), 3u);
    // The first 20 characters, in front of the level mark, are skipped and not checked. The space
    // at the end of each line is part of the format, also where no answer follows.
    EXPECT_EQ(lines[0].substr(20),
              R"([E] api error POST /oauth/token 400 {"error":"invalid_grant","error_description":"bad"} )");
    EXPECT_EQ(lines[1].substr(20), "[I] api success GET /account 200 ");
    EXPECT_EQ(lines[2].substr(20), "[I] api success GET /contacts 500 ");
}

std::string Page(const std::string& body) {
    // The page is compared byte for byte, so the tabs and line breaks here have to match those
    // written by GetHtmlEmailFromPlainText.
    return "<html lang=\"en\">\n"
           "\t\t\t\t\t\t<head>\n"
           "\t\t\t\t\t\t\t<meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\">\n"
           "\t\t\t\t\t\t</head>\n"
           "\t\t\t\t\t\t<body>\n"
           "\t\t\t\t\t\t" +
           body +
           "\n"
           "\t\t\t\t\t\t</body>\n"
           "\t\t\t\t\t</html>\n";
}

TEST(GetHtmlEmailFromPlainText, LineBreaksAndEscaping) {
    struct Case {
        const char* name;
        std::string text;
        std::string body;
    };
    // CR LF counts as one break, a lone CR or LF as one each. In "\n\r" the order is reversed, so
    // the two do not pair up and give two breaks. Quotes are written as the numeric references 39
    // and 34.
    const Case cases[] = {
        {"crlf and lf", "a\r\nb\nc", "a<br>b<br>c"},
        {"lone cr", "a\rb", "a<br>b"},
        {"lf cr is two breaks", "a\n\rb", "a<br><br>b"},
        {"script is escaped", "<script>alert('x' & \"y\")</script>",
         "&lt;script&gt;alert(&#39;x&#39; &amp; &#34;y&#34;)&lt;/script&gt;"},
        {"empty", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(models::GetHtmlEmailFromPlainText(c.text), Page(c.body)) << c.name;
    }
}

}  // namespace
