/*
 * Both functions rest on OpenSSL; texts of unequal length are answered first, as CRYPTO_memcmp
 * takes one length for both.
 */
#include "framework/secret.hpp"

#include <openssl/crypto.h>

namespace framework {

bool ConstantTimeEquals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void Wipe(std::string& secret) {
    if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
    secret.clear();
}

}  // namespace framework
