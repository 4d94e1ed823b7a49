#pragma once
// The local server as the start-up watcher sees it: every request answered
// with a fixed status (200 with a script, or 404), or, when silent, never.
#include <string>

#include "framework/raw_http_peer.hpp"

namespace testing_support {

class HttpStub : public RawHttpPeer {
public:
    // `status` 0 means silent.
    explicit HttpStub(int status) : RawHttpPeer(Canned(status)) {}

private:
    static std::string Canned(int status) {
        if (status == 0) return {};
        const std::string body = status == 200 ? "console.log('app');\n" : "404 page not found\n";
        const std::string reason = status == 200 ? "OK" : "Not Found";
        return "HTTP/1.1 " + std::to_string(status) + " " + reason +
               "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    }
};

}  // namespace testing_support
