/*
 * Turns a mail account's security type into SMTP connection options and uses them to test the
 * outgoing login. The options start from the caller's base with just the TLS and certificate
 * choices overridden, so a CA file or limits set there reach the connection.
 */
#include "models/store/smtp_utils.hpp"

#include "framework/log.hpp"
#include "lib/security_type.hpp"
#include "smtp/sasl.hpp"

namespace models {

smtp::SendOptions SmtpSendOptions(const std::string& securityType, smtp::SendOptions base) {
    const auto security = lib::ReadSecurityType(securityType);
    base.Tls = security.Tls;
    base.AcceptAnyCertificate = security.AcceptAnyCertificate;
    return base;
}

framework::Status ValidateSMTPServer(int64_t port, const std::string& host, const std::string& securityType,
                                     const std::string& username, const std::string& password,
                                     const smtp::SendOptions& base) {
    auto auth = smtp::NewPlainClient("", username, password);
    // Joins the address as text: host "mail" and port 587 give "mail:587".
    auto checked = smtp::ValidateSMTPConnection(host + ":" + std::to_string(port), auth.get(),
                                                SmtpSendOptions(securityType, base));
    if (!checked) {
        logs::Debug("smtp authentication error", checked.error());
        return checked;
    }
    logs::Debug("smtp authenticated");
    return {};
}

}  // namespace models
