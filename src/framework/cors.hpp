#pragma once
// The CORS filter: admits a fixed list of origins. A preflight (OPTIONS with
// an Access-Control-Request-Method or -Headers header) is answered at once
// with 200, with the preflight headers only for an admitted origin; any other
// request from an admitted origin gets the answer headers and goes on.
#include <string>
#include <vector>

#include "framework/app.hpp"

namespace framework {

struct CorsOptions {
    std::vector<std::string> allowOrigins;
    bool allowCredentials = false;
    std::vector<std::string> allowMethods;
    std::vector<std::string> allowHeaders;
    std::vector<std::string> exposeHeaders;
};

FilterFunc CorsFilter(CorsOptions options);

}  // namespace framework
