/*
 * Holds the mail header and Base64 functions to exact output for hand-picked input. Tables of rows
 * drive the address, encoded-word and date tests, and a failing row shows up by its name or
 * expected text. Folded encoded words are also split and decoded again, which checks the round
 * trip, the line length and the character boundaries apart from the packing. The tests share no
 * state and send nothing, so their order does not matter.
 */
#include "smtp/mime_headers.hpp"

#include <gtest/gtest.h>

#include "lib/base64.hpp"

namespace {

// "=?UTF-8?B?" + x + "?=" without writing "??" next to "=" (a trigraph).
std::string BWord(const std::string& base64) { return std::string("=?UTF-8?B?") + base64 + "?="; }

TEST(MimeHeaders, FormatsTheSenderMailbox) {
    struct Row {
        const char* name;
        smtp::MailAddress address;
        std::string written;
    };
    // The display name picks the form: empty leaves only the angle brackets, printable ASCII or a
    // tab gives a quoted string, and other control characters or non-ASCII text give an encoded
    // word. Q is the usual encoding, but a comma in such a name switches it to B: "Müller, Jörg"
    // is 14 bytes in UTF-8 and so 20 Base64 characters. The local part is quoted on its own, only
    // where it is no dot-atom.
    const Row rows[] = {
        {"address only", {"", "ann@example.org"}, "<ann@example.org>"},
        {"ASCII name is quoted", {"Ann Example", "ann@example.org"}, "\"Ann Example\" <ann@example.org>"},
        {"quote and backslash escaped", {"A \"B\" \\C", "a@x.org"}, "\"A \\\"B\\\" \\\\C\" <a@x.org>"},
        {"tab is printable enough", {"A\tB", "a@x.org"}, "\"A\tB\" <a@x.org>"},
        {"non-ASCII in Q", {"Jörg Müller", "j@x.org"}, "=?UTF-8?Q?J=C3=B6rg_M=C3=BCller?= <j@x.org>"},
        {"Q escapes = ? _", {"ü=?_", "j@x.org"}, "=?UTF-8?Q?=C3=BC=3D=3F=5F?= <j@x.org>"},
        {"control character in Q", {"Ann\x01", "a@x.org"}, "=?UTF-8?Q?Ann=01?= <a@x.org>"},
        {"specials switch to B", {"Müller, Jörg", "j@x.org"}, BWord("TcO8bGxlciwgSsO2cmc=") + " <j@x.org>"},
        {"local part with blank quoted", {"", "john doe@x.org"}, "<\"john doe\"@x.org>"},
        {"double dot quoted", {"", "a..b@x.org"}, "<\"a..b\"@x.org>"},
        {"leading dot quoted", {"", ".a@x.org"}, "<\".a\"@x.org>"},
        {"dot-atom kept", {"", "a.b+tag@x.org"}, "<a.b+tag@x.org>"},
        {"no at sign", {"", "localonly"}, "<localonly>"},
    };
    for (const Row& r : rows) EXPECT_EQ(smtp::FormatAddress(r.address), r.written) << r.name;
}

// The words of a folded value decoded and joined; every word must be whole
// UTF-8 on its own.
std::string Unfold(const std::string& value, size_t nameLength, bool& linesFit) {
    std::string text;
    linesFit = true;
    size_t start = 0;
    bool first = true;
    while (start <= value.size()) {
        size_t end = value.find("\r\n ", start);
        std::string word = value.substr(start, end == std::string::npos ? std::string::npos : end - start);
        // The first line also carries the header name, a colon and a blank, later ones just the
        // blank that marks a fold. For "Subject" the first line thus starts at 9 characters, the
        // others at 1.
        size_t line = (first ? nameLength + 2 : 1) + word.size();
        if (line > 76) linesFit = false;
        EXPECT_TRUE(word.starts_with("=?UTF-8?B?") && word.ends_with("?=")) << word;
        // The prefix takes 10 characters and the closing "?=" takes 2, hence 12 off the length.
        // Decoding word by word, not after joining, keeps the padding of each word valid.
        text += lib::Base64Decode(word.substr(10, word.size() - 12)).value_or("<bad>");
        first = false;
        if (end == std::string::npos) break;
        start = end + 3;
    }
    return text;
}

TEST(MimeHeaders, EncodedWordsAreFoldedAtCharacterBoundaries) {
    struct Row {
        const char* name;
        std::string text;
        size_t words;
    };
    std::string umlauts;
    for (int i = 0; i < 60; ++i) umlauts += "ü";
    // With "Subject" in front, 39 bytes give 9 + 12 + 52 = 73 characters, while a 40th byte needs
    // another group of four and reaches 77. A later line holds up to 45 bytes, so 100 bytes need
    // three words. Two-byte characters fit only 38 and 44 bytes, which leaves 38 of the 120 for a
    // third.
    const Row rows[] = {
        {"empty", "", 1},
        {"short ASCII stays one word", "Hello", 1},
        {"39 bytes still one word", std::string(39, 'a'), 1},
        {"long ASCII", std::string(100, 'x'), 3},
        {"two-byte characters", umlauts, 3},
        {"four-byte characters", "😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀", 2},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        std::string value = smtp::EncodedWords(r.text, sizeof("Subject") - 1);
        bool fit = false;
        EXPECT_EQ(Unfold(value, sizeof("Subject") - 1, fit), r.text);
        EXPECT_TRUE(fit) << value;
        // Words are counted as folds plus one, so a value without a fold counts as one word.
        size_t words = 1;
        for (size_t p = value.find("\r\n "); p != std::string::npos; p = value.find("\r\n ", p + 1)) ++words;
        EXPECT_EQ(words, r.words) << value;
        // No word ends inside a character.
        for (size_t s = 0, e; s < value.size(); s = e + 3) {
            e = value.find("\r\n ", s);
            if (e == std::string::npos) e = value.size();
            std::string piece = lib::Base64Decode(value.substr(s + 10, e - s - 12)).value_or("");
            ASSERT_FALSE(piece.empty() && !r.text.empty());
            EXPECT_NE(static_cast<unsigned char>(piece.back()) & 0xC0, 0xC0) << r.name;
            EXPECT_NE(static_cast<unsigned char>(piece.front()) & 0xC0, 0x80) << r.name;
        }
    }
    // Empty text still yields one word with nothing between its markers, not an empty value.
    EXPECT_EQ(smtp::EncodedWords("", 7), BWord(""));
}

TEST(MimeHeaders, DateIsRfc5322WithANumericZone) {
    auto at = [](long long unix) { return std::chrono::system_clock::from_time_t(static_cast<time_t>(unix)); };
    struct Row {
        long long unix;
        int offset;
        const char* written;
    };
    // The offset is in seconds east of UTC and moves the clock time, the date and the weekday
    // together. In the last row -34200 seconds are 9 hours 30 minutes west, so 23:59:59 UTC
    // becomes 14:29:59 with the zone -0930.
    const Row rows[] = {
        {1520600707, 3600, "Fri, 09 Mar 2018 14:05:07 +0100"},
        {1520600707, 0, "Fri, 09 Mar 2018 13:05:07 +0000"},
        {1520600707, -5 * 3600, "Fri, 09 Mar 2018 08:05:07 -0500"},
        {1520600707, 5 * 3600 + 1800, "Fri, 09 Mar 2018 18:35:07 +0530"},
        {1520638200, 3600, "Sat, 10 Mar 2018 00:30:00 +0100"},  // 23:30 UTC the day before
        {946684799, -3600 * 9 - 1800, "Fri, 31 Dec 1999 14:29:59 -0930"},
    };
    for (const Row& r : rows) EXPECT_EQ(smtp::FormatDate(at(r.unix), r.offset), r.written) << r.written;
}

TEST(MimeHeaders, Base64LinesBreakAfterEvery76thCharacter) {
    // 114 bytes encode to 152 characters, exactly two full lines, and both get a line end. 117
    // bytes add one group of four, which starts at 2 * 78 = 156 once the two line ends are
    // counted.
    std::string a114(114, 'a'), a117(117, 'a');
    std::string b152 = smtp::Base64Lines(a114);
    EXPECT_EQ(b152.size(), 152u + 4);
    EXPECT_EQ(b152.substr(76, 2), "\r\n");
    EXPECT_TRUE(b152.ends_with("\r\n"));
    std::string b156 = smtp::Base64Lines(a117);
    EXPECT_EQ(b156.size(), 156u + 4);
    EXPECT_EQ(b156.substr(156), "YWFh") << "a third line of four characters without a line end";
    EXPECT_EQ(smtp::Base64Lines(""), "");
}

TEST(MimeHeaders, QuotedParameterTextCannotEndItsLine) {
    // Quote and backslash gain a backslash, while CR and LF are dropped, so the text stays inside
    // its quotes and on one header line.
    EXPECT_EQ(smtp::QuotedParameterText("a\"b\\c\r\nd.txt"), "a\\\"b\\\\cd.txt");
    EXPECT_EQ(smtp::QuotedParameterText("plain name.pdf"), "plain name.pdf");
}

}  // namespace
