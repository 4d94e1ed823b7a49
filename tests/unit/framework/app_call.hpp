/*
 * Builds a request from its parts, parses target and body, and hands it to App::Handle on the
 * calling thread, returning the response.
 */
#pragma once
// Runs one request through an App the way the server does, without sockets.
#include <string>
#include <utility>
#include <vector>

#include "framework/app.hpp"

namespace testing_support {

// An App under test must be given this port, or the default Host header below will not name it and
// the request is refused.
inline constexpr int kTestPort = 59269;

inline framework::Response Call(framework::App& app, const std::string& method, const std::string& target,
                                const std::string& body = "",
                                std::vector<std::pair<std::string, std::string>> headers = {}) {
    framework::Request req;
    req.method = method;
    req.target = target;
    bool hasHost = false;
    for (auto& [k, v] : headers) {
        // An empty value counts as given too, so tests can send a bad Host without a second one
        // being added.
        if (k == "Host") hasHost = true;
        req.headers.Add(k, v);
    }
    if (!hasHost) req.headers.Add("Host", "localhost:" + std::to_string(kTestPort));
    req.body = body;
    framework::ParseTarget(req);
    (void)framework::ParseBody(req);
    framework::Response res;
    app.Handle(req, res);
    return res;
}

}  // namespace testing_support
