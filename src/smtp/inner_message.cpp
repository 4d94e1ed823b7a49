#include "smtp/inner_message.hpp"

#include "framework/log.hpp"
#include "lib/base64.hpp"
#include "lib/mime_types.hpp"
#include "lib/netpgp/crypto.hpp"

namespace smtp {

std::string EncryptMessage(const Message& message) { return EncryptMessage(message, CreateBoundary()); }

std::string EncryptMessage(const Message& m, const std::string& boundary) {
    size_t dataSize = 0;
    for (const auto& [_, a] : m.Attachments) dataSize += a.Data.size() / 3 * 4 + a.Data.size() / 38 + 512;
    std::string out;
    out.reserve(m.Body.size() + dataSize + 512);
    out += "Content-Type: multipart/mixed; boundary=\"" + boundary + "\"\r\n\r\n";
    out += "--" + boundary + "\r\n";
    out += "Content-Type: " + m.BodyContentType + "; charset=utf-8\r\n\r\n";
    out += m.Body;
    out += "\r\n";
    for (const auto& [_, a] : m.Attachments) {
        out += "\r\n\r\n--" + boundary + "\r\n";
        if (a.Inline) {
            out += "Content-Type: message/rfc822\r\n";
            out += "Content-Disposition: inline; filename=\"" + QuotedParameterText(a.Filename) + "\"\r\n\r\n";
            out += a.Data;
            continue;
        }
        std::string type = lib::TypeByExtension(lib::ExtensionOf(a.Filename));
        out += "Content-Type: " + (type.empty() ? std::string("application/octet-stream") : type) + "\r\n";
        out += "Content-Transfer-Encoding: base64\r\n";
        out += "Content-Disposition: attachment; filename=\"=?UTF-8?B?" + lib::Base64Encode(a.DisplayName) +
               "?=\"\r\n\r\n";
        out += Base64Lines(a.Data);
    }
    out += "\r\n--" + boundary + "--\r\n";
    return out;
}

framework::Result<std::string> SignMessage(const std::string& text, const std::string& keyId,
                                           const std::string& passphrase) {
    auto signature = netpgp::SignMessage(keyId, text, passphrase, true);
    if (!signature) return signature;
    logs::Info("SignMessage successful.");
    return signature;
}

}  // namespace smtp
