#include "models/messages/email_decryption.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "framework/db.hpp"
#include "framework/files.hpp"
#include "framework/log.hpp"
#include "framework/text.hpp"
#include "lib/helpers.hpp"
#include "lib/netpgp/crypto.hpp"
#include "lib/netpgp/memory_file.hpp"
#include "lib/netpgp/runner.hpp"
#include "lib/netpgp/temp_file.hpp"
#include "mime/message_parser.hpp"
#include "mime/own_content.hpp"
#include "models/messages/signature_check.hpp"
#include "models/store/crv_user.hpp"
#include "models/store/email_attachment.hpp"
#include "models/store/message_files.hpp"
#include "models/store/pgp_key.hpp"

namespace models {

namespace fs = std::filesystem;
namespace db = framework::db;

namespace {

// The folder of a message's decrypted attachments, inside its attachment
// folder so that removing the message removes them.
constexpr const char* kDecryptedFolder = ".decrypted";

framework::Status MakePrivateDir(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir.parent_path(), ec);
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return framework::Fail("mkdir " + dir.string() + ": " + std::strerror(errno));
    if (!fs::is_directory(dir, ec)) return framework::Fail("mkdir " + dir.string() + ": not a folder");
    return {};
}

// One line of text from pos: [pos, end of line) and the position after its
// line break.
std::pair<std::string_view, size_t> LineAt(std::string_view text, size_t pos) {
    size_t nl = text.find('\n', pos);
    size_t next = nl == std::string_view::npos ? text.size() : nl + 1;
    std::string_view line = text.substr(pos, (nl == std::string_view::npos ? text.size() : nl) - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return {line, next};
}

// The decrypted text made a parsable entity, in place (a large text is not
// copied). The form this program sends puts a "Version:" line and blank lines
// before the entity and no blank line after its Content-Type line; both are
// mended here. Any other text passes as it is unless its header block runs
// straight into a delimiter line.
std::string AsEntity(std::string text) {
    size_t pos = 0;
    if (std::string_view(text).starts_with("Version:")) {
        pos = LineAt(text, 0).second;
        while (pos < text.size()) {
            auto [line, next] = LineAt(text, pos);
            if (!line.empty()) break;
            pos = next;
        }
    }
    // Walk the header block; a delimiter line before the blank line that
    // should end it gets that blank line.
    size_t at = pos;
    bool sawHeader = false;
    std::optional<size_t> blankLineAt;
    while (at < text.size()) {
        auto [line, next] = LineAt(text, at);
        if (line.empty()) break;
        if (sawHeader && line.starts_with("--")) {
            blankLineAt = at;
            break;
        }
        sawHeader = true;
        at = next;
    }
    if (blankLineAt) text.insert(*blankLineAt, "\r\n");
    text.erase(0, pos);
    return text;
}

struct StoredAttachment {
    std::string FileName;
    std::string Path;
};

// The message's attachment rows, in the database's order.
std::vector<EmailAttachment> AttachmentRows(int64_t emailId) {
    framework::orm::ListArgs args;
    args.query = {{"EmailId", std::to_string(emailId)}};
    args.limit = -1;
    auto rows = framework::orm::List<EmailAttachment>(args);
    return rows ? *rows : std::vector<EmailAttachment>{};
}

// True when the rows are exactly the decrypted attachments: same names in the
// same order, each file present with the same size.
bool SameAttachments(const std::vector<EmailAttachment>& rows, const DecryptedParts& parts) {
    if (rows.size() != parts.Attachments.size()) return false;
    for (size_t i = 0; i < rows.size(); ++i) {
        if (rows[i].FileName != parts.Attachments[i].first) return false;
        std::error_code ec;
        auto size = fs::file_size(rows[i].AttachmentPath, ec);
        if (ec || size != parts.Attachments[i].second.size()) return false;
    }
    return true;
}

// Writes the attachments into the message's folder of decrypted files, which
// is emptied first.
framework::Result<std::vector<StoredAttachment>> WriteAttachments(const CrvEmail& email, const DecryptedParts& parts) {
    std::vector<StoredAttachment> stored;
    auto base = MessageAttachmentDir(email.Identifier);
    if (!base) return framework::Fail(base.error());
    const fs::path dir = *base / kDecryptedFolder;
    std::error_code ec;
    fs::remove_all(dir, ec);
    if (parts.Attachments.empty()) return stored;
    if (auto made = MakePrivateDir(dir); !made) return framework::Fail(made.error());
    lib::FreeFileNames taken;
    for (const auto& [name, bytes] : parts.Attachments) {
        const std::string unique = taken.Take(AttachmentFileName(name));
        const fs::path path = dir / unique;
        if (auto written = framework::WritePrivateFile(path, bytes); !written) {
            logs::Error("Failed to write back file");
            return framework::Fail("Failed to write back file");
        }
        stored.push_back({name, path.string()});
    }
    return stored;
}

// The row with its flags and, when given, its new attachment rows, together.
void StoreDecrypted(const CrvEmail& email, const std::vector<StoredAttachment>* replace) {
    auto stored = db::Transaction([&]() -> framework::Status {
        if (auto updated = UpdateCrvEmailById(email); !updated) return updated;
        if (!replace) return {};
        if (auto removed = db::Exec("DELETE FROM email_attachment WHERE email_id = ?", {email.Id}); !removed)
            return framework::Fail(removed.error());
        for (const auto& a : *replace) {
            EmailAttachment row;
            row.EmailId = email.Id;
            row.FileName = a.FileName;
            row.AttachmentPath = a.Path;
            row.CrvUserId = email.CrvUserId;
            if (auto added = AddEmailAttachment(row); !added) return framework::Fail(added.error());
        }
        return {};
    });
    if (!stored) logs::Error("decrypted message not stored", email.Id, stored.error().text);
}

// Whether the message's top-level Content-Type (as stored, unparsed) is
// multipart/signed.
bool IsSignedAtTop(std::string_view contentType) {
    const size_t semicolon = contentType.find(';');
    std::string type(contentType.substr(0, semicolon));
    while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.pop_back();
    size_t first = type.find_first_not_of(" \t");
    type = first == std::string::npos ? std::string() : type.substr(first);
    return framework::AsciiLower(type) == "multipart/signed";
}

}  // namespace

framework::Result<fs::path> PrivateTempDir() {
    auto mail = MailDir();
    if (!mail) return mail;
    const fs::path dir = *mail / "tmp";
    if (auto made = MakePrivateDir(dir); !made) return framework::Fail(made.error());
    return dir;
}

void RemoveLeftoverPrivateFiles() {
    auto mail = MailDir();
    if (!mail) return;
    const fs::path dir = *mail / "tmp";
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) return;
    // Uploads whose owner has no stored sign-in: no page can send them.
    auto orphaned = db::Exec(
        "DELETE FROM email_attachment WHERE email_id = 0 AND crv_user_id NOT IN "
        "(SELECT resource_owner_id FROM oauth_access_tokens)");
    if (!orphaned) {
        logs::Error("private temporary folder not cleaned:", orphaned.error());
        return;
    }
    // What a row still names stays; any other file there is left over.
    const std::string prefix = (dir / "").string();
    auto named = db::Query("SELECT attachment_path FROM email_attachment WHERE substr(attachment_path, 1, ?) = ?",
                           {static_cast<int64_t>(prefix.size()), prefix});
    if (!named) {
        logs::Error("private temporary folder not cleaned:", named.error());
        return;
    }
    std::set<fs::path> kept;
    for (const auto& row : named->rows) kept.insert(fs::path(row[0].AsText()).lexically_normal());
    std::vector<fs::path> leftovers;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        if (!kept.contains(it->path().lexically_normal())) leftovers.push_back(it->path());
    for (const auto& path : leftovers) fs::remove_all(path, ec);
    if (*orphaned > 0 || !leftovers.empty())
        logs::Info("private temporary folder cleaned: uploads of users signed out", *orphaned, "files left over",
                   leftovers.size());
}

framework::Result<fs::path> CreatePrivateFile(std::string_view prefix) {
    auto dir = PrivateTempDir();
    if (!dir) return dir;
    auto file = netpgp::TempFile::CreateIn(*dir, prefix);
    if (!file) return framework::Fail(file.error());
    return file->Release();
}

bool SignedBySender(std::string_view toolOutput, const std::string& senderAddress) {
    const std::string keyId = GoodSignatureKeyId(toolOutput);
    if (keyId.empty()) return false;
    auto sender = GetCrvUserByEmail(senderAddress);
    if (sender && ValidateUserHasKey(*sender, keyId)) return true;
    logs::Info("User key does not exists", keyId);
    return false;
}

namespace {

// ReadDecryptedText of a text given up by its caller.
framework::Result<DecryptedParts> ReadEntity(std::string text) {
    auto message = mime::ParseMessage(AsEntity(std::move(text)));
    if (!message || !message->HasHeader("Content-Type")) return framework::Fail(kNotMimeEntity);
    DecryptedParts parts;
    parts.PartsLeftOut = message->PartsLeftOut;
    // Only the decrypted entity itself can be the signed content; a signed
    // entity nested in it proves nothing about the parts beside it.
    const mime::OwnSignature own = mime::FindOwnSignature(*message, false);
    if (own.Form != mime::SignedForm::None && own.CoversAll)
        parts.Signature.emplace(own.Covered, message->Leaves[own.SignatureLeaf].Body);
    // The bodies move into the parts: a large attachment is held once here.
    for (auto& leaf : message->Leaves) {
        // The signature parts of signed entities are no attachments.
        if (leaf.SignatureOf >= 0) continue;
        if (leaf.IsAttachment) {
            if (leaf.FileName.empty()) return framework::Fail(kFileNameParseFailed);
            parts.Attachments.emplace_back(leaf.FileName, std::move(leaf.Body));
            continue;
        }
        if (leaf.Body.empty()) continue;
        if (leaf.MediaType == "text/html") {
            parts.Html = mime::ValidUtf8(leaf.Body);
        } else if (leaf.MediaType == "text/plain") {
            parts.Plain = mime::ValidUtf8(leaf.Body);
        }
        // Inline parts of other types (images of a related body) are not
        // attachments of the message.
    }
    return parts;
}

}  // namespace

framework::Result<DecryptedParts> ReadDecryptedText(std::string_view text) { return ReadEntity(std::string(text)); }

namespace {

// The message's encrypted text decrypted into memory, bounded by
// netpgp::ClearTextBound of its size; whether the signature the tool checked
// while decrypting is good and the sender's, in `verified`.
framework::Result<std::string> DecryptedText(netpgp::ToolRunner& tool, const CrvEmail& email,
                                             const std::string& passphrase, bool& verified) {
    std::error_code ec;
    const auto encryptedSize = fs::file_size(email.EncryptedDataFileName, ec);
    const uint64_t bound = netpgp::ClearTextBound(ec ? 0 : encryptedSize);
    // The clear text passes through memory only: a kill of the program
    // while it decrypts leaves none of it in a folder.
    auto output = netpgp::MemoryFile::Create("decryptedtext.asc");
    if (!output) return framework::Fail(output.error());
    const auto run = netpgp::ExecuteCommandNew(
        tool, netpgp::DecryptCommand(passphrase, email.EncryptedDataFileName, output->PathText(), bound));
    logs::Debug("decryption of message", email.Id, "exit code", run.ExitCode);
    switch (run.ExitCode) {
    case netpgp::kDecryptNoSignature:
    case netpgp::kDecryptSignatureUncheckable:
    case netpgp::kDecryptBadSignature:
    case netpgp::kDecryptUnknownSigner: break;
    case netpgp::kDecryptGoodSignature: verified = SignedBySender(run.Stdout, email.FromEmailAddress); break;
    case netpgp::kDecryptOutputOverBound:
        logs::Warning("message not decrypted: its clear text would pass its bound", email.Id, "encrypted bytes",
                      ec ? 0 : encryptedSize, "bound", bound);
        return framework::Fail(kClearTextOverBound);
    default:
        return framework::Fail(run.Stderr.empty() ? std::string("Decryption failed") : run.Stderr,
                               framework::ErrorKind::Unauthorized);
    }
    auto text = output->Read();
    if (!text) logs::Error("netpgp error ", text.error().text);
    return text;
}

}  // namespace

framework::Result<DecryptedBody> DecryptEmailBody(netpgp::ToolRunner& tool, CrvEmail& email,
                                                  const std::string& passphrase) {
    if (email.EncryptedDataFileName.empty()) return framework::Fail("The message is not encrypted");
    bool verified = false;
    std::optional<DecryptedParts> parts;
    {
        // The clear text goes once it is read into parts.
        auto text = DecryptedText(tool, email, passphrase, verified);
        if (!text) return framework::Fail(text.error());
        auto read = ReadEntity(std::move(*text));
        if (!read) {
            logs::Error("Read multipart1 error", read.error().text);
            return framework::Fail(read.error());
        }
        parts = std::move(*read);
    }
    if (parts->PartsLeftOut)
        logs::Warning("decrypted parts past the bound not stored", email.Id, "attachments", parts->Attachments.size(),
                      "bound", mime::kMaxLeaves);
    // A signature the tool checked covers the whole decrypted text; one of a
    // multipart/signed entity that is the whole decrypted text covers its
    // first part, which holds every other part of it.
    if (!verified && parts->Signature)
        verified = static_cast<bool>(
            VerifySignedBytes(tool, parts->Signature->first, parts->Signature->second, email.FromEmailAddress));

    // Attachments: kept when they are the ones already stored, else replaced.
    const auto rows = AttachmentRows(email.Id);
    std::optional<std::vector<StoredAttachment>> replace;
    if (!(email.IsDownloaded == 1 && SameAttachments(rows, *parts))) {
        auto written = WriteAttachments(email, *parts);
        if (!written) return framework::Fail(written.error());
        replace = std::move(*written);
    }
    // The verdict is judged anew at every opening, so that one stored by an
    // earlier judgement that counted signatures covering less than what is
    // shown does not outlive it. Only a verdict of the download stands beside
    // it: a signature over the ciphertext by a top-level multipart/signed.
    email.IsVerified = verified || (email.IsVerified == 1 && IsSignedAtTop(email.ContentType)) ? 1 : 0;
    if (!parts->Attachments.empty()) email.HasAttachments = 1;
    email.IsDownloaded = 1;
    StoreDecrypted(email, replace ? &*replace : nullptr);
    if (parts->Html.empty()) return DecryptedBody{std::move(parts->Plain), false};
    return DecryptedBody{std::move(parts->Html), true};
}

}  // namespace models
