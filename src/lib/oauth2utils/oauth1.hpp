#pragma once
// OAuth 1.0a request signing (RFC 5849) with HMAC-SHA1, as Twitter takes it.
// Pure functions: the nonce and the timestamp come in, so a signature can be
// checked against a known one.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace oauth2utils::oauth1 {

using Params = std::vector<std::pair<std::string, std::string>>;

// RFC 3986 percent-encoding (RFC 5849 3.6): letters, digits and "-._~" stay,
// every other byte becomes "%XX" with upper-case hex digits.
std::string PercentEncode(std::string_view text);

struct Credentials {
    std::string ConsumerKey;
    std::string ConsumerSecret;
    std::string Token;        // empty for the request-token step
    std::string TokenSecret;  // the secret issued with Token; empty with it
};

// One request to sign.
struct Request {
    std::string Method;  // "GET", "POST"; signed in upper case
    std::string Url;     // scheme, host and path; any query is part of the signature
    Params Form;         // form body fields (application/x-www-form-urlencoded)
    Params Extra;        // protocol parameters of this step: oauth_callback, oauth_verifier
};

// The signature base string (RFC 5849 3.4.1): method, base URL and the
// normalised parameters (the URL's query, the form and the given protocol
// parameters, which hold the request's Extra when AuthorizationHeader signs),
// each percent-encoded and joined by "&".
std::string SignatureBaseString(const Request& request, const Params& protocol);

// Base64 of HMAC-SHA1 over the base string, keyed by the encoded consumer
// secret, "&" and the encoded token secret (RFC 5849 3.4.2).
std::string HmacSha1Signature(const std::string& baseString, const std::string& consumerSecret,
                              const std::string& tokenSecret);

// The value of the Authorization header of a signed request: "OAuth " and
// the protocol parameters, oauth_signature among them, as key="value" pairs
// joined by ", ", names in ascending order.
std::string AuthorizationHeader(const Request& request, const Credentials& credentials, const std::string& nonce,
                                int64_t timestamp);

}  // namespace oauth2utils::oauth1
