#include "models/messages/message_store.hpp"

#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

#include "crv_api_sdk/api/account.hpp"
#include "framework/db.hpp"
#include "framework/files.hpp"
#include "framework/ids.hpp"
#include "framework/log.hpp"
#include "framework/text.hpp"
#include "lib/helpers.hpp"
#include "mime/message_parser.hpp"
#include "mime/own_content.hpp"
#include "models/engine/engine.hpp"
#include "models/messages/crv_email_list.hpp"
#include "models/messages/signature_check.hpp"
#include "models/store/crv_email.hpp"
#include "models/store/crv_user.hpp"
#include "models/store/email_attachment.hpp"
#include "models/store/email_user.hpp"
#include "models/store/imap_utils.hpp"
#include "models/store/message_files.hpp"
#include "models/store/oauth_access_token.hpp"
#include "models/store/recipient_email.hpp"

namespace models {

namespace fs = std::filesystem;

namespace {

// TimeSent of a message without a readable Date: the zero time of the date
// type, 0001-01-01 00:00:00 UTC.
constexpr int64_t kZeroTime = -62135596800;
constexpr const char* kNoName = "noname";
constexpr const char* kIncomingDir = ".incoming";
// The name ending of a batch's marker (D/.incoming/N.batch), which lists the
// batch's identifiers one per line. Older builds wrote one empty marker per
// message, named by its identifier.
constexpr std::string_view kBatchMarkerSuffix = ".batch";

std::string WithoutAngles(std::string_view text) {
    std::string out;
    for (char c : text)
        if (c != '<' && c != '>') out.push_back(c);
    return out;
}

bool HoldsSignatureArmour(std::string_view body) {
    return body.find("-----BEGIN PGP SIGNATURE-----") != std::string_view::npos ||
           body.find("-----END PGP SIGNATURE-----") != std::string_view::npos;
}

// A marker of a download in progress: D/.incoming/name.
std::optional<fs::path> MarkerPath(const std::string& name) {
    auto dir = MailDir();
    if (!dir) return std::nullopt;
    return *dir / kIncomingDir / name;
}

// Every file a message X may have.
void RemoveMessageFiles(const std::string& identifier) {
    std::error_code ec;
    if (auto p = MessageTextFilePath(identifier)) fs::remove(*p, ec);
    if (auto p = MessageHtmlFilePath(identifier)) fs::remove(*p, ec);
    if (auto p = MessageAttachmentDir(identifier)) fs::remove_all(*p, ec);
}

struct AttachmentEntry {
    std::string FileName;
    std::string Path;
    std::string ContentId;
};

// What the walk over the leaf parts gathered.
struct Gathered {
    std::string htmlPath, textPath;
    std::string encryptedPath, signaturePath;
    std::vector<AttachmentEntry> attachments;
};

// Whether the message's own signature (mime::FindOwnSignature) is good and
// made by a stored key of the sender. Any other signature in the message
// proves nothing about what is shown, and is not checked; nor is the own
// signature of a message that shows more than it covers (an attachment
// beside this program's signed text), which stays signed but unverified.
bool OwnSignatureVerifies(Engine& engine, const mime::Message& message, const mime::OwnSignature& own,
                          const std::string& sender) {
    if (own.Form == mime::SignedForm::None || !own.CoversAll) return false;
    const std::string& signature = message.Leaves[own.SignatureLeaf].Body;
    auto verified = own.Form == mime::SignedForm::Composer
                        ? VerifySignedMessage(engine.Tool(), own.Covered, signature, sender)
                        : VerifySignedBytes(engine.Tool(), own.Covered, signature, sender);
    if (!verified) logs::Error("Verification error", verified.error().text);
    return static_cast<bool>(verified);
}

// Writes the message's files. What is written as the HTML and plain text is
// what the list, the push and the detail show, so under a verified composer
// form only the signed text is written (as the plain text, exactly as it was
// checked); its HTML alternative, the only other part such a message holds,
// is not kept as the message's content. Every other message keeps all its
// parts: the last non-empty text/html and text/plain leaves are its bodies,
// and every other leaf is its encrypted body, its signature or an attachment.
Gathered WriteParts(const mime::Message& message, const std::string& identifier, const mime::OwnSignature& own,
                    bool verified) {
    Gathered g;
    lib::FreeFileNames taken;
    const auto encryptedLeaf = mime::OwnEncryptedBody(message);
    const bool signedTextOnly = verified && own.Form == mime::SignedForm::Composer;
    for (size_t i = 0; i < message.Leaves.size(); ++i) {
        const auto& leaf = message.Leaves[i];
        const bool encrypted = encryptedLeaf == i;
        const bool text = !encrypted && leaf.ContentType.rfind("text/", 0) == 0 && !leaf.IsAttachment;
        if (text) {
            if (signedTextOnly && i != own.TextLeaf) continue;
            const bool html = leaf.MediaType == "text/html";
            if (!html && leaf.MediaType != "text/plain") continue;
            const std::string& body = signedTextOnly ? own.Covered : leaf.Body;
            if (body.empty()) continue;
            auto path = html ? MessageHtmlFilePath(identifier) : MessageTextFilePath(identifier);
            framework::Status written =
                path ? framework::WritePrivateFile(*path, body) : framework::Status(framework::Fail(path.error()));
            if (!written) logs::Warning(html ? "html_mail_path error" : "text_mail_path error", written.error().text);
            (html ? g.htmlPath : g.textPath) = written ? path->string() : std::string();
            continue;
        }
        const std::string name = leaf.FileName.empty() ? kNoName : leaf.FileName;
        auto dir = MessageAttachmentDir(identifier);
        if (!dir) continue;
        std::error_code ec;
        fs::create_directories(*dir, ec);
        const fs::path path = *dir / taken.Take(AttachmentFileName(name));
        if (auto written = framework::WritePrivateFile(path, leaf.Body); !written) {
            logs::Debug("attachment not written", written.error().text);
            continue;
        }
        // With an own signature, that part is the signature; other parts that
        // look like one lie in what it covers or beside it, as attachments.
        const bool signature = own.Form != mime::SignedForm::None
                                   ? i == own.SignatureLeaf
                                   : name == "signature.asc" || HoldsSignatureArmour(leaf.Body);
        if (encrypted) {
            g.encryptedPath = path.string();
        } else if (signature) {
            g.signaturePath = path.string();
        } else {
            g.attachments.push_back(
                {leaf.FileName.empty() ? kNoName : leaf.FileName, path.string(), WithoutAngles(leaf.ContentId)});
        }
    }
    return g;
}

// The owner's primary address: the user record's, else the primary account's.
std::string PrimaryAddress(const CrvUser& owner) {
    if (!owner.PrimaryEmailAddress.empty()) return owner.PrimaryEmailAddress;
    auto primary = GetPrimaryEmailAccount(owner.CrvId);
    return primary ? primary->EmailAccountEmail : std::string();
}

void VerifyAccountByCode(Engine& engine, const std::string& code, int64_t ownerId,
                         const std::vector<mime::Mailbox>& to) {
    auto owner = GetCrvUserByCrvId(ownerId);
    if (!owner || owner->IsCrvUser != 0) return;
    const std::string primary = framework::AsciiLower(PrimaryAddress(*owner));
    bool addressed = false;
    for (const auto& m : to) addressed = addressed || (!primary.empty() && framework::AsciiLower(m.Address) == primary);
    if (!addressed) {
        logs::Warning("verification code ignored: the message is not addressed to the primary address");
        return;
    }
    auto done = crv_api::VerifyAccount(engine.Http(), code, GetCurrentServerToken());
    lib::ApiResponseLog entry{"error", "PUT", "account/verify", "verification failed", crv_api::StatusOf(done)};
    if (done) {
        owner->IsCrvUser = 1;
        (void)UpdateCrvUserById(*owner);
        entry.Status = "success";
        entry.Response = "verification success";
    }
    lib::LogApiResponse(entry);
}

void InsertRecipients(const std::vector<mime::Mailbox>& list, const char* type, int64_t emailId) {
    for (const auto& m : list) {
        if (m.Address.empty()) continue;
        EmailUser user;
        user.EmailUserEmailAddress = m.Address;
        user.EmailUserPersonalString = m.Name.empty() ? m.Address : m.Name;
        auto row = FirstOrCreateEmailUser(user);
        if (!row) {
            logs::Debug("email user not stored", row.error().text);
            continue;
        }
        RecipientEmail recipient;
        recipient.EmailId = emailId;
        recipient.EmailUserId = row->Id;
        recipient.RecipientType = type;
        if (auto added = AddRecipientEmail(recipient); !added) logs::Debug("recipient not stored", added.error().text);
    }
}

}  // namespace

namespace {

// A message of a batch between its files and its commit.
struct Staged {
    std::string identifier;
    CrvEmail row;
    Gathered g;
    std::vector<mime::Mailbox> to, cc;
    bool written = false;  // files written, row to insert
    bool codeSeen = false;
};

// Parses the message, checks its signature and writes its files under the
// identifier; false (with a log line) when there is nothing to store.
bool WriteMessage(Engine& engine, const EmailAccount& account, const EmailFolder& folder, const FetchedEmail& email,
                  Staged& staged) {
    if (!email.Body) {
        logs::Debug("no message body from the server", email.Uid);
        return false;
    }
    auto parsed = mime::ParseMessage(*email.Body);
    if (!parsed) {
        logs::Debug("mail reader exception", "no readable message header", email.Uid);
        return false;
    }
    const mime::Message& message = *parsed;
    // A message past the parser's bounds is stored with what lies within
    // them; the rest stays on the server only.
    if (message.PartsLeftOut)
        logs::Warning("message parts past the bound not stored", email.Uid, "parts kept", message.Leaves.size(),
                      "bound", mime::kMaxLeaves);
    if (message.AddressesLeftOut)
        logs::Warning("message addresses past the bound not stored", email.Uid, "bound per header",
                      mime::kMaxAddresses);
    CrvEmail& row = staged.row;
    row.Identifier = staged.identifier;
    row.UniqueIdentifier = email.Uid;
    row.FolderId = folder.Id;
    row.EmailAccountId = account.Id;
    row.CrvUserId = account.EmailAccountCrvUserId;
    // The sender's address from the parsed From (the raw header when that
    // does not parse); the name from the server's envelope first.
    if (!message.From.empty()) {
        row.FromEmailAddress = message.From.front().Address;
    } else {
        row.FromEmailAddress = ParseImapEmailAddress(mime::DecodeHeaderText(message.Header("From"))).second;
    }
    if (email.Envelope && !email.Envelope->From.empty()) {
        row.FromPersonalString = mime::DecodeHeaderText(email.Envelope->From.front().PersonalName);
    } else if (!message.From.empty()) {
        row.FromPersonalString = message.From.front().Name.empty() ? row.FromEmailAddress : message.From.front().Name;
    } else {
        row.FromPersonalString = ParseImapEmailAddress(mime::DecodeHeaderText(message.Header("From"))).first;
    }
    if (row.FromPersonalString.empty())
        row.FromPersonalString = row.FromEmailAddress.substr(0, row.FromEmailAddress.find('@'));
    if (!message.To.empty()) row.ToEmailAddress = message.To.back().Address;
    row.TimeSent = message.Date.value_or(kZeroTime);
    // A message that no server delivered (no Delivered-To, no Return-Path)
    // is a draft.
    row.IsDraft = message.Header("Delivered-To").empty() && message.Header("Return-Path").empty() ? 1 : 0;
    row.Subject = mime::DecodeHeaderText(email.Envelope ? email.Envelope->Subject : message.Header("Subject"));
    row.ContentType = mime::ValidUtf8(message.Header("Content-Type"));
    row.MessageId =
        mime::ValidUtf8(WithoutAngles(email.Envelope ? email.Envelope->MessageId : message.Header("Message-ID")));
    row.CrvVerificationCode = mime::ValidUtf8(message.Header("X-CRV-Verify"));
    row.IsRead = email.IsRead;
    row.IsFlagged = email.IsFlagged;
    // The signature check comes first: its verdict decides what is written
    // as the message's text.
    const mime::OwnSignature own = mime::FindOwnSignature(message, true);
    bool verified = OwnSignatureVerifies(engine, message, own, row.FromEmailAddress);
    Gathered& g = staged.g;
    g = WriteParts(message, staged.identifier, own, verified);
    row.HasAttachments = g.attachments.empty() ? 0 : 1;
    row.PlainTextMessageFileName = g.textPath;
    row.HtmlMessageFileName = g.htmlPath;
    row.EncryptedDataFileName = g.encryptedPath;
    row.SignatureDataFileName = g.signaturePath;
    row.IsDownloaded = g.encryptedPath.empty() ? 1 : 0;
    // The signature verdict. A signature file that could not be written
    // leaves the message unsigned.
    if (!g.signaturePath.empty()) {
        row.IsSigned = 1;
        row.IsVerified = verified ? 1 : 0;
    } else {
        row.IsSigned = g.encryptedPath.empty() ? 0 : 1;
    }
    staged.to = message.To;
    staged.cc = message.Cc;
    return true;
}

// The row with its attachment and recipient rows, inside the caller's
// transaction. A message the folder holds already (the same UID, stored by
// a run that got there first, or earlier in this batch) is not stored twice:
// then nothing is inserted and the id stays 0.
framework::Status InsertMessage(Staged& s, int64_t emailAccountId, int64_t folderId, int64_t& id) {
    id = 0;
    if (GetCrvEmailByUquieuId(emailAccountId, s.row.UniqueIdentifier, folderId)) return {};
    if (!s.row.CrvVerificationCode.empty()) {
        auto seen =
            framework::db::Scalar("SELECT COUNT(*) FROM email WHERE crv_verification_code = ? AND crv_user_id = ?",
                                  {s.row.CrvVerificationCode, s.row.CrvUserId});
        s.codeSeen = !seen || seen->AsInt() > 0;
    }
    auto added = AddCrvEmail(s.row);
    if (!added || *added <= 0) return framework::Fail(added ? framework::Error("no row id") : added.error());
    for (const auto& a : s.g.attachments) {
        EmailAttachment attachment;
        attachment.EmailId = s.row.Id;
        attachment.FileName = a.FileName;
        attachment.AttachmentPath = a.Path;
        attachment.CrvUserId = s.row.CrvUserId;
        attachment.XAttachmentId = a.ContentId;
        auto row = AddEmailAttachment(attachment);
        logs::Debug("attachment row", row ? *row : 0);
    }
    InsertRecipients(s.to, "To", s.row.Id);
    InsertRecipients(s.cc, "Cc", s.row.Id);
    id = s.row.Id;
    return {};
}

// Each message of the batch under a savepoint of the batch's transaction, so
// that one failed insert undoes only its own rows. A failure that ended the
// transaction itself (the savepoint cannot be rolled back to) fails the body.
framework::Status InsertBatch(std::vector<Staged>& staged, int64_t emailAccountId, int64_t folderId,
                              std::vector<int64_t>& ids) {
    for (size_t i = 0; i < staged.size(); ++i) {
        ids[i] = 0;
        if (!staged[i].written) continue;
        if (auto begun = framework::db::Exec("SAVEPOINT store_message"); !begun) return framework::Fail(begun.error());
        auto inserted = InsertMessage(staged[i], emailAccountId, folderId, ids[i]);
        if (!inserted) {
            ids[i] = -1;
            logs::Error("message not stored", inserted.error().text, staged[i].row.UniqueIdentifier);
            if (auto undone = framework::db::Exec("ROLLBACK TO store_message"); !undone)
                return framework::Fail(undone.error());
        }
        if (auto released = framework::db::Exec("RELEASE store_message"); !released)
            return framework::Fail(released.error());
    }
    return {};
}

}  // namespace

std::vector<int64_t> StoreFetchedEmails(Engine& engine, const EmailAccount& account, const EmailFolder& folder,
                                        std::span<const FetchedEmail> emails, bool notify) {
    std::vector<int64_t> ids(emails.size(), 0);
    if (emails.empty()) return ids;
    // The batch's marker lists the identifiers of the files about to be
    // written: a run cut short leaves it, and the next start removes the
    // files of every listed identifier that has no row.
    std::vector<Staged> staged(emails.size());
    std::string list;
    for (auto& s : staged) {
        s.identifier = framework::NewUniqueId();
        list += s.identifier + "\n";
    }
    auto marker = MarkerPath(framework::NewUniqueId() + std::string(kBatchMarkerSuffix));
    if (!marker) {
        logs::Error("message not stored", "crv_mail_dir is not set");
        return ids;
    }
    std::error_code ec;
    fs::create_directories(marker->parent_path(), ec);
    if (auto made = framework::WritePrivateFile(*marker, list); !made) {
        logs::Error("message not stored", made.error().text);
        return ids;
    }
    bool any = false;
    for (size_t i = 0; i < emails.size(); ++i) {
        staged[i].written = WriteMessage(engine, account, folder, emails[i], staged[i]);
        any = any || staged[i].written;
    }

    // All rows in one transaction. When the transaction itself fails, each
    // message gets its own, as if it had come alone.
    if (any) {
        auto stored = framework::db::Transaction([&] { return InsertBatch(staged, account.Id, folder.Id, ids); });
        if (!stored) {
            logs::Warning("batch not stored, storing its messages one by one", stored.error().text);
            for (size_t i = 0; i < staged.size(); ++i) {
                ids[i] = 0;
                if (!staged[i].written) continue;
                auto one =
                    framework::db::Transaction([&] { return InsertMessage(staged[i], account.Id, folder.Id, ids[i]); });
                if (!one) {
                    ids[i] = 0;
                    logs::Error("message not stored", one.error().text, staged[i].row.UniqueIdentifier);
                }
            }
        }
    }
    for (size_t i = 0; i < staged.size(); ++i) {
        if (ids[i] <= 0) {
            ids[i] = 0;
            if (staged[i].written) RemoveMessageFiles(staged[i].identifier);
        }
    }
    fs::remove(*marker, ec);

    // What was committed: the first message that carries a verification
    // code verifies the account, and the browser hears of each new message.
    for (size_t i = 0; i < staged.size(); ++i) {
        if (ids[i] == 0) continue;
        const Staged& s = staged[i];
        if (!s.row.CrvVerificationCode.empty() && !s.codeSeen)
            VerifyAccountByCode(engine, s.row.CrvVerificationCode, s.row.CrvUserId, s.to);
        if (notify)
            engine.Workers().Run(
                [&engine, id = ids[i]] { BroadcastSingleEmail(engine.Hub(), id, GetCurrentCrvUserId()); });
    }
    return ids;
}

int64_t StoreFetchedEmail(Engine& engine, const EmailAccount& account, const EmailFolder& folder,
                          const FetchedEmail& email, bool notify) {
    return StoreFetchedEmails(engine, account, folder, std::span(&email, 1), notify).front();
}

namespace {

// What a marker of `name` lets recovery clean up: the identifiers its batch
// listed, or (a marker of one message, as older builds wrote them) its own
// name. Empty when the marker cannot be read.
std::optional<std::vector<std::string>> MarkedIdentifiers(const fs::path& marker, const std::string& name) {
    if (!name.ends_with(kBatchMarkerSuffix)) return std::vector<std::string>{name};
    auto text = framework::ReadWholeFile(marker);
    if (!text) {
        logs::Warning("download marker not readable", text.error().text);
        return std::nullopt;
    }
    std::vector<std::string> out;
    // Only whole lines: the marker is written before any file it lists, so
    // a cut-off last line names no file.
    size_t from = 0;
    for (size_t nl; (nl = text->find('\n', from)) != std::string::npos; from = nl + 1)
        out.push_back(text->substr(from, nl - from));
    return out;
}

}  // namespace

void RecoverInterruptedDownloads() {
    auto dir = MailDir();
    if (!dir) return;
    std::error_code ec;
    const fs::path incoming = *dir / kIncomingDir;
    std::vector<std::string> markers;
    for (fs::directory_iterator it(incoming, ec), end; !ec && it != end; it.increment(ec))
        markers.push_back(it->path().filename().string());
    for (const auto& name : markers) {
        if (!IsSafeMessageIdentifier(name)) continue;
        auto identifiers = MarkedIdentifiers(incoming / name, name);
        if (!identifiers) continue;
        bool decided = true;
        for (const auto& identifier : *identifiers) {
            if (!IsSafeMessageIdentifier(identifier)) continue;
            auto row = GetCrvEmailByIdentifier(identifier);
            if (!row && row.error().Is(framework::ErrorKind::NotFound)) {
                logs::Info("removing the files of an interrupted download", identifier);
                RemoveMessageFiles(identifier);
            } else if (!row) {
                decided = false;  // the database could not say: keep the marker for the next start
            }
        }
        if (decided) fs::remove(incoming / name, ec);
    }
}

}  // namespace models
