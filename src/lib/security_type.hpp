#pragma once
// The security type of a mail server (IncomingSecurityType and
// OutgoingSecurityType of the account's settings): free text that a user, a
// provider's autoconfig document or the cloud's server record filled in. One
// rule reads it for both protocols, so that a stored row means the same to the
// IMAP server check and to SMTP delivery:
//  - exactly "plain": no TLS at all;
//  - exactly "ssl_accept_all" or "starttls_accept_all": TLS that accepts any
//    server certificate;
//  - anything else ("SSL", "STARTTLS", empty or unknown text, and the three
//    above in other letter cases): TLS with the certificate verified.
// The comparison is exact on purpose: a text that only resembles one of the
// three never switches TLS or the certificate check off, and every type that a
// stored outgoing row holds keeps the meaning delivery has always given it.
// How TLS starts (at once or through STARTTLS) is each protocol's own matter.
#include <string_view>

namespace lib {

inline constexpr const char* kSecurityPlain = "plain";
inline constexpr const char* kSecuritySslAcceptAll = "ssl_accept_all";
inline constexpr const char* kSecurityStarttlsAcceptAll = "starttls_accept_all";

// What a security type asks of a connection.
struct ConnectionSecurity {
    bool Tls = true;
    bool AcceptAnyCertificate = false;  // only with Tls
    bool operator==(const ConnectionSecurity&) const = default;
};

ConnectionSecurity ReadSecurityType(std::string_view securityType);

}  // namespace lib
