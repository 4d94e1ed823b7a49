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

TEST(OwnContentTest, OnlyTheMessagesOwnSignedBodyCounts) {
    using mime::SignedForm;
    struct Case {
        const char* file;
        SignedForm form;       // with the composer form looked for
        SignedForm decrypted;  // as the whole of a decrypted entity
        std::string covered;   // "" when the form is none or the covered bytes are the first part's
    };
    const Case cases[] = {
        {"signed-qp.eml", SignedForm::Multipart, SignedForm::Multipart, ""},
        {"signed-attachment.eml", SignedForm::Multipart, SignedForm::Multipart, ""},
        {"composer-signed.eml", SignedForm::Composer, SignedForm::None, "Signed words of Alice."},
        // Its signature covers the text: the HTML and the other plain part
        // are not part of what verifies.
        {"spoof-composer-html.eml", SignedForm::Composer, SignedForm::None, "Signed words of Alice."},
        {"spoof-composer-second-plain.eml", SignedForm::Composer, SignedForm::None, "Signed words of Alice."},
        {"spoof-signed-then-footer.eml", SignedForm::None, SignedForm::None, ""},
        {"spoof-planted-boundary.eml", SignedForm::None, SignedForm::None, ""},
        {"spoof-third-signed-part.eml", SignedForm::None, SignedForm::None, ""},
        {"spoof-signed-beside-html.eml", SignedForm::None, SignedForm::None, ""},
        {"spoof-related-cid.eml", SignedForm::None, SignedForm::None, ""},
        {"multipart-attachments.eml", SignedForm::None, SignedForm::None, ""},
        {"plain.eml", SignedForm::None, SignedForm::None, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        auto m = mime::ParseMessage(Corpus(c.file));
        ASSERT_TRUE(m);
        const auto own = mime::FindOwnSignature(*m, true);
        EXPECT_EQ(own.Form, c.form);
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

    // Two signature parts in the composer form: neither is the message's own.
    std::string twice = Corpus("composer-signed.eml");
    const size_t at = twice.find("--outer\r\nContent-Type: application/pgp-signature");
    const size_t end = twice.find("--outer--");
    twice.insert(end, twice.substr(at, end - at));
    auto m = mime::ParseMessage(twice);
    ASSERT_TRUE(m);
    EXPECT_EQ(mime::FindOwnSignature(*m, true).Form, SignedForm::None);
}

TEST(OwnContentTest, OnlyTheMessagesOwnEncryptedBodyOpens) {
    const std::string head = "From: a@example.org\r\nTo: b@example.org\r\nSubject: s\r\nMIME-Version: 1.0\r\n";
    const std::string armour = "-----BEGIN PGP MESSAGE-----\r\n\r\nhQIMA\r\n-----END PGP MESSAGE-----\r\n";
    const std::string empty = "Content-Type: text/plain; charset=\"us-ascii\"\r\n\r\n\r\n";
    const std::string version = "Content-Type: application/pgp-encrypted\r\n\r\nVersion: 1\r\n";
    const std::string ciphertext = "Content-Type: application/octet-stream; name=\"encrypted.asc\"\r\n"
                                   "Content-Disposition: attachment; filename=\"encrypted.asc\"\r\n\r\n" + armour;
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
        {"Exchange with another version", mixed({empty, "Content-Type: application/pgp-encrypted\r\n\r\nVersion: 2\r\n",
                                                ciphertext}),
         std::nullopt},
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
