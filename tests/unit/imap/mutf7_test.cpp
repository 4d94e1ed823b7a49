// Mailbox names in modified UTF-7: both ways, and the malformed forms refused.
#include <gtest/gtest.h>

#include "imap/mutf7.hpp"

namespace {

TEST(MailboxNameTest, RoundTrips) {
    struct Row {
        const char* name;
        std::string utf8;
        std::string wire;
    };
    // A shift holds UTF-16 units in Base64 without padding. The umlaut is U+00FC: its 16 bits and
    // two zero bits make three letters, 0, 15 and 48, so "APw". U+FFFF gives 63, 63, 60, where 63
    // is written as a comma, so ",,8". The astral character takes two units, D83D and DCE7, hence
    // six letters.
    const Row rows[] = {
        {"plain ASCII stays", "INBOX/Sent Items", "INBOX/Sent Items"},
        {"ampersand doubled", "R&D", "R&-D"},
        {"only an ampersand", "&", "&-"},
        {"German umlaut", "Entw\xc3\xbcrfe", "Entw&APw-rfe"},
        {"RFC 3501 example", "~peter/mail/\xe5\x8f\xb0\xe5\x8c\x97/\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e",
         "~peter/mail/&U,BTFw-/&ZeVnLIqe-"},
        {"slash inside a shift becomes a comma", "\xef\xbf\xbf", "&,,8-"},
        {"astral plane (surrogate pair)", "\xf0\x9f\x93\xa7 Mail", "&2D3c5w- Mail"},
        {"control character shifted", "a\tb", "a&AAk-b"},
        {"Cyrillic", "\xd0\x90\xd1\x80\xd1\x85\xd0\xb8\xd0\xb2", "&BBAEQARFBDgEMg-"},
        {"empty", "", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto wire = imap::EncodeMailboxName(row.utf8);
        ASSERT_TRUE(wire) << wire.error().text;
        EXPECT_EQ(*wire, row.wire);
        auto back = imap::DecodeMailboxName(row.wire);
        ASSERT_TRUE(back) << back.error().text;
        EXPECT_EQ(*back, row.utf8);
    }
}

TEST(MailboxNameTest, MalformedIsRefused) {
    struct Row {
        const char* name;
        std::string input;
        bool encode;  // true: the UTF-8 side is bad
    };
    // "&APwA-" carries 24 bits, one unit and 8 bits too many. "&AEE-" is a plain "A", which has to
    // stand unshifted, and "&2D0-" is D83D without its second half. Neighbouring characters belong
    // in one shift, as in the Cyrillic row above, so two adjoining shifts are refused.
    const Row rows[] = {
        {"unterminated shift", "Entw&APw", false},    {"bad Base64 letter", "&AP*-", false},
        {"leftover bits", "&APwA-", false},           {"printable ASCII shifted", "&AEE-", false},
        {"lone high surrogate", "&2D0-", false},      {"8-bit byte on the wire", "Entw\xc3\xbcrfe", false},
        {"two shifts in a row", "&APw-&APw-", false}, {"invalid UTF-8", "bad\xff", true},
        {"truncated UTF-8", "bad\xc3", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Both directions report bad input with the same error kind, so one check serves all rows.
        auto result = row.encode ? imap::EncodeMailboxName(row.input) : imap::DecodeMailboxName(row.input);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind, framework::ErrorKind::Invalid);
    }
}

}  // namespace
