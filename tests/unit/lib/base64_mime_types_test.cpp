/*
 * Pins down the Base64 codec, the lookup of a MIME type by file extension and the guess of a type
 * from a file's first bytes. Most checks are tables of input and expected result. Decoding is
 * strict about padding and alphabet but lets line breaks through, and a type that cannot be looked
 * up is an empty string, not an error.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "lib/base64.hpp"
#include "lib/mime_types.hpp"

namespace {

TEST(Base64, EncodesPaddedAndDecodesAcrossLineBreaks) {
    struct Row {
        const char* name;
        std::string bytes;
        const char* encoded;
    };
    // The last row needs the explicit length, as a plain literal would end at the NUL. Its bytes
    // FF 00 FE split into 63, 48, 3 and 62, so it covers both "/" and "+".
    const Row rows[] = {
        {"empty", "", ""},
        {"one byte", "f", "Zg=="},
        {"two bytes", "fo", "Zm8="},
        {"three bytes", "foo", "Zm9v"},
        {"high bytes and NUL", std::string("\xff\x00\xfe", 3), "/wD+"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(lib::Base64Encode(r.bytes), r.encoded);
        // "?" stands for a refusal and equals none of the expected texts.
        EXPECT_EQ(lib::Base64Decode(r.encoded).value_or("?"), r.bytes);
    }
    EXPECT_EQ(lib::Base64Decode("Zm9v\r\nYmFy\r\n").value_or("?"), "foobar");
    EXPECT_EQ(lib::Base64Decode("Zg==\r\n").value_or("?"), "f");
}

TEST(Base64, RefusesWhatIsNotPaddedStandardBase64) {
    // Refused are missing or short padding, the URL-safe letters "-" and "_", anything after the
    // padding, and a space, although CR and LF are accepted.
    for (const char* bad : {"Zg", "Zg=", "Z===", "Zm9-", "Zm9_", "Zg==Zg==", "Zg==x", "Zm 9v", "="}) {
        auto decoded = lib::Base64Decode(bad);
        ASSERT_FALSE(decoded.has_value()) << bad;
        EXPECT_EQ(decoded.error().kind, framework::ErrorKind::Invalid) << bad;
    }
}

TEST(MimeTypes, BuiltInFirstThenLowerCaseThenTheSystemTable) {
    EXPECT_EQ(lib::TypeByExtension(".pdf"), "application/pdf");
    EXPECT_EQ(lib::TypeByExtension(".PDF"), "application/pdf");
    EXPECT_EQ(lib::TypeByExtension(".txt"), "text/plain; charset=utf-8");
    EXPECT_EQ(lib::TypeByExtension(".xyzq"), "");
    EXPECT_EQ(lib::TypeByExtension(""), "");
    EXPECT_EQ(lib::TypeByExtension("pdf"), "") << "the dot belongs to the extension";
    // These two types are checked only on machines that have the system table.
    if (std::filesystem::exists("/etc/mime.types")) {
        EXPECT_EQ(lib::TypeByExtension(".tar"), "application/x-tar");
        EXPECT_EQ(lib::TypeByExtension(".py"), "text/x-python; charset=utf-8");
    }
    EXPECT_EQ(lib::ExtensionOf("archive.tar.gz"), ".gz");
    EXPECT_EQ(lib::ExtensionOf("README"), "");
    // Here a leading dot does start an extension, unlike in FreeFileNames, which numbers
    // ".profile" at its end.
    EXPECT_EQ(lib::ExtensionOf(".profile"), ".profile");
}

}  // namespace

TEST(MimeTypes, SniffsContentByItsFirstBytes) {
    struct Row {
        const char* name;
        std::string content;
        std::string type;
    } rows[] = {
        {"pdf", "%PDF-1.4\n...", "application/pdf"},
        {"plain text", "Just words\r\n", "text/plain; charset=utf-8"},
        {"html after blanks", "  \n<HTML><body>", "text/html; charset=utf-8"},
        {"png", std::string("\x89PNG\r\n\x1a\n\0\0", 10), "image/png"},
        {"jpeg", "\xFF\xD8\xFF\xE0", "image/jpeg"},
        {"zip", std::string("PK\x03\x04\0", 5), "application/zip"},
        {"wave", std::string("RIFF\x10\0\0\0WAVEfmt ", 16), "audio/wave"},
        {"unknown binary", std::string("\x01\x02\x03", 3), "application/octet-stream"},
        {"empty", "", "text/plain; charset=utf-8"},
    };
    for (const auto& row : rows) EXPECT_EQ(lib::SniffContentType(row.content), row.type) << row.name;
}
