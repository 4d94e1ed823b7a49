/*
 * Finds or makes one user's key pair in the OpenPGP tool's ring and runs short texts through that
 * tool. Encryption and decryption both begin with GeneratePgpKeyForPassword, which returns early
 * when the public row exists, and then use a fresh pair of memory files: the text goes into the
 * input, the tool works from input to output, and the output is read back as the result.
 * PasswordPublicKey decides whether a pair counts as present, so a private row alone does not.
 */
#include "models/store/password_key.hpp"

#include <mutex>

#include "framework/log.hpp"
#include "lib/netpgp/netpgp.hpp"
#include "models/store/crv_user.hpp"
#include "models/store/key_ring_changes.hpp"
#include "models/store/pgp_key.hpp"

namespace models {

namespace orm = framework::orm;

namespace {

constexpr const char* kInputPrefix = "input_password_pgp_key.asc";
constexpr const char* kOutputPrefix = "output_password_pgp_key.asc";

// The owner's first public "password" row.
framework::Result<PgpKey> PasswordPublicKey(int64_t crvUserId) {
    auto key = orm::First<PgpKey>(
        {{"PgpKeyCrvUserId", std::to_string(crvUserId)}, {"Purpose", kPurposePassword}, {"KeyType", "public"}});
    // The new text keeps the kind NotFound, by which GeneratePgpKeyForPassword tells an owner
    // without a pair from a failed read.
    if (!key && key.error().Is(framework::ErrorKind::NotFound)) return framework::FailNotFound("No pgp key found");
    return key;
}

// Stores one half of a new pair as its own row. It returns nothing, so the caller goes on to the
// other half whatever happened to this one.
void StoreRow(int64_t crvUserId, const netpgp::GenerateKey& key, const char* keyType,
              framework::Result<std::string> content) {
    PgpKey row;
    row.PgpKeyCrvUserId = crvUserId;
    row.Fingerprint = key.Fingerprint;
    // SecretKey serves as the key's id: the same value selects the key in both exports, and
    // EncryptEmailPassword later passes it to the tool as KeyId.
    row.KeyId = key.SecretKey;
    row.Content = content.value_or("");
    row.KeyType = keyType;
    row.Purpose = kPurposePassword;
    row.IsActive = 1;
    if (!content) logs::Error("password key export failed", keyType, key.SecretKey);
    if (auto added = AddPgpKey(row); !added) logs::Error("password key insert failed", keyType, added.error());
}

// The two memory files of one call, the input holding text: the tool reads
// and writes clear secrets through them, never through a file on disk.
struct Files {
    netpgp::MemoryFile input;
    netpgp::MemoryFile output;
};

// Both files are created before any text is written, so a failed creation of the output leaves the
// secret unwritten.
framework::Result<Files> MakeFiles(const std::string& text) {
    auto input = netpgp::MemoryFile::Create(kInputPrefix);
    if (!input) return framework::Fail(input.error());
    auto output = netpgp::MemoryFile::Create(kOutputPrefix);
    if (!output) return framework::Fail(output.error());
    if (auto written = input->Write(text); !written) {
        logs::Warning("tm input file write error", written.error());
        return framework::Fail(written.error());
    }
    // The caller must keep the returned value until the output has been read, because the tool is
    // given only the two path texts, not the files.
    return Files{std::move(*input), std::move(*output)};
}

}  // namespace

framework::Status GeneratePgpKeyForPassword(netpgp::ToolRunner& runner, int64_t crvUserId) {
    // One generation at a time: a second first call for the same user waits
    // and then finds the pair instead of making another (RSA-4096 takes
    // seconds).
    static std::mutex generating;
    std::lock_guard lock(generating);
    auto existing = PasswordPublicKey(crvUserId);
    if (existing) return {};
    // Any error but NotFound stops here: after a failed read the pair may well exist, and
    // generating would give the owner a second one.
    if (!existing.error().Is(framework::ErrorKind::NotFound)) return framework::Fail(existing.error());
    auto user = GetCrvUserByCrvId(crvUserId);
    if (!user) return framework::FailNotFound("user not found in DB.");
    const std::string userId = user->FirstName + " " + user->LastName + " <" + user->PrimaryEmailAddress + ">";
    // A generation that does not list its key leaves none in the ring
    // (key_ring_changes.hpp): the record ends with the change, however it ends.
    auto change = KeyRingChange::Begin(runner);
    if (!change) return framework::Fail(change.error());
    auto key = netpgp::GenerateKeys(runner, "", userId, change->AddedKeysTo());
    // The tool's own error is replaced by this fixed text, whereas encryption and decryption pass
    // theirs on.
    if (!key) return framework::Fail("Password generation failed.");
    change->Listing({key->SecretKey, key->Fingerprint});
    // This is the row later calls look for: once it is stored, PasswordPublicKey finds it and no
    // further pair is made.
    StoreRow(crvUserId, *key, "public", netpgp::GetPublicKeyContent(runner, key->SecretKey));
    StoreRow(crvUserId, *key, "private", netpgp::GetPrivateKeyContent(runner, key->SecretKey, ""));
    return {};
}

framework::Result<std::string> EncryptEmailPassword(netpgp::ToolRunner& runner, int64_t crvUserId,
                                                    const std::string& secret) {
    if (auto made = GeneratePgpKeyForPassword(runner, crvUserId); !made) return framework::Fail(made.error());
    auto files = MakeFiles(secret);
    if (!files) return framework::Fail(files.error());
    // Looked up here because the call above returns only a status, not the key it found or made.
    auto key = PasswordPublicKey(crvUserId);
    if (!key) return framework::Fail(key.error());
    if (auto run = netpgp::EncryptFile(runner, key->KeyId, files->input.PathText(), files->output.PathText()); !run)
        return framework::Fail(run.error());
    return files->output.Read();
}

framework::Result<std::string> DecryptEmailPassword(netpgp::ToolRunner& runner, int64_t crvUserId,
                                                    const std::string& armoured) {
    if (auto made = GeneratePgpKeyForPassword(runner, crvUserId); !made) return framework::Fail(made.error());
    auto files = MakeFiles(armoured);
    if (!files) return framework::Fail(files.error());
    // The key found is not passed to DecryptFile; the lookup only makes a missing public row fail
    // before the tool runs.
    if (auto key = PasswordPublicKey(crvUserId); !key) return framework::Fail(key.error());
    if (auto run = netpgp::DecryptFile(runner, "", files->input.PathText(), files->output.PathText()); !run)
        return framework::Fail(run.error());
    return files->output.Read();
}

}  // namespace models
