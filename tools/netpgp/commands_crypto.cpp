// Message commands: encrypt, sign and encrypt, decrypt, sign and verify.
// Results are built in memory and written to the output file only once the
// whole operation succeeded. Decryption alone streams into its output file,
// which a failed run leaves empty, so it never leaves partial plaintext.

#include "commands.hpp"
#include "console.hpp"
#include "key_listing.hpp"
#include "keyring.hpp"
#include "packet_layers.hpp"
#include "packet_reader.hpp"
#include "rsa_session_key.hpp"
#include "session_key_packets.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace netpgp {
namespace {

constexpr const char* kBadPassphrase = "Bad passphrase";
// Bound of a decryption's output without --max-output: a small compressed
// message can expand to any size.
constexpr uint64_t kDefaultMaxOutput = uint64_t{1} << 30;

// The output file of a decryption, written while librnp produces the
// plaintext and counted against a bound: past it every write is refused,
// which stops the decryption. Unless Keep() is called the file is emptied on
// the way out, and removed when this run created it.
class BoundedOutputFile {
public:
    BoundedOutputFile(const std::string& path, uint64_t limit) : path_(path), limit_(limit) {
        Check(rnp_output_to_callback(out_.out(), &Write, &Close, this), "Decryption failed");
        struct stat st;
        created_ = ::stat(path.c_str(), &st) != 0;
        fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd_ < 0) throw Failure("cannot open " + path + ": " + std::strerror(errno));
    }
    ~BoundedOutputFile() {
        out_.reset();
        if (fd_ < 0) return;
        if (!kept_) (void)::ftruncate(fd_, 0);
        ::close(fd_);
        if (!kept_ && created_) ::unlink(path_.c_str());
    }
    BoundedOutputFile(const BoundedOutputFile&) = delete;
    BoundedOutputFile& operator=(const BoundedOutputFile&) = delete;

    rnp_output_t get() const { return out_.get(); }
    bool overLimit() const { return overLimit_; }

    // Hands what librnp still holds to the file and keeps it. Throws Failure.
    void Keep() {
        out_.reset();
        if (overLimit_) throw OutputOverBound(LimitText());
        if (error_ != 0) throw Failure("cannot write " + path_ + ": " + std::strerror(error_));
        if (::close(std::exchange(fd_, -1)) != 0) throw Failure("cannot write " + path_ + ": " + std::strerror(errno));
        kept_ = true;
    }

    std::string LimitText() const {
        return "Decryption failed: the output exceeds the limit of " + std::to_string(limit_) + " bytes";
    }

private:
    static bool Write(void* ctx, const void* buf, size_t len) {
        auto* self = static_cast<BoundedOutputFile*>(ctx);
        if (self->overLimit_ || self->error_ != 0) return false;
        if (len > self->limit_ - self->written_) {
            self->overLimit_ = true;
            return false;
        }
        const char* p = static_cast<const char*>(buf);
        for (size_t left = len; left > 0;) {
            ssize_t n = ::write(self->fd_, p, left);
            if (n < 0) {
                if (errno == EINTR) continue;
                self->error_ = errno;
                return false;
            }
            p += n;
            left -= static_cast<size_t>(n);
        }
        self->written_ += len;
        return true;
    }
    static void Close(void*, bool) {}

    std::string path_;
    uint64_t limit_;
    uint64_t written_ = 0;
    bool overLimit_ = false;
    int error_ = 0;
    bool created_ = false;
    bool kept_ = false;
    int fd_ = -1;
    Output out_;
};

// Hands librnp the one passphrase of the run and counts how often it was asked.
struct PassphraseProvider {
    std::string passphrase;
    int requests = 0;

    static bool Callback(rnp_ffi_t, void* ctx, rnp_key_handle_t, const char*, char buf[], size_t len) {
        auto* self = static_cast<PassphraseProvider*>(ctx);
        ++self->requests;
        if (self->passphrase.size() + 1 > len) return false;
        std::memcpy(buf, self->passphrase.c_str(), self->passphrase.size() + 1);
        return true;
    }
    void Install(rnp_ffi_t ffi) { rnp_ffi_set_pass_provider(ffi, &Callback, this); }
};

// The secret signing key `keyid`, opened with the passphrase.
Key OpenSigningKey(rnp_ffi_t ffi, const std::string& keyid, const std::string& passphrase) {
    Key key = FindPrimary(ffi, keyid);
    if (!key || !HasSecret(key.get())) throw Failure("Key " + keyid + " not found");
    if (IsProtected(key.get()) && rnp_key_unlock(key.get(), passphrase.c_str()) != RNP_SUCCESS)
        throw Failure(std::string(kBadPassphrase) + " for key " + keyid);
    return key;
}

struct SignatureResult {
    rnp_result_t status = RNP_ERROR_GENERIC;
    std::string signer;  // primary key id of the signer, when the key is in the ring
    std::string issuer;  // key id named by the signature
    uint32_t created = 0;
};

std::vector<SignatureResult> Signatures(rnp_ffi_t ffi, rnp_op_verify_t op) {
    std::vector<SignatureResult> result;
    size_t count = 0;
    rnp_op_verify_get_signature_count(op, &count);
    for (size_t i = 0; i < count; ++i) {
        rnp_op_verify_signature_t sig = nullptr;
        if (rnp_op_verify_get_signature_at(op, i, &sig) != RNP_SUCCESS) continue;
        SignatureResult r;
        r.status = rnp_op_verify_signature_get_status(sig);
        rnp_op_verify_signature_get_times(sig, &r.created, nullptr);
        Key key;
        if (rnp_op_verify_signature_get_key(sig, key.out()) == RNP_SUCCESS && key) {
            Key primary = PrimaryOf(ffi, key.get());
            r.signer = KeyId(primary ? primary.get() : key.get());
        }
        Signature handle;
        if (rnp_op_verify_signature_get_handle(sig, handle.out()) == RNP_SUCCESS) {
            RnpString id;
            rnp_signature_get_keyid(handle.get(), id.out());
            r.issuer = id.str();
            for (auto& c : r.issuer) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
        result.push_back(std::move(r));
    }
    return result;
}

std::string GoodSignatureLines(const std::string& path, const SignatureResult& s) {
    return "Good signature for " + path + " made " + UtcDateTime(s.created) + " UTC\n" + "Signer's KeyID: \"" +
           s.signer + "\"\n";
}

// The text with every line ending turned into CR LF, or into LF.
std::string WithCrLf(const std::string& text) {
    std::string out;
    out.reserve(text.size() + text.size() / 32);
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out += '\r';
        out += text[i];
    }
    return out;
}

std::string WithLf(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        out += text[i];
    }
    return out;
}

// Whether a text-mode signature over `data` can be made through the cleartext
// form: no NUL, no CR outside CR LF, no blank or tab before a line end.
bool IsCanonicalText(const std::string& data) {
    for (size_t i = 0; i < data.size(); ++i) {
        char c = data[i];
        if (c == '\0') return false;
        if (c == '\r' && (i + 1 >= data.size() || data[i + 1] != '\n')) return false;
        if (c == ' ' || c == '\t') {
            size_t j = i + 1;
            if (j >= data.size() || data[j] == '\n' || data[j] == '\r') return false;
        }
    }
    return true;
}

// The armoured signature block at the end of a cleartext-signed message
// (dash escaping keeps the signed text from holding such a line), dearmoured
// unless `armor`.
std::string SignatureBlock(const std::string& cleartext, bool armor) {
    static const std::string kBegin = "-----BEGIN PGP SIGNATURE-----";
    size_t at = cleartext.rfind(kBegin);
    if (at == std::string::npos) throw Failure("Signing failed: no signature produced");
    std::string block = cleartext.substr(at);
    if (armor) return block;
    Input in = MemoryInput(block);
    Output out = MemoryOutput();
    Check(rnp_dearmor(in.get(), out.get()), "Signing failed");
    return MemoryContent(out.get());
}

std::string_view TrimLineEnd(std::string_view line) {
    size_t end = line.find_last_not_of(" \t\r");
    return end == std::string_view::npos ? std::string_view() : line.substr(0, end + 1);
}

// The part of `data` to verify. An armoured signed message must be the one
// block of the input, with nothing but blank lines around it, which are cut
// off; librnp would verify the first block it finds and ignore text after it,
// which a reader would take as signed. Nothing when other text is present.
// Input without such a block (binary data, plain text) is left whole to librnp.
std::optional<std::string_view> SignedBlock(std::string_view data) {
    static constexpr std::string_view kClearBegin = "-----BEGIN PGP SIGNED MESSAGE-----";
    static constexpr std::string_view kClearEnd = "-----END PGP SIGNATURE-----";
    static constexpr std::string_view kSignatureBegin = "-----BEGIN PGP SIGNATURE-----";
    static constexpr std::string_view kMessageBegin = "-----BEGIN PGP MESSAGE-----";
    static constexpr std::string_view kMessageEnd = "-----END PGP MESSAGE-----";

    struct Line {
        std::string_view text;  // without line end and trailing blanks
        size_t start, next;     // offsets of the line and of the one after it
    };
    std::vector<Line> lines;
    for (size_t start = 0; start < data.size();) {
        size_t nl = data.find('\n', start);
        size_t end = nl == std::string_view::npos ? data.size() : nl;
        size_t next = nl == std::string_view::npos ? data.size() : nl + 1;
        lines.push_back({TrimLineEnd(data.substr(start, end - start)), start, next});
        start = next;
    }
    bool armoured = false;
    for (const Line& line : lines) armoured = armoured || line.text == kClearBegin || line.text == kMessageBegin;
    if (!armoured) return data;

    size_t first = 0, last = lines.size() - 1;
    while (lines[first].text.empty()) ++first;
    while (lines[last].text.empty()) --last;
    const bool clear = lines[first].text == kClearBegin;
    if (!clear && lines[first].text != kMessageBegin) return std::nullopt;
    if (last == first || lines[last].text != (clear ? kClearEnd : kMessageEnd)) return std::nullopt;
    // Dash escaping keeps the signed text from holding a line that begins with
    // five dashes: inside the block the only such line is the one that opens
    // the signature of a cleartext message.
    size_t armourLines = 0;
    for (size_t i = first + 1; i < last; ++i) {
        if (!lines[i].text.starts_with("-----")) continue;
        if (!clear || lines[i].text != kSignatureBegin) return std::nullopt;
        ++armourLines;
    }
    if (armourLines != (clear ? 1u : 0u)) return std::nullopt;
    return data.substr(lines[first].start, lines[last].next - lines[first].start);
}

constexpr const char* kBadClearSignedHeader =
    "Verification failed: the header of the signed message holds a line other than \"Hash:\" lines naming "
    "RIPEMD160, SHA1, SHA224, SHA256, SHA384 or SHA512";

// Whether `value` (what follows "Hash: ") is a comma-separated list of the
// hash algorithms a cleartext signature may name, each written exactly so.
bool NamesKnownHashes(std::string_view value) {
    static constexpr std::string_view kKnown[] = {"RIPEMD160", "SHA1", "SHA224", "SHA256", "SHA384", "SHA512"};
    while (true) {
        const size_t comma = value.find(',');
        std::string_view name = value.substr(0, comma);
        const size_t from = name.find_first_not_of(" \t");
        const size_t to = name.find_last_not_of(" \t");
        name = from == std::string_view::npos ? std::string_view() : name.substr(from, to - from + 1);
        if (std::find(std::begin(kKnown), std::end(kKnown), name) == std::end(kKnown)) return false;
        if (comma == std::string_view::npos) return true;
        value.remove_prefix(comma + 1);
    }
}

// A cleartext signed message (RFC 4880, section 7) as SignedBlock gave it:
// between its header line and the blank line before the signed text stand
// only "Hash:" lines, at least one, each naming known hash algorithms, as
// GnuPG takes them. librnp passes over any other line there, and a reader
// shown the block would take such a line for signed text. Throws Failure.
void CheckClearSignedHeader(std::string_view block) {
    size_t at = block.find('\n');
    size_t hashLines = 0;
    while (at != std::string_view::npos) {
        const size_t start = at + 1;
        at = block.find('\n', start);
        const std::string_view line =
            TrimLineEnd(block.substr(start, (at == std::string_view::npos ? block.size() : at) - start));
        if (line.empty()) break;
        if (!line.starts_with("Hash: ") || !NamesKnownHashes(line.substr(6))) throw Failure(kBadClearSignedHeader);
        ++hashLines;
    }
    if (at == std::string_view::npos || hashLines == 0) throw Failure(kBadClearSignedHeader);
}

// Why a decryption that librnp finished may not be taken: the data was not
// encrypted, or its integrity check failed. Empty when it may.
std::string ProtectionFault(rnp_op_verify_t op) {
    RnpString mode;
    bool intact = false;
    if (rnp_op_verify_get_protection_info(op, mode.out(), nullptr, &intact) != RNP_SUCCESS) return "Decryption failed";
    if (mode.str() == "none") return "Decryption failed: the message is not encrypted";
    if (!intact) return "Decryption failed: the integrity check failed";
    return {};
}

// Keeps the output of a finished decryption and reports its signatures: the
// lines of the good ones on stdout, the exit code of the strongest verdict.
int DecryptionDone(rnp_ffi_t ffi, rnp_op_verify_t op, BoundedOutputFile& out, const std::string& path) {
    std::vector<SignatureResult> sigs = Signatures(ffi, op);
    out.Keep();
    if (sigs.empty()) return kDecryptedUnsigned;

    std::string lines;
    bool bad = false, unknown = false;
    for (const auto& s : sigs) {
        if (s.status == RNP_SUCCESS && !s.signer.empty()) lines += GoodSignatureLines(path, s);
        else if (s.status == RNP_ERROR_SIGNATURE_INVALID) bad = true;
        else if (s.status == RNP_ERROR_KEY_NOT_FOUND) unknown = true;
    }
    if (!lines.empty()) {
        console::Out(lines);
        return kDecryptedGoodSignature;
    }
    if (bad) return kDecryptedBadSignature;
    if (unknown) return kDecryptedUnknownSigner;
    return kDecryptedSignatureUnchecked;
}

constexpr std::string_view kWildcardKeyId = "0000000000000000";

// Whether the message names a hidden recipient: a public-key encrypted
// session key packet whose key id is the wildcard 0 (gpg --throw-keyids).
bool NamesHiddenRecipient(rnp_op_verify_t op) {
    size_t count = 0;
    rnp_op_verify_get_recipient_count(op, &count);
    for (size_t i = 0; i < count; ++i) {
        rnp_recipient_handle_t recipient = nullptr;
        if (rnp_op_verify_get_recipient_at(op, i, &recipient) != RNP_SUCCESS) continue;
        RnpString id;
        if (rnp_recipient_get_keyid(recipient, id.out()) == RNP_SUCCESS && id.str() == kWildcardKeyId) return true;
    }
    return false;
}

// The 8 bytes of a key id given as 16 hex digits.
std::string KeyIdBytes(const std::string& hex) {
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

// Every secret key of the ring that can decrypt: each primary key and its
// subkeys, in key-ring order.
std::vector<Key> DecryptionKeys(rnp_ffi_t ffi) {
    std::vector<Key> keys;
    auto take = [&](Key key) {
        bool encrypts = false;
        if (key && HasSecret(key.get()) && rnp_key_allows_usage(key.get(), "encrypt", &encrypts) == RNP_SUCCESS &&
            encrypts)
            keys.push_back(std::move(key));
    };
    for (const auto& fingerprint : PrimaryFingerprints(ffi)) {
        Key primary = ByFingerprint(ffi, fingerprint);
        if (!primary) continue;
        for (Key& sub : Subkeys(primary.get())) take(std::move(sub));
        take(std::move(primary));
    }
    return keys;
}

// --- What one decryption may cost --------------------------------------------
//
// Each session key packet tried with a secret key costs a private-key
// operation (and librnp checks the key again each time it opens it for one),
// each password packet an S2K derivation whose count the sender picks. So a
// decryption first reads the packets that open the message, and every layer
// around them that opens without a key (packet_layers.hpp), and refuses it,
// before any key is tried, when it holds more than:
// - kMaxKeyTries tries of a secret key of the ring: a packet that names one
//   counts once on each librnp run that sees it, a hidden one once for each
//   secret key that can decrypt. Mail names a reader's key once (twice for a
//   reader with two encryption subkeys); a hidden-recipient message to two
//   dozen readers, tried with two keys of ours, stays below it;
// - kMaxPasswordPackets password packets: a message to passwords has one;
// - kMaxSessionKeyPackets session key packets in all: each is read and kept
//   by librnp, and no mail goes to a thousand keys.
// Layers inside the encrypted data are read by librnp alone, as it decrypts.
// The bounds hold there because librnp can open no key and get no password
// beyond what the message's own packets were granted (RunKeys, KeyPlan), so
// the packets of a layer below cost no private-key operation and no S2K
// derivation, and the signatures it holds are counted before any is checked
// (kMaxSignatures).
constexpr size_t kMaxKeyTries = 64;
constexpr size_t kMaxPasswordPackets = 4;
constexpr size_t kMaxSessionKeyPackets = 1024;
// What the compressed packets around the encrypted data may expand to while
// they are read for counting. Mail compresses inside the encryption only.
constexpr size_t kMaxExpandedAroundEncryption = size_t{1} << 20;
constexpr const char* kTooManyPackets = "Decryption failed: the message holds too many session key packets";
constexpr const char* kTooLargeToCount = "Decryption failed: the message's outer layers expand too far";
constexpr const char* kNoSuitableKey = "Decryption failed: no suitable secret key";
constexpr const char* kLayerBelow = "Decryption failed: an encrypted layer inside the message does not open";

// The secret keys of one decryption run. librnp tries a key that is usable
// (unlocked, or stored without protection) on every session key packet that
// names it, in the message's own layer and in any layer nested in its data,
// without asking anyone; one that is locked it opens once per packet, with a
// password it asks the passphrase provider for, and checks the key again
// each time. So in a run every key stays locked while librnp runs, and what
// the provider answers (KeyPlan) decides each try:
// - at the start every key stored without protection is sealed: protected in
//   memory under a password of the run's own (random, with the smallest S2K
//   count) and locked. Nothing saves the ring in a decryption;
// - Open unprotects a key (with the passphrase the first time, with the
//   run's password after that) and unlocks it: the RSA step reads its
//   numbers then;
// - Seal locks it again under the run's password, which only the provider
//   hands to librnp, for the tries a plan grants.
class RunKeys {
public:
    RunKeys(rnp_ffi_t ffi, const std::string& passphrase, bool trace, bool traceTries)
        : passphrase_(passphrase), trace_(trace), traceTries_(traceTries) {
        std::optional<rsa::SecretBytes> seal = rsa::OneOffPassword();
        if (!seal) throw Failure("Decryption failed: no random numbers");
        seal_.assign(seal->view());
        for (const std::string& fingerprint : PrimaryFingerprints(ffi)) {
            Key primary = ByFingerprint(ffi, fingerprint);
            if (!primary) continue;
            std::vector<Key> parts = Subkeys(primary.get());
            parts.push_back(std::move(primary));
            for (const Key& key : parts) {
                if (!HasSecret(key.get()) || IsProtected(key.get())) continue;
                keys_[Fingerprint(key.get())] = {State::kOpen, false};
                Seal(key.get());
            }
        }
    }
    ~RunKeys() { std::fill(seal_.begin(), seal_.end(), '\0'); }
    RunKeys(const RunKeys&) = delete;
    RunKeys& operator=(const RunKeys&) = delete;

    // Whether `key` is open now; opens it when it is not.
    bool Open(rnp_key_handle_t key) {
        const std::string fingerprint = Fingerprint(key);
        auto known = keys_.find(fingerprint);
        if (known == keys_.end()) {
            if (!HasSecret(key)) {
                keys_[fingerprint] = {State::kNoSecret, false};
                return false;
            }
            // The trace lets the tests count the openings of a run.
            if (trace_) console::Err("opening secret key " + KeyId(key) + "\n");
            const bool opened = rnp_key_unprotect(key, passphrase_.c_str()) == RNP_SUCCESS;
            known = keys_.insert({fingerprint, {opened ? State::kOpen : State::kRefused, true}}).first;
            if (!opened) return false;
        } else if (known->second.state == State::kSealed) {
            if (rnp_key_unprotect(key, seal_.c_str()) != RNP_SUCCESS) return false;
            known->second.state = State::kOpen;
        }
        if (known->second.state != State::kOpen) return false;
        // An unlocked key is used as it is; a merely unprotected one is checked
        // again by librnp for every packet it is tried on.
        (void)rnp_key_unlock(key, "");
        return true;
    }

    // Throws Failure when the key cannot be sealed: librnp would try an open
    // key on every packet of every layer without asking.
    void Seal(rnp_key_handle_t key) {
        auto known = keys_.find(Fingerprint(key));
        if (known == keys_.end() || known->second.state != State::kOpen) return;
        if (rnp_key_protect(key, seal_.c_str(), "AES256", nullptr, "SHA256", kSealIterations) != RNP_SUCCESS ||
            rnp_key_lock(key) != RNP_SUCCESS)
            throw Failure("Decryption failed: a secret key cannot be locked");
        known->second.state = State::kSealed;
    }

    // Whether `key` is sealed: the passphrase opened it (or it is stored
    // without protection), and the run's password opens it now.
    bool Sealed(rnp_key_handle_t key) const {
        return Is(key, [](const Entry& e) { return e.state == State::kSealed; });
    }
    // Writes the run's password for `key` into `buf`, as a passphrase
    // provider does; false when it does not fit.
    bool SealPassword(rnp_key_handle_t key, char buf[], size_t len) const {
        if (seal_.size() + 1 > len) return false;
        // The trace lets the tests count the tries of a run.
        if (traceTries_) console::Err("trying secret key " + KeyId(key) + "\n");
        std::memcpy(buf, seal_.c_str(), seal_.size() + 1);
        return true;
    }
    // Notes in the trace that librnp was given the passphrase for password packets.
    void NotePassphraseGiven() const {
        if (traceTries_) console::Err("trying the passphrase on password packets\n");
    }

    // Whether the passphrase was tried on `key` and did not open it.
    bool Refused(rnp_key_handle_t key) const {
        return Is(key, [](const Entry& e) { return e.state == State::kRefused; });
    }
    // Whether the passphrase opened `key`, a protected key.
    bool OpenedWithPassphrase(rnp_key_handle_t key) const {
        return Is(key, [](const Entry& e) {
            return e.byPassphrase && (e.state == State::kOpen || e.state == State::kSealed);
        });
    }

private:
    // The least iteration count of the iterated and salted S2K: the run's
    // password is random and never leaves the process.
    static constexpr size_t kSealIterations = 1024;
    enum class State { kNoSecret, kRefused, kOpen, kSealed };
    struct Entry {
        State state;
        bool byPassphrase;  // protected in the ring: opened with the passphrase
    };
    template <class Test>
    bool Is(rnp_key_handle_t key, Test test) const {
        auto known = keys_.find(Fingerprint(key));
        return known != keys_.end() && test(known->second);
    }

    const std::string& passphrase_;
    bool trace_;
    bool traceTries_;
    std::string seal_;  // the run's password: 32 random hex digits
    std::map<std::string, Entry> keys_;
};

// What librnp may try in one run. librnp asks the passphrase provider, layer
// by layer, for the key of each session key packet that names a secret key it
// holds (all of them locked: RunKeys), in the packets' order, and then, when
// no key opened the layer, once for the password of its password packets. The
// message's own layer comes first, and its packets are known beforehand: the
// plan has a slot for each of them that names a secret key of the ring, in
// their order, and grants the ones a road may try.
struct KeyPlan {
    struct Slot {
        std::string fingerprint;  // of the key the packet names
        bool grant = false;
    };
    std::vector<Slot> slots;
};

// The passphrase provider of one librnp run. A key request gets the run's
// password only when it is the next one the plan expects and the plan grants
// it; any other is refused: once the message's own packets are done, every
// request comes from a layer below, so however many packets those layers
// hold, none of them costs a private-key operation beyond the plan's grants.
// The passphrase goes out once at most, for the message's own password
// packets, and only in a run that granted no key: after a granted key, a
// password request is one of a layer below (or of a message whose own key
// packet was granted and did not open it). So a layer below costs no S2K
// derivation either.
struct DecryptionProvider {
    const std::string& passphrase;
    const RunKeys& keys;
    const KeyPlan& plan;
    int passwordsLeft = 0;
    size_t next = 0;     // the plan's slot the next key request should be for
    size_t granted = 0;  // key requests answered
    bool passwordAsked = false;
    // librnp asked for a key after the message's own packets: one named in a
    // layer below, so something opened the message's own layer.
    bool layerBelow = false;

    static bool Callback(rnp_ffi_t, void* ctx, rnp_key_handle_t key, const char*, char buf[], size_t len) {
        auto* self = static_cast<DecryptionProvider*>(ctx);
        if (key != nullptr) {
            const size_t at = self->next++;
            if (at >= self->plan.slots.size() || self->plan.slots[at].fingerprint != Fingerprint(key)) {
                // Out of the plan's order: nothing after it is the message's own.
                self->layerBelow = true;
                self->next = self->plan.slots.size();
                return false;
            }
            if (!self->plan.slots[at].grant || !self->keys.SealPassword(key, buf, len)) return false;
            ++self->granted;
            return true;
        }
        self->passwordAsked = true;
        if (self->passwordsLeft <= 0 || self->granted > 0 || self->passphrase.size() + 1 > len) return false;
        --self->passwordsLeft;
        self->keys.NotePassphraseGiven();
        std::memcpy(buf, self->passphrase.c_str(), self->passphrase.size() + 1);
        return true;
    }
    void Install(rnp_ffi_t ffi) { rnp_ffi_set_pass_provider(ffi, &Callback, this); }
};

// The key of the ring whose key id is `id`, or an empty handle.
Key ByKeyId(rnp_ffi_t ffi, const packets::KeyId& id) {
    std::string hex;
    for (uint8_t b : id) {
        hex += "0123456789ABCDEF"[b >> 4];
        hex += "0123456789ABCDEF"[b & 0x0f];
    }
    Key key;
    if (rnp_locate_key(ffi, "keyid", hex.c_str(), key.out()) != RNP_SUCCESS) return Key();
    return key;
}

// Files beyond this size are read by librnp from the file, and only their
// start is read here: the RSA step holds the message in memory, and in a
// message that large the session-key step is a small part.
constexpr uint64_t kMaxMessageInMemory = uint64_t{64} << 20;

// The message of a decryption as it is read before librnp reads it: its
// binary bytes (dearmoured), of the whole file or of its first
// kMaxMessageInMemory bytes.
struct MessageBytes {
    std::string binary;
    bool whole = false;
};

MessageBytes ReadMessage(const std::string& path) {
    MessageBytes message;
    std::string data;
    {
        std::ifstream file(path, std::ios::binary | std::ios::ate);
        const std::streamoff end = file ? static_cast<std::streamoff>(file.tellg()) : -1;
        if (end < 0) return message;  // not a file of known size: librnp alone reads it
        const auto size = static_cast<uint64_t>(end);
        message.whole = size <= kMaxMessageInMemory;
        data.resize(static_cast<size_t>(std::min(size, kMaxMessageInMemory)));
        file.seekg(0);
        file.read(data.data(), static_cast<std::streamsize>(data.size()));
        if (!file) throw Failure("cannot read " + path);
    }
    // A binary message begins with a packet tag (high bit set); armour is text.
    if (!data.empty() && (static_cast<uint8_t>(data[0]) & 0x80)) {
        message.binary = std::move(data);
        return message;
    }
    Input in = MemoryInput(data);
    Output out = MemoryOutput();
    // The start of a longer file is cut inside its armour: what came out
    // before the cut still holds the session key packets.
    if (rnp_dearmor(in.get(), out.get()) != RNP_SUCCESS) message.whole = false;
    message.binary = MemoryContent(out.get());
    return message;
}

// Throws Failure when the layers of the message that open without a key
// (its own, and those of compressed packets around the encrypted data) hold
// more session key packets than the bounds above, or expand too far to count.
void CheckOuterLayers(const MessageBytes& message) {
    const packets::LayerReading layers =
        packets::ReadLayers(message.binary, {.maxExpanded = kMaxExpandedAroundEncryption, .cutShort = !message.whole});
    if (layers.fault == packets::LayerFault::kTooLarge || layers.fault == packets::LayerFault::kTooDeep)
        throw Failure(kTooLargeToCount);
    if (layers.counts.publicKey + layers.counts.password > kMaxSessionKeyPackets ||
        layers.counts.password > kMaxPasswordPackets)
        throw Failure(kTooManyPackets);
}

// The decryption keys of the ring when the message names a hidden recipient.
// Throws Failure when the message would cost more than the bounds above.
std::vector<Key> CheckSessionKeyPackets(rnp_ffi_t ffi, const packets::SessionKeyPackets& packets) {
    size_t named = 0;
    for (const packets::KeyId& id : packets.named) {
        Key key = ByKeyId(ffi, id);
        if (key && HasSecret(key.get())) ++named;
    }
    std::vector<Key> decryptionKeys;
    if (!packets.hidden.empty()) decryptionKeys = DecryptionKeys(ffi);
    // The hidden recipients' road runs librnp once more for each decryption key,
    // and each of those runs tries the named packets again.
    const size_t runs = 1 + decryptionKeys.size();
    const size_t tries = named * runs + packets.hidden.size() * decryptionKeys.size();
    if (packets.publicKey + packets.password > kMaxSessionKeyPackets || packets.password > kMaxPasswordPackets ||
        tries > kMaxKeyTries)
        throw Failure(kTooManyPackets);
    return decryptionKeys;
}

// --- The runs of librnp ---------------------------------------------------------
//
// librnp checks every signature a decrypted message holds (up to 16384 in each
// signed layer, however deep), at a public-key operation each, and nothing
// stops it once it runs. So a road first decrypts a message in a store where
// no signature can be checked, which counts them at no such cost: one that
// holds the ring's secret keys as bare key packets, without the user ids and
// signatures that make a key valid (on the RSA road, no key at all). Only a
// message that holds at most kMaxSignatures is decrypted once more, into
// nothing, in the ring, where they are checked; a message with more is given
// out with its signatures unchecked. Mail carries one signature, seldom two.
constexpr size_t kMaxSignatures = 8;

std::optional<rsa::RsaSecretKey> OpenRsaKey(rnp_ffi_t ffi, RunKeys& keys, rnp_key_handle_t key, const rsa::KeyId& id);

// The secret key and secret subkey packets of a ring file's bytes, alone.
std::string SecretKeyPacketsAlone(std::string_view ring) {
    std::string bare;
    packets::Reader r(ring);
    while (!r.AtEnd()) {
        const size_t start = r.pos();
        std::optional<packets::Header> h = packets::ReadHeader(r);
        if (!h || h->partial) break;
        r.Take(h->length);
        if (!r.ok()) break;
        if (h->tag == packets::kSecretKey || h->tag == packets::kSecretSubkey)
            bare.append(ring.substr(start, r.pos() - start));
    }
    return bare;
}

// A store of the secret keys of `ffi` as bare key packets, each in its
// protection of the moment: sealed under the run's password or under the
// passphrase (RunKeys leaves none open), so they are copied as the ring holds
// them. librnp decrypts with them as with the ring's, and takes none of them
// for a valid signer.
Ffi BareSecretKeys(rnp_ffi_t ffi) {
    Ffi bare = NewFfi();
    const std::string keys = SecretKeyPacketsAlone(SaveKeys(ffi, RNP_LOAD_SAVE_SECRET_KEYS));
    if (!keys.empty()) {
        Input in = MemoryInput(keys);
        Check(rnp_load_keys(bare.get(), "GPG", in.get(), RNP_LOAD_SAVE_SECRET_KEYS), "Decryption failed");
    }
    return bare;
}

// One decryption of `in` by librnp in `ffi` into `out`. Signatures are judged
// afterwards, one by one: a message from a signer whose key is not in the
// ring must still decrypt.
rnp_result_t RunDecryption(rnp_ffi_t ffi, rnp_input_t in, rnp_output_t out, VerifyOp& op) {
    Check(rnp_op_verify_create(op.out(), ffi, in, out), "Decryption failed");
    Check(rnp_op_verify_set_flags(op.get(), RNP_VERIFY_IGNORE_SIGS_ON_DECRYPT), "Decryption failed");
    return rnp_op_verify_execute(op.get());
}

// Finishes a decryption that librnp completed, into `out`, in a store where
// no signature could be checked (`counted`). Without signatures it is done;
// with more than kMaxSignatures they stay unchecked; else `check` decrypts
// the message again in `checking`, into the sink it is given, and the
// signatures of that run are the verdict.
int FinishDecryption(rnp_ffi_t checking, rnp_op_verify_t counted, BoundedOutputFile& out, const std::string& path,
                     const std::function<VerifyOp(rnp_output_t sink)>& check) {
    size_t signatures = 0;
    if (rnp_op_verify_get_signature_count(counted, &signatures) != RNP_SUCCESS || signatures == 0)
        return DecryptionDone(checking, counted, out, path);
    if (signatures > kMaxSignatures) {
        out.Keep();
        return kDecryptedSignatureUnchecked;
    }
    Output sink;
    Check(rnp_output_to_null(sink.out()), "Decryption failed");
    VerifyOp checked = check(sink.get());
    return DecryptionDone(checking, checked.get(), out, path);
}

// Whether librnp failed a run with `rc` on an encrypted layer below the
// message's own, which it had opened: one that no key or password it was
// given opens.
bool LayerBelowFailed(rnp_op_verify_t op, rnp_result_t rc) {
    if (rc != RNP_ERROR_NO_SUITABLE_KEY && rc != RNP_ERROR_BAD_PASSWORD && rc != RNP_ERROR_DECRYPT_FAILED) return false;
    rnp_recipient_handle_t recipient = nullptr;
    rnp_symenc_handle_t symenc = nullptr;
    return (rnp_op_verify_get_used_recipient(op, &recipient) == RNP_SUCCESS && recipient) ||
           (rnp_op_verify_get_used_symenc(op, &symenc) == RNP_SUCCESS && symenc);
}

std::string Algorithm(rnp_key_handle_t key) {
    RnpString algorithm;
    return rnp_key_get_alg(key, algorithm.out()) == RNP_SUCCESS ? algorithm.str() : std::string();
}

// The plan of a run on a message whose own session key packets are `packets`:
// a slot for each that names a secret key of the ring, granted when that key
// is sealed and among `usable`. librnp checks a key each time it opens it for
// a packet: cheaply an ECDH key, and the packets naming one are all granted;
// an RSA key by testing its primes (an ElGamal one by a search of its group),
// which costs many times the decryption itself. Of an RSA key only the
// packets whose session key it decrypts (with OpenSSL, before librnp runs) are
// granted, so packets that cannot open cost nothing; any other key, or an RSA
// key whose numbers OpenSSL does not take, gets its first packet alone.
KeyPlan PlanKeyTries(rnp_ffi_t ffi, RunKeys& keys, const packets::SessionKeyPackets& packets,
                     const std::set<std::string>& usable) {
    struct Costly {
        bool opened = false;
        std::optional<rsa::RsaSecretKey> rsa;
        bool firstGranted = false;
    };
    std::map<std::string, Costly> costly;
    KeyPlan plan;
    for (size_t i = 0; i < packets.named.size(); ++i) {
        Key key = ByKeyId(ffi, packets.named[i]);
        if (!key || !HasSecret(key.get())) continue;
        KeyPlan::Slot slot{Fingerprint(key.get())};
        if (usable.contains(slot.fingerprint) && keys.Sealed(key.get())) {
            const std::string algorithm = Algorithm(key.get());
            if (algorithm == "ECDH") {
                slot.grant = true;
            } else {
                Costly& known = costly[slot.fingerprint];
                if (algorithm == "RSA" && !std::exchange(known.opened, true))
                    known.rsa = OpenRsaKey(ffi, keys, key.get(), packets.named[i]);
                const std::string_view encrypted = i < packets.rsaKeys.size() ? packets.rsaKeys[i] : std::string_view();
                if (known.rsa) slot.grant = !encrypted.empty() && known.rsa->Decrypt(encrypted).has_value();
                else slot.grant = !std::exchange(known.firstGranted, true);
            }
        }
        plan.slots.push_back(std::move(slot));
    }
    return plan;
}

// A message to a hidden recipient names no key, so librnp finds none. Each
// secret key of the ring that the RSA step did not try is tried in turn: the
// message's wildcard key ids are replaced by that key's id (the key id is not
// covered by anything the decryption checks) and the decryption runs again,
// with that key alone granted its packets. Only a run that librnp finishes
// with its integrity check passed counts; a key that does not decrypt only
// moves the search on.
int DecryptForHiddenRecipient(rnp_ffi_t ffi, RunKeys& keys, const std::vector<Key>& decryptionKeys,
                              const std::set<std::string>& triedByRsaStep, const Options& o,
                              const std::string& passphrase, uint64_t limit, MessageBytes& message) {
    const std::string& path = o.files[0];
    if (!message.whole) {
        std::string data = console::ReadFile(path);
        Input in = MemoryInput(data);
        Output out = MemoryOutput();
        message.binary = rnp_dearmor(in.get(), out.get()) == RNP_SUCCESS ? MemoryContent(out.get()) : data;
        message.whole = true;
    }
    std::optional<packets::SessionKeyPackets> packets = packets::ReadSessionKeyPackets(message.binary);
    if (!packets || packets->hidden.empty()) throw Failure(kNoSuitableKey);
    bool locked = false;
    for (const Key& key : decryptionKeys) {
        const std::string fingerprint = Fingerprint(key.get());
        // The RSA step tried it on every hidden packet already.
        if (triedByRsaStep.contains(fingerprint)) continue;
        if (!keys.Open(key.get())) {
            locked = true;
            continue;
        }
        keys.Seal(key.get());
        const std::string id = KeyIdBytes(KeyId(key.get()));
        if (id.size() != 8) continue;
        std::string named = message.binary;
        for (size_t slot : packets->hidden) named.replace(slot, 8, id);
        // The message's own packets once more, the hidden ones now naming the key.
        std::optional<packets::SessionKeyPackets> own = packets::ReadSessionKeyPackets(named);
        if (!own) continue;
        const KeyPlan plan = PlanKeyTries(ffi, keys, *own, {fingerprint});
        // The message's password packets had their one try on the first run.
        DecryptionProvider provider{passphrase, keys, plan, 0};
        DecryptionProvider again{passphrase, keys, plan, 0};
        Ffi counting = BareSecretKeys(ffi);
        provider.Install(counting.get());
        Input in = MemoryInput(named);
        BoundedOutputFile out(*o.output, limit);
        VerifyOp op;
        const rnp_result_t rc = RunDecryption(counting.get(), in.get(), out.get(), op);
        if (out.overLimit()) throw OutputOverBound(out.LimitText());
        // The key opened the message: no other key would get further.
        if (LayerBelowFailed(op.get(), rc)) throw Failure(kLayerBelow);
        if (rc != RNP_SUCCESS || !ProtectionFault(op.get()).empty()) continue;
        again.Install(ffi);
        return FinishDecryption(ffi, op.get(), out, path, [&](rnp_output_t sink) {
            Input same = MemoryInput(named);
            VerifyOp checked;
            const rnp_result_t checkedRc = RunDecryption(ffi, same.get(), sink, checked);
            if (checkedRc != RNP_SUCCESS) throw Failure("Decryption failed: " + ResultText(checkedRc));
            return checked;
        });
    }
    if (locked) throw Failure(kBadPassphrase);
    throw Failure(kNoSuitableKey);
}

// --- RSA recipients: the session-key step without librnp's key check -------
//
// librnp tests the primes of an RSA secret key each time it unlocks it, which
// costs several times the rest of a decryption. For a message of the plain
// shape (rsa_session_key.hpp) whose RSA recipient is a secret key of the
// ring, the key is opened in memory, its session key taken out with OpenSSL
// after cheaper checks, and librnp decrypts the same data packet behind a
// session key packet for a one-off password: integrity check, decompression
// and signatures are librnp's as on the other road. Whatever does not go
// through (another shape or algorithm, a wrong passphrase, a key that fails
// the checks, data that does not decrypt) leaves the message to that road,
// which then gives the same result and texts as it always did; only a session
// key that librnp takes settles the decryption here, as it would there. The
// data packet is decrypted in a store of the ring's public keys alone, so
// that session key packets nested in it find no secret key to try.

// Appends what librnp writes to a wiped buffer.
bool AppendToSecret(void* ctx, const void* buf, size_t len) {
    static_cast<rsa::SecretBytes*>(ctx)->Append(buf, len);
    return true;
}
void CloseNothing(void*, bool) {}

// The key `primary` with its subkeys as exported secret key packets.
std::optional<rsa::SecretBytes> ExportSecret(rnp_key_handle_t primary) {
    rsa::SecretBytes exported;
    Output out;
    if (rnp_output_to_callback(out.out(), &AppendToSecret, &CloseNothing, &exported) != RNP_SUCCESS ||
        rnp_key_export(primary, out.get(), RNP_KEY_EXPORT_SECRET | RNP_KEY_EXPORT_SUBKEYS) != RNP_SUCCESS)
        return std::nullopt;
    out.reset();  // hands over what librnp still holds
    return exported;
}

// Whether `key` is one this road takes: an RSA key of the ring, valid, for
// encryption, with its secret part.
bool IsRsaDecryptionKey(rnp_key_handle_t key) {
    RnpString algorithm;
    bool valid = false, encrypts = false;
    return HasSecret(key) && rnp_key_get_alg(key, algorithm.out()) == RNP_SUCCESS && algorithm.str() == "RSA" &&
           rnp_key_is_valid(key, &valid) == RNP_SUCCESS && valid &&
           rnp_key_allows_usage(key, "encrypt", &encrypts) == RNP_SUCCESS && encrypts;
}

// The secret numbers of `key`, read from an opening of it, which is sealed
// again at once. Nothing when the passphrase does not open it or the key
// fails the checks of rsa::RsaSecretKey::Find.
std::optional<rsa::RsaSecretKey> OpenRsaKey(rnp_ffi_t ffi, RunKeys& keys, rnp_key_handle_t key, const rsa::KeyId& id) {
    if (!keys.Open(key)) return std::nullopt;
    std::optional<rsa::SecretBytes> exported;
    if (Key primary = PrimaryOf(ffi, key)) exported = ExportSecret(primary.get());
    keys.Seal(key);
    if (!exported) return std::nullopt;
    return rsa::RsaSecretKey::Find(exported->view(), id);
}

// A store holding the public keys of `ffi` alone. Nothing when they cannot
// be copied.
std::optional<Ffi> PublicKeysOf(rnp_ffi_t ffi) {
    try {
        Ffi copy = NewFfi();
        const std::string keys = SaveKeys(ffi, RNP_LOAD_SAVE_PUBLIC_KEYS);
        if (!keys.empty()) {
            Input in = MemoryInput(keys);
            if (rnp_load_keys(copy.get(), "GPG", in.get(), RNP_LOAD_SAVE_PUBLIC_KEYS) != RNP_SUCCESS)
                return std::nullopt;
        }
        return copy;
    } catch (const Failure&) {
        return std::nullopt;
    }
}

// Hands librnp the one-off password of a re-wrapped message, once: librnp
// names no key when it asks for the password of a session key packet, and
// asks again only for a layer nested in the data, which gets nothing.
struct OneOffPasswordProvider {
    const rsa::SecretBytes& password;
    int requests = 0;

    static bool Callback(rnp_ffi_t, void* ctx, rnp_key_handle_t key, const char*, char buf[], size_t len) {
        auto* self = static_cast<OneOffPasswordProvider*>(ctx);
        ++self->requests;
        if (key != nullptr || self->requests > 1 || self->password.size() + 1 > len) return false;
        std::memcpy(buf, self->password.data(), self->password.size());
        buf[self->password.size()] = '\0';
        return true;
    }
};

// librnp reads the re-wrapped message from here: the new session key packet,
// then the message's own data packet, read in place.
struct TwoPartSource {
    std::string_view parts[2];
    size_t part = 0;

    static bool Read(void* ctx, void* buf, size_t len, size_t* read) {
        auto* self = static_cast<TwoPartSource*>(ctx);
        *read = 0;
        while (len > 0 && self->part < 2) {
            std::string_view& rest = self->parts[self->part];
            if (rest.empty()) {
                ++self->part;
                continue;
            }
            const size_t n = std::min(len, rest.size());
            std::memcpy(static_cast<char*>(buf) + *read, rest.data(), n);
            rest.remove_prefix(n);
            *read += n;
            len -= n;
        }
        return true;
    }
};

// Whether librnp's result `rc` says that it did not take the session key (its
// check of the first block failed), so that another packet may be tried.
bool SessionKeyNotTaken(rnp_result_t rc) {
    return rc == RNP_ERROR_BAD_PASSWORD || rc == RNP_ERROR_NO_SUITABLE_KEY || rc == RNP_ERROR_DECRYPT_FAILED;
}

// The decryption of `dataPacket` with `sessionKey`, as librnp finishes it:
// counted in a store of no key, its signatures checked in `ffi` (the ring's
// public keys). Nothing when librnp does not take the session key. A session
// key it takes settles the decryption as on the other road, which tries no
// further packet either: a failure after it (damaged data, an output over the
// bound, a layer nested in the data that nothing opens) is thrown with that
// road's text.
std::optional<int> DecryptWithSessionKey(rnp_ffi_t ffi, const Options& o, uint64_t limit,
                                         const rsa::SessionKey& sessionKey, std::string_view dataPacket) {
    std::optional<rsa::SecretBytes> password = rsa::OneOffPassword();
    if (!password) return std::nullopt;
    std::optional<rsa::SecretBytes> head = rsa::PasswordSessionKeyPacket(sessionKey, password->view());
    if (!head) return std::nullopt;
    // One run of librnp on the re-wrapped message in `store`; false when it
    // cannot be started.
    auto run = [&](rnp_ffi_t store, rnp_output_t out, VerifyOp& op, rnp_result_t& rc) {
        TwoPartSource source{{head->view(), dataPacket}};
        Input in;
        if (rnp_input_from_callback(in.out(), &TwoPartSource::Read, nullptr, &source) != RNP_SUCCESS) return false;
        OneOffPasswordProvider provider{*password};
        rnp_ffi_set_pass_provider(store, &OneOffPasswordProvider::Callback, &provider);
        struct Unset {
            rnp_ffi_t ffi;
            ~Unset() { rnp_ffi_set_pass_provider(ffi, nullptr, nullptr); }
        } unset{store};
        if (rnp_op_verify_create(op.out(), store, in.get(), out) != RNP_SUCCESS ||
            rnp_op_verify_set_flags(op.get(), RNP_VERIFY_IGNORE_SIGS_ON_DECRYPT) != RNP_SUCCESS)
            return false;
        rc = rnp_op_verify_execute(op.get());
        return true;
    };

    Ffi counting = NewFfi();
    BoundedOutputFile out(*o.output, limit);
    VerifyOp op;
    rnp_result_t rc = RNP_ERROR_GENERIC;
    if (!run(counting.get(), out.get(), op, rc)) return std::nullopt;
    // The same plaintext passes the same bound on the other road.
    if (out.overLimit()) throw OutputOverBound(out.LimitText());
    if (LayerBelowFailed(op.get(), rc)) throw Failure(kLayerBelow);
    if (SessionKeyNotTaken(rc)) return std::nullopt;
    if (rc != RNP_SUCCESS) throw Failure("Decryption failed: " + ResultText(rc));
    if (std::string fault = ProtectionFault(op.get()); !fault.empty()) throw Failure(fault);
    return FinishDecryption(ffi, op.get(), out, o.files[0], [&](rnp_output_t sink) {
        VerifyOp checked;
        rnp_result_t again = RNP_ERROR_GENERIC;
        if (!run(ffi, sink, checked, again) || again != RNP_SUCCESS)
            throw Failure("Decryption failed: " + ResultText(again));
        return checked;
    });
}

// The decryption of the message for an RSA recipient whose secret key the
// ring holds, named or hidden (key id 0: each RSA decryption key of the ring
// in turn, as the other road tries them). Nothing when no such recipient's
// key opens and decrypts it: the caller then leaves the message to librnp.
// `tried` receives the fingerprints of the keys tried on every packet of
// theirs: librnp would try the same packets with them and get no further.
std::optional<int> DecryptForRsaRecipient(rnp_ffi_t ffi, RunKeys& keys, const Options& o, uint64_t limit,
                                          std::string_view binary, std::set<std::string>& tried) {
    std::optional<rsa::EncryptedMessage> message = rsa::ParseEncryptedMessage(binary);
    if (!message) return std::nullopt;

    // The keys to try, each once, with the session key packets it may open:
    // keys named by the message first, in its order, then every key of the
    // ring for the hidden recipients.
    struct Candidate {
        Key key;
        rsa::KeyId id;
        std::vector<const rsa::RsaRecipient*> recipients;
    };
    std::vector<Candidate> candidates;
    auto add = [&](Key key, const rsa::RsaRecipient& recipient) {
        const std::string bytes = KeyIdBytes(KeyId(key.get()));
        if (bytes.size() != 8) return;
        rsa::KeyId id;
        std::memcpy(id.data(), bytes.data(), id.size());
        for (Candidate& c : candidates) {
            if (c.id == id) {
                c.recipients.push_back(&recipient);
                return;
            }
        }
        candidates.push_back({std::move(key), id, {&recipient}});
    };
    constexpr rsa::KeyId kHidden{};
    for (const rsa::RsaRecipient& r : message->recipients) {
        if (r.keyId == kHidden) continue;
        Key key = ByKeyId(ffi, r.keyId);
        if (key && IsRsaDecryptionKey(key.get())) add(std::move(key), r);
    }
    bool hidden = false;
    for (const rsa::RsaRecipient& r : message->recipients) hidden = hidden || r.keyId == kHidden;
    if (hidden) {
        for (Key& key : DecryptionKeys(ffi)) {
            if (!IsRsaDecryptionKey(key.get())) continue;
            const std::string fingerprint = Fingerprint(key.get());
            for (const rsa::RsaRecipient& r : message->recipients) {
                if (r.keyId == kHidden) add(ByFingerprint(ffi, fingerprint), r);
            }
        }
    }

    std::optional<Ffi> publicKeys;  // made for the first session key that comes out
    for (const Candidate& c : candidates) {
        std::optional<rsa::RsaSecretKey> secret = OpenRsaKey(ffi, keys, c.key.get(), c.id);
        if (!secret) continue;
        tried.insert(Fingerprint(c.key.get()));
        for (const rsa::RsaRecipient* r : c.recipients) {
            std::optional<rsa::SessionKey> sessionKey = secret->Decrypt(r->encryptedKey);
            if (!sessionKey) continue;
            if (!publicKeys) publicKeys = PublicKeysOf(ffi);
            if (!publicKeys) return std::nullopt;
            if (auto done = DecryptWithSessionKey(publicKeys->get(), o, limit, *sessionKey, message->dataPacket))
                return done;
        }
    }
    return std::nullopt;
}

// --- What one verification may cost ---------------------------------------------
//
// librnp checks each signature it finds, at a public-key operation each (up to
// 16384 in one layer), and checks a detached signature over text up to three
// times (Verify). So before it runs, the signatures of the input are counted in
// every layer that opens without a key, and an input with more than
// kMaxSignatures signatures or one-pass signatures, or whose compressed packets
// expand past the bound while they are counted, verifies nothing. A signature
// block (detached, or after the text of a cleartext-signed message) holds a
// signature of a few hundred bytes for each signer; a signed message holds its
// data too.
constexpr size_t kMaxExpandedSignatureBlock = size_t{1} << 20;
constexpr size_t kMaxExpandedSignedMessage = size_t{64} << 20;

// Throws Failure when `input` (a detached signature, or the signed block of a
// message: cleartext-signed, armoured or binary) would cost more than that.
void CheckSignatureCount(std::string_view input, bool detached) {
    static constexpr std::string_view kClearBegin = "-----BEGIN PGP SIGNED MESSAGE-----";
    static constexpr std::string_view kSignatureBegin = "\n-----BEGIN PGP SIGNATURE-----";
    size_t maxExpanded = detached ? kMaxExpandedSignatureBlock : kMaxExpandedSignedMessage;
    if (!detached && input.starts_with(kClearBegin)) {
        // Dash escaping keeps the signed text from holding a line that begins
        // with the signature's armour line.
        const size_t at = input.find(kSignatureBegin);
        input = at == std::string_view::npos ? std::string_view() : input.substr(at + 1);
        maxExpanded = kMaxExpandedSignatureBlock;
    }
    std::string binary;
    if (!input.empty() && (static_cast<uint8_t>(input[0]) & 0x80)) {
        binary.assign(input);
    } else if (!input.empty()) {
        // What librnp reads through the armour, up to where the armour breaks
        // (text that is no armour gives nothing: librnp finds no signature).
        const std::string text(input);
        Input in = MemoryInput(text);
        Output out = MemoryOutput();
        (void)rnp_dearmor(in.get(), out.get());
        binary = MemoryContent(out.get());
    }
    const packets::LayerReading layers = packets::ReadLayers(binary, {.maxExpanded = maxExpanded});
    if (layers.fault == packets::LayerFault::kTooLarge || layers.fault == packets::LayerFault::kTooDeep)
        throw Failure("Verification failed: the signature expands too far");
    if (layers.counts.signatures > kMaxSignatures || layers.counts.onePass > kMaxSignatures)
        throw Failure("Verification failed: the input holds too many signatures");
}

}  // namespace

int Encrypt(const Options& o, const std::string& passphrase, bool sign) {
    KeyRing ring(Access::kRead);
    ring.ReleaseLock();
    rnp_ffi_t ffi = ring.ffi();
    std::vector<Key> recipients;
    for (const auto& r : o.recipients) {
        Key key = FindPrimary(ffi, r);
        if (!key) throw Failure("Recipient key not found: " + r);
        recipients.push_back(std::move(key));
    }
    Key signer;
    if (sign) signer = OpenSigningKey(ffi, *o.signedBy, passphrase);
    std::string data = console::ReadFile(o.files[0]);

    PassphraseProvider provider{passphrase};
    provider.Install(ffi);
    Input in = MemoryInput(data);
    Output out = MemoryOutput();
    EncryptOp op;
    Check(rnp_op_encrypt_create(op.out(), ffi, in.get(), out.get()), "Encryption failed");
    for (size_t i = 0; i < recipients.size(); ++i) {
        if (rnp_op_encrypt_add_recipient(op.get(), recipients[i].get()) != RNP_SUCCESS)
            throw Failure("Recipient key cannot encrypt: " + o.recipients[i]);
    }
    if (sign) {
        Check(rnp_op_encrypt_add_signature(op.get(), signer.get(), nullptr), "Signing failed");
        Check(rnp_op_encrypt_set_hash(op.get(), "SHA256"), "Signing failed");
    }
    Check(rnp_op_encrypt_set_armor(op.get(), o.armor), "Encryption failed");
    Check(rnp_op_encrypt_set_cipher(op.get(), "AES256"), "Encryption failed");
    rnp_result_t rc = rnp_op_encrypt_execute(op.get());
    if (rc != RNP_SUCCESS) {
        if (sign && provider.requests > 0) throw Failure(kBadPassphrase);
        throw Failure("Encryption failed: " + ResultText(rc));
    }
    console::WriteFile(*o.output, MemoryContent(out.get()));
    return 0;
}

// The bound on what a decryption writes: --max-output, else kDefaultMaxOutput.
uint64_t OutputLimit(const Options& o) {
    if (!o.maxOutput) return kDefaultMaxOutput;
    auto given = ParseNumber(*o.maxOutput);
    if (!given) throw Failure("Invalid output limit " + *o.maxOutput);
    return *given;
}

// The keys of the ring with a secret part that the message's own packets
// name, and the fingerprints of those librnp may try.
struct NamedKeys {
    std::vector<Key> keys;
    std::set<std::string> usable;
};

// Each named key is opened with the passphrase and sealed again, unless the
// RSA step has tried it already: librnp gets the run's password for it as
// its plan grants.
NamedKeys OpenNamedKeys(rnp_ffi_t ffi, const packets::SessionKeyPackets& packets, RunKeys& keys,
                        const std::set<std::string>& triedByRsaStep) {
    NamedKeys named;
    for (const packets::KeyId& id : packets.named) {
        Key key = ByKeyId(ffi, id);
        if (!key || !HasSecret(key.get())) continue;
        const std::string fingerprint = Fingerprint(key.get());
        if (!triedByRsaStep.contains(fingerprint) && keys.Open(key.get())) {
            keys.Seal(key.get());
            named.usable.insert(fingerprint);
        }
        named.keys.push_back(std::move(key));
    }
    return named;
}

// librnp failed a message for named recipients with `rc`. It reports a
// wrong passphrase as "no suitable key". The passphrase was wrong when it
// did not open a key the message names, or when it was asked for a password
// packet and opened neither such a key nor that layer; a damaged message for
// a key it opened is no wrong passphrase.
[[noreturn]] void FailNamedDecryption(rnp_result_t rc, const NamedKeys& named, const RunKeys& keys,
                                      const DecryptionProvider& provider) {
    bool refused = false, opened = false;
    for (const Key& key : named.keys) {
        refused = refused || keys.Refused(key.get());
        opened = opened || keys.OpenedWithPassphrase(key.get());
    }
    if ((rc == RNP_ERROR_NO_SUITABLE_KEY || rc == RNP_ERROR_BAD_PASSWORD) &&
        (refused || (provider.passwordAsked && !opened && !provider.layerBelow)))
        throw Failure(kBadPassphrase);
    if (rc == RNP_ERROR_NO_SUITABLE_KEY) throw Failure(kNoSuitableKey);
    throw Failure("Decryption failed: " + ResultText(rc));
}

int Decrypt(const Options& o, const std::string& passphrase) {
    KeyRing ring(Access::kRead);
    ring.ReleaseLock();
    rnp_ffi_t ffi = ring.ffi();
    const std::string& path = o.files[0];
    const uint64_t limit = OutputLimit(o);
    if (::access(path.c_str(), R_OK) != 0) throw Failure("cannot open " + path + ": " + std::strerror(errno));

    // NETPGP_RSA_STEP=off leaves every message to librnp, =trace notes on
    // stderr which road finished the decryption; NETPGP_TRACE_KEYS=1 notes each
    // opening of a protected key, =2 as well each key (and passphrase) librnp
    // is given for a packet. Checks for tests and measurements, which the
    // application never sets.
    const char* step = std::getenv("NETPGP_RSA_STEP");
    const std::string_view stepMode = step ? step : "";
    const char* traceKeys = std::getenv("NETPGP_TRACE_KEYS");

    MessageBytes message = ReadMessage(path);
    CheckOuterLayers(message);
    std::optional<packets::SessionKeyPackets> packets = packets::ReadSessionKeyPackets(message.binary);
    if (!packets) throw Failure("Decryption failed: a session key packet is malformed");
    const std::vector<Key> decryptionKeys = CheckSessionKeyPackets(ffi, *packets);
    const std::string_view traceLevel = traceKeys ? traceKeys : "";
    RunKeys keys(ffi, passphrase, traceLevel == "1" || traceLevel == "2", traceLevel == "2");

    std::set<std::string> triedByRsaStep;
    if (stepMode != "off" && message.whole) {
        if (std::optional<int> done = DecryptForRsaRecipient(ffi, keys, o, limit, message.binary, triedByRsaStep)) {
            if (stepMode == "trace") console::Err("decrypted through the RSA step\n");
            return *done;
        }
    }

    const NamedKeys named = OpenNamedKeys(ffi, *packets, keys, triedByRsaStep);
    const KeyPlan plan = PlanKeyTries(ffi, keys, *packets, named.usable);
    const int passwords = packets->password > 0 ? 1 : 0;
    DecryptionProvider provider{passphrase, keys, plan, passwords};
    DecryptionProvider again{passphrase, keys, plan, passwords};
    {
        Ffi counting = BareSecretKeys(ffi);
        provider.Install(counting.get());
        Input in;
        Check(rnp_input_from_path(in.out(), path.c_str()), "cannot read " + path);
        BoundedOutputFile out(*o.output, limit);
        VerifyOp op;
        const rnp_result_t rc = RunDecryption(counting.get(), in.get(), out.get(), op);
        if (out.overLimit()) throw OutputOverBound(out.LimitText());
        if (rc == RNP_SUCCESS) {
            if (std::string fault = ProtectionFault(op.get()); !fault.empty()) throw Failure(fault);
            again.Install(ffi);
            return FinishDecryption(ffi, op.get(), out, path, [&](rnp_output_t sink) {
                Input same;
                Check(rnp_input_from_path(same.out(), path.c_str()), "cannot read " + path);
                VerifyOp checked;
                const rnp_result_t checkedRc = RunDecryption(ffi, same.get(), sink, checked);
                if (checkedRc != RNP_SUCCESS) throw Failure("Decryption failed: " + ResultText(checkedRc));
                return checked;
            });
        }
        if (LayerBelowFailed(op.get(), rc)) throw Failure(kLayerBelow);
        // A hidden recipient: no key of the ring is named, so none was tried.
        const bool hidden =
            (rc == RNP_ERROR_NO_SUITABLE_KEY || rc == RNP_ERROR_BAD_PASSWORD || rc == RNP_ERROR_DECRYPT_FAILED) &&
            NamesHiddenRecipient(op.get());
        if (!hidden) FailNamedDecryption(rc, named, keys, provider);
    }
    return DecryptForHiddenRecipient(ffi, keys, decryptionKeys, triedByRsaStep, o, passphrase, limit, message);
}

int Sign(const Options& o, const std::string& passphrase) {
    KeyRing ring(Access::kRead);
    ring.ReleaseLock();
    rnp_ffi_t ffi = ring.ffi();
    Key key = OpenSigningKey(ffi, *o.keyid, passphrase);
    std::string data = console::ReadFile(o.files[0]);
    PassphraseProvider provider{passphrase};
    provider.Install(ffi);

    // librnp makes detached signatures only in binary mode. A text-mode one
    // (type 0x01: line endings canonicalised to CR LF, so it survives mail
    // transport) is the signature block of a cleartext signature, which covers
    // exactly the canonical text unless a line ends in blanks, which the
    // cleartext form strips. Such text, and text that is not plain lines, gets a
    // binary signature.
    const bool textMode = !o.detach || IsCanonicalText(data);
    Input in = MemoryInput(data);
    Output out = MemoryOutput();
    SignOp op;
    if (textMode) {
        Check(rnp_op_sign_cleartext_create(op.out(), ffi, in.get(), out.get()), "Signing failed");
    } else {
        Check(rnp_op_sign_detached_create(op.out(), ffi, in.get(), out.get()), "Signing failed");
        Check(rnp_op_sign_set_armor(op.get(), o.armor), "Signing failed");
    }
    Check(rnp_op_sign_add_signature(op.get(), key.get(), nullptr), "Signing failed");
    Check(rnp_op_sign_set_hash(op.get(), "SHA256"), "Signing failed");
    rnp_result_t rc = rnp_op_sign_execute(op.get());
    if (rc != RNP_SUCCESS) {
        if (provider.requests > 0) throw Failure(kBadPassphrase);
        throw Failure("Signing failed: " + ResultText(rc));
    }
    std::string result = MemoryContent(out.get());
    if (o.detach && textMode) result = SignatureBlock(result, o.armor);
    console::WriteFile(*o.output, result);
    return 0;
}

int Verify(const Options& o) {
    KeyRing ring(Access::kRead);
    ring.ReleaseLock();
    rnp_ffi_t ffi = ring.ffi();
    const bool detached = o.files.size() == 2;
    const std::string& path = o.files.back();
    std::string data = console::ReadFile(path);
    std::string signature = detached ? console::ReadFile(o.files[0]) : std::string();
    if (!detached) {
        auto block = SignedBlock(data);
        if (!block) throw Failure("Verification failed: the input holds text outside the signed block");
        if (block->starts_with("-----BEGIN PGP SIGNED MESSAGE-----")) CheckClearSignedHeader(*block);
        data = std::string(*block);
    }
    CheckSignatureCount(detached ? signature : data, detached);

    auto check = [&](const std::string& content) {
        Input in = MemoryInput(content);
        Input sigIn;
        Output sink;
        VerifyOp op;
        if (detached) {
            sigIn = MemoryInput(signature);
            Check(rnp_op_verify_detached_create(op.out(), ffi, in.get(), sigIn.get()), "Verification failed");
        } else {
            Check(rnp_output_to_null(sink.out()), "Verification failed");
            Check(rnp_op_verify_create(op.out(), ffi, in.get(), sink.get()), "Verification failed");
        }
        rnp_op_verify_execute(op.get());
        return Signatures(ffi, op.get());
    };
    auto allGood = [](const std::vector<SignatureResult>& sigs) {
        if (sigs.empty()) return false;
        for (const auto& s : sigs)
            if (s.status != RNP_SUCCESS || s.signer.empty()) return false;
        return true;
    };

    std::vector<SignatureResult> sigs = check(data);
    // A detached signature over text survives a change of line endings in
    // transit: try the text with CR LF and with LF endings as well.
    if (detached && !sigs.empty() && !allGood(sigs)) {
        for (const std::string& variant : {WithCrLf(data), WithLf(data)}) {
            if (variant == data) continue;
            std::vector<SignatureResult> again = check(variant);
            if (allGood(again)) {
                sigs = std::move(again);
                break;
            }
        }
    }
    if (sigs.empty()) throw Failure("No signature found");
    if (!allGood(sigs)) {
        for (const auto& s : sigs) {
            if (s.status == RNP_ERROR_KEY_NOT_FOUND) throw Failure("Signature made by unknown key " + s.issuer);
        }
        throw Failure("BAD signature");
    }
    std::string lines;
    for (const auto& s : sigs) lines += GoodSignatureLines(path, s);
    console::Out(lines);
    return 0;
}

}  // namespace netpgp
