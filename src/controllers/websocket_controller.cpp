#include "controllers/websocket_controller.hpp"

#include <cctype>
#include <charconv>
#include <chrono>
#include <future>
#include <limits>
#include <memory>
#include <optional>

#include "controllers/engine_of.hpp"
#include "framework/app.hpp"
#include "framework/log.hpp"
#include "framework/orm.hpp"
#include "framework/text.hpp"
#include "models/store/email_folder.hpp"
#include "models/store/oauth_access_token.hpp"
#include "rest_api_auth/auth.hpp"
#include "websocket_service/events.hpp"
#include "websocket_service/hub.hpp"

namespace controllers {

namespace {

// The longest a handshake waits for the hub to take its client in.
constexpr std::chrono::seconds kJoinWait{5};

// The hub's view of a connection of the HTTP server.
class ServerConnection : public websocket_service::Connection {
public:
    explicit ServerConnection(std::shared_ptr<framework::WebSocket> ws) : ws_(std::move(ws)) {}
    std::future<framework::Status> StartWrite(std::string frame) override {
        return ws_->WriteTextAsync(std::move(frame));
    }
    void Close() override { ws_->Close(); }
    void Abort() override { ws_->Abort(); }

private:
    std::shared_ptr<framework::WebSocket> ws_;
};

bool HeaderHasToken(const std::string& value, std::string_view token) {
    const std::string v = framework::AsciiLower(value);
    for (std::string_view part : framework::Split(v, ","))
        if (framework::TrimChars(part, " \t") == token) return true;
    return false;
}

// A base64 text that decodes to exactly 16 bytes.
bool SixteenByteKey(const std::string& key) {
    if (key.size() != 24 || key.compare(22, 2, "==") != 0) return false;
    for (size_t i = 0; i < 22; ++i) {
        char c = key[i];
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '/') return false;
    }
    return true;
}

// A folder count as the test endpoint reads it: decimal, 0 for a missing or
// non-numeric value; a number that no 32-bit unsigned count holds is refused
// (none), never wrapped.
std::optional<uint32_t> FolderCount(const std::string& text) {
    int64_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (end != text.data() + text.size() || (ec != std::errc() && ec != std::errc::result_out_of_range)) return 0;
    if (ec == std::errc::result_out_of_range || v < 0 || v > std::numeric_limits<uint32_t>::max()) return std::nullopt;
    return static_cast<uint32_t>(v);
}

}  // namespace

bool AcceptableHandshake(const framework::Request& request, int64_t port) {
    if (!request.webSocketUpgrade || request.method != "GET") return false;
    if (!HeaderHasToken(request.Header("Connection"), "upgrade")) return false;
    if (framework::AsciiLower(request.Header("Upgrade")) != "websocket") return false;
    if (request.Header("Sec-WebSocket-Version") != "13") return false;
    if (!SixteenByteKey(request.Header("Sec-WebSocket-Key"))) return false;
    if (!request.headers.Has("Origin")) return true;
    const std::string origin = framework::AsciiLower(request.Header("Origin"));
    const std::string p = std::to_string(port);
    return origin == "http://localhost:" + p || origin == "http://127.0.0.1:" + p || origin == "http://[::1]:" + p;
}

void WebSocketController::Connect() {
    std::string name = websocket_service::CreateRandSocketUser();
    if (!AcceptableHandshake(Req(), framework::TheApp().Port())) {
        Res().Text(400, "Not a websocket handshake");
        return;
    }
    // The events carry the user's mail headers and contacts: only a signed-in
    // browser (its session) or a holder of a valid token may listen, and only
    // to its own user's events.
    auto signIn = rest_api_auth::WebSocketSignIn(Ctx());
    if (!signIn) {
        Res().JsonText(401, rest_api_auth::kInvalidAccessTokenBody);
        return;
    }
    websocket_service::Hub& hub = EngineOf(Ctx()).Hub();
    framework::WebSocketHandlers handlers;
    // The handshake's answer waits until the hub has taken the client in,
    // so that every event published after the client holds its websocket
    // reaches it (bounded: a hub busy with a stalled client is not waited out).
    handlers.onOpen = [&hub, name, user = signIn->ResourceOwnerId,
                       key = models::SignInKey(signIn->ClientToken)](const std::shared_ptr<framework::WebSocket>& ws) {
        auto handled = std::make_shared<std::promise<void>>();
        auto taken = handled->get_future();
        if (hub.SubscribeWebSocket().Put({name, std::make_shared<ServerConnection>(ws), user, key, handled}))
            taken.wait_for(kJoinWait);
    };
    // Whatever a client sends is read and thrown away.
    handlers.onMessage = [](const std::shared_ptr<framework::WebSocket>&, const std::string&) {};
    handlers.onClose = [&hub, name](const std::shared_ptr<framework::WebSocket>&) { hub.Leave(name); };
    Res().AcceptWebSocket(std::move(handlers));
}

void WebSocketController::ConnectTest() {
    // The sample goes to the sockets of the user this request proves, and
    // only to those: a request that proves nobody could otherwise put
    // made-up counts before whoever is signed in.
    const int64_t prover = rest_api_auth::SessionOrBearerUser(Ctx()).CrvUserId;
    if (prover == 0) {
        Res().JsonText(401, rest_api_auth::kInvalidAccessTokenBody);
        return;
    }
    auto mailCount = FolderCount(GetString("mail_count"));
    auto unseen = FolderCount(GetString("unseen"));
    if (!mailCount || !unseen) {
        Res().Text(400, std::string(mailCount ? "unseen" : "mail_count") + " is out of range");
        return;
    }
    logs::Info("Socket test is in progress.");
    nlohmann::ordered_json data = "";
    // Folder row 15 is shown only to its owner.
    framework::orm::ListArgs args;
    args.query = {{"Id", "15"}, {"CrvUserId", std::to_string(prover)}};
    args.limit = 1;
    if (auto rows = framework::orm::List<models::EmailFolder>(args); rows && !rows->empty()) {
        models::EmailFolder folder = rows->front();
        folder.MailCount = *mailCount;
        folder.Unseen = *unseen;
        data = framework::orm::ToJson(folder);
    }
    EngineOf(Ctx()).Hub().Publish(websocket_service::ApplicationEvent(prover, "FOLDER_UPDATE", std::move(data)));
    Res().Write(200, "", "text/plain; charset=utf-8");
}

}  // namespace controllers
