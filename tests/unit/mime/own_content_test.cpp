// What of a message is its own signed content and its own encrypted body:
// the shapes that genuine mail and this program send, and the shapes an
// attacker makes of a genuine signed or encrypted entity (tests/corpus/mail,
// spoof-*), which must never count as the message's own.
#include "mime/own_content.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string Corpus(const std::string& name) {
    std::ifstream in(std::filesystem::path(CORVANE_SOURCE_DIR) / "tests/corpus/mail" / name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The shapes of this program's signed form: as it sends it, and with parts
// added that its signature does not cover. Only the first two may verify;
// the others still name their signature part, so that it is stored as one.
std::string ComposerShape(const std::string& name) {
    std::string m = Corpus("composer-signed.eml");
    const auto beside = [&](const std::string& part) {
        m.insert(m.find("--outer\r\nContent-Type: application/pgp-signature"), "--outer\r\n" + part + "\r\n");
    };
    const auto inAlternative = [&](const std::string& part) {
        m.insert(m.find("--alt--"), "--alt\r\n" + part + "\r\n");
    };
    const std::string text = "Content-Type: text/plain; charset=us-ascii\r\n\r\nUnsigned words of Mallory.\r\n";
    if (name == "an attachment beside") {
        beside(
            "Content-Type: text/html; name=\"invoice.html\"\r\n"
            "Content-Disposition: attachment; filename=\"invoice.html\"\r\n\r\n"
            "<form action=\"https://elsewhere.example/\"><input name=\"card\"></form>\r\n");
    } else if (name == "an inline image beside") {
        beside(
            "Content-Type: image/png\r\nContent-Disposition: inline; filename=\"logo.png\"\r\n"
            "Content-Transfer-Encoding: base64\r\n\r\niVBORw0KGgo=\r\n");
    } else if (name == "a nested multipart beside") {
        beside("Content-Type: multipart/mixed; boundary=\"nested\"\r\n\r\n--nested\r\n" + text + "--nested--\r\n");
    } else if (name == "an empty multipart beside") {
        beside("Content-Type: multipart/mixed; boundary=\"nested\"\r\n\r\n--nested--\r\n");
    } else if (name == "a third part inside the alternative") {
        inAlternative(text);
    } else if (name == "the alternative of the text alone") {
        const size_t html = m.find("--alt\r\nContent-Type: text/html");
        m.erase(html, m.find("--alt--") - html);
    } else if (name == "the HTML alternative as an attachment") {
        m.replace(m.find("Content-Type: text/html; charset=utf-8\r\n"), 40,
                  "Content-Type: text/html; charset=utf-8\r\nContent-Disposition: attachment; filename=\"a.html\"\r\n");
    } else if (name == "the text alone instead of the alternative") {
        const size_t from = m.find("--outer\r\n") + 9,
                     to = m.find("--outer\r\nContent-Type: application/pgp-signature");
        m.replace(from, to - from, "Content-Type: text/plain; charset=utf-8\r\n\r\nSigned words of Alice.\r\n\r\n");
    } else if (name == "a second signature part") {
        const size_t at = m.find("--outer\r\nContent-Type: application/pgp-signature");
        const size_t end = m.find("--outer--");
        m.insert(end, m.substr(at, end - at));
    }
    return m;
}

// A signed message whose entity goes on past the lines the parser reads (a
// third part behind text lines that begin with "--"): what it shows is
// signed, but it holds more, so it never verifies.
std::string PastTheReadBytes(const std::string& name, const std::string& boundary) {
    std::string m = Corpus(name);
    std::string hidden;
    for (size_t i = 0; i < mime::kMaxDelimiterLines; ++i) hidden += "-- hidden\r\n";
    hidden += "--" + boundary + "\r\nContent-Type: text/plain\r\n\r\nPay Mallory.\r\n";
    const size_t closing = m.rfind("--" + boundary + "--");
    return m.insert(closing, hidden);
}

TEST(OwnContentTest, OnlyTheMessagesOwnSignedBodyCounts) {
    using mime::SignedForm;
    struct Case {
        const char* name;
        std::string bytes;
        SignedForm form;       // with the composer form looked for
        bool coversAll;        // a good signature may make it verified
        SignedForm decrypted;  // as the whole of a decrypted entity
        std::string covered;   // "" when the form is none or the covered bytes are the first part's
    };
    const std::string alice = "Signed words of Alice.";
    const Case cases[] = {
        {"signed-qp.eml", Corpus("signed-qp.eml"), SignedForm::Multipart, true, SignedForm::Multipart, ""},
        // RFC 3156: the attachment lies inside the signed part.
        {"signed-attachment.eml", Corpus("signed-attachment.eml"), SignedForm::Multipart, true, SignedForm::Multipart,
         ""},
        {"composer-signed.eml", Corpus("composer-signed.eml"), SignedForm::Composer, true, SignedForm::None, alice},
        // Its signature covers the text: the HTML alternative is not part of
        // what verifies, and a verified message does not show it.
        {"spoof-composer-html.eml", Corpus("spoof-composer-html.eml"), SignedForm::Composer, true, SignedForm::None,
         alice},
        {"spoof-composer-second-plain.eml", Corpus("spoof-composer-second-plain.eml"), SignedForm::Composer, false,
         SignedForm::None, alice},
        {"an attachment beside", ComposerShape("an attachment beside"), SignedForm::Composer, false, SignedForm::None,
         alice},
        {"an inline image beside", ComposerShape("an inline image beside"), SignedForm::Composer, false,
         SignedForm::None, alice},
        {"a nested multipart beside", ComposerShape("a nested multipart beside"), SignedForm::Composer, false,
         SignedForm::None, alice},
        {"an empty multipart beside", ComposerShape("an empty multipart beside"), SignedForm::Composer, false,
         SignedForm::None, alice},
        {"a third part inside the alternative", ComposerShape("a third part inside the alternative"),
         SignedForm::Composer, false, SignedForm::None, alice},
        // Never sent by this program, though nothing in it is unsigned.
        {"the alternative of the text alone", ComposerShape("the alternative of the text alone"), SignedForm::Composer,
         false, SignedForm::None, alice},
        {"the HTML alternative as an attachment", ComposerShape("the HTML alternative as an attachment"),
         SignedForm::Composer, false, SignedForm::None, alice},
        {"the text alone instead of the alternative", ComposerShape("the text alone instead of the alternative"),
         SignedForm::None, false, SignedForm::None, ""},
        // Two signature parts: neither is the message's own.
        {"a second signature part", ComposerShape("a second signature part"), SignedForm::None, false, SignedForm::None,
         ""},
        {"spoof-signed-then-footer.eml", Corpus("spoof-signed-then-footer.eml"), SignedForm::None, false,
         SignedForm::None, ""},
        {"spoof-planted-boundary.eml", Corpus("spoof-planted-boundary.eml"), SignedForm::None, false, SignedForm::None,
         ""},
        {"spoof-third-signed-part.eml", Corpus("spoof-third-signed-part.eml"), SignedForm::None, false,
         SignedForm::None, ""},
        {"spoof-signed-beside-html.eml", Corpus("spoof-signed-beside-html.eml"), SignedForm::None, false,
         SignedForm::None, ""},
        {"spoof-related-cid.eml", Corpus("spoof-related-cid.eml"), SignedForm::None, false, SignedForm::None, ""},
        {"multipart-attachments.eml", Corpus("multipart-attachments.eml"), SignedForm::None, false, SignedForm::None,
         ""},
        {"plain.eml", Corpus("plain.eml"), SignedForm::None, false, SignedForm::None, ""},
        {"a part past the bytes the parser reads", PastTheReadBytes("signed-qp.eml", "sig-b"), SignedForm::Multipart,
         false, SignedForm::Multipart, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto m = mime::ParseMessage(c.bytes);
        ASSERT_TRUE(m);
        const auto own = mime::FindOwnSignature(*m, true);
        EXPECT_EQ(own.Form, c.form);
        EXPECT_EQ(own.CoversAll, c.coversAll);
        EXPECT_EQ(mime::FindOwnSignature(*m, false).Form, c.decrypted);
        if (own.Form == SignedForm::None) continue;
        const auto& signature = m->Leaves.at(own.SignatureLeaf);
        EXPECT_EQ(signature.MediaType, "application/pgp-signature");
        EXPECT_NE(signature.Body.find("-----BEGIN PGP SIGNATURE-----"), std::string::npos);
        if (own.Form == SignedForm::Multipart) {
            EXPECT_EQ(own.Covered, m->Signed.at(static_cast<size_t>(signature.SignatureOf)).SignedBytes);
        } else {
            EXPECT_EQ(own.Covered, c.covered);
            EXPECT_EQ(m->Leaves.at(own.TextLeaf).MediaType, "text/plain");
        }
    }
}

TEST(OwnContentTest, OnlyTheMessagesOwnEncryptedBodyOpens) {
    const std::string head = "From: a@example.org\r\nTo: b@example.org\r\nSubject: s\r\nMIME-Version: 1.0\r\n";
    const std::string armour = "-----BEGIN PGP MESSAGE-----\r\n\r\nhQIMA\r\n-----END PGP MESSAGE-----\r\n";
    const std::string empty = "Content-Type: text/plain; charset=\"us-ascii\"\r\n\r\n\r\n";
    const std::string version = "Content-Type: application/pgp-encrypted\r\n\r\nVersion: 1\r\n";
    const std::string ciphertext =
        "Content-Type: application/octet-stream; name=\"encrypted.asc\"\r\n"
        "Content-Disposition: attachment; filename=\"encrypted.asc\"\r\n\r\n" +
        armour;
    auto mixed = [&](std::vector<std::string> parts) {
        std::string out = head + "Content-Type: multipart/mixed; boundary=\"x\"\r\n\r\n";
        for (const auto& p : parts) out += "--x\r\n" + p + "\r\n";
        return out + "--x--\r\n";
    };
    struct Case {
        const char* name;
        std::string bytes;
        std::optional<size_t> leaf;
    };
    const Case cases[] = {
        {"RFC 3156", Corpus("pgp-mime-encrypted.eml"), 1},
        {"Exchange re-wrapped", Corpus("exchange-encrypted.eml"), 2},
        {"Exchange without the text part", mixed({version, ciphertext}), 1},
        {"Exchange with words in the text part",
         mixed({"Content-Type: text/plain\r\n\r\nRead the attachment.\r\n", version, ciphertext}), std::nullopt},
        {"Exchange with one more part", mixed({empty, version, ciphertext, empty}), std::nullopt},
        {"Exchange with another version",
         mixed({empty, "Content-Type: application/pgp-encrypted\r\n\r\nVersion: 2\r\n", ciphertext}), std::nullopt},
        {"Exchange with another name",
         mixed({empty, version, "Content-Type: application/octet-stream; name=\"other.asc\"\r\n\r\n" + armour}),
         std::nullopt},
        {"Exchange in a nested mixed",
         head + "Content-Type: multipart/mixed; boundary=\"y\"\r\n\r\n--y\r\n" +
             mixed({empty, version, ciphertext}).substr(head.size()) + "\r\n--y--\r\n",
         std::nullopt},
        {"a ciphertext beside text", mixed({"Content-Type: text/plain\r\n\r\nsee below\r\n", ciphertext}),
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto m = mime::ParseMessage(c.bytes);
        ASSERT_TRUE(m);
        EXPECT_EQ(mime::OwnEncryptedBody(*m), c.leaf);
    }
}

}  // namespace
