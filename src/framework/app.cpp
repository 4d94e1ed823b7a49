/*
 * Takes a local HTTP request from admission to its answer. Admit judges the header alone, while
 * Handle runs the whole pipeline: host and origin, verb, static files, then Route with its filters
 * and the router. Each stage either writes the answer and stops or passes the request on, and one
 * Context carries request, response, user and session through the filters and the handler. Ports,
 * folders, filters and routes are plain members without a lock, so they are to be set up before
 * requests are served.
 */
#include "framework/app.hpp"

#include "framework/files.hpp"
#include "framework/log.hpp"
#include "framework/paths.hpp"
#include "framework/text.hpp"

namespace framework {

Context::Context(Request& req, Response& res, const App& application) : request(req), response(res), app(application) {}

std::shared_ptr<Session> Context::StartSession() {
    // The session is fetched on first demand and then kept, so filters and handler of one request
    // share the same one. Without a session manager it stays null.
    if (!session_ && app.Sessions()) session_ = app.Sessions()->Start(request);
    return session_;
}

App& TheApp() {
    // Built on the first call; the language makes that initialisation happen once even when
    // threads race for it.
    static App app;
    return app;
}

void NotFound(Response& response) {
    response.Html(404,
                  "<!DOCTYPE html>\n<html>\n<head><title>Page not found</title></head>\n"
                  "<body>\n<h1>404</h1>\n<p>The page you have requested does not exist.</p>\n"
                  "</body>\n</html>\n");
}

std::filesystem::path App::AppDir() const { return appDir_.empty() ? ExecutableDir() : appDir_; }

void App::SetStaticPath(std::string prefix, std::filesystem::path dir) {
    staticPaths_.emplace_back(std::move(prefix), std::move(dir));
}

void App::InsertFilter(std::string pattern, FilterFunc filter) {
    // The segments are views into pattern, so the split has to wait until the string sits in its
    // final place. The heap allocation keeps that place fixed when filters_ grows; moving a short
    // string would leave the views dangling.
    auto f = std::make_unique<Filter>(Filter{std::move(pattern), {}, std::move(filter)});
    f->segments = SplitPath(f->pattern);
    filters_.push_back(std::move(f));
}

void App::SetPort(int64_t port) {
    port_ = port;
    ownHosts_.clear();
    for (const char* name : {"localhost", "127.0.0.1", "[::1]"})
        ownHosts_.push_back(std::string(name).append(":").append(std::to_string(port)));
}

bool App::HostAllowed(std::string_view host) const {
    // Compares the whole text including the port, so "localhost" alone does not match
    // "localhost:8080".
    for (const auto& own : ownHosts_)
        if (EqualsNoCase(host, own)) return true;
    return false;
}

namespace {

std::string ContentType(const std::filesystem::path& file) {
    static const std::pair<const char*, const char*> types[] = {
        {".html", "text/html; charset=utf-8"},
        {".htm", "text/html; charset=utf-8"},
        {".js", "application/javascript"},
        {".css", "text/css; charset=utf-8"},
        {".json", "application/json"},
        {".map", "application/json"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},
        {".svg", "image/svg+xml"},
        {".ico", "image/x-icon"},
        {".woff", "font/woff"},
        {".woff2", "font/woff2"},
        {".ttf", "font/ttf"},
        {".eot", "application/vnd.ms-fontobject"},
        {".txt", "text/plain; charset=utf-8"},
        {".xml", "text/xml; charset=utf-8"},
    };
    // Lower-casing makes "LOGO.PNG" find ".png". An extension outside the table is sent as plain
    // bytes.
    std::string ext = AsciiLower(file.extension().string());
    for (auto [e, t] : types)
        if (ext == e) return t;
    return "application/octet-stream";
}

}  // namespace

// Must apply the same method and prefix test as ServeStatic, because Admit skips the header check
// on its word. Whether the file exists does not matter: under a static prefix ServeStatic answers
// a missing one as well, with 404.
bool App::IsStatic(const Request& request) const {
    if (request.method != "GET" && request.method != "HEAD") return false;
    auto segs = SplitPath(request.path);
    if (segs.empty()) return false;
    for (const auto& [prefix, dir] : staticPaths_) {
        auto pre = SplitPath(prefix);
        if (pre.size() == 1 && segs[0] == pre[0]) return true;
    }
    return false;
}

bool App::ServeStatic(const Request& request, Response& response) const {
    if (request.method != "GET" && request.method != "HEAD") return false;
    auto segs = SplitPath(request.path);
    if (segs.empty()) return false;
    for (const auto& [prefix, dir] : staticPaths_) {
        auto pre = SplitPath(prefix);
        // Only a prefix of exactly one segment can match; one such as "/a/b" is passed over.
        if (pre.size() != 1 || segs[0] != pre[0]) continue;
        std::filesystem::path file = dir;
        for (size_t i = 1; i < segs.size(); ++i) {
            // Only names below the folder: no way up, no absolute names.
            if (segs[i] == ".." || segs[i] == "." || segs[i].find('\\') != std::string_view::npos) {
                NotFound(response);
                return true;
            }
            file /= std::string(segs[i]);
        }
        std::error_code ec;
        // The bare prefix names the folder itself and gets 404, not a listing. The error_code form
        // reports a file system error as false instead of throwing, which matters because Handle
        // calls this outside its try block.
        if (segs.size() == 1 || !std::filesystem::is_regular_file(file, ec)) {
            NotFound(response);
            return true;
        }
        auto data = ReadWholeFile(file);
        // The file can vanish or be unreadable although the check above found it.
        if (!data) {
            NotFound(response);
            return true;
        }
        response.Write(200, std::move(*data), ContentType(file));
        return true;
    }
    return false;
}

bool App::CrossSiteNavigation(const Request& request) const {
    if (request.method != "GET" || !EqualsNoCase(request.Header("Sec-Fetch-Mode"), "navigate")) return false;
    std::string dest = request.Header("Sec-Fetch-Dest");
    // An empty Sec-Fetch-Dest is let through, but a stated one must be "document", so a page
    // loaded into a frame ("iframe") does not count as a top-level navigation.
    if (!dest.empty() && !EqualsNoCase(dest, "document")) return false;
    for (const auto& pattern : navigationTargets_)
        if (PatternMatches(pattern, request.path)) return true;
    return false;
}

bool App::HostAndOriginAllowed(const Request& request, Response& response) const {
    bool allowed = HostAllowed(request.headers.Get("Host"));
    // When Origin is present it decides alone, and Sec-Fetch-Site is consulted only without it. A
    // foreign Origin is therefore refused even on a path open to navigation.
    if (allowed && request.headers.Has("Origin")) {
        // A browser sets Origin itself: an own one proves a page of ours.
        std::string origin = request.Header("Origin");
        allowed = origin.size() > 7 && EqualsNoCase(std::string_view(origin).substr(0, 7), "http://") &&
                  HostAllowed(std::string_view(origin).substr(7));
    } else if (allowed) {
        std::string site = request.Header("Sec-Fetch-Site");
        // Other values, such as "same-origin" or "none", leave the request allowed.
        if (EqualsNoCase(site, "cross-site") || EqualsNoCase(site, "same-site")) allowed = CrossSiteNavigation(request);
    }
    if (!allowed) response.Text(403, "Forbidden");
    return allowed;
}

Admission App::Admit(const Request& request, Response& response) const {
    if (!HostAndOriginAllowed(request, response)) return Admission::Refused;
    // What steps 3-4 answer needs no proof.
    if (!headerCheck_ || !IsKnownVerb(request.method) || IsStatic(request)) return Admission::Anonymous;
    // The check works on a copy, so changes it makes to the request do not reach the one that
    // Handle gets later.
    Request header = request;
    Context ctx(header, response, *this);
    try {
        return headerCheck_(ctx);
    } catch (const std::exception& e) {
        logs::Error("header check failed on", request.path, e.what());
        // Discards whatever the check had written before it threw, so the 500 does not mix with a
        // partial answer.
        response = Response();
        response.Text(500, "Internal Server Error");
        return Admission::Refused;
    }
}

void App::Handle(Request& request, Response& response) {
    // Repeated here so that Handle keeps the rule on its own, without relying on an earlier Admit.
    if (!HostAndOriginAllowed(request, response)) return;
    if (!IsKnownVerb(request.method)) {
        response.Text(405, "Method Not Allowed");
        return;
    }
    // Comes before the Context exists, so no filter or session is involved in a static file.
    if (ServeStatic(request, response)) return;
    Context ctx(request, response, *this);
    try {
        Route(ctx);
        // Saving waits until Route has returned, when the session's content is final, and still
        // needs the response to set the cookie. If Route throws, this is skipped and nothing is
        // stored. sessions_ is not null here, since StartSession creates a session only through
        // it.
        if (ctx.session_) sessions_->Save(ctx.session_, response);
    } catch (const std::exception& e) {
        logs::CountedError("handler failed on", request.path, e.what());
        response = Response();
        response.Text(500, "Internal Server Error");
    }
}

void App::Route(Context& ctx) const {
    Request& request = ctx.request;
    const std::string fullPath = request.path;  // the segments stay valid whatever a filter does
    auto path = SplitPath(fullPath);
    // Filters are matched against the path as it was on arrival, whereas the router below reads
    // request.path again. A filter that rewrites the path thus changes the route but not which
    // later filters run.
    for (const auto& filter : filters_) {
        if (!PatternMatches(filter->segments, path)) continue;
        filter->run(ctx);
        // A written answer stops the remaining filters and the handler, which is how a filter
        // refuses a request.
        if (ctx.response.written) return;
    }
    auto match = router_.Find(request.method, request.path);
    if (!match) {
        NotFound(ctx.response);
        return;
    }
    // The route's parameters are set only now, so handlers can read them but filters cannot.
    request.params = std::move(match->params);
    (*match->handler)(ctx);
}

}  // namespace framework
