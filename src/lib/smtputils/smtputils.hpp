#pragma once
// The outgoing-server check of a mail account: tries the user name and
// password on the SMTP server the way a delivery would log in.
#include <cstdint>
#include <string>

#include "framework/error.hpp"
#include "smtp/client.hpp"

namespace smtputils {

// Connects to host:port with the security type's rules (smtp/client.hpp),
// logs in with SASL PLAIN (empty authorisation identity) and says QUIT. Writes
// the debug record "smtp authenticated", or "smtp authentication error" with
// the error's text, and returns the error unchanged.
framework::Status ValidateSMTPServer(int64_t port, const std::string& host, const std::string& securityType,
                                     const std::string& username, const std::string& password,
                                     const smtp::SendOptions& options = {});

}  // namespace smtputils
