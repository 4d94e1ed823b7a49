#include "lib/security_type.hpp"

#include <gtest/gtest.h>

// One reading for the IMAP check and SMTP delivery alike; every text stored
// rows can hold (the user's own, the autoconfig and cloud mappings "SSL" and
// "STARTTLS", empty) has a row.
TEST(SecurityType, OneRuleForBothProtocols) {
    struct Case {
        const char* name;
        const char* type;
        bool tls;
        bool anyCertificate;
    };
    const Case cases[] = {
        {"plain switches TLS off", "plain", false, false},
        {"plain in capitals is not plain", "PLAIN", true, false},
        {"plain in mixed case is not plain", "Plain", true, false},
        {"plain with a blank is not plain", "plain ", true, false},
        {"ssl_accept_all", "ssl_accept_all", true, true},
        {"starttls_accept_all", "starttls_accept_all", true, true},
        {"accept-all in capitals verifies", "SSL_ACCEPT_ALL", true, false},
        {"SSL of autoconfig and the cloud", "SSL", true, false},
        {"STARTTLS of autoconfig and the cloud", "STARTTLS", true, false},
        {"empty", "", true, false},
        {"unknown text", "tls", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(lib::ReadSecurityType(c.type), (lib::ConnectionSecurity{c.tls, c.anyCertificate}));
    }
}
