#pragma once
// The outgoing side of a mail account's settings as the SMTP module takes it:
// the connection options that a security type asks for, and the check of the
// outgoing server's login.
#include <cstdint>
#include <string>

#include "framework/error.hpp"
#include "smtp/client.hpp"

namespace models {

// The SMTP options for the server's security type (lib/security_type.hpp):
// TLS off for "plain", any certificate accepted for the accept-all types,
// every other field left as `base` has it.
smtp::SendOptions SmtpSendOptions(const std::string& securityType, smtp::SendOptions base = {});

// The outgoing-server check of a mail account: connects to host:port with the
// security type's options, logs in with SASL PLAIN (empty authorisation
// identity) the way a delivery would and says QUIT. Writes the debug record
// "smtp authenticated", or "smtp authentication error" with the error's text,
// and returns the error unchanged. `base` only for tests (CA file, limits).
framework::Status ValidateSMTPServer(int64_t port, const std::string& host, const std::string& securityType,
                                     const std::string& username, const std::string& password,
                                     const smtp::SendOptions& base = {});

}  // namespace models
