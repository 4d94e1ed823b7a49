/*
 * Fetches the update feed and turns its XML into plain structs in two separate steps:
 * FetchUpdateFeed returns the raw HTTP answer, and DecodeUpdateFeed takes the body text. Neither
 * judges the HTTP status, so the caller has to test it between the two. Values stay strings;
 * versions are neither parsed nor compared here.
 */
#include "models/runtime/update_feed.hpp"

#include <pugixml.hpp>

namespace models {

framework::Result<CheckApplicationUpdateInfo> DecodeUpdateFeed(const std::string& body) {
    pugi::xml_document doc;
    pugi::xml_parse_result parsed = doc.load_buffer(body.data(), body.size());
    if (!parsed) return framework::Fail(std::string("XML syntax error: ") + parsed.description());
    pugi::xml_node root = doc.document_element();
    if (std::string_view(root.name()) != "updates")
        return framework::Fail(std::string("expected element type <updates> but have <") + root.name() + ">");
    CheckApplicationUpdateInfo info;
    // Direct children of the root count, deeper ones do not. A root without any gives an empty
    // list, which is a success.
    for (pugi::xml_node u : root.children("update")) {
        ApplicationUpdate update;
        // pugixml gives an empty string for a missing attribute, so an incomplete entry is kept
        // with empty fields instead of failing the feed.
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

framework::Result<framework::HttpResponse> FetchUpdateFeed(framework::HttpClient& http, const std::string& url) {
    framework::HttpRequest request("GET", url);
    request.Options.HttpsOnly = true;
    request.Options.ConnectTimeout = std::chrono::seconds(5);
    request.Options.TotalTimeout = std::chrono::seconds(30);
    request.Options.MaxBodyBytes = 8u * 1024u * 1024u;
    return http.Send(request);
}

}  // namespace models
