/*
 * Builds the multipart/mixed text of a message, body first and then its attachments, and
 * separately has the netpgp tool sign a given text. Despite its name, EncryptMessage encrypts
 * nothing: it returns readable MIME text.
 */
#include "smtp/inner_message.hpp"

#include "framework/log.hpp"
#include "lib/mime_types.hpp"
#include "lib/netpgp/crypto.hpp"

namespace smtp {

std::string EncryptMessage(const Message& message) { return EncryptMessage(message, CreateBoundary()); }

// The boundary must not occur in the body, which is copied unchanged. A caller who passes a fixed
// one gets repeatable separators.
std::string EncryptMessage(const Message& m, const std::string& boundary) {
    std::string out;
    out.reserve(m.Body.size() + parts::EncodedSize(m) + 512);
    out += "Content-Type: multipart/mixed; boundary=\"" + boundary + "\"\r\n\r\n";
    out += "--" + boundary + "\r\n";
    out += "Content-Type: " + m.BodyContentType + "; charset=utf-8\r\n\r\n";
    out += m.Body;
    out += "\r\n";
    for (const auto& [_, a] : m.Attachments) {
        out += "\r\n\r\n--" + boundary + "\r\n";
        // Inline parts get no Content-Type here; WriteInline writes everything after the
        // separator.
        if (a.Inline) {
            parts::WriteInline(a, out);
            continue;
        }
        std::string type = lib::TypeByExtension(lib::ExtensionOf(a.Filename));
        out += "Content-Type: " + (type.empty() ? std::string("application/octet-stream") : type) + "\r\n";
        // Unlike the plain form, an empty display name stays empty here.
        parts::WriteBase64(a.DisplayName, a.Data, out);
    }
    // The trailing "--" marks the end of the last part.
    out += "\r\n--" + boundary + "--\r\n";
    return out;
}

framework::Result<std::string> SignMessage(netpgp::ToolRunner& runner, const std::string& text,
                                           const std::string& keyId, const std::string& passphrase) {
    auto signature = netpgp::SignMessage(runner, keyId, text, passphrase, true);
    if (!signature) return signature;
    logs::Info("SignMessage successful.");
    return signature;
}

}  // namespace smtp
