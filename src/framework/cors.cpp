/*
 * Builds a filter that adds CORS headers for origins on an allow list. The returned function owns
 * its copy of the options and decides from the request headers alone. A preflight is answered here
 * with an empty 200; other requests only gain headers, and none when the origin is not admitted.
 */
#include "framework/cors.hpp"

#include <algorithm>

#include "framework/text.hpp"

namespace framework {

FilterFunc CorsFilter(CorsOptions o) {
    return [o = std::move(o)](Context& ctx) {
        const Request& req = ctx.request;
        Headers& out = ctx.response.headers;
        std::string origin = req.Header("Origin");
        // The origin must equal a listed entry exactly, letter case included; a "*" entry would
        // match only that literal text.
        bool admitted =
            !origin.empty() && std::find(o.allowOrigins.begin(), o.allowOrigins.end(), origin) != o.allowOrigins.end();
        std::string requestedMethod = req.Header("Access-Control-Request-Method");
        std::string requestedHeaders = req.Header("Access-Control-Request-Headers");
        // An OPTIONS request with neither of these headers is not a preflight and is treated like
        // other requests.
        if (req.method == "OPTIONS" && (!requestedMethod.empty() || !requestedHeaders.empty())) {
            if (admitted) {
                if (std::find(o.allowMethods.begin(), o.allowMethods.end(), requestedMethod) != o.allowMethods.end())
                    out.Set("Access-Control-Allow-Methods", Join(o.allowMethods, ","));
                std::vector<std::string> allowed;
                for (std::string_view piece : Split(requestedHeaders, ",")) {
                    // Header names compare without case and are echoed as the browser sent them:
                    // "x-a, X-B" against a list holding only "X-A" yields "x-a".
                    std::string h(TrimChars(piece, " \t"));
                    for (const auto& a : o.allowHeaders)
                        if (!h.empty() && EqualsNoCase(h, a)) {
                            allowed.push_back(h);
                            break;
                        }
                }
                out.Set("Access-Control-Allow-Credentials", o.allowCredentials ? "true" : "false");
                out.Set("Access-Control-Allow-Origin", origin);
                if (!allowed.empty()) out.Set("Access-Control-Allow-Headers", Join(allowed, ","));
            }
            // A refused origin gets this 200 too; without Access-Control-Allow-Origin the browser
            // does not go on to the real request.
            ctx.response.Write(200, "", "");
            return;
        }
        if (!admitted) return;
        out.Set("Access-Control-Allow-Origin", origin);
        if (o.allowCredentials) out.Set("Access-Control-Allow-Credentials", "true");
        if (!o.allowMethods.empty()) out.Set("Access-Control-Allow-Methods", Join(o.allowMethods, ","));
        if (!o.allowHeaders.empty()) out.Set("Access-Control-Allow-Headers", Join(o.allowHeaders, ","));
        if (!o.exposeHeaders.empty()) out.Set("Access-Control-Expose-Headers", Join(o.exposeHeaders, ","));
    };
}

}  // namespace framework
