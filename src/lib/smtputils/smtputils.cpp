/*
 * Builds the login client, hands it with the joined address to smtp::ValidateSMTPConnection, and
 * logs the outcome before passing it on.
 */
#include "lib/smtputils/smtputils.hpp"

#include "framework/log.hpp"
#include "smtp/sasl.hpp"

namespace smtputils {

framework::Status ValidateSMTPServer(int64_t port, const std::string& host, const std::string& securityType,
                                     const std::string& username, const std::string& password,
                                     const smtp::SendOptions& options) {
    // Held here until the function returns, because the check below receives only the raw pointer
    // from get().
    auto auth = smtp::NewPlainClient("", username, password);
    auto checked =
        smtp::ValidateSMTPConnection(host + ":" + std::to_string(port), securityType, auth.get(), options);
    if (!checked) {
        logs::Debug("smtp authentication error", checked.error());
        return checked;
    }
    logs::Debug("smtp authenticated");
    return {};
}

}  // namespace smtputils
