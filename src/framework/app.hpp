#pragma once
// The request pipeline of the local server, in this order:
//   1. the Host header must name the server itself (localhost, 127.0.0.1 or
//      [::1] with the server's port), else 403;
//   2. a request from a page of another origin is refused with 403: one whose
//      Origin is present and not one of the server's own origins (http://
//      and a Host of step 1), and one without an own Origin whose
//      Sec-Fetch-Site is "cross-site" or "same-site", unless it is a
//      top-level GET navigation (Sec-Fetch-Mode "navigate", Sec-Fetch-Dest
//      "document") to a path allowed for that (the index page, the sign-in
//      callbacks). Steps 1-2 need only the header: the server runs them
//      (Admit) before it reads a body, and with them the header check (see
//      SetHeaderCheck) for a request that steps 3-4 would not answer;
//   3. a verb outside the sixteen gets 405 "Method Not Allowed";
//   4. static folders (GET and HEAD) are served;
//   5. the filters run in installation order on the paths their pattern
//      matches; a filter that writes an answer ends the request;
//   6. the router picks the route; none: 404 with an HTML page;
//   7. a new session that something was put in is stored, its cookie set.
// A filter or handler that throws is logged with the request path (never the
// query string) and answered 500.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include "framework/http.hpp"
#include "framework/router.hpp"
#include "framework/session.hpp"

namespace framework {

class App;

// The sign-in that one request's own credentials proved. An authentication
// filter sets it on the request's Context; a request that proved none has the
// empty record (user 0, no token).
struct RequestUser {
    int64_t CrvUserId = 0;    // cloud id of the signed-in user
    std::string ServerToken;  // bearer token for the cloud API
    bool SignedIn() const { return CrvUserId != 0; }
};

// What a filter or handler sees of one request.
class Context {
public:
    Context(Request& req, Response& res, const App& app);
    Request& request;
    Response& response;
    // The application serving the request (its folders and settings).
    const App& app;
    // The request's session (made, with its cookie on the answer, when the
    // request has none); null when the program has no session manager.
    std::shared_ptr<Session> StartSession();

    // Who this request acts for. Handlers, and every model call made on the
    // request's behalf, take the user and the cloud token from here and never
    // from a process-wide slot: two requests with different tokens can run at
    // once, and each must act for its own sign-in.
    //     const auto& user = Ctx().User();
    //     models::DeleteUserCrvNotification(id, user.CrvUserId);
    // and a cloud call on the request's behalf passes user.ServerToken.
    // Background work (tasks, workers) has no request: it reads
    // models::CurrentAccessToken instead.
    const RequestUser& User() const { return user_; }
    // Set by the authentication filter that accepted the request's proof.
    void SetUser(RequestUser user) { user_ = std::move(user); }

private:
    friend class App;
    std::shared_ptr<Session> session_;
    RequestUser user_;
};

using FilterFunc = std::function<void(Context&)>;
// A look at a request's header alone (see App::SetHeaderCheck).
using HeaderCheck = std::function<Admission(Context&)>;

class App {
public:
    // What the request handlers work with beyond their own request: the
    // program's engine, which start-up makes. The App holds a pointer to it,
    // with the type it was set as, and never owns it; handlers reach it
    // through Context::app (the controllers through EngineOf), never through a
    // process-wide slot. Set once at start-up, before the server takes
    // requests; none until then.
    template <class T>
    void SetServices(T* services) {
        services_ = services;
        servicesType_ = services ? &typeid(T) : nullptr;
    }
    void SetServices(std::nullptr_t) {
        services_ = nullptr;
        servicesType_ = nullptr;
    }
    // The services as the type they were set as. Throws std::logic_error when
    // none were set or they were set as another type: a wiring fault that the
    // App answers with 500.
    template <class T>
    T& Services() const {
        if (!services_ || *servicesType_ != typeid(T))
            throw std::logic_error(std::string("the application holds no ") + typeid(T).name());
        return *static_cast<T*>(services_);
    }

    Router& Routes() { return router_; }
    const Router& Routes() const { return router_; }
    void SetSessions(std::shared_ptr<SessionManager> sessions) { sessions_ = std::move(sessions); }
    SessionManager* Sessions() const { return sessions_.get(); }
    // Serves the files below dir under the URL prefix (one segment, e.g. "/static").
    void SetStaticPath(std::string prefix, std::filesystem::path dir);
    // Runs before routing on every path the pattern matches.
    void InsertFilter(std::string pattern, FilterFunc filter);
    // The folder of the browser application's files ("static", "views",
    // "conf"); the executable folder unless set.
    void SetAppDir(std::filesystem::path dir) { appDir_ = std::move(dir); }
    std::filesystem::path AppDir() const;
    // Where page templates are read from.
    void SetViewsDir(std::filesystem::path dir) { viewsDir_ = std::move(dir); }
    std::filesystem::path ViewsDir() const { return viewsDir_.empty() ? AppDir() / "views" : viewsDir_; }
    // The port the Host header must carry.
    void SetPort(int64_t port);
    int64_t Port() const { return port_; }

    // Paths (route patterns) that a top-level navigation from another site
    // may open.
    void AllowCrossSiteNavigation(std::string pattern) { navigationTargets_.push_back(std::move(pattern)); }

    // What the filters can tell from a request's header alone, before its
    // body is read (rest_api_auth installs it): the check may refuse the
    // request (its answer written: what the filter would answer), and says
    // whether the header proves a sign-in. It sees a copy of the request on
    // a Context of its own; what it does to that context's answer counts
    // only when it refuses, and it must leave the session store and the
    // current session as they are (the filters set them when the request
    // runs). It runs on the server's I/O threads: no network, no long wait.
    void SetHeaderCheck(HeaderCheck check) { headerCheck_ = std::move(check); }

    // The server's admission check: steps 1-2, then, for a request with a
    // known verb that is no static file, the header check (Anonymous when
    // none is set). Refused: the answer is written. Reads only the request
    // line and header; a header check that throws is logged and answered 500.
    Admission Admit(const Request& request, Response& response) const;
    void Handle(Request& request, Response& response);

private:
    bool HostAllowed(std::string_view host) const;
    // Steps 1-2; false when refused, the answer written.
    bool HostAndOriginAllowed(const Request& request, Response& response) const;
    // Whether step 4 serves the request (a GET or HEAD under a static prefix).
    bool IsStatic(const Request& request) const;
    bool CrossSiteNavigation(const Request& request) const;
    // Steps 5-6.
    void Route(Context& ctx) const;
    bool ServeStatic(const Request& request, Response& response) const;

    Router router_;
    void* services_ = nullptr;
    const std::type_info* servicesType_ = nullptr;
    std::shared_ptr<SessionManager> sessions_;
    std::vector<std::pair<std::string, std::filesystem::path>> staticPaths_;
    struct Filter {
        std::string pattern;
        std::vector<std::string_view> segments;  // of pattern
        FilterFunc run;
    };
    std::vector<std::unique_ptr<Filter>> filters_;
    std::vector<std::string> navigationTargets_;
    HeaderCheck headerCheck_;
    int64_t port_ = 0;
    std::vector<std::string> ownHosts_;  // "localhost:<port>" and the loopback addresses
    std::filesystem::path appDir_;
    std::filesystem::path viewsDir_;
};

// The program's one application object.
App& TheApp();

// The answer of a request that matches no route.
void NotFound(Response& response);

}  // namespace framework
