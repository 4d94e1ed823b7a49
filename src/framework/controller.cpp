/*
 * Turns JSON values into responses and normalises the verbs and paths that routes are registered
 * under.
 */
#include "framework/controller.hpp"

#include <cctype>

namespace framework {

void Controller::ServeJSON(const nlohmann::json& value, int status) {
    // With the replace handler, invalid UTF-8 in a string becomes U+FFFD; the default handler
    // would throw.
    Res().JsonText(status, value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void Controller::ServeJSON(const nlohmann::ordered_json& value, int status) {
    Res().JsonText(status, value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

std::string UpperVerb(std::string_view verb) {
    std::string out(verb);
    for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

std::string JoinPath(std::string_view prefix, std::string_view path) {
    std::string p(prefix);
    while (!p.empty() && p.back() == '/') p.pop_back();
    // "/api/" with "/" gives "/api"; two empty or "/" parts give "/", never an empty path.
    if (path.empty() || path == "/") return p.empty() ? "/" : p;
    if (path.front() != '/') p += '/';
    p += path;
    return p;
}

void MethodNotAllowed(Context& ctx) { ctx.response.Text(405, "Method Not Allowed"); }

}  // namespace framework
