#pragma once
// The two websocket routes (outside "/api", no authentication filter):
//   GET /websocket       a browser page connects to the push-event hub. The
//                        handshake proves a sign-in by the query value
//                        "access_token" or the browser's session cookie, else
//                        it is answered 401 (after the Host and Origin
//                        checks); the client then receives the events of that
//                        sign-in's user only, until the sign-in ends
//   GET /websocket_test  publishes one sample "FOLDER_UPDATE" event to the
//                        sockets of the user the request's bearer token or
//                        session cookie proves (401 and nothing published
//                        without such a proof); it carries folder row 15 with
//                        the counts given only when that row is the prover's.
//                        A "mail_count" or "unseen" outside 0..4294967295 is
//                        answered 400 and publishes nothing
#include <cstdint>
#include <string>
#include <string_view>

#include "framework/controller.hpp"
#include "framework/http.hpp"

namespace controllers {

class WebSocketController : public framework::Controller {
public:
    static constexpr const char* kName = "WebSocketController";

    void Connect();
    void ConnectTest();
};

// Whether a request is an acceptable websocket handshake: an upgrade request
// with version 13, a key of 16 bytes, and no Origin or one of the server's
// own origins (http://localhost:<port>, http://127.0.0.1:<port>,
// http://[::1]:<port>). The Origin is not compared with the Host header, which
// a page rebound by DNS controls.
bool AcceptableHandshake(const framework::Request& request, int64_t port);

}  // namespace controllers
