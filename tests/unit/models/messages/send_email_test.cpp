// The send operation, drafts and the send endpoint against real peers: our
// OpenPGP tool with the fixture keys, aiosmtpd recording what it accepts,
// GnuPG reading the delivered ciphertexts, and Dovecot holding the drafts.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "controllers/send_controller.hpp"
#include "framework/app_call.hpp"
#include "framework/clock.hpp"
#include "framework/files.hpp"
#include "framework/text.hpp"
#include "imap/dovecot_peer.hpp"
#include "models/engine/imap_connection.hpp"
#include "models/mail/mailbox_ops.hpp"
#include "models/messages/drafts.hpp"
#include "models/messages/send_email.hpp"
#include "models/store/email_account.hpp"
#include "models/store/email_attachment.hpp"
#include "models/store/email_folder.hpp"
#include "models/store/email_settings.hpp"
#include "models/users_fixture.hpp"
#include "smtp/smtp_standin.hpp"

namespace {

using testing_support::FakeToolRunner;
using testing_support::RunCommand;
using Refusal = models::SendOutcome::Refusal;

// The one passphrase for every OpenPGP step here: it goes to the tool when the private keys are
// imported, to GnuPG when it decrypts, and into the request when the sender signs. The fixture key
// files must be protected with this same text.
const std::string kPass = "fixture-passphrase";
// Long ids of the primary keys, 16 hex digits, in upper case as GnuPG lists them. They serve as
// map keys into subkey_, so an id that differed from GnuPG's listing would look up an empty string
// instead of a subkey.
const std::string kAliceKeyId = "05FA5E8A4DF1E39F";
const std::string kBobKeyId = "0B124102FA710371";
// These are the users' CrvUserId values, which the tests choose themselves. The ids of accounts,
// keys and attachments come from the store when the row is added.
constexpr int64_t kAliceId = 41, kBobId = 42;

std::filesystem::path KeyFile(const char* name) {
    return std::filesystem::path(CORVANE_SOURCE_DIR) / "tests" / "support" / "keys" / name;
}

// The real tool, except for the deciphering of stored server passwords, which
// the fake cipher of the users fixture stands in for (no "password" pair has
// to be generated).
class RoutingTool : public netpgp::ToolRunner {
public:
    // Takes the input file from the last argument and answers itself only when a --decrypt names
    // the password file. Every other call, including each real decryption or signature, goes to
    // the tool. The argument list must not be empty, since front and back are read unchecked.
    netpgp::RunOutcome Run(const std::vector<std::string>& args, netpgp::Streams streams) override {
        if (args.front() == "--decrypt" && FakeToolRunner::FileName(args.back()) == "input_password_pgp_key.asc") {
            std::string text = framework::ReadWholeFile(args.back()).value_or("");
            const std::string head = "-----BEGIN PGP MESSAGE-----\n", tail = "\n-----END PGP MESSAGE-----\n";
            if (!text.starts_with(head)) return FakeToolRunner::Exited(1, "", "not a password message\n");
            // Keeps what lies between the armour lines and reverses it, so a body of "epon" comes
            // out as "nope". Only the head is compared; the tail is cut by its length, so the text
            // has to end with exactly that END line and its newline.
            text = text.substr(head.size(), text.size() - head.size() - tail.size());
            std::reverse(text.begin(), text.end());
            FakeToolRunner::WriteOutput(args, text);
            return FakeToolRunner::Exited(0);
        }
        return real_.Run(args, streams);
    }

private:
    netpgp::ProcessToolRunner real_{users_test::ToolPath()};
};

class SendTest : public users_test::UsersTest {
protected:
    // The order matters: the tool has to be in place before keys are imported through the engine,
    // the mail server has to run before its port and CA file are read, and the account has to be
    // stored before the settings can refer to its id.
    void SetUp() override {
        UsersTest::SetUp();
        CORVANE_REQUIRE_PEER(std::filesystem::exists(users_test::ToolPath()), "the OpenPGP tool (CORVANE_BIN_DIR)");
        CORVANE_REQUIRE_PEER(std::filesystem::exists("/usr/bin/gpg"), "gnupg");
        CORVANE_REQUIRE_PEER(testing_support::SmtpStandin::Available(), "python3-aiosmtpd");
        tool_.emplace(Tools(), std::make_shared<RoutingTool>());
        smtp_ = std::make_unique<testing_support::SmtpStandin>(std::vector<std::string>{
            "--user", "alice:pw", "--token", "alice:ya29.good", "--reject-rcpt", "nobody@example.org"});
        ASSERT_TRUE(smtp_->Ready());
        conf::Configuration.TLS.CaFile = smtp_->CaFile();

        // Both private keys go into the tool's keyring, though only Alice gets a private key row
        // in the store below. Bob is thus known to the application by his public key alone.
        for (const char* key : {"alice-4096-secret.asc", "bob-4096-secret.asc"}) {
            auto imported = netpgp::ImportPrivateKey(TheEngine().Tool(), kPass, KeyFile(key).string());
            ASSERT_TRUE(imported.has_value()) << imported.error().text;
        }
        AddUserWithKeys(kAliceId, "Alice", "alice@example.org", kAliceKeyId, true);
        AddUserWithKeys(kBobId, "Bob", "bob@example.org", kBobKeyId, false);
        AddPasswordRows(kAliceId);

        account_.EmailAccountEmail = "alice@example.org";
        account_.EmailAccountCrvUserId = kAliceId;
        account_.EmailAccountPersonalString = "Alice Fixture";
        account_.EmailAccountIsPrimary = 1;
        account_.EmailAccountEnabled = 1;
        // Adding the account fills in account_.Id, which the settings row needs on the next line
        // and which the tests later compare with reloads and events.
        ASSERT_TRUE(models::AddEmailAccount(account_));
        settings_.EmailAccountId = account_.Id;
        settings_.OutgoingServerHost = "127.0.0.1";
        settings_.OutgoingServerPort = smtp_->Port();
        settings_.OutgoingSecurityType = "starttls";
        settings_.OutgoingUsername = "alice";
        settings_.IncomingServerHost = "localhost";
        settings_.IncomingUsername = "alice";
        settings_.IsAuthenticated = 1;
        // The OAuth token is used for the login by default. A test that wants the password path
        // has to set UseOauth to 0 and store an outgoing password.
        settings_.UseOauth = 1;
        settings_.AccessToken = "ya29.good";
        ASSERT_TRUE(models::AddEmailSettings(settings_));

        // The background tasks of a send wait on the fixture's clock until
        // the test runs them.
        UseEngine({.clock = clock_, .workers = 0});
        // Reloads are only recorded, as account id and folder name, so a test can check which
        // folder would be fetched without an IMAP server. Binding follows UseEngine so that the
        // operations belong to the engine the tests send with.
        TheEngine().Bind([this](models::Operations& ops) {
            ops.ReloadMailbox = [this](int64_t id, const std::string& folder) { reloads_.emplace_back(id, folder); };
            // As start-up binds it: the mailbox operation's delete.
            ops.RemoveEmail = [this](const models::EmailAccount& account, const models::CrvEmail& email) {
                return models::RemoveEmail(TheEngine().ImapPools(), TheEngine().FolderRuns(), account, email);
            };
        });
    }
    void TearDown() override {
        // The pooled IMAP connections are closed first, while the engine and any server behind
        // them still exist.
        models::DeleteAllImapConnectionPools(TheEngine().ImapPools());
        // GnuPG starts an agent that outlives the command that needed it. It has to be stopped
        // while its home folder still exists; the folder is there only when the test called
        // StartGpg.
        if (std::filesystem::exists(gnupg_))
            RunCommand({"/usr/bin/gpgconf", "--kill", "gpg-agent"}, "", {"GNUPGHOME=" + gnupg_.string()});
        // The routed tool was built on the base fixture's Tools(), so it is released before the
        // base class tears down.
        tool_.reset();
        UsersTest::TearDown();
    }

    // Stores one row per key type and points the user's active key ids at the new rows, then saves
    // the user. Without that final update the keys would be stored but not active for the user.
    void AddUserWithKeys(int64_t crvId, const std::string& name, const std::string& address, const std::string& keyId,
                         bool withPrivate) {
        models::CrvUser user = AddUser(crvId, name, "Fixture", address);
        for (const char* type : {"public", "private"}) {
            if (std::string(type) == "private" && !withPrivate) continue;
            models::PgpKey key;
            key.PgpKeyCrvUserId = crvId;
            key.KeyId = keyId;
            key.KeyType = type;
            key.Purpose = "email";
            key.IsActive = 1;
            ASSERT_TRUE(models::AddPgpKey(key));
            (std::string(type) == "public" ? user.ActivePublicKeyId : user.ActivePrivateKeyId) = key.Id;
        }
        ASSERT_TRUE(models::UpdateCrvUserById(user));
        // Other users also get an email account row, which ties their address to their user. Alice
        // is left out because SetUp adds her account itself, together with its server settings.
        if (crvId != kAliceId) {
            models::EmailAccount contact;
            contact.EmailAccountEmail = address;
            contact.EmailAccountCrvUserId = crvId;
            ASSERT_TRUE(models::AddEmailAccount(contact));
        }
    }

    // A letter to Bob that leaves the encryption, signing and draft switches at their defaults.
    // The right passphrase is already filled in, so a test that turns signing on needs nothing
    // more.
    models::SendEmailRequest Letter() const {
        models::SendEmailRequest r;
        r.To = "bob@example.org";
        r.Subject = "Quarterly figures";
        r.Content = "<p>Hello Bob,</p><p>the figures are attached.</p>";
        r.Passphrase = kPass;
        return r;
    }

    // Writes a real file and a row for it without an EmailId, which is what makes it an upload and
    // not the attachment of a stored message. The counter keeps paths apart for equal names: the
    // first file of a test is "upload-0-Bericht.pdf", the next "upload-1-Anhang.txt".
    int64_t AddUpload(const std::string& name, const std::string& content, int64_t owner = kAliceId) {
        auto path = files_.path() / ("upload-" + std::to_string(uploads_++) + "-" + name);
        std::ofstream(path, std::ios::binary) << content;
        models::EmailAttachment upload;
        upload.FileName = name;
        upload.AttachmentPath = path.string();
        upload.CrvUserId = owner;
        EXPECT_TRUE(models::AddEmailAttachment(upload));
        return upload.Id;
    }

    // ---- GnuPG, the way a recipient reads the mail ----
    testing_support::CommandResult Gpg(std::vector<std::string> args) {
        // Batch mode and the loopback pinentry let gpg take the passphrase from the command line
        // instead of asking for it. The trust model is set because freshly imported keys carry no
        // owner trust, and gpg would otherwise warn about or refuse them.
        std::vector<std::string> argv{"/usr/bin/gpg",  "--batch",      "--yes",
                                      "--trust-model", "always",       "--pinentry-mode",
                                      "loopback",      "--passphrase", kPass};
        argv.insert(argv.end(), args.begin(), args.end());
        return RunCommand(argv, "", {"GNUPGHOME=" + gnupg_.string()});
    }
    void StartGpg() {
        std::filesystem::create_directories(gnupg_);
        // GnuPG complains about a home folder that others can read, so the rights are narrowed
        // before the first command uses it.
        std::filesystem::permissions(gnupg_, std::filesystem::perms::owner_all);
        for (const char* key : {"alice-4096-secret.asc", "bob-4096-secret.asc"})
            ASSERT_EQ(Gpg({"--import", KeyFile(key).string()}).exit_code, 0);
        // Encryption subkey id of each primary key id.
        std::string primary;
        // In the colon listing the subkeys follow their primary key, so the last "pub" line seen
        // is the owner of each "sub" line. The result maps a primary key id to its subkey id.
        std::istringstream lines(Gpg({"--with-colons", "--list-keys"}).out);
        for (std::string line; std::getline(lines, line);) {
            // Fields count from zero. In "pub:-:4096:1:05FA5E8A4DF1E39F:" the start moves to 4, 6,
            // 11 and 13, and field(4) is the 16 characters up to the next colon, the key id.
            auto field = [&](int n) {
                size_t at = 0;
                for (int i = 0; i < n; ++i) at = line.find(':', at) + 1;
                return line.substr(at, line.find(':', at) - at);
            };
            if (line.starts_with("pub:")) primary = field(4);
            if (line.starts_with("sub:")) subkey_[primary] = field(4);
        }
        // Both fixture keys must have brought a subkey, or the later comparisons of recipient ids
        // would run against empty strings.
        ASSERT_EQ(subkey_.size(), 2u);
    }
    // The encrypted part of a stored message, its recipients' key ids, and
    // gpg's decryption of it.
    struct Opened {
        nlohmann::json message;
        std::set<std::string> keyIds;
        testing_support::CommandResult decrypted;
    };
    // Messages count from one, in the order the server accepted them. On a message of another
    // shape the failure is recorded and a partly filled result returned, so the test goes on and
    // its later checks fail as well.
    Opened Open(int m) {
        Opened out;
        auto read = testing_support::ReadWithPython({smtp_->Stored(m)});
        out.message = read.is_array() && !read.empty() ? read[0] : nlohmann::json::object();
        // If the message could not be read, the object is empty and this lookup yields null with
        // size 0. The size test then stops before parts[2] is touched.
        const auto& parts = out.message["parts"];
        if (parts.size() != 3u || parts[2]["filename"] != "encrypted.asc") {
            ADD_FAILURE() << "not an OpenPGP/MIME message: " << out.message;
            return out;
        }
        auto file = files_.path() / ("encrypted-" + std::to_string(m) + ".asc");
        std::ofstream(file, std::ios::binary) << testing_support::PartData(parts[2]);
        std::istringstream packets(Gpg({"--list-packets", file.string()}).out);
        for (std::string line; std::getline(packets, line);) {
            // An encrypted message has one such packet for each key it is encrypted to, which is
            // how a hidden recipient would show. The id is the 16 hex digits after "keyid ", six
            // characters on, and it names the encryption subkey, not the primary key.
            auto at = line.find(":pubkey enc packet:");
            if (at == std::string::npos) continue;
            out.keyIds.insert(line.substr(line.find("keyid ") + 6, 16));
        }
        out.decrypted = Gpg({"--decrypt", file.string()});
        return out;
    }

    std::optional<testing_support::RoutedTool> tool_;
    std::unique_ptr<testing_support::SmtpStandin> smtp_;
    models::EmailAccount account_;
    models::EmailSettings settings_;
    // The background tasks of the sends so far, run or not.
    size_t SendTasks() { return TheEngine().Workers().Queued() + TheEngine().Workers().Delayed(); }
    std::shared_ptr<framework::FakeClock> clock_ = std::make_shared<framework::FakeClock>(1'700'000'000);
    std::vector<std::pair<int64_t, std::string>> reloads_;
    testing_support::TempDir files_;  // in the test's TMPDIR; a helper's folder, not a leftover
    // Built from files_, so it has to be declared after it: members are initialised in the order
    // of their declaration.
    std::filesystem::path gnupg_ = files_.path() / "gnupg-home";
    // Empty until StartGpg has run; a lookup before that would add an empty entry and return it.
    std::map<std::string, std::string> subkey_;
    int uploads_ = 0;
};

TEST_F(SendTest, EncryptedSignedAndSignedOnlyMessagesReadByGnuPg) {
    StartGpg();
    struct Row {
        const char* name;
        int64_t encrypted, isSigned;
    };
    const Row rows[] = {{"encrypted", 1, 0}, {"signed and encrypted", 1, 1}, {"signed only", 0, 1}};
    // Counts delivered messages. Each row adds exactly one, because To and Cc share a single
    // message.
    int m = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto request = Letter();
        request.Cc = "alice@example.org";
        request.IsEncrypted = row.encrypted;
        request.IsSigned = row.isSigned;
        auto outcome = models::SendEmail(TheEngine(), account_, request, kAliceId);
        ASSERT_TRUE(outcome.Ok()) << outcome.Stage << ": " << outcome.Error->text;
        // Encrypting needs only public keys, so a passphrase in the request proves nothing there.
        // Only a signature opens the private key and shows that the passphrase is right.
        EXPECT_EQ(outcome.PassphraseProven, row.isSigned == 1);
        ++m;
        auto envelope = smtp_->Envelope(m);
        EXPECT_EQ(envelope["mail_from"], "alice@example.org");
        EXPECT_EQ(envelope["rcpt_tos"], nlohmann::json({"bob@example.org", "alice@example.org"}));
        if (row.encrypted == 1) {
            auto opened = Open(m);
            EXPECT_NE(opened.message["headers"]["from"].dump().find("Alice Fixture"), std::string::npos);
            // Alice is both sender and Cc here, and the set names each key once. The test on blind
            // copies shows that the sender's key is included even when another address is the only
            // recipient.
            EXPECT_EQ(opened.keyIds, (std::set<std::string>{subkey_[kAliceKeyId], subkey_[kBobKeyId]}));
            ASSERT_EQ(opened.decrypted.exit_code, 0) << opened.decrypted.err;
            EXPECT_NE(opened.decrypted.out.find("<p>Hello Bob,</p>"), std::string::npos);
            // Compared in both directions: a signed message must show the good signature, and a
            // message that is only encrypted must not show one. GnuPG reports signatures on its
            // error stream, not in the decrypted text.
            EXPECT_EQ(opened.decrypted.err.find("Good signature") != std::string::npos, row.isSigned == 1)
                << opened.decrypted.err;
        } else {
            auto read = testing_support::ReadWithPython({smtp_->Stored(m)});
            ASSERT_TRUE(read.is_array() && read.size() == 1) << read;
            nlohmann::json text, signature;
            for (const auto& part : read[0]["parts"]) {
                if (part["content_type"] == "text/plain") text = part;
                if (part["content_type"] == "application/pgp-signature") signature = part;
            }
            ASSERT_TRUE(text.is_object() && signature.is_object()) << read;
            EXPECT_EQ(signature["filename"], "signature.asc");
            std::string signedText = text["text"];
            // The signature covers the text without trailing white space, while the delivered part
            // may end in line breaks added on the way. If they were left on, the comparison below
            // would not match.
            signedText.erase(signedText.find_last_not_of(" \t\r\n") + 1);
            EXPECT_EQ(signedText, "Hello Bob,\n\nthe figures are attached.");
            auto sig = files_.path() / "delivered.sig", body = files_.path() / "delivered.txt";
            std::ofstream(sig, std::ios::binary) << testing_support::PartData(signature);
            std::ofstream(body, std::ios::binary) << signedText;
            // The signature is detached, so gpg needs both files, signature first. Checking it
            // against the delivered text proves that the transport encoding changed nothing the
            // signature covers.
            auto verified = Gpg({"--verify", sig.string(), body.string()});
            EXPECT_NE(verified.err.find("Good signature from \"Alice Fixture <alice@example.org>\""), std::string::npos)
                << verified.err;
        }
    }
    EXPECT_EQ(TempFilesLeft(), std::vector<std::string>{});
}

TEST_F(SendTest, BlindCopiesAreNeverDisclosed) {
    StartGpg();
    // Encrypted: the copy for To names only the keys of sender and To; Bob's
    // blind copy goes alone, encrypted to his key as well.
    auto request = Letter();
    request.To = "alice@example.org";
    request.Bcc = "bob@example.org";
    request.IsEncrypted = 1;
    auto outcome = models::SendEmail(TheEngine(), account_, request, kAliceId);
    ASSERT_TRUE(outcome.Ok()) << outcome.Error->text;
    // One call produced two messages, and their order is fixed: the open recipients first, the
    // blind copy second.
    EXPECT_EQ(smtp_->Envelope(1)["rcpt_tos"], nlohmann::json({"alice@example.org"}));
    EXPECT_EQ(smtp_->Envelope(2)["rcpt_tos"], nlohmann::json({"bob@example.org"}));
    auto main = Open(1), blind = Open(2);
    EXPECT_EQ(main.keyIds, std::set<std::string>{subkey_[kAliceKeyId]});
    EXPECT_EQ(blind.keyIds, (std::set<std::string>{subkey_[kAliceKeyId], subkey_[kBobKeyId]}));
    EXPECT_EQ(blind.decrypted.exit_code, 0) << blind.decrypted.err;
    // The leading newline ties the search to the start of a line, so only a header can match and
    // not the word inside other text.
    for (int m : {1, 2}) EXPECT_EQ(smtp_->Stored(m).find("\nBcc:"), std::string::npos);

    // Plain: one message, every address in the envelope, none in a Bcc header.
    request.IsEncrypted = 0;
    request.Cc = "carol@example.net";
    ASSERT_TRUE(models::SendEmail(TheEngine(), account_, request, kAliceId).Ok());
    // This is message 3 because the encrypted send above took 1 and 2. The envelope lists To, then
    // Cc, then Bcc.
    EXPECT_EQ(smtp_->Envelope(3)["rcpt_tos"],
              nlohmann::json({"alice@example.org", "carol@example.net", "bob@example.org"}));
    // The whole stored message is searched, headers and body. The letter greets Bob by name but
    // does not contain his address, so any match would be a disclosure.
    EXPECT_EQ(smtp_->Stored(3).find("bob@example.org"), std::string::npos);
    EXPECT_FALSE(smtp_->HasMessage(4));
}

TEST_F(SendTest, FailuresNameTheirStage) {
    const int64_t otherUpload = AddUpload("other.txt", "x", kBobId);
    struct Row {
        const char* name;
        std::function<void(models::SendEmailRequest&)> prepare;
        // An empty text means that the wording is not compared, because it comes from the OpenPGP
        // tool or the mail server and not from the application.
        std::string stage, text;
        Refusal refused = Refusal::None;
    };
    // The rows share one database and their changes stay, so the order counts. The rows that
    // damage the user or the settings come last, and the unauthenticated settings, which stop
    // every send, are the final row.
    const Row rows[] = {
        {"blank after a comma", [](auto& r) { r.To = "bob@example.org, alice@example.org"; }, "netpgp",
         "Invalid Recipient Address"},
        {"trailing comma", [](auto& r) { r.To = "bob@example.org,"; }, "netpgp", "Invalid Recipient Address"},
        {"unknown recipient of an encrypted mail",
         [](auto& r) {
             // There is no blank after the comma, as that alone would already be refused. This way
             // the send gets as far as looking up Carol, who has no user.
             r.To = "bob@example.org,carol@example.net";
             r.IsEncrypted = 1;
         },
         "netpgp", "No User found for this email carol@example.net"},
        {"wrong passphrase",
         [](auto& r) {
             r.IsSigned = 1;
             r.Passphrase = "wrong";
         },
         "netpgp", "", Refusal::BadPassphrase},
        {"unknown attachment id", [](auto& r) { r.Attachments = "999"; }, "mail",
         "Attachment 999 not found!. Please try again."},
        {"another user's upload", [&](auto& r) { r.Attachments = std::to_string(otherUpload); }, "mail",
         "Attachment " + std::to_string(otherUpload) + " not found!. Please try again."},
        {"refused recipient", [](auto& r) { r.To = "nobody@example.org"; }, "mail", ""},
        {"no private key",
         [](auto& r) {
             // The private key is required even though the mail is only encrypted and not signed.
             // The later rows neither sign nor encrypt, so the missing key does not disturb them.
             auto user = models::GetCrvUserByCrvId(kAliceId).value();
             user.ActivePrivateKeyId = 0;
             ASSERT_TRUE(models::UpdateCrvUserById(user));
             r.IsEncrypted = 1;
         },
         "netpgp", "No active private key exist", Refusal::NoPrivateKey},
        {"wrong server password",
         [this](auto&) {
             // Switches the login from the token to the stored password. That password is
             // deciphered by RoutingTool to "nope", which the server rejects because it expects
             // "pw".
             auto s = models::GetEmailSettingsByEmailAccountId(account_.Id).value();
             s.UseOauth = 0;
             s.OutgoingPassword = users_test::FakeArmour("nope");
             ASSERT_TRUE(models::UpdateEmailSettingsById(s));
         },
         "smtp", ""},
        {"settings not authenticated",
         [this](auto&) {
             auto s = models::GetEmailSettingsByEmailAccountId(account_.Id).value();
             s.IsAuthenticated = 0;
             ASSERT_TRUE(models::UpdateEmailSettingsById(s));
         },
         "netpgp", "Invalid Email Settings"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto request = Letter();
        row.prepare(request);
        auto outcome = models::SendEmail(TheEngine(), account_, request, kAliceId);
        ASSERT_FALSE(outcome.Ok());
        EXPECT_EQ(outcome.Stage, row.stage);
        if (!row.text.empty()) {
            EXPECT_EQ(outcome.Error->text, row.text);
        }
        EXPECT_EQ(outcome.Refused, row.refused);
        EXPECT_FALSE(outcome.PassphraseProven);
    }
    EXPECT_FALSE(smtp_->HasMessage(1));
    // Naming Bob's upload in Alice's request must neither attach it nor remove it.
    EXPECT_TRUE(models::GetEmailAttachmentById(otherUpload).has_value());
}

TEST_F(SendTest, UploadsStayUntilDeliveryAndTheSentFolderIsReadFiveSecondsLater) {
    auto& clock = clock_;
    const int64_t upload = AddUpload("Bericht.pdf", "%PDF-1.4 figures");
    // The path is read now because the row is gone after a successful send, and the test still has
    // to check the file.
    const auto path = models::GetEmailAttachmentById(upload)->AttachmentPath;

    // The attachment of a stored message, as a forward names it.
    const int64_t forwarded = AddUpload("Anhang.txt", "kept");
    // Turns the upload into the attachment of a stored message: the row is deleted, its file
    // stays, and it is added again with an EmailId. The Id is reset to 0 so that the store gives a
    // new one, which row.Id then holds.
    auto row = models::GetEmailAttachmentById(forwarded).value();
    ASSERT_TRUE(models::DeleteEmailAttachment(forwarded));
    row.Id = 0;
    row.EmailId = 5;
    ASSERT_TRUE(models::AddEmailAttachment(row));

    auto request = Letter();
    request.Attachments = std::to_string(upload) + "," + std::to_string(row.Id);
    // The server refuses this address after the attachments were already read. The upload must
    // survive, so that the user can correct the address and send again, and no reload may be
    // queued.
    request.To = "nobody@example.org";
    auto refused = models::SendEmail(TheEngine(), account_, request, kAliceId);
    EXPECT_EQ(refused.Stage, "mail");
    EXPECT_TRUE(models::GetEmailAttachmentById(upload).has_value());
    EXPECT_TRUE(std::filesystem::exists(path));
    EXPECT_EQ(SendTasks(), 0u);

    request.To = "bob@example.org";
    ASSERT_TRUE(models::SendEmail(TheEngine(), account_, request, kAliceId).Ok());
    auto read = testing_support::ReadWithPython({smtp_->Stored(1)});
    ASSERT_TRUE(read.is_array() && read.size() == 1) << read;
    bool attached = false;
    for (const auto& part : read[0]["parts"])
        attached =
            attached || (part["filename"] == "Bericht.pdf" && testing_support::PartData(part) == "%PDF-1.4 figures");
    EXPECT_TRUE(attached) << read;
    EXPECT_NE(read.dump().find("Anhang.txt"), std::string::npos);
    // The forwarded attachment still belongs to its stored message, so its row and file remain,
    // while the upload's row and file are removed once the mail is delivered.
    EXPECT_TRUE(models::GetEmailAttachmentById(row.Id).has_value());
    EXPECT_TRUE(std::filesystem::exists(row.AttachmentPath));
    EXPECT_FALSE(models::GetEmailAttachmentById(upload).has_value());
    EXPECT_FALSE(std::filesystem::exists(path));

    ASSERT_EQ(SendTasks(), 1u);
    // One second short of the delay nothing is due and RunQueued reports 0 tasks; the next second
    // makes the single reload due.
    clock->Advance(std::chrono::seconds(models::kMailboxReloadDelaySeconds - 1));
    EXPECT_EQ(TheEngine().Workers().RunQueued(), 0u);
    EXPECT_TRUE(reloads_.empty());
    clock->Advance(std::chrono::seconds(1));
    EXPECT_EQ(TheEngine().Workers().RunQueued(), 1u);
    EXPECT_EQ(reloads_, (std::vector<std::pair<int64_t, std::string>>{{account_.Id, "Sent"}}));
}

TEST_F(SendTest, OauthLoginRefreshedOnceOrReportedToTheBrowser) {
    auto s = models::GetEmailSettingsByEmailAccountId(account_.Id).value();
    s.AccessToken = "ya29.stale";
    s.RefreshToken = "refresh-1";
    ASSERT_TRUE(models::UpdateEmailSettingsById(s));

    // The incoming host is no provider's: the refresh fails without a call.
    auto failed = models::SendEmail(TheEngine(), account_, Letter(), kAliceId);
    EXPECT_EQ(failed.Stage, "smtp");
    // The browser events are sent by tasks of their own, so they can be read only after these have
    // been run.
    DrainPushTasks();
    ASSERT_EQ(Events().size(), 1u);
    EXPECT_EQ(Events()[0], nlohmann::json({{"type", "EMAIL_AUTHENTICATION_FAILED"},
                                           {"data",
                                            {{"success", false},
                                             {"email_account_id", account_.Id},
                                             {"email_address", "alice@example.org"},
                                             {"use_oauth", true}}}}));

    // On a provider's host the refresh is asked for, and its token used.
    s.IncomingServerHost = "imap.gmail.com";
    ASSERT_TRUE(models::UpdateEmailSettingsById(s));
    std::vector<std::string> stored;
    UseEngine({.clock = clock_,
               .workers = 0,
               .oauthRefresher =
                   [](const std::string&, const std::string& refresh) {
                       EXPECT_EQ(refresh, "refresh-1");
                       return framework::Result<models::RefreshedOauthToken>(
                           models::RefreshedOauthToken{"ya29.good", "", 1'800'000'000});
                   },
               .oauthStore =
                   [&](framework::HttpClient&, const std::string&, const models::RefreshedOauthToken& token,
                       const std::string& user, const models::EmailAccount&) {
                       stored.push_back(user + " " + token.AccessToken);
                       return framework::Status{};
                   }});
    auto sent = models::SendEmail(TheEngine(), account_, Letter(), kAliceId);
    ASSERT_TRUE(sent.Ok()) << sent.Error->text;
    // Exactly one entry shows that the login was refreshed and stored once, under the server login
    // name and with the new token.
    EXPECT_EQ(stored, std::vector<std::string>{"alice ya29.good"});
    EXPECT_TRUE(smtp_->HasMessage(1));
}

// The configuration is global, so it is saved and put back. The checks are EXPECTs, which do not
// leave the test early and so cannot skip the restoring line.
TEST(DraftsFolder, GoogleHostOnlyByExactName) {
    const auto saved = conf::Configuration;
    conf::Configuration = conf::FirstSet();
    EXPECT_EQ(models::DraftsFolderName("imap.gmail.com"), "[Gmail]/Drafts");
    EXPECT_EQ(models::DraftsFolderName("IMAP.gmail.com"), "Drafts");
    EXPECT_EQ(models::DraftsFolderName("localhost"), "Drafts");
    conf::Configuration = saved;
}

TEST_F(SendTest, DraftStoredInDovecotAndReplacedOnTheNextSave) {
    CORVANE_REQUIRE_PEER(testing_support::DovecotPeer::Available(), "dovecot-imapd");
    // Dovecot's sockets live in its work folder, whose path must stay short:
    // not below the test's own temporary folder.
    const std::string testTmp = std::getenv("TMPDIR");
    setenv("TMPDIR", "/tmp", 1);
    testing_support::DovecotPeer dovecot({"--user", "alice:secret", "--token", "alice:ya29.good"});
    setenv("TMPDIR", testTmp.c_str(), 1);
    ASSERT_TRUE(dovecot.Ready());
    // One bundle trusts both test servers.
    auto bundle = files_.path() / "both-ca.pem";
    {
        // The inner block closes the stream, so the bundle is fully written before anything reads
        // it.
        std::ofstream out(bundle);
        out << std::ifstream(smtp_->CaFile()).rdbuf() << std::ifstream(dovecot.CaFile()).rdbuf();
    }
    conf::Configuration.TLS.CaFile = bundle.string();
    auto s = models::GetEmailSettingsByEmailAccountId(account_.Id).value();
    s.IncomingServerPort = dovecot.Port();
    ASSERT_TRUE(models::UpdateEmailSettingsById(s));

    // Looks into the folder through a connection of its own and returns flags by UID. Examine
    // opens the folder read-only, so looking does not change what the next check sees.
    auto drafts = [&] {
        std::map<uint32_t, std::vector<std::string>> out;
        auto client = imap::Client::Dial(dovecot.Options());
        EXPECT_TRUE(client.has_value());
        EXPECT_TRUE((*client)->AuthenticateXOAuth2("alice", "ya29.good").has_value());
        EXPECT_TRUE((*client)->Examine("Drafts").has_value());
        (void)(*client)->Fetch(imap::SeqSet::Range(1, 0), imap::kFetchUid | imap::kFetchFlags,
                               {.Message =
                                    [&](imap::FetchedMessage& m) {
                                        // \Recent belongs to the session, not to the message.
                                        std::erase(m.Flags, "\\Recent");
                                        out[m.Uid] = m.Flags;
                                    },
                                .ContentChunk = {}});
        (void)(*client)->Logout();
        return out;
    };

    auto request = Letter();
    request.IsDraft = true;
    request.Bcc = "bob@example.org";
    ASSERT_TRUE(models::SendEmail(TheEngine(), account_, request, kAliceId).Ok());
    auto first = drafts();
    ASSERT_EQ(first.size(), 1u);
    const uint32_t firstUid = first.begin()->first;
    EXPECT_EQ(first.begin()->second, std::vector<std::string>{"\\Draft"});
    // A draft goes to the IMAP folder alone and never reaches the mail server, yet it queues a
    // background task just as a send does.
    EXPECT_FALSE(smtp_->HasMessage(1));
    EXPECT_EQ(SendTasks(), 1u);

    // The stored copy of the first draft, as the drafts folder's download makes it.
    models::EmailFolder folder;
    folder.Name = folder.FullName = "Drafts";
    folder.FolderEmailAccountId = account_.Id;
    folder.CrvUserId = kAliceId;
    ASSERT_TRUE(models::AddEmailFolder(folder));
    models::CrvEmail stored;
    stored.Identifier = "draft000000000000001";
    // The server's UID kept as text is the link between this row and the message in Dovecot; the
    // next save needs it to delete the right one.
    stored.UniqueIdentifier = std::to_string(firstUid);
    stored.FolderId = folder.Id;
    stored.EmailAccountId = account_.Id;
    stored.CrvUserId = kAliceId;
    stored.IsDraft = 1;
    ASSERT_TRUE(models::AddCrvEmail(stored));

    request.DraftEmailIdentifier = stored.Identifier;
    request.Subject = "Quarterly figures, second version";
    ASSERT_TRUE(models::SendEmail(TheEngine(), account_, request, kAliceId).Ok());
    auto second = drafts();
    ASSERT_EQ(second.size(), 1u);
    // IMAP does not give a UID out again within a folder, so a new UID together with a size of 1
    // proves that the new draft was added and the old one removed.
    EXPECT_NE(second.begin()->first, firstUid);
    EXPECT_FALSE(models::GetCrvEmailByIdentifier(stored.Identifier).has_value());
    // The clock has not moved and no task was run, so the first save's task is still counted
    // beside the second's.
    EXPECT_EQ(SendTasks(), 2u);
}

// ---- The endpoint ------------------------------------------------------------

class SendEndpointTest : public SendTest {
protected:
    void SetUp() override {
        SendTest::SetUp();
        app_.SetPort(testing_support::kTestPort);
        // Taken after SendTest::SetUp, which replaces the engine, so that the controller works
        // with the same engine the tests inspect.
        app_.SetServices(&TheEngine());
        // The filter reads user_ on every request, so a test can change who is logged in between
        // two calls.
        app_.InsertFilter("api/*", [this](framework::Context& c) { c.SetUser({user_, "cloud-token"}); });
        framework::Namespace api(app_.Routes(), "/api");
        api.Sub("/emails").Route<controllers::Crv_emailsSendController>("post", "/send", "Send",
                                                                        &controllers::Crv_emailsSendController::Send);
    }
    // Sends the form through routes and filters like a browser's request. The caller must
    // percent-encode the values itself.
    framework::Response Post(const std::string& form) {
        return testing_support::Call(app_, "POST", "/api/emails/send", form,
                                     {{"Content-Type", "application/x-www-form-urlencoded"}});
    }
    framework::App app_;
    int64_t user_ = kAliceId;
};

TEST_F(SendEndpointTest, AnswersEveryRefusalWithItsBody) {
    struct Row {
        const char* name;
        std::function<void()> prepare;
        std::string form;
        int status;
        std::string body;
    };
    // As in the table of failures, changes stay for the rows that follow. The deleted key and the
    // switch to user 77 therefore come after the rows that need Alice intact.
    const Row rows[] = {
        {"missing to", [] {}, "subject=x", 401,
         R"({"error":"validation_error","error_description":"To Can not be empty"})"},
        {"another user's account id", [] {}, "to=bob@example.org&email_account_id=999", 403, ""},
        {"signed without a passphrase", [] {}, "to=bob@example.org&is_signed=1", 401,
         R"({"error":"netpgp","error_description":"Passphrase is required"})"},
        {"wrong passphrase", [] {}, "to=bob@example.org&is_signed=1&passphrase=wrong", 401, "bad_passphrase"},
        {"unknown recipient", [] {}, "to=carol@example.net&is_encrypted=1", 401,
         R"({"error":"netpgp","error_description":"No User found for this email carol@example.net"})"},
        {"signed without a private key",
         [] {
             auto user = models::GetCrvUserByCrvId(kAliceId).value();
             // Only the key row is deleted, while the user still points at its id. The answer is
             // the same as for an active key id of 0, and the passphrase is given so that the
             // check for a missing one does not answer first.
             ASSERT_TRUE(models::DeletePgpKey(user.ActivePrivateKeyId));
         },
         "to=bob@example.org&is_signed=1&passphrase=x", 401,
         R"({"error":"netpgp","error_description":"No active private key exist","no_privateKey":true})"},
        {"no primary account", [this] { user_ = 77; }, "to=bob@example.org", 403, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        row.prepare();
        auto res = Post(row.form);
        EXPECT_EQ(res.status, row.status);
        // "bad_passphrase" is a marker and not a body. The description carries the tool's own
        // wording, so only its beginning is compared, in lower case.
        if (row.body == "bad_passphrase") {
            auto body = nlohmann::json::parse(res.body);
            EXPECT_EQ(body["error"], "netpgp");
            EXPECT_EQ(body["bad_passphrase"], true);
            EXPECT_TRUE(
                framework::AsciiLower(body["error_description"].get<std::string>()).starts_with("bad passphrase"));
        } else {
            EXPECT_EQ(res.body, row.body);
        }
    }
    EXPECT_FALSE(smtp_->HasMessage(1));
    // Nothing was remembered or queued: no passphrase unlocked the key and nothing went out.
    EXPECT_EQ(SendTasks(), 0u);
}

TEST_F(SendEndpointTest, SendsThenRemembersThePassphraseAndQueuesAFetch) {
    // The content decodes to "<p>Hi</p>". The passphrase can be appended as it is, since it has
    // only letters and a hyphen.
    auto res = Post("to=bob@example.org&subject=Hi&content=%3Cp%3EHi%3C%2Fp%3E&is_signed=1&passphrase=" + kPass);
    EXPECT_EQ(res.status, 201);
    EXPECT_EQ(res.body, "\"success\"");
    EXPECT_TRUE(smtp_->HasMessage(1));
    // The Sent reload, the user ids of the key (the passphrase opened it), the
    // passphrase store and the mail fetch.
    EXPECT_EQ(SendTasks(), 4u);
}

}  // namespace
