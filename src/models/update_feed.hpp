#pragma once
// The maker's update feed: an XML document with the root "updates", fetched
// by GET over HTTPS. The fetch goes through a small seam so the check can be
// tested without a network.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "framework/error.hpp"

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

// ---- Fetch seam -----------------------------------------------------------

struct FeedAnswer {
    int Status = 0;
    std::string Body;
};

class UpdateFeedFetcher {
public:
    virtual ~UpdateFeedFetcher() = default;
    // GET of the URL; an error when no answer came (the transport's text).
    virtual framework::Result<FeedAnswer> Get(const std::string& url) = 0;
};

// libcurl over HTTPS only, the server certificate verified against the system
// roots or, when conf::Configuration.TLS.CaFile is set, that CA bundle; no
// redirects; bounded connect and whole-request times, because start-up waits
// for the check.
class CurlUpdateFeedFetcher : public UpdateFeedFetcher {
public:
    explicit CurlUpdateFeedFetcher(std::chrono::milliseconds connectTimeout = std::chrono::seconds(5),
                                   std::chrono::milliseconds totalTimeout = std::chrono::seconds(30));
    framework::Result<FeedAnswer> Get(const std::string& url) override;

private:
    std::chrono::milliseconds connectTimeout_;
    std::chrono::milliseconds totalTimeout_;
};

// The fetcher the update check uses (a CurlUpdateFeedFetcher unless replaced).
std::shared_ptr<UpdateFeedFetcher> FeedFetcher();
// Replaces it; returns the previous one. nullptr restores the default.
std::shared_ptr<UpdateFeedFetcher> SetFeedFetcher(std::shared_ptr<UpdateFeedFetcher> fetcher);

}  // namespace models
