/*
 * Turns the text into two flags by exact comparison, with verified TLS as the fall-through for
 * unlisted text.
 */
#include "lib/security_type.hpp"

namespace lib {

ConnectionSecurity ReadSecurityType(std::string_view securityType) {
    if (securityType == kSecurityPlain) return {.Tls = false, .AcceptAnyCertificate = false};
    const bool acceptAny = securityType == kSecuritySslAcceptAll || securityType == kSecurityStarttlsAcceptAll;
    return {.Tls = true, .AcceptAnyCertificate = acceptAny};
}

}  // namespace lib
