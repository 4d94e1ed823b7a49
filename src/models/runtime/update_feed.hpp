#pragma once
// The maker's update feed: an XML document with the root "updates", fetched
// by GET over HTTPS.
#include <string>
#include <vector>

#include "framework/error.hpp"
#include "framework/http_client.hpp"

namespace models {

struct ApplicationUpdatePath {
    std::string Type;          // "type"
    std::string Url;           // "URL"
    std::string HashFunction;  // "hashFunction"
    std::string HashValue;     // "hashValue"
    std::string Size;          // "size"
};

struct ApplicationUpdate {
    std::string UpdateType;  // "type"
    std::string Version;     // "version"
    std::string DetailsURL;  // "detailsURL"
    std::string IsOSUpdate;  // "isOSUpdate"
    std::vector<ApplicationUpdatePath> Paths;
};

struct CheckApplicationUpdateInfo {
    std::vector<ApplicationUpdate> Updates;
};

// Decodes the feed. Other elements and attributes are ignored; a document
// that does not parse or whose root is not "updates" is an error.
framework::Result<CheckApplicationUpdateInfo> DecodeUpdateFeed(const std::string& body);

// ---- Fetch -----------------------------------------------------------------

// GET of the feed through the engine's HTTP client: HTTPS only, no
// redirects, 5 s to connect and 30 s in all (start-up waits for the check),
// at most 8 MB of body (a larger one is not a feed). An error when no answer
// came, with the client's text.
framework::Result<framework::HttpResponse> FetchUpdateFeed(framework::HttpClient& http, const std::string& url);

}  // namespace models
