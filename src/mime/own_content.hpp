#pragma once
// What of a parsed message is the message's own: the encrypted body that
// makes it an encrypted message, and the signed content whose signature can
// make it verified. The download and the decryption both ask here, so that a
// verdict always means the same thing: a good signature by the sender covers
// everything the message is shown with: its text, its HTML and its
// attachments.
//
// Only the message's own body counts. A ciphertext or a signed entity nested
// among other content (a mailing list's footer beside it, an HTML part that
// pulls it in by "cid:", an unsigned part beside it inside the signed entity)
// is ordinary content: anyone can put a captured signed or encrypted entity
// into a message of their own. Pure code over the parser's output; no I/O.
#include <cstddef>
#include <optional>
#include <string>

#include "mime/message_parser.hpp"

namespace mime {

enum class SignedForm {
    None,
    // RFC 3156: the body is a multipart/signed of exactly two parts, the
    // content and an application/pgp-signature part. The signature covers
    // the first part's exact bytes, and every other leaf lies in that part.
    Multipart,
    // The form this program sends when it signs without encrypting: a
    // multipart/mixed whose first part is a multipart/alternative of the
    // plain text and the HTML it was made from, then the attachments and one
    // "signature.asc" part (application/pgp-signature) beside them. The
    // signature covers the plain text alone, trimmed of white space at both
    // ends; the HTML alternative and the attachments are not signed, so the
    // form verifies only without attachments (OwnSignature::CoversAll).
    Composer,
};

struct OwnSignature {
    SignedForm Form = SignedForm::None;
    size_t SignatureLeaf = 0;  // index into Message::Leaves of the signature part
    size_t TextLeaf = 0;       // Composer: index of the signed text part
    // What the signature must cover: the first part's exact bytes
    // (Multipart), or the signed text trimmed (Composer). For Composer this
    // text, and nothing else, is the message's content when it verifies.
    std::string Covered;
    // Whether a good signature over Covered may make the message verified:
    // nothing the message holds lies outside what it covers, save the HTML
    // alternative of the composer form, which a verified message does not
    // show. Never for a message the parser left parts of out
    // (Message::PartsLeftOut): what it holds past them is unknown. Else
    // always so for Multipart. For Composer only when the message
    // holds nothing but the alternative of exactly the plain text and the
    // HTML, and the signature part: an attachment, an inline part, a part
    // beside the alternative or a third part inside it is content that no
    // signature covers, so such a message is signed but never verified.
    bool CoversAll = false;
};

// The message's own signed content; Form None when there is none. The
// composer form is looked for only when `composerForm` is set (the program
// sends it as a message, never inside an encryption). A Composer result
// with CoversAll false still names the signature part, so that the caller
// stores it as the signature and every other part as before.
OwnSignature FindOwnSignature(const Message& message, bool composerForm);

// The leaf that is the message's own encrypted body (RFC 3156), if any:
//  - the second part of a multipart/encrypted that is the message's body, or
//    that is the signed part of a multipart/signed that is the body;
//  - the form a Microsoft Exchange server re-wraps that into: a
//    multipart/mixed body holding exactly an optional empty text/plain part,
//    an application/pgp-encrypted part saying "Version: 1", and an
//    application/octet-stream part named "encrypted.asc".
// Any other ciphertext, whatever its name or type, is an ordinary attachment.
std::optional<size_t> OwnEncryptedBody(const Message& message);

}  // namespace mime
