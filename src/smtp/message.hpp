#pragma once
// The outgoing message of the mail module and its two renderings as the bytes
// of an Internet message: the plain MIME form (Bytes) and the OpenPGP/MIME
// form of RFC 3156 (EncryptedBytes). Delivery (SendMail) and the drafts store
// render a message and pick EncryptedBytes when IsEncrypted is set.
//
// The composer does no cryptography: the OpenPGP/MIME form wraps the armoured
// text the caller put into EncryptedParts (see inner_message.hpp), and a
// detached signature travels as an attachment whose display name is
// "signature.asc".
//
// A rendering never fails and keeps no state. Besides the record it takes the
// current time (Date header), fresh boundaries from the process-wide generator
// and a fresh Message-ID; RenderInputs fixes all three for tests.
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "framework/clock.hpp"
#include "framework/error.hpp"
#include "smtp/mime_headers.hpp"

namespace smtp {

struct Attachment {
    std::string Filename;             // last element of the file's path, or the name given to AttachBuffer; the map key
    std::string DisplayName;          // the name the recipient sees; may be empty
    std::string Data;                 // the whole content, read once when attached
    bool Inline = false;              // an inline "message/rfc822" part instead of a Base64 attachment
    bool IsSignedAttachment = false;  // display name "signature.asc": a detached OpenPGP signature
};

// What a rendering takes from outside the record.
struct RenderInputs {
    std::chrono::system_clock::time_point Now;  // Date header
    int UtcOffsetSeconds = 0;                   // zone of the Date header, seconds east of UTC
    std::function<std::string()> NextBoundary;  // a new boundary for each draw
    std::string MessageId;                      // Message-ID header without its angle brackets
};

struct Message {
    MailAddress From;
    std::vector<std::string> To;  // written unchanged, joined by ","
    std::vector<std::string> Cc;
    std::vector<std::string> Bcc;                   // never written into a header: envelope recipients only
    std::string ReplyTo;                            // plain form only, when not empty
    std::string Subject;                            // UTF-8
    std::string Body;                               // main body (HTML), written unencoded
    std::string TextBody;                           // plain-text alternative, already quoted-printable
    std::string BodyContentType;                    // MIME type of Body, e.g. "text/html"
    std::map<std::string, Attachment> Attachments;  // keyed by Filename
    bool IsMixed = false;                           // kept for callers; no rendering depends on it
    bool IsEncrypted = false;                       // selects the OpenPGP/MIME form
    std::string EncryptedParts;                     // the armoured OpenPGP message the OpenPGP/MIME form carries

    // Reads the whole file and files it under its last path element with that
    // display name; the display name "signature.asc" marks a detached
    // signature. A key already present is replaced. On a read error nothing is
    // added and that error is returned.
    framework::Status Attach(const std::string& path, const std::string& displayName);
    // As Attach, as an inline part, with an empty display name.
    framework::Status Inline(const std::string& path);
    // Files the bytes under the name itself.
    void AttachBuffer(const std::string& name, std::string bytes, bool isInline);

    // The plain MIME form: multipart/alternative (text, then body), inside a
    // multipart/mixed with the attachments when there are any.
    std::string Bytes(const framework::Clock& clock) const;
    std::string Bytes(const RenderInputs& inputs) const;
    // The OpenPGP/MIME form: headers, then a multipart/encrypted carrying
    // EncryptedParts; nothing else of the record is written.
    std::string EncryptedBytes(const framework::Clock& clock) const;
    std::string EncryptedBytes(const RenderInputs& inputs) const;

    // Inputs from the clock, the local zone, the process-wide boundary
    // generator and a new random Message-ID in the sender's domain.
    RenderInputs DefaultRenderInputs(const framework::Clock& clock) const;
};

// Pieces of attachment parts, shared by both renderings and the inner message.
namespace parts {
// A rough size of the attachments once encoded, for reserving buffers.
size_t EncodedSize(const Message& message);
// The inline "message/rfc822" part: its two header lines, an empty line, the data as it is.
void WriteInline(const Attachment& attachment, std::string& out);
// "Content-Transfer-Encoding: base64", the disposition naming `shown` in a
// B-encoded word, an empty line, then the data in Base64 lines.
void WriteBase64(const std::string& shown, const std::string& data, std::string& out);
}  // namespace parts

// A new 33-character boundary: each character drawn independently and
// uniformly from 0-9, A-X and a-x (58 characters; never Y, Z, y or z) by the
// process-wide pseudo-random generator. Safe to call from any thread.
std::string CreateBoundary();

}  // namespace smtp
