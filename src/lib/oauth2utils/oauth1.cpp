/*
 * Builds the OAuth 1.0a Authorization header of a request. AuthorizationHeader gathers the
 * protocol parameters, SignatureBaseString merges them with the URL's query and the form into one
 * canonical text, HmacSha1Signature signs that text, and the signature joins the parameters in the
 * header. No state is kept between calls, so equal inputs give an equal header. The request sent
 * must carry the same method, URL and form fields as the one signed, or the provider computes
 * another signature.
 */
#include "lib/oauth2utils/oauth1.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cctype>

#include "framework/http.hpp"
#include "framework/text.hpp"
#include "lib/base64.hpp"

namespace oauth2utils::oauth1 {

namespace {

// The URL without its query, scheme and host in lower case and a default
// port left out (RFC 5849 3.4.1.2).
std::string BaseUrl(std::string_view url) {
    url = url.substr(0, url.find_first_of("?#"));
    auto schemeEnd = url.find("://");
    if (schemeEnd == std::string_view::npos) return std::string(url);
    auto pathStart = url.find('/', schemeEnd + 3);
    std::string scheme = framework::AsciiLower(url.substr(0, schemeEnd));
    // Without a path, pathStart is npos and the length wraps to a huge number, which substr clamps
    // to the end of the text; the path then becomes "/".
    std::string authority = framework::AsciiLower(url.substr(schemeEnd + 3, pathStart - (schemeEnd + 3)));
    std::string path = pathStart == std::string_view::npos ? "/" : std::string(url.substr(pathStart));
    if ((scheme == "http" && authority.ends_with(":80")) || (scheme == "https" && authority.ends_with(":443")))
        authority.erase(authority.rfind(':'));
    return scheme + "://" + authority + path;
}

Params QueryOf(std::string_view url) {
    // The fragment goes first, so that a "?" inside it is not taken for the start of a query.
    url = url.substr(0, url.find('#'));
    auto q = url.find('?');
    if (q == std::string_view::npos) return {};
    framework::Values values;
    framework::ParseQuery(url.substr(q + 1), values);
    return values.Items();
}

Params ProtocolParams(const Request& request, const Credentials& credentials, const std::string& nonce,
                      int64_t timestamp) {
    Params p{{"oauth_consumer_key", credentials.ConsumerKey},
             {"oauth_nonce", nonce},
             {"oauth_signature_method", "HMAC-SHA1"},
             {"oauth_timestamp", std::to_string(timestamp)},
             {"oauth_version", "1.0"}};
    // Extra is added here, so oauth_callback or oauth_verifier is both signed and sent in the
    // header.
    if (!credentials.Token.empty()) p.emplace_back("oauth_token", credentials.Token);
    p.insert(p.end(), request.Extra.begin(), request.Extra.end());
    return p;
}

}  // namespace

std::string PercentEncode(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    // The unsigned type matters: a negative char would be undefined for isalnum and would index
    // outside kHex.
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0x0F];
        }
    }
    return out;
}

std::string SignatureBaseString(const Request& request, const Params& protocol) {
    // RFC 5849 3.4.1.3.2: encode every name and value, sort by name, then by
    // value, join pairs with "=" and pairs with "&".
    std::vector<std::pair<std::string, std::string>> encoded;
    auto add = [&encoded](const Params& from) {
        for (const auto& [k, v] : from) encoded.emplace_back(PercentEncode(k), PercentEncode(v));
    };
    add(QueryOf(request.Url));
    add(request.Form);
    add(protocol);
    std::sort(encoded.begin(), encoded.end());
    std::string normalised;
    for (const auto& [k, v] : encoded) {
        if (!normalised.empty()) normalised += '&';
        normalised += k + "=" + v;
    }
    std::string method = request.Method;
    for (char& c : method) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Names and values are encoded a second time here: a blank in a value is "%20" in the
    // normalised text and "%2520" in the result.
    return PercentEncode(method) + "&" + PercentEncode(BaseUrl(request.Url)) + "&" + PercentEncode(normalised);
}

std::string HmacSha1Signature(const std::string& baseString, const std::string& consumerSecret,
                              const std::string& tokenSecret) {
    // The "&" stays when the token secret is empty, so the request-token step signs with the
    // consumer secret followed by "&".
    std::string key = PercentEncode(consumerSecret) + "&" + PercentEncode(tokenSecret);
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int macLen = 0;
    HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(baseString.data()), baseString.size(), mac, &macLen);
    return lib::Base64Encode(std::string_view(reinterpret_cast<const char*>(mac), macLen));
}

std::string AuthorizationHeader(const Request& request, const Credentials& credentials, const std::string& nonce,
                                int64_t timestamp) {
    Params protocol = ProtocolParams(request, credentials, nonce, timestamp);
    std::string signature =
        HmacSha1Signature(SignatureBaseString(request, protocol), credentials.ConsumerSecret, credentials.TokenSecret);
    // Added after signing, since the signature cannot cover itself; the sort then puts it between
    // oauth_nonce and oauth_signature_method.
    protocol.emplace_back("oauth_signature", signature);
    std::sort(protocol.begin(), protocol.end());
    std::string header = "OAuth ";
    for (size_t i = 0; i < protocol.size(); ++i) {
        if (i) header += ", ";
        header += PercentEncode(protocol[i].first) + "=\"" + PercentEncode(protocol[i].second) + "\"";
    }
    return header;
}

}  // namespace oauth2utils::oauth1
