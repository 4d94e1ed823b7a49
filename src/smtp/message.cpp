/*
 * Fills a Message with attachments and renders it as the bytes of an Internet message. Attach,
 * Inline and AttachBuffer file content in the Attachments map; Bytes and EncryptedBytes later read
 * the record without changing it. Both renderings write the shared headers first, then a multipart
 * body whose delimiters come from RenderInputs. Given only a clock, they first build these inputs,
 * whose boundaries come from one random engine guarded by a mutex. EncryptedBytes needs
 * EncryptedParts filled in beforehand.
 */
#include "smtp/message.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <mutex>
#include <random>

#include "framework/clock.hpp"
#include "framework/files.hpp"
#include "framework/text.hpp"
#include "lib/base64.hpp"
#include "lib/helpers.hpp"
#include "lib/mime_types.hpp"

namespace smtp {

namespace {

constexpr const char* kCrlf = "\r\n";
constexpr const char* kSignatureName = "signature.asc";

// The domain of the sender's address for the Message-ID, when it is a plain
// host name; else "localhost".
std::string MessageIdDomain(const std::string& address) {
    size_t at = address.rfind('@');
    std::string domain = at == std::string::npos ? std::string() : address.substr(at + 1);
    // The domain lands between the angle brackets of the Message-ID, so a single stray character,
    // such as a blank, rejects it as a whole.
    bool plain = !domain.empty() && std::all_of(domain.begin(), domain.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-';
    });
    return plain ? domain : "localhost";
}

// From, Date, Message-ID, To, Cc (when there is one) and Subject.
void WriteSharedHeaders(const Message& m, const RenderInputs& in, std::string& out) {
    out += "From: " + FormatAddress(m.From) + kCrlf;
    out += "Date: " + FormatDate(in.Now, in.UtcOffsetSeconds) + kCrlf;
    out += "Message-ID: <" + in.MessageId + ">" + kCrlf;
    out += "To: " + framework::Join(m.To, ",") + kCrlf;
    if (!m.Cc.empty()) out += "Cc: " + framework::Join(m.Cc, ",") + kCrlf;
    // The name length of 7 leaves 76 - 7 - 2 = 67 characters for the first encoded word.
    out += "Subject: " + EncodedWords(m.Subject, sizeof("Subject") - 1) + kCrlf;
}

// The text part and the body part of the alternative entity; ends after the
// body's CRLF, before the closing delimiter.
void WriteAlternativeParts(const Message& m, const std::string& boundary, std::string& out) {
    out += "--" + boundary + kCrlf;
    out += "Content-Type: text/plain; charset=utf-8\r\n";
    out += "Content-Transfer-Encoding: quoted-printable\r\n\r\n";
    out += m.TextBody;
    // Of the two CRLFs the first still counts as text; the second belongs to the delimiter.
    out += "\r\n\r\n--" + boundary + kCrlf;
    out += "Content-Type: " + m.BodyContentType + "; charset=utf-8\r\n\r\n";
    out += m.Body;
    out += kCrlf;
}

// Inline parts take their own path and return. For the others the Content-Type line has to come
// before WriteBase64, which ends the header block.
void WriteAttachmentPart(const Attachment& a, std::string& out) {
    if (a.Inline) {
        parts::WriteInline(a, out);
        return;
    }
    // The type follows Filename, not the name shown to the recipient. The signature mark is tested
    // first, so a type found for the extension cannot displace application/pgp-signature.
    std::string type = lib::TypeByExtension(lib::ExtensionOf(a.Filename));
    if (a.IsSignedAttachment) {
        out += "Content-Type: application/pgp-signature; name=\"signature.asc\"\r\n";
    } else if (!type.empty()) {
        out += "Content-Type: " + type + kCrlf;
    } else {
        out += "Content-Type: application/octet-stream; name=\"" + QuotedParameterText(a.DisplayName) + "\"\r\n";
    }
    // AttachBuffer leaves DisplayName empty; Filename then stands in.
    parts::WriteBase64(a.DisplayName.empty() ? a.Filename : a.DisplayName, a.Data, out);
}

std::mutex& GeneratorMutex() {
    static std::mutex mutex;
    return mutex;
}

// The engine is seeded once, on first use. Each draw changes its state, so a caller holds
// GeneratorMutex while using it.
std::mt19937_64& Generator() {
    static std::mt19937_64 engine = [] {
        std::random_device device;
        std::seed_seq seq{device(), device(), device(), device()};
        return std::mt19937_64(seq);
    }();
    return engine;
}

}  // namespace

namespace parts {

size_t EncodedSize(const Message& message) {
    size_t size = 0;
    // Base64 turns 3 bytes into 4 characters; the other terms leave room for line breaks and part
    // headers. 3000 bytes count as 4000 + 78 + 512 = 4590. The sum only sizes a reserve, so it
    // need not be exact.
    for (const auto& [_, a] : message.Attachments) size += a.Data.size() / 3 * 4 + a.Data.size() / 38 + 512;
    return size;
}

void WriteInline(const Attachment& a, std::string& out) {
    out += "Content-Type: message/rfc822\r\n";
    out += "Content-Disposition: inline; filename=\"" + QuotedParameterText(a.Filename) + "\"\r\n\r\n";
    out += a.Data;
}

// Continues a header block whose Content-Type the caller has already written. In Base64 the name
// can hold no quote, backslash or line break, so it needs no escaping.
void WriteBase64(const std::string& shown, const std::string& data, std::string& out) {
    out += "Content-Transfer-Encoding: base64\r\n";
    out += "Content-Disposition: attachment; filename=\"=?UTF-8?B?" + lib::Base64Encode(shown) + "?=\"\r\n\r\n";
    out += Base64Lines(data);
}

}  // namespace parts

// Reads before touching the map, which is why a failed read leaves the message as it was.
// "/tmp/a/report.pdf" is filed as "report.pdf", so a file of that name from another directory
// takes its place.
framework::Status Message::Attach(const std::string& path, const std::string& displayName) {
    auto data = framework::ReadWholeFile(path);
    if (!data) return framework::Fail(data.error());
    std::string name = std::filesystem::path(path).filename().string();
    Attachment a;
    a.Filename = name;
    a.DisplayName = displayName;
    a.Data = std::move(*data);
    // The mark depends on the exact display name alone; the content is not looked at.
    a.IsSignedAttachment = displayName == kSignatureName;
    Attachments[name] = std::move(a);
    return {};
}

framework::Status Message::Inline(const std::string& path) {
    auto data = framework::ReadWholeFile(path);
    if (!data) return framework::Fail(data.error());
    std::string name = std::filesystem::path(path).filename().string();
    Attachment a;
    a.Filename = name;
    a.Data = std::move(*data);
    a.Inline = true;
    Attachments[name] = std::move(a);
    return {};
}

// The name is not cut to its last path element, and no name sets the signature mark here, not even
// "signature.asc".
void Message::AttachBuffer(const std::string& name, std::string bytes, bool isInline) {
    Attachment a;
    a.Filename = name;
    a.Data = std::move(bytes);
    a.Inline = isInline;
    Attachments[name] = std::move(a);
}

RenderInputs Message::DefaultRenderInputs(const framework::Clock& clock) const {
    RenderInputs in;
    // The clock is read once, so that the zone offset belongs to the very instant in the Date
    // header.
    in.Now = clock.Now();
    in.UtcOffsetSeconds = LocalUtcOffset(in.Now);
    in.NextBoundary = CreateBoundary;
    in.MessageId = lib::RandStringBytesRmndr(32) + "@" + MessageIdDomain(From.Address);
    return in;
}

std::string Message::Bytes(const framework::Clock& clock) const { return Bytes(DefaultRenderInputs(clock)); }

std::string Message::Bytes(const RenderInputs& in) const {
    std::string out;
    out.reserve(Body.size() + TextBody.size() + parts::EncodedSize(*this) + 2048);
    WriteSharedHeaders(*this, in, out);
    if (!ReplyTo.empty()) out += "Reply-To: " + ReplyTo + kCrlf;
    out += "MIME-Version: 1.0\r\n";
    // Both boundaries are drawn even when only the outer one is used, so a NextBoundary with fixed
    // values gets two calls per plain rendering, with or without attachments.
    const std::string outer = in.NextBoundary();
    const std::string inner = in.NextBoundary();
    if (Attachments.empty()) {
        out += "Content-Type: multipart/alternative; boundary=\"" + outer + "\"\r\n\r\n";
        WriteAlternativeParts(*this, outer, out);
        out += "\r\n--" + outer + "--";
        return out;
    }
    out += "Content-Type: multipart/mixed; boundary=\"" + outer + "\"\r\n";
    // This CRLF is the empty line that ends the message headers.
    out += "\r\n--" + outer + kCrlf;
    out += "Content-Type: multipart/alternative; boundary=\"" + inner + "\"\r\n\r\n";
    WriteAlternativeParts(*this, inner, out);
    out += "\r\n--" + inner + "--";
    // The map yields the parts sorted by Filename, not in the order they were attached.
    for (const auto& [_, a] : Attachments) {
        out += "\r\n\r\n--" + outer + kCrlf;
        WriteAttachmentPart(a, out);
    }
    out += "\r\n--" + outer + "--";
    return out;
}

std::string Message::EncryptedBytes(const framework::Clock& clock) const {
    return EncryptedBytes(DefaultRenderInputs(clock));
}

std::string Message::EncryptedBytes(const RenderInputs& in) const {
    std::string out;
    out.reserve(EncryptedParts.size() + 2048);
    WriteSharedHeaders(*this, in, out);
    const std::string boundary = in.NextBoundary();
    out += "MIME-Version: 1.0\r\n";
    out += "Content-Type: multipart/encrypted;\r\n";
    out += " protocol=\"application/pgp-encrypted\";\r\n";
    // Written without quotes, which suits the letters and digits of CreateBoundary; a NextBoundary
    // giving blanks or special characters would break this header.
    out += " boundary=" + boundary + kCrlf;
    out += kCrlf;
    out += "This is an OpenPGP/MIME encrypted message (RFC 4880 and 3156)\r\n";
    out += "--" + boundary + kCrlf;
    out += "Content-Type: application/pgp-encrypted\r\n";
    out += "Content-Description: PGP/MIME version identification\r\n\r\n";
    // RFC 3156 wants exactly two parts in this order: the version, then the encrypted data.
    out += "Version: 1\r\n";
    out += "\r\n--" + boundary + kCrlf;
    out += "Content-Type: application/octet-stream; name=\"encrypted.asc\"\r\n";
    out += "Content-Description: OpenPGP encrypted message\r\n";
    out += "Content-Disposition: attachment; filename=\"encrypted.asc\"\r\n\r\n";
    out += EncryptedParts;
    out += "\r\n\r\n--" + boundary + "--";
    return out;
}

std::string CreateBoundary() {
    static constexpr char kAlphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXabcdefghijklmnopqrstuvwx";
    // Ties the alphabet to the 58 and 57 used below: a longer one would leave characters undrawn,
    // a shorter one would be read past its end.
    static_assert(sizeof(kAlphabet) - 1 == 58);
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    std::string boundary(33, '0');
    std::lock_guard lock(GeneratorMutex());
    for (char& c : boundary) {
        // A real in [0, 1) times 58, rounded down; the clamp guards against
        // the rare 1.0 some library versions return.
        auto k = static_cast<size_t>(std::floor(uniform(Generator()) * 58));
        // A draw of 0.5 gives index 29, the letter T; 0.999 gives 57, the final x.
        c = kAlphabet[std::min<size_t>(k, 57)];
    }
    return boundary;
}

}  // namespace smtp
