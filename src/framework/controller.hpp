#pragma once
// Controllers: every request is served by a fresh object of the route's
// controller type, so a controller keeps no state between requests. A
// controller derives from Controller, names itself with
//     static constexpr const char* kName = "Pgp_keysController";
// and may declare its own route rows with
//     static std::vector<framework::RouteRow<Pgp_keysController>> Rows();
// A Namespace registers those rows (Include) and explicit routes (Route).
//
//     framework::Namespace api(router, "/api");
//     api.Sub("/keys").Include<Pgp_keysController>()
//                     .Route<Pgp_keysController>("get", "/sync", "Sync", &Pgp_keysController::Sync);
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/app.hpp"
#include "framework/router.hpp"

namespace framework {

class Controller {
public:
    void Init(Context& ctx) { ctx_ = &ctx; }
    Context& Ctx() { return *ctx_; }
    Request& Req() { return ctx_->request; }
    Response& Res() { return ctx_->response; }
    // A path parameter by its name, colon included (":id").
    std::string Param(std::string_view name) { return Req().Param(name); }
    // A request value: path parameter, then form body, then query string.
    std::string GetString(std::string_view name) { return Req().Value(name); }
    // One JSON value as the answer.
    void ServeJSON(const nlohmann::json& value, int status = 200);
    void ServeJSON(const nlohmann::ordered_json& value, int status = 200);

private:
    Context* ctx_ = nullptr;
};

// One route a controller declares: verb in lower case, path relative to its
// namespace, handler name and handler.
template <class C>
struct RouteRow {
    std::string verb;
    std::string path;
    std::string name;
    void (C::*handler)();
};

// The five rows of a resource controller, in this order: POST "/" Post,
// GET "/:id" GetOne, GET "/" GetAll, PUT "/:id" Put, DELETE "/:id" Delete.
template <class C>
std::vector<RouteRow<C>> StandardRows() {
    return {{"post", "/", "Post", &C::Post},
            {"get", "/:id", "GetOne", &C::GetOne},
            {"get", "/", "GetAll", &C::GetAll},
            {"put", "/:id", "Put", &C::Put},
            {"delete", "/:id", "Delete", &C::Delete}};
}

// The handler that runs method on a fresh controller of type C.
template <class C>
HandlerFunc Bind(void (C::*method)()) {
    return [method](Context& ctx) {
        C controller;
        controller.Init(ctx);
        (controller.*method)();
    };
}

std::string UpperVerb(std::string_view verb);
// Prefix and path joined; a path "/" adds nothing.
std::string JoinPath(std::string_view prefix, std::string_view path);

// A path prefix of the route table. Registration errors are collected: the
// first one is kept and reported by Status().
class Namespace {
public:
    Namespace(Router& router, std::string prefix, std::shared_ptr<Status> status = nullptr)
        : router_(router),
          prefix_(std::move(prefix)),
          status_(status ? std::move(status) : std::make_shared<Status>()) {}

    Namespace Sub(std::string_view prefix) const { return Namespace(router_, JoinPath(prefix_, prefix), status_); }

    template <class C>
    Namespace& Route(std::string_view verb, std::string_view path, std::string name, void (C::*handler)()) {
        Keep(router_.Add(UpperVerb(verb), JoinPath(prefix_, path), C::kName, std::move(name), Bind<C>(handler)));
        return *this;
    }

    template <class C>
    Namespace& Include() {
        for (const auto& row : C::Rows()) Route<C>(row.verb, row.path, row.name, row.handler);
        return *this;
    }

    Status Result() const { return *status_; }

private:
    void Keep(Status st) {
        if (!st && *status_) *status_ = std::move(st);
    }
    Router& router_;
    std::string prefix_;
    std::shared_ptr<Status> status_;
};

// The handler of one verb on a route that serves every verb: the controller's
// method named after the verb when it has one, else 405 "Method Not Allowed".
void MethodNotAllowed(Context& ctx);

template <class C>
Status AddAllVerbs(Router& router, std::string path) {
    return router.AddAllVerbs(std::move(path), C::kName, [](const std::string& verb) {
        std::string name = verb.substr(0, 1);
        for (size_t i = 1; i < verb.size(); ++i) name += static_cast<char>(std::tolower(verb[i]));
        HandlerFunc handler = MethodNotAllowed;
        if constexpr (requires { &C::Get; })
            if (verb == "GET") handler = Bind<C>(&C::Get);
        if constexpr (requires { &C::Post; })
            if (verb == "POST") handler = Bind<C>(&C::Post);
        if constexpr (requires { &C::Put; })
            if (verb == "PUT") handler = Bind<C>(&C::Put);
        if constexpr (requires { &C::Delete; })
            if (verb == "DELETE") handler = Bind<C>(&C::Delete);
        return std::pair<std::string, HandlerFunc>(name, handler);
    });
}

}  // namespace framework
