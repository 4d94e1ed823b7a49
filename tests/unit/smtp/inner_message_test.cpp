// The inner text of an encrypted message (exact bytes, and what a standard
// reader makes of it) and the detached signature through the tool driver.
#include "smtp/inner_message.hpp"

#include <gtest/gtest.h>

#include "lib/netpgp/fake_tool_runner.hpp"
#include "lib/netpgp/runner.hpp"
#include "smtp/mime_fixtures.hpp"

namespace {

using testing_support::Crlf;

// 33 characters, the length CreateBoundary produces. Fixing it makes the whole output predictable
// byte for byte.
const std::string kB = "0123456789ABCDEFGHIJKLMNOPQRSTUVW";
// The 57 consecutive characters from A to y. Base64 turns 57 bytes into exactly 76 characters, one
// full line, which is the edge case for line wrapping.
const std::string k57Bytes = "ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_`abcdefghijklmnopqrstuvwxy";

// TextBody differs from Body so that a mix-up would show: with text/html as the content type, the
// expected texts below contain the HTML alone.
smtp::Message InnerLetter() {
    smtp::Message m;
    m.From = {"Ann", "ann@example.org"};
    m.To = {"bob@example.org"};
    m.Body = "<p>Hi</p>";
    m.TextBody = "Hi";
    m.BodyContentType = "text/html";
    return m;
}

TEST(InnerMessage, WithoutAttachmentsIsTheBodyInOneMixedEntity) {
    // Despite its name the function returns readable text: the entity that is to be encrypted
    // afterwards. It carries no From, To or Subject.
    EXPECT_EQ(smtp::EncryptMessage(InnerLetter(), kB),
              Crlf(R"(Content-Type: multipart/mixed; boundary="0123456789ABCDEFGHIJKLMNOPQRSTUVW"

--0123456789ABCDEFGHIJKLMNOPQRSTUVW
Content-Type: text/html; charset=utf-8

<p>Hi</p>

--0123456789ABCDEFGHIJKLMNOPQRSTUVW--
)"));
}

TEST(InnerMessage, AttachmentsFollowTheBodyWithoutEmptyParts) {
    smtp::Message m = InnerLetter();
    m.AttachBuffer("data.bin", k57Bytes, false);
    // The map key is the name given to AttachBuffer. The display name replaces it in the header's
    // filename; the photo below has none, and its filename is an empty encoded word.
    m.Attachments["data.bin"].DisplayName = "Daten.bin";
    // An inline attachment is written as it is, as message/rfc822 and without base64, under its
    // plain name.
    m.AttachBuffer("fwd.eml", "Subject: hi\r\n\r\nforwarded", true);
    m.AttachBuffer("photo.png", "PNG", false);
    // The full base64 line brings its own line end, so two empty lines follow it before the next
    // delimiter. The short last line "UE5H" is followed directly by the closing one.
    EXPECT_EQ(smtp::EncryptMessage(m, kB),
              Crlf(R"(Content-Type: multipart/mixed; boundary="0123456789ABCDEFGHIJKLMNOPQRSTUVW"

--0123456789ABCDEFGHIJKLMNOPQRSTUVW
Content-Type: text/html; charset=utf-8

<p>Hi</p>


--0123456789ABCDEFGHIJKLMNOPQRSTUVW
Content-Type: application/octet-stream
Content-Transfer-Encoding: base64
Content-Disposition: attachment; filename="=?UTF-8?B?RGF0ZW4uYmlu?="

QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVpbXF1eX2BhYmNkZWZnaGlqa2xtbm9wcXJzdHV2d3h5


--0123456789ABCDEFGHIJKLMNOPQRSTUVW
Content-Type: message/rfc822
Content-Disposition: inline; filename="fwd.eml"

Subject: hi

forwarded

--0123456789ABCDEFGHIJKLMNOPQRSTUVW
Content-Type: image/png
Content-Transfer-Encoding: base64
Content-Disposition: attachment; filename="=?UTF-8?B?)") +
                  "?=\"" + Crlf(R"(

UE5H
--0123456789ABCDEFGHIJKLMNOPQRSTUVW--
)"));
}

TEST(InnerMessage, EachCallDrawsItsOwnBoundaryAndAStandardReaderReadsIt) {
    smtp::Message m = InnerLetter();
    m.Body = "<p>Grüße</p>";
    m.AttachBuffer("report.pdf", k57Bytes, false);
    m.Attachments["report.pdf"].DisplayName = "Bericht März.pdf";
    std::string first = smtp::EncryptMessage(m);
    std::string second = smtp::EncryptMessage(m);
    // The message is the same in both calls, so the difference can come only from the boundary.
    EXPECT_NE(first, second);
    EXPECT_TRUE(first.starts_with("Content-Type: multipart/mixed; boundary=\"")) << first;

    CORVANE_REQUIRE_PEER(testing_support::HavePythonEmail(), "/usr/bin/python3");
    auto read = testing_support::ReadWithPython({first});
    ASSERT_TRUE(read.is_array() && read.size() == 1) << read;
    const auto& parts = read[0]["parts"];
    EXPECT_EQ(read[0]["defects"], nlohmann::json::array());
    // The container counts as a part: index 0 is the multipart itself, 1 the body and 2 the
    // attachment.
    ASSERT_EQ(parts.size(), 3u) << parts;
    EXPECT_EQ(parts[0]["content_type"], "multipart/mixed");
    EXPECT_EQ(parts[1]["content_type"], "text/html");
    // Three line ends stand between the body and the next delimiter. The last belongs to the
    // delimiter, so two remain in the text, and Python returns them as "\n".
    EXPECT_EQ(parts[1]["text"], "<p>Grüße</p>\n\n");
    EXPECT_EQ(parts[2]["content_type"], "application/pdf");
    EXPECT_EQ(parts[2]["filename"], "Bericht März.pdf");
    EXPECT_EQ(testing_support::PartData(parts[2]), k57Bytes);
}

TEST(InnerMessage, SignMessageIsADetachedSignatureThroughTheTool) {
    testing_support::LogCapture log;
    // Plays the signing tool: it writes the signature to the output named in the arguments and
    // reports exit code 0. SignMessage must return that output unchanged.
    auto tool = std::make_shared<testing_support::FakeToolRunner>([](const std::vector<std::string>& args) {
        testing_support::FakeToolRunner::WriteOutput(args, "-----BEGIN PGP SIGNATURE-----\n");
        return testing_support::FakeToolRunner::Exited(0);
    });
    auto signature = smtp::SignMessage(*tool, "the plain text", "K1", "pw");
    ASSERT_TRUE(signature.has_value()) << signature.error().text;
    EXPECT_EQ(*signature, "-----BEGIN PGP SIGNATURE-----\n");
    // Fatal, because the next lines index into the first call.
    ASSERT_EQ(tool->Calls().size(), 1u);
    const auto args = tool->Calls()[0].args;
    EXPECT_EQ(args[0], "--clearsign");
    EXPECT_EQ(args[1], "--detach");
    EXPECT_EQ(testing_support::FakeToolRunner::ValueOf(args, "--keyid"), "K1");
    auto lines = log.Lines();
    // Exactly one line is logged, so neither the text nor the passphrase can appear on another.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("SignMessage successful."), std::string::npos);
}

TEST(InnerMessage, SignMessagePassesTheToolsErrorThrough) {
    testing_support::LogCapture log;
    auto tool = std::make_shared<testing_support::FakeToolRunner>([](const std::vector<std::string>&) {
        return testing_support::FakeToolRunner::Exited(1, "", "Bad passphrase\n");
    });
    auto signature = smtp::SignMessage(*tool, "text", "K1", "wrong");
    ASSERT_FALSE(signature.has_value());
    // The tool's message comes through whole, with its trailing line feed.
    EXPECT_EQ(signature.error().text, "Bad passphrase\n");
    for (const auto& line : log.Lines()) EXPECT_EQ(line.find("successful"), std::string::npos) << line;
}

}  // namespace
