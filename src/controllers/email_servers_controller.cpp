#include "controllers/email_servers_controller.hpp"

#include <variant>

#include "controllers/engine_of.hpp"
#include "crv_api_sdk/api/email_servers.hpp"
#include "crv_api_sdk/api/json_fields.hpp"
#include "framework/text.hpp"

namespace controllers {

namespace {

using Json = nlohmann::ordered_json;
using crv_api_sdk::ErrorToJson;

}  // namespace

std::vector<framework::RouteRow<Email_serversController>> Email_serversController::Rows() {
    return framework::StandardRows<Email_serversController>();
}

EmailServerRequest Email_serversController::ReadRequest() {
    EmailServerRequest r;
    r.Email = GetString("email");
    r.ServerType = GetString("server_type");
    r.Hostname = GetString("hostname");
    r.Port = framework::DecimalOrZero(GetString("port"));
    r.Username = GetString("username");
    r.SslLevel = GetString("ssl_level");
    return r;
}

void Email_serversController::Post() {
    const auto r = ReadRequest();
    if (auto invalid = models::IsValid(r)) return ServeJSON(invalid->ToJson(), 401);
    int status = 0;
    auto answer = crv_api::AddEmailServer(EngineOf(Ctx()).Http(), Ctx().User().ServerToken, r.Email, r.ServerType,
                                          r.Hostname, r.SslLevel, r.Port, r.Username, status);
    if (status != 201 || crv_api::IsError(answer)) return ServeJSON(ErrorToJson(answer), status);
    Json body = Json::object();
    body["email_server"] = crv_api_sdk::ToJson(std::get<crv_api_response::EmailServer>(answer));
    ServeJSON(body, 201);
}

void Email_serversController::GetOne() {
    int status = 0;
    auto answer = crv_api::GetEmailServer(EngineOf(Ctx()).Http(), Ctx().User().ServerToken,
                                          framework::DecimalOrZero(Param(":id")), status);
    if (status != 200 || crv_api::IsError(answer)) return ServeJSON(ErrorToJson(answer), status);
    Json body = Json::object();
    body["email_server"] = crv_api_sdk::ToJson(std::get<crv_api_response::EmailServer>(answer));
    ServeJSON(body, 200);
}

void Email_serversController::GetAll() {
    int status = 0;
    auto answer = crv_api::GetEmailServers(EngineOf(Ctx()).Http(), Ctx().User().ServerToken, status);
    if (status != 200 || crv_api::IsError(answer)) return ServeJSON(ErrorToJson(answer), status);
    Json body = Json::object();
    body["email_servers"] = crv_api_sdk::ToJson(std::get<std::vector<crv_api_response::EmailServer>>(answer));
    ServeJSON(body, 200);
}

void Email_serversController::Put() {
    const auto r = ReadRequest();
    if (auto invalid = models::IsValid(r)) return ServeJSON(invalid->ToJson(), 401);
    int status = 0;
    auto answer = crv_api::UpdateEmailServer(EngineOf(Ctx()).Http(), Ctx().User().ServerToken,
                                             framework::DecimalOrZero(Param(":id")), r.Email, r.ServerType, r.Hostname,
                                             r.SslLevel, r.Port, r.Username, status);
    if (status != 204 || crv_api::IsError(answer)) return ServeJSON(ErrorToJson(answer), status);
    Res().Write(204, "", "");
}

void Email_serversController::Delete() {
    int status = 0;
    crv_api::DeleteEmailServer(EngineOf(Ctx()).Http(), Ctx().User().ServerToken, framework::DecimalOrZero(Param(":id")),
                               status);
    Res().Write(status, "", "");
}

}  // namespace controllers
