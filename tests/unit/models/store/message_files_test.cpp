#include "models/store/message_files.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "framework/app_settings.hpp"

namespace {

TEST(MessageFiles, AttachmentNamesAreReducedToTheirLastElement) {
    struct Case {
        const char* name;
        std::string given;
        const char* stored;
    };
    const std::vector<Case> cases = {
        {"plain name", "report.pdf", "report.pdf"},
        {"unix folders", "../../etc/passwd", "passwd"},
        {"windows folders", "C:\\Users\\me\\a.doc", "a.doc"},
        {"drive colon", "C:evil.txt", "evil.txt"},
        {"trailing slash", "dir/", "noname"},
        {"dot dot", "..", "noname"},
        {"dot", ".", "noname"},
        {"folders then dot dot", "a/b/..", "noname"},
        {"empty", "", "noname"},
        {"embedded NUL", std::string("safe.txt\0/../x", 14), "x"},
        {"NUL then dots", std::string("a\0..", 4), "noname"},
        {"dots inside a name stay", "archive..tar", "archive..tar"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(models::AttachmentFileName(c.given), c.stored) << c.name;
        EXPECT_EQ(models::AttachmentBaseName(c.given), c.stored) << c.name;
    }
}

// "あ" repeated: 3 bytes a character.
std::string Kana(size_t characters) {
    std::string out;
    for (size_t i = 0; i < characters; ++i) out += "\xe3\x81\x82";
    return out;
}

bool WholeCharacters(const std::string& s) {
    for (size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        const size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
        if (n == 0 || i + n > s.size()) return false;
        for (size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        i += n;
    }
    return true;
}

// A name too long for a file is shortened for the file only: within the
// bound with room to spare, cut between characters, its extension kept, and
// names that begin alike still apart.
TEST(MessageFiles, LongAttachmentNamesAreShortenedForTheFileOnly) {
    struct Case {
        const char* name;
        std::string given;
        std::string extension;  // what the file name ends with
        bool shortened;
    };
    const std::vector<Case> cases = {
        {"94 Japanese characters", Kana(94) + ".pdf", ".pdf", true},
        {"at the bound", std::string(196, 'a') + ".txt", ".txt", false},
        {"one byte over", std::string(197, 'a') + ".txt", ".txt", true},
        {"ASCII without extension", std::string(300, 'b'), "", true},
        {"an extension too long to keep", std::string("x.").append(Kana(100)), "", true},
        {"a cut inside a character", std::string("z").append(Kana(120)).append(".tar.gz"), ".gz", true},
    };
    std::set<std::string> made;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = models::AttachmentFileName(c.given);
        EXPECT_LE(file.size(), models::kAttachmentFileNameBytes);
        EXPECT_TRUE(WholeCharacters(file)) << file;
        EXPECT_TRUE(file.ends_with(c.extension)) << file;
        EXPECT_EQ(file == models::AttachmentBaseName(c.given), !c.shortened) << file;
        if (c.shortened) {
            const std::string base = models::AttachmentBaseName(c.given);
            const size_t mark = file.size() - c.extension.size() - 9;
            EXPECT_EQ(file.substr(0, mark), base.substr(0, mark)) << "the beginning of the name";
            EXPECT_EQ(file[mark], '~');
        }
        EXPECT_TRUE(made.insert(file).second) << "two names, one file";
    }
    // The same name always gives the same file; names that differ only at
    // the end give two.
    EXPECT_EQ(models::AttachmentFileName(Kana(94) + ".pdf"), models::AttachmentFileName(Kana(94) + ".pdf"));
    EXPECT_NE(models::AttachmentFileName(Kana(93) + "a.pdf"), models::AttachmentFileName(Kana(93) + "b.pdf"));
    EXPECT_EQ(models::AttachmentBaseName("../" + Kana(94) + ".pdf"), Kana(94) + ".pdf");
}

TEST(MessageFiles, PathsStayInsideTheMailFolder) {
    framework::AppSettings::Set("crv_mail_dir", "/data/mail");
    const std::string id = "c0ffee00000000000001";
    EXPECT_EQ(models::MessageTextFilePath(id)->string(), "/data/mail/" + id + ".text.txt");
    EXPECT_EQ(models::MessageHtmlFilePath(id)->string(), "/data/mail/" + id + ".html.txt");
    EXPECT_EQ(models::MessageAttachmentDir(id)->string(), "/data/mail/attachment/" + id);
    EXPECT_EQ(models::MessageAttachmentFilePath(id, "../../x.sh")->string(), "/data/mail/attachment/" + id + "/x.sh");

    for (std::string bad : {std::string(""), std::string("."), std::string(".."), std::string("a/b"),
                            std::string("..\\x"), std::string("a:b"), std::string("a\0b", 3)}) {
        EXPECT_FALSE(models::IsSafeMessageIdentifier(bad)) << bad;
        EXPECT_FALSE(models::MessageAttachmentDir(bad)) << bad;
        EXPECT_FALSE(models::MessageTextFilePath(bad)) << bad;
    }

    framework::AppSettings::Set("crv_mail_dir", "");
    EXPECT_FALSE(models::MessageAttachmentDir(id));
}

}  // namespace
