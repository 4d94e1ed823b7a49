/*
 * Writes files through the private-file writer and reads them back through the whole-file reader,
 * checking content, mode bits, symbolic links, errno and the exact error texts against real files
 * in a temporary directory.
 */
#include "framework/files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>

#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;

unsigned Mode(const fs::path& path) {
    struct stat st {};
    // A failed stat gives 0, so a missing file cannot pass for one with mode 0600.
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

TEST(Files, AWriteReplacesTheContentOfAFileOnlyItsUserMayRead) {
    testing_support::TempDir dir;
    // Under this mask a plain 0666 create would give 0644, so 0600 below has to come from the
    // writer.
    const auto old = ::umask(022);
    const fs::path file = dir.path() / "mail";
    // The length 30 counts the NUL (19 + 1 + 10), and leftovers of this text would show behind
    // "short".
    ASSERT_TRUE(framework::WritePrivateFile(file, std::string("a longer first text\0with a NUL", 30)));
    ASSERT_TRUE(framework::WritePrivateFile(file, "short"));
    EXPECT_EQ(framework::ReadWholeFile(file).value_or("?"), "short");
    EXPECT_EQ(Mode(file), 0600u);
    ASSERT_TRUE(framework::WritePrivateFile(file, ""));
    EXPECT_EQ(framework::ReadWholeFile(file).value_or("?"), "");
    ::umask(old);
}

TEST(Files, AWriteNeverFollowsASymbolicLink) {
    testing_support::TempDir dir;
    const fs::path target = dir.path() / "elsewhere", link = dir.path() / "planted";
    ASSERT_TRUE(framework::WritePrivateFile(target, "kept"));
    fs::create_symlink(target, link);
    auto written = framework::WritePrivateFile(link, "redirected");
    ASSERT_FALSE(written);
    EXPECT_TRUE(written.error().text.starts_with("open " + link.string() + ": ")) << written.error().text;
    EXPECT_EQ(framework::ReadWholeFile(target).value_or("?"), "kept");
}

TEST(Files, AFailedReadSaysWhyAndKeepsErrno) {
    testing_support::TempDir dir;
    const fs::path missing = dir.path() / "missing";
    // Cleared first, so that ENOENT can come from this read alone.
    errno = 0;
    auto read = framework::ReadWholeFile(missing);
    EXPECT_EQ(errno, ENOENT);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().text, "open " + missing.string() + ": No such file or directory");
    auto folder = framework::ReadWholeFile(dir.path());
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().text, "read " + dir.path().string() + ": Is a directory");
}

}  // namespace
