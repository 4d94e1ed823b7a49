// The outgoing message and its two renderings: exact bytes with fixed
// boundaries, clock and Message-ID, and what Python's email package reads in
// every form.
#include "smtp/message.hpp"

#include <gtest/gtest.h>

#include <set>

#include "framework/clock.hpp"
#include "smtp/mime_fixtures.hpp"

namespace {

using testing_support::Crlf;
using testing_support::FixedInputs;
using testing_support::TempDir;

// First boundary drawn, which the renderings use for the outermost multipart.
const std::string kB1 = "0123456789ABCDEFGHIJKLMNOPQRSTUVW";
// Second boundary drawn, for the nested multipart/alternative. It differs visibly from the first,
// so swapped levels show up in the comparison.
const std::string kB2 = "abcdefghijklmnopqrstuvwx012345678";
// 57 bytes, which make exactly one full base64 line of 76 characters.
const std::string kAttachmentBytes = "ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_`abcdefghijklmnopqrstuvwxy";
// 63 bytes, or 84 characters in base64: one full line of 76 and a rest of 8, so the wrapped case
// is covered too.
const std::string kSignatureFile = "-----BEGIN PGP SIGNATURE-----\nAAAA\n-----END PGP SIGNATURE-----\n";

// Fills every address field, so that each rendering can be checked for what it shows and what it
// leaves out. Bcc must not appear in any of them.
smtp::Message PlainLetter() {
    smtp::Message m;
    m.From = {"Ann Example", "ann@example.org"};
    m.To = {"bob@example.org", "carol@example.org"};
    m.Cc = {"dave@example.org"};
    m.Bcc = {"eve@example.org"};
    m.ReplyTo = "replies@example.org";
    m.Subject = "Grüße";
    m.Body = "<p>Hi Bob</p>";
    m.TextBody = "Hi Bob";
    m.BodyContentType = "text/html";
    // With this set and no attachments the rendering is still multipart/alternative;
    // multipart/mixed appears once attachments are added.
    m.IsMixed = true;
    return m;
}

// The letter with one attachment of each kind: inline, unknown extension
// without display name, known extension, detached signature.
smtp::Message LetterWithAttachments(const TempDir& dir) {
    smtp::Message m = PlainLetter();
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before Attach reads it.
    std::ofstream(dir.path() / "report.pdf", std::ios::binary) << kAttachmentBytes;
    // The file name carries extra digits after ".asc", and the attachment must still be recognised
    // as a signature. The display name supplies the clean name for the headers.
    std::ofstream(dir.path() / "signature.asc4711", std::ios::binary) << kSignatureFile;
    m.AttachBuffer("fwd.eml", "Subject: hi\r\n\r\nforwarded", true);
    // The unknown extension falls back to application/octet-stream. Without a display name the
    // type's name parameter is empty, while the disposition uses the file name.
    m.AttachBuffer("notes.xyzq", "abc", false);
    EXPECT_TRUE(m.Attach((dir.path() / "report.pdf").string(), "Bericht März.pdf").has_value());
    EXPECT_TRUE(m.Attach((dir.path() / "signature.asc4711").string(), "signature.asc").has_value());
    return m;
}

// The header lines both forms share, with no Bcc among them. Reply-To is left out because only the
// clear form has it; each test appends what follows.
const std::string kHeaders = R"(From: "Ann Example" <ann@example.org>
Date: Fri, 09 Mar 2018 14:05:07 +0100
Message-ID: <fixed-id-1@example.org>
To: bob@example.org,carol@example.org
Cc: dave@example.org
Subject: =?UTF-8?B?R3LDvMOfZQ==?=
)";

TEST(MessageRendering, PlainWithoutAttachmentsIsOneAlternativeEntity) {
    // The plain text stands before the HTML because in multipart/alternative the last form is the
    // preferred one. The text ends at the closing "--" with no line end after it.
    std::string expected = Crlf(kHeaders + R"(Reply-To: replies@example.org
MIME-Version: 1.0
Content-Type: multipart/alternative; boundary="0123456789ABCDEFGHIJKLMNOPQRSTUVW"

--0123456789ABCDEFGHIJKLMNOPQRSTUVW
Content-Type: text/plain; charset=utf-8
Content-Transfer-Encoding: quoted-printable

Hi Bob

--0123456789ABCDEFGHIJKLMNOPQRSTUVW
Content-Type: text/html; charset=utf-8

<p>Hi Bob</p>

--0123456789ABCDEFGHIJKLMNOPQRSTUVW--)");
    EXPECT_EQ(PlainLetter().Bytes(FixedInputs({kB1, kB2})), expected);
}

TEST(MessageRendering, PlainWithAttachmentsIsMixedWithTheAlternativeFirst) {
    TempDir dir;
    // The first boundary encloses everything and the second just the two body forms. The nested
    // multipart has to be closed by its own delimiter before the first attachment starts.
    std::string expected = Crlf(kHeaders + R"(Reply-To: replies@example.org
MIME-Version: 1.0
Content-Type: multipart/mixed; boundary="0123456789ABCDEFGHIJKLMNOPQRSTUVW"

--0123456789ABCDEFGHIJKLMNOPQRSTUVW
Content-Type: multipart/alternative; boundary="abcdefghijklmnopqrstuvwx012345678"

--abcdefghijklmnopqrstuvwx012345678
Content-Type: text/plain; charset=utf-8
Content-Transfer-Encoding: quoted-printable

Hi Bob

--abcdefghijklmnopqrstuvwx012345678
Content-Type: text/html; charset=utf-8

<p>Hi Bob</p>

--abcdefghijklmnopqrstuvwx012345678--

--0123456789ABCDEFGHIJKLMNOPQRSTUVW
Content-Type: message/rfc822
Content-Disposition: inline; filename="fwd.eml"

Subject: hi

forwarded

--0123456789ABCDEFGHIJKLMNOPQRSTUVW
Content-Type: application/octet-stream; name=""
Content-Transfer-Encoding: base64
Content-Disposition: attachment; filename="=?UTF-8?B?bm90ZXMueHl6cQ==?="

YWJj

--0123456789ABCDEFGHIJKLMNOPQRSTUVW
Content-Type: application/pdf
Content-Transfer-Encoding: base64
Content-Disposition: attachment; filename="=?UTF-8?B?QmVyaWNodCBNw6Ryei5wZGY=?="

QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVpbXF1eX2BhYmNkZWZnaGlqa2xtbm9wcXJzdHV2d3h5


--0123456789ABCDEFGHIJKLMNOPQRSTUVW
Content-Type: application/pgp-signature; name="signature.asc"
Content-Transfer-Encoding: base64
Content-Disposition: attachment; filename="=?UTF-8?B?c2lnbmF0dXJlLmFzYw==?="

LS0tLS1CRUdJTiBQR1AgU0lHTkFUVVJFLS0tLS0KQUFBQQotLS0tLUVORCBQR1AgU0lHTkFUVVJF
LS0tLS0K
--0123456789ABCDEFGHIJKLMNOPQRSTUVW--)");
    EXPECT_EQ(LetterWithAttachments(dir).Bytes(FixedInputs({kB1, kB2})), expected);
}

TEST(MessageRendering, OpenPgpFormCarriesOnlyHeadersAndTheEncryptedParts) {
    TempDir dir;
    // Starts from the letter with attachments, so that there is something to leak if the encrypted
    // form took more than the headers from it.
    smtp::Message m = LetterWithAttachments(dir);
    m.IsEncrypted = true;
    m.EncryptedParts = "-----BEGIN PGP MESSAGE-----\n\nhQEMA\n-----END PGP MESSAGE-----\n";
    // EncryptedParts is inserted outside Crlf because the renderer must copy it untouched, bare
    // line feeds included. The SMTP data writer turns them into CRLF later.
    std::string expected = Crlf(kHeaders + R"(MIME-Version: 1.0
Content-Type: multipart/encrypted;
 protocol="application/pgp-encrypted";
 boundary=0123456789ABCDEFGHIJKLMNOPQRSTUVW

This is an OpenPGP/MIME encrypted message (RFC 4880 and 3156)
--0123456789ABCDEFGHIJKLMNOPQRSTUVW
Content-Type: application/pgp-encrypted
Content-Description: PGP/MIME version identification

Version: 1

--0123456789ABCDEFGHIJKLMNOPQRSTUVW
Content-Type: application/octet-stream; name="encrypted.asc"
Content-Description: OpenPGP encrypted message
Content-Disposition: attachment; filename="encrypted.asc"

)") + m.EncryptedParts + Crlf(R"(

--0123456789ABCDEFGHIJKLMNOPQRSTUVW--)");
    std::string rendered = m.EncryptedBytes(FixedInputs({kB1, kB2}));
    EXPECT_EQ(rendered, expected);
    // "YWJj" is the base64 of the attachment with the content "abc", so an attachment in encoded
    // form is caught as well as readable text.
    for (const char* absent : {"eve@example.org", "Reply-To", "Hi Bob", "report", "YWJj"})
        EXPECT_EQ(rendered.find(absent), std::string::npos) << absent;
}

TEST(MessageRendering, EmptyFieldsGiveTheEmptyForms) {
    smtp::Message m;
    m.BodyContentType = "text/html";
    std::string rendered = m.Bytes(FixedInputs({kB1, kB2}));
    EXPECT_NE(rendered.find(Crlf("\nTo: \nSubject: =?UTF-8?B?") + "?=\r\nMIME-Version"), std::string::npos) << rendered;
    // Without a name there are no quotes, and the empty address keeps its angle brackets.
    EXPECT_TRUE(rendered.starts_with("From: <>\r\n")) << rendered;
    EXPECT_EQ(rendered.find("Cc:"), std::string::npos);
    // Boundaries are drawn in a fixed order whether needed or not, so the outer one is the first
    // draw in both layouts.
    EXPECT_EQ(rendered.find(kB2), std::string::npos) << "the inner boundary is drawn but not used";
}

TEST(MessageRendering, DefaultInputsComeFromTheClockAndFreshDraws) {
    // 13:05:07 UTC on 9 March 2018, the moment that the fixed Date header shows as 14:05:07 +0100.
    framework::FakeClock clock(1520600707);
    smtp::Message m = PlainLetter();
    auto a = m.DefaultRenderInputs(clock);
    auto b = m.DefaultRenderInputs(clock);
    EXPECT_EQ(a.Now, clock.Now());
    // Both inputs have the same clock time, so the ID cannot depend on time alone.
    EXPECT_NE(a.MessageId, b.MessageId);
    EXPECT_TRUE(a.MessageId.ends_with("@example.org")) << a.MessageId;
    // 32 characters precede the sender's domain. sizeof counts the terminating NUL, hence the 1
    // taken off: 32 + 12 = 44.
    EXPECT_EQ(a.MessageId.size(), 32 + sizeof("@example.org") - 1);
    // Each call draws anew, so a rendering must keep the value it got and not ask again for the
    // same boundary.
    EXPECT_NE(a.NextBoundary(), a.NextBoundary());
    // A domain in brackets is not carried into the Message-ID; "localhost" takes its place.
    m.From.Address = "odd@[127.0.0.1]";
    EXPECT_TRUE(m.DefaultRenderInputs(clock).MessageId.ends_with("@localhost"));
    std::string rendered = m.Bytes(clock);
    // The expected date is built with the machine's own offset for that moment, so the test passes
    // in any time zone.
    EXPECT_NE(rendered.find("\r\nDate: " + smtp::FormatDate(clock.Now(), smtp::LocalUtcOffset(clock.Now())) + "\r\n"),
              std::string::npos);
}

TEST(MessageRecord, AttachReadsOnceAndReplacesTheSameLastElement) {
    TempDir dir;
    std::filesystem::create_directories(dir.path() / "a");
    std::filesystem::create_directories(dir.path() / "b");
    std::ofstream(dir.path() / "a" / "same.txt") << "first";
    std::ofstream(dir.path() / "b" / "same.txt") << "second";
    smtp::Message m;
    ASSERT_TRUE(m.Attach((dir.path() / "a" / "same.txt").string(), "One").has_value());
    ASSERT_TRUE(m.Attach((dir.path() / "b" / "same.txt").string(), "Two").has_value());
    // The file is gone before the content is checked, which proves that Attach read it at once and
    // keeps the bytes, not the path.
    std::filesystem::remove(dir.path() / "b" / "same.txt");
    // The key is the last path element, so a/same.txt and b/same.txt share one entry. The later
    // call replaces content and display name together.
    ASSERT_EQ(m.Attachments.size(), 1u);
    const smtp::Attachment& a = m.Attachments.at("same.txt");
    EXPECT_EQ(a.Filename, "same.txt");
    EXPECT_EQ(a.DisplayName, "Two");
    EXPECT_EQ(a.Data, "second");
    EXPECT_FALSE(a.Inline);
    EXPECT_FALSE(a.IsSignedAttachment);

    // A file that cannot be read yields an error naming it and adds no entry, neither through
    // Attach nor through Inline; the count below is still 1.
    auto missing = m.Attach((dir.path() / "gone.txt").string(), "Gone");
    ASSERT_FALSE(missing.has_value());
    EXPECT_NE(missing.error().text.find("gone.txt"), std::string::npos);
    EXPECT_FALSE(m.Inline((dir.path() / "gone.txt").string()).has_value());
    EXPECT_EQ(m.Attachments.size(), 1u);

    std::ofstream(dir.path() / "fwd.eml") << "Subject: x\r\n\r\ny";
    ASSERT_TRUE(m.Inline((dir.path() / "fwd.eml").string()).has_value());
    EXPECT_TRUE(m.Attachments.at("fwd.eml").Inline);
    // Inline takes no display name, so the field stays empty.
    EXPECT_EQ(m.Attachments.at("fwd.eml").DisplayName, "");
}

TEST(Boundary, ThirtyThreeCharactersOfTheFiftyEightLetterAlphabet) {
    // Ten digits and 24 letters in each case, A to X and a to x: 10 + 24 + 24 = 58. None of them
    // needs quoting in a header.
    const std::string alphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXabcdefghijklmnopqrstuvwx";
    std::set<char> seen;
    // 2000 boundaries of 33 characters each. With even draws a character turns up about 1,138
    // times, so one staying absent would mean that it cannot be drawn.
    for (int i = 0; i < 2000; ++i) {
        std::string b = smtp::CreateBoundary();
        ASSERT_EQ(b.size(), 33u);
        for (char c : b) {
            ASSERT_NE(alphabet.find(c), std::string::npos) << b;
            seen.insert(c);
        }
    }
    // 66,000 draws: every one of the 58 characters turns up.
    EXPECT_EQ(seen.size(), alphabet.size());
}

TEST(MessageRendering, PythonReadsEveryForm) {
    CORVANE_REQUIRE_PEER(testing_support::HavePythonEmail(), "/usr/bin/python3");
    TempDir dir;
    smtp::Message plain = PlainLetter();
    // Long and not pure ASCII, so it has to be encoded and still come back as the same single
    // string.
    plain.Subject = "Quarterly report for the steering group, with the figures of all three regions — Grüße";
    // The quotes inside the name must be escaped within the quoted name, and the umlauts encoded
    // as well.
    plain.From.Name = "Jörg \"the boss\" Müller";
    smtp::Message mixed = LetterWithAttachments(dir);
    // Copied after the attachments were added, so the encrypted form is again given more than it
    // may show.
    smtp::Message encrypted = mixed;
    encrypted.IsEncrypted = true;
    encrypted.EncryptedParts = "-----BEGIN PGP MESSAGE-----\n\nhQEMA\n-----END PGP MESSAGE-----\n";
    // The real clock, which is why the date is checked for presence and not for a value.
    const framework::SystemClock clock;
    auto read =
        testing_support::ReadWithPython({plain.Bytes(clock), mixed.Bytes(clock), encrypted.EncryptedBytes(clock)});
    ASSERT_TRUE(read.is_array() && read.size() == 3) << read;

    for (const auto& m : read) {
        EXPECT_EQ(m["defects"], nlohmann::json::array()) << m["defects"];
        // Python rejoins the addresses with a comma and a space; the message itself has the comma
        // alone.
        EXPECT_EQ(m["headers"]["to"], "bob@example.org, carol@example.org");
        EXPECT_EQ(m["headers"]["cc"], "dave@example.org");
        // A header that is absent arrives as JSON null, which is the proof that Bcc was not sent.
        EXPECT_EQ(m["headers"]["bcc"], nullptr);
        EXPECT_TRUE(m["headers"]["message_id"].get<std::string>().ends_with("@example.org>"));
        EXPECT_NE(m["headers"]["date"], nullptr);
    }
    const auto& p = read[0];
    EXPECT_EQ(p["headers"]["subject"], plain.Subject);
    EXPECT_EQ(p["headers"]["from"], "\"Jörg \\\"the boss\\\" Müller\" <ann@example.org>");
    // 998 characters is the limit for a line in the mail format, not counting its line end.
    for (const auto& line : p["header_lines"]) EXPECT_LE(line.get<std::string>().size(), 998u);
    ASSERT_EQ(p["parts"].size(), 3u);
    EXPECT_EQ(p["parts"][1]["content_type"], "text/plain");
    EXPECT_EQ(p["parts"][2]["content_type"], "text/html");
    // Python hands text back with "\n" line ends.
    EXPECT_EQ(p["parts"][2]["text"], "<p>Hi Bob</p>\n");

    const auto& x = read[1];
    EXPECT_EQ(x["headers"]["subject"], "Grüße");
    // Python drops the quotes because this name does not need them; the header itself has them.
    EXPECT_EQ(x["headers"]["from"], "Ann Example <ann@example.org>");
    EXPECT_EQ(x["headers"]["reply_to"], "replies@example.org");
    std::vector<std::string> types, names;
    for (const auto& part : x["parts"]) {
        types.push_back(part["content_type"]);
        // Parts without a filename are entered as empty strings, so that names and types keep the
        // same index.
        names.push_back(part["filename"].is_null() ? "" : part["filename"].get<std::string>());
    }
    // The forwarded message counts twice: as message/rfc822 at index 4 and with its own text/plain
    // content at 5. The file attachments therefore sit at 6, 7 and 8.
    EXPECT_EQ(types, (std::vector<std::string>{"multipart/mixed", "multipart/alternative", "text/plain", "text/html",
                                               "message/rfc822", "text/plain", "application/octet-stream",
                                               "application/pdf", "application/pgp-signature"}));
    EXPECT_EQ(names[6], "notes.xyzq");
    EXPECT_EQ(names[7], "Bericht März.pdf");
    EXPECT_EQ(names[8], "signature.asc");
    EXPECT_EQ(testing_support::PartData(x["parts"][6]), "abc");
    EXPECT_EQ(testing_support::PartData(x["parts"][7]), kAttachmentBytes);
    // Decoding gives back the file's exact bytes, with both base64 lines joined and the final line
    // feed kept.
    EXPECT_EQ(testing_support::PartData(x["parts"][8]), kSignatureFile);

    const auto& e = read[2];
    ASSERT_EQ(e["parts"].size(), 3u);
    EXPECT_EQ(e["parts"][0]["content_type"], "multipart/encrypted");
    EXPECT_EQ(e["parts"][0]["params"]["protocol"], "application/pgp-encrypted");
    // The empty line before the next delimiter leaves one line end in the part; the second belongs
    // to the delimiter.
    EXPECT_EQ(testing_support::PartData(e["parts"][1]), "Version: 1\n");
    EXPECT_EQ(e["parts"][2]["filename"], "encrypted.asc");
    // The armoured text and the line end that the closing delimiter leaves to the part.
    EXPECT_EQ(testing_support::PartData(e["parts"][2]), encrypted.EncryptedParts + "\n");
}

}  // namespace
