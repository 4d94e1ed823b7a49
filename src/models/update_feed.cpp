/*
 * Downloads an update feed over HTTPS and decodes its XML into update records. Transfer and
 * decoding are separate steps: the fetcher returns a status and raw body, and the decoder takes
 * body text. The fetcher in use sits in a process-wide slot guarded by a mutex, so it can be
 * replaced while other threads ask for it.
 */
#include "models/update_feed.hpp"

#include <mutex>

#include <curl/curl.h>
#include <pugixml.hpp>

#include "conf/configuration.hpp"

namespace models {

framework::Result<CheckApplicationUpdateInfo> DecodeUpdateFeed(const std::string& body) {
    pugi::xml_document doc;
    pugi::xml_parse_result parsed = doc.load_buffer(body.data(), body.size());
    if (!parsed) return framework::Fail(std::string("XML syntax error: ") + parsed.description());
    pugi::xml_node root = doc.document_element();
    if (std::string_view(root.name()) != "updates")
        return framework::Fail(std::string("expected element type <updates> but have <") + root.name() + ">");
    CheckApplicationUpdateInfo info;
    // Visits direct children named "update" and skips other elements; a feed with none succeeds
    // with an empty list.
    for (pugi::xml_node u : root.children("update")) {
        ApplicationUpdate update;
        // pugixml yields an empty string for a missing attribute, so incomplete entries are kept
        // rather than rejected.
        update.UpdateType = u.attribute("type").value();
        update.Version = u.attribute("version").value();
        update.DetailsURL = u.attribute("detailsURL").value();
        update.IsOSUpdate = u.attribute("isOSUpdate").value();
        for (pugi::xml_node p : u.children("path")) {
            ApplicationUpdatePath path;
            path.Type = p.attribute("type").value();
            path.Url = p.attribute("URL").value();
            path.HashFunction = p.attribute("hashFunction").value();
            path.HashValue = p.attribute("hashValue").value();
            path.Size = p.attribute("size").value();
            update.Paths.push_back(std::move(path));
        }
        info.Updates.push_back(std::move(update));
    }
    return info;
}

namespace {

size_t OnBody(char* data, size_t size, size_t count, void* user) {
    auto* body = static_cast<std::string*>(user);
    // The feed is small; a body past 8 MB is not a feed and ends the transfer.
    constexpr size_t kMaxBody = 8u * 1024u * 1024u;
    // Returning less than was offered makes libcurl abort with a write error. The limit is
    // 8,388,608 bytes: with 8,380,000 held, a 16,384-byte chunk would make 8,396,384 and is
    // refused whole.
    if (body->size() + size * count > kMaxBody) return 0;
    body->append(data, size * count);
    return size * count;
}

std::mutex& FetcherMutex() {
    static std::mutex m;
    return m;
}
// Hold FetcherMutex while using the returned reference. The default fetcher is built on first use.
std::shared_ptr<UpdateFeedFetcher>& FetcherSlot() {
    static std::shared_ptr<UpdateFeedFetcher> slot = std::make_shared<CurlUpdateFeedFetcher>();
    return slot;
}

}  // namespace

CurlUpdateFeedFetcher::CurlUpdateFeedFetcher(std::chrono::milliseconds connectTimeout,
                                             std::chrono::milliseconds totalTimeout)
    : connectTimeout_(connectTimeout), totalTimeout_(totalTimeout) {
    // libcurl's global set-up has to precede the first easy handle; doing it in the constructor,
    // once per process, ensures that for Get.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

framework::Result<FeedAnswer> CurlUpdateFeedFetcher::Get(const std::string& url) {
    CURL* curl = curl_easy_init();
    if (curl == nullptr) return framework::Fail("cannot create an HTTP client");
    // libcurl writes here during the transfer, so the buffer must outlive the handle.
    char error[CURL_ERROR_SIZE] = {0};
    FeedAnswer answer;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
    // Keeps libcurl from using signals for timeouts, which is unsafe in a threaded process.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connectTimeout_.count()));
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(totalTimeout_.count()));
    // A redirect is not followed; its 3xx status is returned to the caller.
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    const std::string& caFile = conf::Configuration.TLS.CaFile;
    if (!caFile.empty()) {
        curl_easy_setopt(curl, CURLOPT_CAINFO, caFile.c_str());
        // Clears the default CA directory so that the configured file replaces it instead of
        // adding to it.
        curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
    }
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer.Body);
    CURLcode code = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(curl);
    // An HTTP error such as 404 is still a completed transfer, so callers must check Status.
    if (code != CURLE_OK)
        return framework::Fail(error[0] != '\0' ? std::string(error) : std::string(curl_easy_strerror(code)));
    answer.Status = static_cast<int>(status);
    return answer;
}

// Returns a shared owner, so a download in progress keeps its fetcher alive after a replacement.
std::shared_ptr<UpdateFeedFetcher> FeedFetcher() {
    std::lock_guard lock(FetcherMutex());
    return FetcherSlot();
}

// Null installs a new default fetcher. The previous one is returned so that a caller can put it
// back.
std::shared_ptr<UpdateFeedFetcher> SetFeedFetcher(std::shared_ptr<UpdateFeedFetcher> fetcher) {
    std::lock_guard lock(FetcherMutex());
    if (!fetcher) fetcher = std::make_shared<CurlUpdateFeedFetcher>();
    auto previous = FetcherSlot();
    FetcherSlot() = std::move(fetcher);
    return previous;
}

}  // namespace models
