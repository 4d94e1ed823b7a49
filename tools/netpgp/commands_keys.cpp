// Key-ring commands: list, generate, export, import, change of passphrase,
// user-id changes and the removal of a key.

#include "commands.hpp"
#include "console.hpp"
#include "key_listing.hpp"
#include "keyring.hpp"

#include <cctype>

namespace netpgp {
namespace {

constexpr const char* kInvalidPassphrase = "Invalid passphrase provided";

// RSA sizes librnp generates, and the iteration counts the iterated and salted
// S2K can encode (the smallest and largest coded count).
constexpr uint64_t kMinBits = 1024, kMaxBits = 16384;
constexpr uint64_t kMinS2kCount = 1024, kMaxS2kCount = 65011712;

// `key` and every subkey that holds secret material, primary first.
std::vector<Key> SecretParts(rnp_ffi_t ffi, rnp_key_handle_t primary) {
    std::vector<Key> parts;
    parts.push_back(ByFingerprint(ffi, Fingerprint(primary)));
    for (auto& sub : Subkeys(primary))
        if (HasSecret(sub.get())) parts.push_back(std::move(sub));
    return parts;
}

// Whether `passphrase` opens `key`. An unprotected key is opened only by the
// empty passphrase, so that a caller who believes the key protected learns
// otherwise instead of handing it on in the clear.
bool PassphraseOpens(rnp_key_handle_t key, const std::string& passphrase) {
    if (!IsProtected(key)) return passphrase.empty();
    if (rnp_key_unlock(key, passphrase.c_str()) != RNP_SUCCESS) return false;
    rnp_key_lock(key);
    return true;
}

std::string SignatureType(rnp_signature_handle_t sig) {
    RnpString type;
    rnp_signature_get_type(sig, type.out());
    return type.str();
}

// Whether `sig` is of an accepted type, made by the key with fingerprint
// `fpr`, and verifies (an expired signature was still made by that key).
bool ValidSelfSignature(rnp_signature_handle_t sig, const std::string& fpr, bool (*typeOk)(const std::string&)) {
    if (!typeOk(SignatureType(sig))) return false;
    Key signer;
    if (rnp_signature_get_signer(sig, signer.out()) != RNP_SUCCESS || !signer) return false;
    if (Fingerprint(signer.get()) != fpr) return false;
    rnp_result_t rc = rnp_signature_is_valid(sig, 0);
    return rc == RNP_SUCCESS || rc == RNP_ERROR_SIGNATURE_EXPIRED;
}

bool IsCertification(const std::string& type) { return type.starts_with("certification ("); }
bool IsSubkeyBinding(const std::string& type) { return type == "subkey binding"; }

// Whether one of the `count` signatures that `at(i, &handle)` gives out is a
// valid self-signature of an accepted type.
template <class SignatureAt>
bool AnySelfSignature(size_t count, SignatureAt at, const std::string& fpr, bool (*typeOk)(const std::string&)) {
    for (size_t i = 0; i < count; ++i) {
        Signature sig;
        if (at(i, sig.out()) == RNP_SUCCESS && ValidSelfSignature(sig.get(), fpr, typeOk)) return true;
    }
    return false;
}

bool UserIdSelfSigned(rnp_uid_handle_t uid, const std::string& fpr) {
    size_t count = 0;
    rnp_uid_get_signature_count(uid, &count);
    auto at = [uid](size_t i, rnp_signature_handle_t* sig) { return rnp_uid_get_signature_at(uid, i, sig); };
    return AnySelfSignature(count, at, fpr, IsCertification);
}

bool SubkeyBound(rnp_key_handle_t sub, const std::string& fpr) {
    size_t count = 0;
    rnp_key_get_signature_count(sub, &count);
    auto at = [sub](size_t i, rnp_signature_handle_t* sig) { return rnp_key_get_signature_at(sub, i, sig); };
    return AnySelfSignature(count, at, fpr, IsSubkeyBinding);
}

// Keeps of every key in `store` (a scratch store holding a file to import)
// only what its owner signed, as gpg imports: user ids with a valid
// self-certification, subkeys with a valid binding signature, and no signature
// that fails to verify. Returns the key id of the first key left without a user
// id, or an empty text.
std::string KeepSelfSigned(rnp_ffi_t store) {
    for (const auto& fpr : PrimaryFingerprints(store)) {
        Key primary = ByFingerprint(store, fpr);
        Check(rnp_key_remove_signatures(primary.get(), RNP_KEY_SIGNATURE_INVALID, nullptr, nullptr),
              "Cannot check signatures");
        size_t uids = 0;
        rnp_key_get_uid_count(primary.get(), &uids);
        for (size_t i = uids; i-- > 0;) {
            Uid uid;
            Check(rnp_key_get_uid_handle_at(primary.get(), i, uid.out()), "Cannot check user ids");
            if (!UserIdSelfSigned(uid.get(), fpr))
                Check(rnp_uid_remove(primary.get(), uid.get()), "Cannot drop user id");
        }
        for (auto& sub : Subkeys(primary.get())) {
            if (SubkeyBound(sub.get(), fpr)) continue;
            uint32_t parts = RNP_KEY_REMOVE_PUBLIC | (HasSecret(sub.get()) ? RNP_KEY_REMOVE_SECRET : 0);
            Check(rnp_key_remove(sub.get(), parts), "Cannot drop subkey");
        }
        if (UserIds(primary.get()).empty()) return KeyId(primary.get());
    }
    return {};
}

Key SecretKeyOrFail(rnp_ffi_t ffi, const std::string& keyid) {
    Key key = FindPrimary(ffi, keyid);
    if (!key || !HasSecret(key.get())) throw Failure("Key " + keyid + " not found");
    return key;
}

}  // namespace

int ListKeys() {
    KeyRing ring(Access::kRead);
    ring.ReleaseLock();
    std::string text;
    for (const auto& fpr : PrimaryFingerprints(ring.ffi()))
        text += KeyBlock(ByFingerprint(ring.ffi(), fpr).get(), false);
    console::Out(text);
    return 0;
}

int GenerateKey(const Options& o, const std::string& passphrase) {
    auto bits = ParseNumber(o.numbits.value_or("4096"));
    if (!bits || *bits < kMinBits || *bits > kMaxBits) throw Failure("Invalid key size " + o.numbits.value_or(""));
    if (o.s2kMode && *o.s2kMode != "3")
        throw Failure("Unsupported S2K mode " + *o.s2kMode + " (only 3, iterated and salted)");
    // Without --s2k-count librnp calibrates the count itself.
    std::optional<uint64_t> count;
    if (o.s2kCount) {
        count = ParseNumber(*o.s2kCount);
        if (!count || *count < kMinS2kCount || *count > kMaxS2kCount) throw Failure("Invalid S2K count " + *o.s2kCount);
    }

    // A damaged ring fails the run before seconds are spent on the key.
    { KeyRing check(Access::kRead); }
    // The key is made in a store of its own, with no lock on the ring: RSA-4096
    // takes seconds, and every other run (listings, exports, decryptions) keeps
    // working meanwhile. Only adding it to the ring takes the exclusive lock.
    Ffi scratch = NewFfi();
    rnp_ffi_t ffi = scratch.get();
    auto protect = [&](rnp_op_generate_t op) {
        if (passphrase.empty()) return;
        Check(rnp_op_generate_set_protection_password(op, passphrase.c_str()), "Key generation failed");
        Check(rnp_op_generate_set_protection_cipher(op, "AES256"), "Key generation failed");
        Check(rnp_op_generate_set_protection_hash(op, "SHA256"), "Key generation failed");
        if (count)
            Check(rnp_op_generate_set_protection_iterations(op, static_cast<uint32_t>(*count)),
                  "Key generation failed");
    };

    GenerateOp op;
    Check(rnp_op_generate_create(op.out(), ffi, "RSA"), "Key generation failed");
    Check(rnp_op_generate_set_bits(op.get(), static_cast<uint32_t>(*bits)), "Key generation failed");
    Check(rnp_op_generate_set_userid(op.get(), o.userid->c_str()), "Key generation failed");
    Check(rnp_op_generate_add_usage(op.get(), "sign"), "Key generation failed");
    Check(rnp_op_generate_add_usage(op.get(), "certify"), "Key generation failed");
    Check(rnp_op_generate_set_expiration(op.get(), 0), "Key generation failed");
    protect(op.get());
    Check(rnp_op_generate_execute(op.get()), "Key generation failed");
    Key primary;
    Check(rnp_op_generate_get_key(op.get(), primary.out()), "Key generation failed");

    if (o.subkeys) {
        if (!passphrase.empty()) Check(rnp_key_unlock(primary.get(), passphrase.c_str()), "Key generation failed");
        GenerateOp sub;
        Check(rnp_op_generate_subkey_create(sub.out(), ffi, primary.get(), "RSA"), "Subkey generation failed");
        Check(rnp_op_generate_set_bits(sub.get(), static_cast<uint32_t>(*bits)), "Subkey generation failed");
        Check(rnp_op_generate_add_usage(sub.get(), "encrypt"), "Subkey generation failed");
        Check(rnp_op_generate_set_expiration(sub.get(), 0), "Subkey generation failed");
        protect(sub.get());
        Check(rnp_op_generate_execute(sub.get()), "Subkey generation failed");
        rnp_key_lock(primary.get());
    }
    const std::string fpr = Fingerprint(primary.get());
    const std::string madePublic = SaveKeys(ffi, RNP_LOAD_SAVE_PUBLIC_KEYS);
    const std::string madeSecret = SaveKeys(ffi, RNP_LOAD_SAVE_SECRET_KEYS);

    KeyRing ring(Access::kWrite);
    if (o.addedKeysTo) NoteAddedKeys(*o.addedKeysTo, ring.ffi(), {fpr});
    for (const std::string* made : {&madePublic, &madeSecret}) {
        Input in = MemoryInput(*made);
        Check(rnp_import_keys(ring.ffi(), in.get(), RNP_LOAD_SAVE_PUBLIC_KEYS | RNP_LOAD_SAVE_SECRET_KEYS, nullptr),
              "Key generation failed");
    }
    ring.Save();
    console::Out(KeyBlock(ByFingerprint(ring.ffi(), fpr).get(), true));
    return 0;
}

int ExportKey(const Options& o, const std::string& passphrase, bool secret) {
    KeyRing ring(Access::kRead);
    ring.ReleaseLock();
    const std::string& keyid = *o.keyid;
    Key key = secret ? SecretKeyOrFail(ring.ffi(), keyid) : FindPrimary(ring.ffi(), keyid);
    if (!key) throw Failure("Key " + keyid + " not found");
    // The secret key leaves the ring still protected as stored; the passphrase
    // only proves that the caller may have it.
    if (secret && !PassphraseOpens(key.get(), passphrase)) throw Failure(kInvalidPassphrase);

    uint32_t flags = (secret ? RNP_KEY_EXPORT_SECRET : RNP_KEY_EXPORT_PUBLIC) | RNP_KEY_EXPORT_SUBKEYS |
                     (o.armor ? RNP_KEY_EXPORT_ARMORED : 0);
    Output out;
    Check(rnp_output_to_memory(out.out(), 0), "Export failed");
    Check(rnp_key_export(key.get(), out.get(), flags), "Export failed");
    console::WriteFile(*o.output, MemoryContent(out.get()));
    return 0;
}

int ImportPublicKey(const Options& o) {
    const std::string marker = "parse_pubkey: parse_pubkey_data failed";
    std::string data;
    try {
        data = console::ReadFile(o.files[0]);
    } catch (const Failure& e) {
        throw Failure(marker + ": " + e.what());
    }
    // Read the file on its own first: a bad file leaves the ring untouched.
    Ffi scratch = NewFfi();
    {
        Input in = MemoryInput(data);
        rnp_result_t rc = rnp_import_keys(scratch.get(), in.get(), RNP_LOAD_SAVE_PUBLIC_KEYS, nullptr);
        if (rc != RNP_SUCCESS) throw Failure(marker + ": " + ResultText(rc));
    }
    std::vector<std::string> fprs = PrimaryFingerprints(scratch.get());
    if (fprs.empty()) throw Failure(marker + ": no public key found");
    if (std::string bare = KeepSelfSigned(scratch.get()); !bare.empty())
        throw Failure(marker + ": key " + bare + " has no valid user id");

    // A key the ring holds already takes what the file adds to it (subkeys,
    // user ids, signatures of its owner): a contact's key that gained a new
    // encryption subkey must reach the ring under the same key id. Nothing the
    // ring holds is removed, a secret half included.
    KeyRing ring(Access::kWrite);
    if (o.addedKeysTo) NoteAddedKeys(*o.addedKeysTo, ring.ffi(), fprs);
    std::string kept = SaveKeys(scratch.get(), RNP_LOAD_SAVE_PUBLIC_KEYS);
    Input in = MemoryInput(kept);
    Check(rnp_import_keys(ring.ffi(), in.get(), RNP_LOAD_SAVE_PUBLIC_KEYS, nullptr), marker);
    ring.Save();
    std::string text;
    for (const auto& fpr : fprs) text += KeyBlock(ByFingerprint(ring.ffi(), fpr).get(), false);
    console::Out(text);
    return 0;
}

int ImportSecretKey(const Options& o, const std::string& passphrase) {
    const std::string unreadable = "Unable to read secret key in imported file. ";
    std::string data;
    try {
        data = console::ReadFile(o.files[0]);
    } catch (const Failure& e) {
        throw Failure(unreadable + e.what());
    }
    const uint32_t both = RNP_LOAD_SAVE_PUBLIC_KEYS | RNP_LOAD_SAVE_SECRET_KEYS;
    Ffi scratch = NewFfi();
    {
        Input in = MemoryInput(data);
        rnp_result_t rc = rnp_import_keys(scratch.get(), in.get(), both, nullptr);
        if (rc != RNP_SUCCESS) throw Failure("Error: Format error " + ResultText(rc));
    }
    std::vector<std::string> fprs;
    for (const auto& fpr : PrimaryFingerprints(scratch.get())) {
        Key primary = ByFingerprint(scratch.get(), fpr);
        bool anySecret = false;
        for (const auto& part : SecretParts(scratch.get(), primary.get()))
            anySecret = anySecret || HasSecret(part.get());
        if (anySecret) fprs.push_back(fpr);
    }
    if (fprs.empty()) throw Failure(unreadable + "No secret key found");
    // Every protected part must open with the passphrase given.
    for (const auto& fpr : fprs) {
        Key primary = ByFingerprint(scratch.get(), fpr);
        for (const auto& part : SecretParts(scratch.get(), primary.get())) {
            if (!HasSecret(part.get()) || !IsProtected(part.get())) continue;
            if (rnp_key_unlock(part.get(), passphrase.c_str()) != RNP_SUCCESS)
                throw Failure("Passphrase may be invalid");
            rnp_key_lock(part.get());
        }
    }

    // Only what the owners signed reaches the ring, where it merges with a key
    // already held.
    if (std::string bare = KeepSelfSigned(scratch.get()); !bare.empty())
        throw Failure(unreadable + "Key " + bare + " has no valid user id");
    const std::string keptPublic = SaveKeys(scratch.get(), RNP_LOAD_SAVE_PUBLIC_KEYS);
    const std::string keptSecret = SaveKeys(scratch.get(), RNP_LOAD_SAVE_SECRET_KEYS);

    KeyRing ring(Access::kWrite);
    // Every key of the file goes into the ring, those without a secret part too.
    if (o.addedKeysTo) NoteAddedKeys(*o.addedKeysTo, ring.ffi(), PrimaryFingerprints(scratch.get()));
    for (const std::string* kept : {&keptPublic, &keptSecret}) {
        Input in = MemoryInput(*kept);
        Check(rnp_import_keys(ring.ffi(), in.get(), both, nullptr), "Error: Format error");
    }
    ring.Save();
    std::string text;
    for (const auto& fpr : fprs) text += KeyBlock(ByFingerprint(ring.ffi(), fpr).get(), true);
    console::Out(text);
    return 0;
}

int ChangePassphrase(const Options& o, const std::string& oldPassphrase, const std::string& newPassphrase) {
    KeyRing ring(Access::kWrite);
    Key key = SecretKeyOrFail(ring.ffi(), *o.keyid);
    // The passphrase is stored per key: re-protect the primary and each subkey.
    // All of them are opened before any is changed, and nothing is saved unless
    // every one succeeded.
    std::vector<Key> parts = SecretParts(ring.ffi(), key.get());
    for (auto& part : parts) {
        if (!IsProtected(part.get())) {
            if (!oldPassphrase.empty()) throw Failure(kInvalidPassphrase);
            continue;
        }
        if (rnp_key_unprotect(part.get(), oldPassphrase.c_str()) != RNP_SUCCESS) throw Failure(kInvalidPassphrase);
    }
    if (!newPassphrase.empty()) {
        for (auto& part : parts)
            Check(rnp_key_protect(part.get(), newPassphrase.c_str(), "AES256", nullptr, "SHA256", 0),
                  "Cannot protect key");
    }
    ring.Save();
    return 0;
}

int AddUserId(const Options& o, const std::string& passphrase) {
    KeyRing ring(Access::kWrite);
    Key key = SecretKeyOrFail(ring.ffi(), *o.keyid);
    for (const auto& uid : UserIds(key.get()))
        if (uid == o.commandUserId) throw Failure("User id already on key " + *o.keyid);
    if (IsProtected(key.get()) && rnp_key_unlock(key.get(), passphrase.c_str()) != RNP_SUCCESS)
        throw Failure(kInvalidPassphrase);
    Check(rnp_key_add_uid(key.get(), o.commandUserId.c_str(), "SHA256", 0, 0, false), "Cannot add user id");
    rnp_key_lock(key.get());
    ring.Save();
    return 0;
}

int DeleteUserId(const Options& o) {
    KeyRing ring(Access::kWrite);
    Key key = FindPrimary(ring.ffi(), *o.keyid);
    if (!key) throw Failure("Key " + *o.keyid + " not found");
    std::vector<std::string> uids = UserIds(key.get());
    for (size_t i = 0; i < uids.size(); ++i) {
        if (uids[i] != o.commandUserId) continue;
        Uid uid;
        Check(rnp_key_get_uid_handle_at(key.get(), i, uid.out()), "Cannot delete user id");
        Check(rnp_uid_remove(key.get(), uid.get()), "Cannot delete user id");
        ring.Save();
        return 0;
    }
    throw Failure("User id not found on key " + *o.keyid);
}

int DeleteKey(const Options& o) {
    KeyRing ring(Access::kWrite);
    Key key = FindPrimary(ring.ffi(), *o.keyid);
    std::string wanted = *o.keyid;
    for (char& c : wanted) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // A subkey's id leads to its primary key: refused, never the whole key.
    if (!key || !Fingerprint(key.get()).ends_with(wanted)) throw Failure("Key " + *o.keyid + " not found");
    // librnp refuses to remove a part the key does not have: a key held
    // without its secret (a contact's) has only its public part removed. A
    // subkey's secret part under a primary key held without one goes first.
    const std::string failed = "Cannot delete key " + *o.keyid;
    const bool secret = HasSecret(key.get());
    if (!secret) {
        for (auto& sub : Subkeys(key.get()))
            if (HasSecret(sub.get())) Check(rnp_key_remove(sub.get(), RNP_KEY_REMOVE_SECRET), failed);
    }
    bool hasPublic = false;
    Check(rnp_key_have_public(key.get(), &hasPublic), failed);
    uint32_t parts =
        RNP_KEY_REMOVE_SUBKEYS | (hasPublic ? RNP_KEY_REMOVE_PUBLIC : 0u) | (secret ? RNP_KEY_REMOVE_SECRET : 0u);
    Check(rnp_key_remove(key.get(), parts), failed);
    ring.Save();
    return 0;
}

}  // namespace netpgp
