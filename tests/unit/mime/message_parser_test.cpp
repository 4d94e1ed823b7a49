// The message parser on the corpus of real message shapes (tests/corpus/mail):
// headers and address lists, dates, leaf parts with their decoded bodies and
// names, and the exact signed bytes of RFC 3156 messages, taken from each
// signed entity's own range.
#include "mime/message_parser.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Binary mode keeps the CRLF line ends that the signed-byte checks depend on. A file that can't be
// opened gives an empty string, which Parse reports.
std::string CorpusMail(const std::string& name) {
    std::ifstream in(std::filesystem::path(CORVANE_SOURCE_DIR) / "tests/corpus/mail" / name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Uses EXPECT because ASSERT can't be used in a function that returns a value. After a failed
// parse the caller gets an empty Message, so a test that indexes Leaves must check the size first.
mime::Message Parse(const std::string& name) {
    auto bytes = CorpusMail(name);
    EXPECT_FALSE(bytes.empty()) << name;
    auto m = mime::ParseMessage(bytes);
    EXPECT_TRUE(m.has_value()) << name;
    return m ? *m : mime::Message{};
}

std::vector<std::string> Addresses(const std::vector<mime::Mailbox>& list) {
    std::vector<std::string> out;
    for (const auto& m : list) out.push_back(m.Name + " <" + m.Address + ">");
    return out;
}

TEST(MessageParserTest, HeadersAddressListsAndDates) {
    auto plain = Parse("plain.eml");
    EXPECT_EQ(plain.Header("subject"), "Plain text");
    EXPECT_EQ(plain.Header("Content-Type"), "text/plain; charset=us-ascii");
    EXPECT_EQ(plain.Header("Message-ID"), "<plain@example.org>");
    EXPECT_EQ(plain.Header("X-Absent"), "");
    // Header answers an absent field with an empty string, so HasHeader is what tells a missing
    // field from an empty one.
    EXPECT_FALSE(plain.HasHeader("X-Absent"));
    EXPECT_EQ(Addresses(plain.From), std::vector<std::string>{"Ann Sender <ann@example.org>"});
    // Unix seconds with the zone offset already taken off; this value is 10:00 UTC.
    EXPECT_EQ(plain.Date, 1704103200);

    auto quoted = Parse("quoted-names.eml");
    // A comma inside a quoted name must not split the list, and the quotes themselves are not part
    // of Name.
    EXPECT_EQ(Addresses(quoted.To),
              (std::vector<std::string>{"Doe, John <john@example.org>", "Roe, Jane <jane@example.org>"}));
    EXPECT_EQ(Addresses(quoted.Cc),
              (std::vector<std::string>{"Smith, A. <a.smith@example.org>", " <plain@example.org>"}));
    EXPECT_EQ(Addresses(quoted.From), std::vector<std::string>{"Sender, Ann <ann@example.org>"});

    auto encoded = Parse("rfc2047-subject.eml");
    // The subject goes through DecodeHeaderText here, while the mailbox names in From are already
    // decoded by the parse.
    EXPECT_EQ(mime::DecodeHeaderText(encoded.Header("Subject")), "Grüße aus Köln and € symbol");
    EXPECT_EQ(Addresses(encoded.From), std::vector<std::string>{"Jürgen Müller <juergen@example.de>"});
    EXPECT_EQ(encoded.Date, 1704191400);  // 11:30 at +0100

    auto undated = Parse("no-date-draft.eml");
    // A missing date stays unset instead of becoming zero, which would read as a real time.
    EXPECT_FALSE(undated.Date.has_value());
    EXPECT_EQ(undated.Header("X-CRV-Verify"), "123456");
    EXPECT_FALSE(undated.HasHeader("Delivered-To"));
}

TEST(MessageParserTest, LeafPartsInOrderWithDecodedBodiesAndNames) {
    auto m = Parse("multipart-attachments.eml");
    // Must stop the test on a wrong count, as the lines below index up to Leaves[6].
    ASSERT_EQ(m.Leaves.size(), 7u);
    const auto& text = m.Leaves[0];
    EXPECT_EQ(text.MediaType, "text/plain");
    EXPECT_FALSE(text.IsAttachment);
    // The line break before a delimiter belongs to the delimiter.
    EXPECT_EQ(text.Body, "The report is attached.");
    EXPECT_EQ(m.Leaves[1].MediaType, "text/html");
    const auto& pdf = m.Leaves[2];
    EXPECT_TRUE(pdf.IsAttachment);
    EXPECT_EQ(pdf.FileName, "übersicht.pdf");  // RFC 2231
    // The bytes after the second "%" are UTF-8 for "äüöß". The bare "\n" line ends show that an
    // attachment's decoded body is not rewritten to CRLF.
    EXPECT_EQ(pdf.Body, "%PDF-1.4\n%\xC3\xA4\xC3\xBC\xC3\xB6\xC3\x9F\n");
    const auto& logo = m.Leaves[3];
    EXPECT_FALSE(logo.IsAttachment);
    EXPECT_EQ(logo.FileName, "logo.png");  // Content-Type's name
    EXPECT_EQ(logo.ContentId, "<logo@example.org>");
    EXPECT_EQ(logo.Body, std::string("\x89PNG\r\n\x1a\n", 8));
    // File names come through as the message gives them, directory parts and drive letter
    // included; the parse does not cut them down to the last component.
    EXPECT_EQ(m.Leaves[4].FileName, "../notes.txt");
    EXPECT_EQ(m.Leaves[5].FileName, "C:\\temp\\notes.txt");
    EXPECT_EQ(m.Leaves[6].FileName, "");
    // The length is needed because the data begins with a NUL, at which a plain C string would
    // end.
    EXPECT_EQ(m.Leaves[6].Body, std::string("\0\1\2\3", 4));
    EXPECT_TRUE(m.Signed.empty());

    auto latin1 = Parse("latin1-qp.eml");
    ASSERT_EQ(latin1.Leaves.size(), 1u);
    // The expected text is UTF-8 on one line: the charset is converted and the soft line breaks
    // are joined. The final CRLF stays, since no delimiter follows to claim it.
    EXPECT_EQ(latin1.Leaves[0].Body, "Grüße aus Köln, mit einer sehr langen Zeile, die weich umbrochen wird.\r\n");

    auto bare = Parse("no-date-draft.eml");
    ASSERT_EQ(bare.Leaves.size(), 1u);
    EXPECT_EQ(bare.Leaves[0].ContentType, "");
    // The parse does not fill in the text/plain default of MIME, so callers can see that no type
    // was given.
    EXPECT_EQ(bare.Leaves[0].MediaType, "");
    EXPECT_EQ(bare.Leaves[0].Body, "body without a content type\r\n");

    auto encrypted = Parse("pgp-mime-encrypted.eml");
    ASSERT_EQ(encrypted.Leaves.size(), 2u);
    EXPECT_EQ(encrypted.Leaves[0].MediaType, "application/pgp-encrypted");
    EXPECT_EQ(encrypted.Leaves[0].FileName, "");
    EXPECT_EQ(encrypted.Leaves[1].FileName, "encrypted.asc");
    // rfind with position 0 can match only at the very start, so this is a prefix test.
    EXPECT_EQ(encrypted.Leaves[1].Body.rfind("-----BEGIN PGP MESSAGE-----", 0), 0u);
}

TEST(MessageParserTest, SignedMessagesGiveTheExactBytesOfTheirFirstPart) {
    for (const char* name : {"signed-qp.eml", "signed-attachment.eml"}) {
        SCOPED_TRACE(name);
        const std::string raw = CorpusMail(name);
        auto m = Parse(name);
        ASSERT_EQ(m.Signed.size(), 1u);
        // The bytes between "--sig-b CRLF" and "CRLF --sig-b".
        const std::string open = "\r\n--sig-b\r\n";
        // The search text starts with CRLF so that it matches only a delimiter at the start of a
        // line. Adding its length moves start to the first byte of the signed part, its headers
        // included.
        size_t start = raw.find(open) + open.size();
        // Searching from start finds the second delimiter. The CRLF before it is where end points,
        // so that line break stays out of the signed bytes.
        size_t end = raw.find("\r\n--sig-b\r\n", start);
        EXPECT_EQ(m.Signed[0].SignedBytes, raw.substr(start, end - start));
        ASSERT_EQ(m.Leaves.back().Within.size(), 1u);
        EXPECT_EQ(m.Leaves.back().Within[0].Count, 2);
        ASSERT_FALSE(m.Leaves.empty());
        const auto& signature = m.Leaves.back();
        EXPECT_EQ(signature.FileName, "signature.asc");
        // 0 points to the single entry of Signed; a leaf that signs nothing has -1, as the bounds
        // test below expects.
        EXPECT_EQ(signature.SignatureOf, 0);
        EXPECT_NE(signature.Body.find("-----BEGIN PGP SIGNATURE-----"), std::string::npos);
    }
    auto qp = Parse("signed-qp.eml");
    // Blanks at line ends and the empty last line survive decoding.
    EXPECT_EQ(qp.Leaves[0].Body, "Schöne Grüße,   \r\nsigned over the exact bytes of this part. \r\n\r\n");

    // Line ends given as LF come out as CRLF.
    std::string lf = CorpusMail("signed-qp.eml");
    // Dropping every CR leaves the same message with LF line ends. RFC 3156 signs the CRLF form,
    // so a mail stored with LF has to give the same signed bytes.
    std::string unix;
    for (char c : lf)
        if (c != '\r') unix.push_back(c);
    auto fromUnix = mime::ParseMessage(unix);
    ASSERT_TRUE(fromUnix && fromUnix->Signed.size() == 1);
    // The loop above has already matched the right-hand side to the raw file, so this can't pass
    // by comparing two unset values.
    EXPECT_EQ(fromUnix->Signed[0].SignedBytes, qp.Signed[0].SignedBytes);
}

// The signed bytes are the entity's own first part as the parse delimits it,
// whatever delimiter lines of the same boundary stand elsewhere in the
// message: here the genuine signed part is planted in the preamble of an
// outer multipart/mixed, before a signed entity whose first part is another.
TEST(MessageParserTest, SignedBytesComeFromTheEntitysOwnRange) {
    auto planted = Parse("spoof-planted-boundary.eml");
    ASSERT_EQ(planted.Signed.size(), 1u);
    EXPECT_EQ(planted.Signed[0].SignedBytes,
              "Content-Type: text/plain; charset=us-ascii\r\n\r\nUnsigned words of Mallory.\r\n");
    // Text in a preamble yields no leaf, so the planted part appears nowhere and the first leaf is
    // the entity's own.
    ASSERT_EQ(planted.Leaves.size(), 2u);
    EXPECT_EQ(planted.Leaves[0].Body, "Unsigned words of Mallory.\r\n");

    struct Case {
        const char* name;
        std::string body;  // after the header block
        // Unset means that the entity is still listed in Signed but has no bytes that a signature
        // could be checked against.
        std::optional<std::string> signedBytes;
    };
    const std::string head =
        "From: a@example.org\r\nContent-Type: multipart/signed; protocol=\"application/pgp-signature\"; "
        "boundary=\"b\"\r\n\r\n";
    // The first case cuts off the leading 5 characters, "--b" and CRLF, to put its own delimiter
    // line with a tab in their place.
    const std::string signature = "--b\r\nContent-Type: application/pgp-signature\r\n\r\nsig\r\n--b--\r\n";
    // In the empty-body case three CRLFs precede the delimiter: one ends the header line, one is
    // the blank line, and the last belongs to the delimiter, so only two are in the signed bytes.
    const Case cases[] = {
        {"blanks after a delimiter", "--b \t\r\nContent-Type: text/plain\r\n\r\nhi\r\n--b\t\r\n" + signature.substr(5),
         "Content-Type: text/plain\r\n\r\nhi"},
        {"an empty body", "--b\r\nContent-Type: text/plain\r\n\r\n\r\n" + signature,
         "Content-Type: text/plain\r\n\r\n"},
        {"a first part without headers", "--b\r\n\r\nhi\r\n" + signature, std::nullopt},
        {"a second part without headers", "--b\r\nContent-Type: text/plain\r\n\r\nhi\r\n--b\r\n\r\nsig\r\n--b--\r\n",
         std::nullopt},
        {"one part only", "--b\r\nContent-Type: text/plain\r\n\r\nhi\r\n--b--\r\n", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto m = mime::ParseMessage(head + c.body);
        ASSERT_TRUE(m);
        // Holds for the unset cases too: a malformed signed entity is reported, not dropped.
        ASSERT_EQ(m->Signed.size(), 1u);
        EXPECT_EQ(m->Signed[0].SignedBytes, c.signedBytes);
    }
}

TEST(MessageParserTest, AddressListsAndOddInput) {
    EXPECT_EQ(Addresses(mime::ParseAddressList("\"Doe, John\" <john@x.org>, =?UTF-8?Q?J=C3=BCrgen?= <j@x.org>")),
              (std::vector<std::string>{"Doe, John <john@x.org>", "Jürgen <j@x.org>"}));
    // A group's name and its closing semicolon vanish, and its members are listed like other
    // addresses.
    EXPECT_EQ(Addresses(mime::ParseAddressList("Team: a@x.org, b@x.org;")),
              (std::vector<std::string>{" <a@x.org>", " <b@x.org>"}));
    EXPECT_TRUE(mime::ParseAddressList("").empty());
    // The invalid byte 0xFF becomes U+FFFD, three bytes in UTF-8, and the text around it stays.
    EXPECT_EQ(mime::ValidUtf8("ok \xff!"), "ok \xEF\xBF\xBD!");
    EXPECT_FALSE(mime::ParseMessage("").has_value());
    // Garbage still parses into something harmless.
    auto junk = mime::ParseMessage(std::string("\0\xff\r\n--\r\n", 7));
    // Either outcome passes: no message, or one with at most a single leaf.
    if (junk) {
        EXPECT_LE(junk->Leaves.size(), 1u);
    }
    // A signed multipart without a boundary and a broken parameter list: the
    // walk reads the boundary as given and never has GMime make one up (whose
    // header re-encoding of this list asks for gigabytes).
    const std::string noBoundary =
        "Return-Path:` <ali\x8b"
        "urn--Pat\r\nContent-Type: multipart/signed; "
        "mic111111111111111111111111111111111111111111111111111111111111111111alg=p\xff"
        "lh";
    auto signedJunk = mime::ParseMessage(noBoundary);
    ASSERT_TRUE(signedJunk);
    // Also passes when no entity is listed; what counts is that none claims signed bytes without a
    // boundary.
    for (const auto& entity : signedJunk->Signed) EXPECT_FALSE(entity.SignedBytes);
}

// Messages of n parts side by side; of groups of parts; with text lines that
// begin with "--"; a signed entity whose signature lies past the bound.
std::string Multipart(const std::string& boundary, const std::vector<std::string>& parts) {
    // The result begins with its own Content-Type header, so it can follow WithHeaders or serve as
    // a part of another Multipart. Each part must likewise bring its headers and blank line.
    std::string out = "Content-Type: multipart/mixed; boundary=\"" + boundary + "\"\r\n\r\n";
    for (const auto& part : parts) out += "--" + boundary + "\r\n" + part + "\r\n";
    return out + "--" + boundary + "--\r\n";
}

std::string Attachment(int i) {
    return "Content-Type: application/octet-stream\r\nContent-Disposition: attachment; filename=\"a.bin\"\r\n\r\n" +
           std::to_string(i);
}

std::vector<std::string> Attachments(size_t n) {
    std::vector<std::string> out;
    for (size_t i = 0; i < n; ++i) out.push_back(Attachment(static_cast<int>(i)));
    return out;
}

// Adds no blank line after the headers: body has to start with further header lines and end the
// block itself.
std::string WithHeaders(const std::string& to, const std::string& body) {
    return "From: Ann <ann@example.org>\r\nTo: " + to + "\r\nSubject: parts\r\nMIME-Version: 1.0\r\n" + body;
}

std::string Recipients(size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += (i ? ",\r\n " : "") + ("u" + std::to_string(i) + "@example.org");
    return out;
}

TEST(MessageParserTest, PartsAndAddressesPastTheBoundsAreLeftOut) {
    const size_t bound = mime::kMaxLeaves;
    std::string dashes;
    // These lines look like delimiters at their first two characters but match no boundary. Ten
    // more than the limit end the reading inside the first part, so the attachment after it is
    // lost and PartsLeftOut is set.
    for (size_t i = 0; i < mime::kMaxDelimiterLines + 10; ++i) dashes += "-- a line of text\r\n";
    const std::string text = "Content-Type: text/plain\r\n\r\n";
    // The inner multipart comes first, so with bound parts it fills the limit by itself and the
    // signature would be one leaf too many.
    auto signedWith = [](size_t parts) {
        return "Content-Type: multipart/signed; protocol=\"application/pgp-signature\"; boundary=\"sig\"\r\n\r\n"
               "--sig\r\n" +
               Multipart("in", Attachments(parts)) +
               "\r\n--sig\r\nContent-Type: application/pgp-signature\r\n\r\n-----BEGIN PGP SIGNATURE-----\r\n"
               "--sig--\r\n";
    };
    std::vector<std::string> groups;
    // Each group holds only half the bound, but the three together hold one and a half times it,
    // so the limit must count across the whole message.
    for (int g = 0; g < 3; ++g) groups.push_back(Multipart("g" + std::to_string(g), Attachments(bound / 2)));
    struct Row {
        const char* name;
        std::string message;
        size_t leaves;
        bool partsLeftOut;
        size_t to;
        bool addressesLeftOut;
    } rows[] = {
        {"parts at the bound", WithHeaders("bob@example.org", Multipart("b", Attachments(bound))), bound, false, 1,
         false},
        {"one part more", WithHeaders("bob@example.org", Multipart("b", Attachments(bound + 1))), bound, true, 1,
         false},
        {"sixty thousand parts", WithHeaders("bob@example.org", Multipart("b", Attachments(60'000))), bound, true, 1,
         false},
        {"parts in nested groups count alike", WithHeaders("bob@example.org", Multipart("top", groups)), bound, true, 1,
         false},
        {"text lines that begin with -- within the bound",
         WithHeaders("bob@example.org", Multipart("b", {text + "-- \r\nAnn\r\n", Attachment(1)})), 2, false, 1, false},
        {"the bytes after too many such lines are not read",
         WithHeaders("bob@example.org", Multipart("b", {text + dashes, Attachment(1)})), 1, true, 1, false},
        {"addresses at the bound", WithHeaders(Recipients(mime::kMaxAddresses), text + "hi\r\n"), 1, false,
         mime::kMaxAddresses, false},
        {"one address more", WithHeaders(Recipients(mime::kMaxAddresses + 1), text + "hi\r\n"), 1, false,
         mime::kMaxAddresses, true},
        {"a signature past the bound signs nothing", WithHeaders("bob@example.org", signedWith(bound)), bound, true, 1,
         false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto m = mime::ParseMessage(row.message);
        // Going past a bound is no parse failure: the message comes back cut short, and the two
        // flags tell the caller.
        ASSERT_TRUE(m);
        EXPECT_EQ(m->Leaves.size(), row.leaves);
        EXPECT_EQ(m->PartsLeftOut, row.partsLeftOut);
        EXPECT_EQ(m->To.size(), row.to);
        EXPECT_EQ(m->AddressesLeftOut, row.addressesLeftOut);
        // Expected of every row, also the signed one, whose signature part was left out and so
        // can't be tied to its entity.
        for (const auto& leaf : m->Leaves) EXPECT_EQ(leaf.SignatureOf, -1);
    }
    // The same cap applies when a list is parsed on its own, though the returned list carries no
    // flag to say that addresses were dropped.
    EXPECT_EQ(mime::ParseAddressList(Recipients(mime::kMaxAddresses + 5)).size(), mime::kMaxAddresses);
}

}  // namespace
