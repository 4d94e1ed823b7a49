/*
 * Picks out of a parsed message the signature and the encrypted body that belong to the message
 * itself, not to something nested in it. Leaves are judged mainly by their Within path, whose
 * first entry is the message's own body. FindOwnSignature tries multipart/signed before the
 * composer form, and OwnEncryptedBody tries multipart/encrypted before the Exchange form. Results
 * name leaves by index into Message::Leaves, so they hold only for the message they came from.
 */
#include "mime/own_content.hpp"

#include <cctype>
#include <initializer_list>
#include <string_view>

namespace mime {

namespace {

bool At(const Enclosing& e, std::string_view type, int child) { return e.MediaType == type && e.Child == child; }

// The result is a view into the argument, so the text behind it must outlive it; blank text gives
// an empty view.
std::string_view Trimmed(std::string_view text) {
    // std::isspace is undefined for negative values, which a plain char can hold for bytes above
    // 0x7F, hence the cast.
    const auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!text.empty() && space(text.front())) text.remove_prefix(1);
    while (!text.empty() && space(text.back())) text.remove_suffix(1);
    return text;
}

bool IsTextBody(const Leaf& leaf, std::string_view type) {
    // MediaType is lower case but ContentType is as written, so a header reading "Text/Plain"
    // passes the first test and fails the second.
    return leaf.MediaType == type && leaf.ContentType.starts_with("text/") && !leaf.IsAttachment;
}

OwnSignature MultipartSigned(const Message& message) {
    for (size_t i = 0; i < message.Leaves.size(); ++i) {
        const Leaf& leaf = message.Leaves[i];
        const auto& w = leaf.Within;
        // A path of one entry means the multipart/signed is the body itself; inside a forwarding
        // multipart/mixed the path would have two entries and the leaf is skipped.
        if (w.size() != 1 || !At(w[0], "multipart/signed", 1) || w[0].Count != 2) continue;
        // The second part of the body: there is only one such leaf.
        if (leaf.MediaType != "application/pgp-signature" || leaf.SignatureOf < 0 ||
            static_cast<size_t>(leaf.SignatureOf) >= message.Signed.size())
            return {};
        const auto& bytes = message.Signed[static_cast<size_t>(leaf.SignatureOf)].SignedBytes;
        if (!bytes) return {};
        // With exactly two children, every leaf but this one lies in the first part, so only parts
        // the parser dropped can be uncovered.
        return {SignedForm::Multipart, i, 0, *bytes, !message.PartsLeftOut};
    }
    return {};
}

// Whether the composer form holds exactly what this program sends when the
// message has no attachment: a multipart/mixed of two parts, the first a
// multipart/alternative of the plain text then the HTML, the second the
// signature; no other leaf, and no multipart entity with more children.
bool ComposerHoldsNothingElse(const Message& message, size_t text, size_t signature) {
    if (message.Leaves.size() != 3 || text != 0 || signature != 2) return false;
    const auto within = [](const Leaf& leaf, std::initializer_list<Enclosing> path) {
        if (leaf.Within.size() != path.size()) return false;
        size_t i = 0;
        for (const Enclosing& e : path) {
            const Enclosing& w = leaf.Within[i++];
            if (w.MediaType != e.MediaType || w.Child != e.Child || w.Count != e.Count) return false;
        }
        return true;
    };
    const Leaf& html = message.Leaves[1];
    // ComposerForm has already checked the type of the text and signature leaves, so only the HTML
    // leaf needs a type check besides its path.
    return within(message.Leaves[0], {{"multipart/mixed", 0, 2}, {"multipart/alternative", 0, 2}}) &&
           within(html, {{"multipart/mixed", 0, 2}, {"multipart/alternative", 1, 2}}) &&
           IsTextBody(html, "text/html") && within(message.Leaves[2], {{"multipart/mixed", 1, 2}});
}

OwnSignature ComposerForm(const Message& message) {
    std::optional<size_t> text, signature;
    for (size_t i = 0; i < message.Leaves.size(); ++i) {
        const Leaf& leaf = message.Leaves[i];
        const auto& w = leaf.Within;
        // All leaves share the same outermost entity, so this rejects any body that is not
        // multipart/mixed, including a message of one part.
        if (w.empty() || w[0].MediaType != "multipart/mixed") return {};
        if (w.size() == 2 && At(w[0], "multipart/mixed", 0) && At(w[1], "multipart/alternative", 0) &&
            IsTextBody(leaf, "text/plain")) {
            text = i;
        } else if (w.size() == 1 && leaf.MediaType == "application/pgp-signature" && leaf.FileName == "signature.asc") {
            if (signature) return {};  // two signatures: neither is the message's own
            signature = i;
        }
    }
    if (!text || !signature) return {};
    return {SignedForm::Composer, *signature, *text, std::string(Trimmed(message.Leaves[*text].Body)),
            !message.PartsLeftOut && ComposerHoldsNothingElse(message, *text, *signature)};
}

// The Exchange re-wrapping: every leaf a direct child of a multipart/mixed
// body, and the children exactly [empty text/plain,] version, ciphertext.
std::optional<size_t> ExchangeEncryptedBody(const Message& message) {
    const auto& leaves = message.Leaves;
    if (leaves.size() != 2 && leaves.size() != 3) return std::nullopt;
    for (size_t i = 0; i < leaves.size(); ++i) {
        const auto& w = leaves[i].Within;
        // Leaf i must be child i and the child count must equal the leaf count: three leaves need
        // children 0, 1 and 2 of 3.
        if (w.size() != 1 || !At(w[0], "multipart/mixed", static_cast<int>(i)) ||
            w[0].Count != static_cast<int>(leaves.size()))
            return std::nullopt;
    }
    size_t at = 0;
    if (leaves.size() == 3) {
        if (!IsTextBody(leaves[0], "text/plain") || !Trimmed(leaves[0].Body).empty()) return std::nullopt;
        at = 1;
    }
    const Leaf& version = leaves[at];
    const Leaf& ciphertext = leaves[at + 1];
    if (version.MediaType != "application/pgp-encrypted" || Trimmed(version.Body) != "Version: 1") return std::nullopt;
    if (ciphertext.MediaType != "application/octet-stream" || ciphertext.FileName != "encrypted.asc")
        return std::nullopt;
    // The ciphertext's index: 1 without the leading empty text part, 2 with it.
    return at + 1;
}

}  // namespace

OwnSignature FindOwnSignature(const Message& message, bool composerForm) {
    if (OwnSignature own = MultipartSigned(message); own.Form != SignedForm::None) return own;
    if (composerForm) return ComposerForm(message);
    return {};
}

std::optional<size_t> OwnEncryptedBody(const Message& message) {
    for (size_t i = 0; i < message.Leaves.size(); ++i) {
        const auto& w = message.Leaves[i].Within;
        const auto ciphertextOf = [](const Enclosing& e) { return At(e, "multipart/encrypted", 1); };
        // The accepted paths are {encrypted, child 1} alone, or {signed, child 0} followed by
        // {encrypted, child 1}; any deeper nesting is passed over.
        if ((w.size() == 1 && ciphertextOf(w[0])) ||
            (w.size() == 2 && At(w[0], "multipart/signed", 0) && ciphertextOf(w[1])))
            return i;
    }
    return ExchangeEncryptedBody(message);
}

}  // namespace mime
