#include "models/message_files.hpp"

#include <gtest/gtest.h>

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
    for (const auto& c : cases) EXPECT_EQ(models::AttachmentFileName(c.given), c.stored) << c.name;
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
