/*
 * Turns requests on mail server records into crv_api calls and their results into JSON replies.
 * Post and Put share ReadRequest and the validation behind it; GetOne, Put and Delete take the
 * record's number from the path value ":id". In the handlers other than Delete, a failed call ends
 * the request with the error as JSON under the error's own status. The controller keeps no state
 * between these steps.
 */
#include "controllers/email_servers_controller.hpp"

#include "controllers/engine_of.hpp"
#include "crv_api_sdk/api/email_servers.hpp"
#include "crv_api_sdk/api/result.hpp"
#include "framework/text.hpp"

namespace controllers {

namespace {

using Json = nlohmann::ordered_json;
using crv_api_sdk::ErrorToJson;

}  // namespace

std::vector<framework::RouteRow<Email_serversController>> Email_serversController::Rows() {
    return framework::StandardRows<Email_serversController>();
}

// Port is text in the form and a number in the record, hence the conversion. SslLevel is the one
// field without a rule in ValidationRules, so whatever the request holds there, an empty text
// included, goes on to the cloud.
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
    // Returning the ServeJSON call writes the reply and leaves the handler in one step, so the
    // cloud call below runs with validated input only.
    if (auto invalid = models::IsValid(r)) return ServeJSON(invalid->ToJson(), 401);
    // SslLevel goes before Port here, unlike the order of the fields in EmailServerRequest. The
    // strings in a row would still compile if swapped.
    auto answer = crv_api::AddEmailServer(EngineOf(Ctx()).Http(), Ctx().User().ServerToken, r.Email, r.ServerType,
                                          r.Hostname, r.SslLevel, r.Port, r.Username);
    if (!answer) return ServeJSON(ErrorToJson(answer.error()), answer.error().status);
    Json body = Json::object();
    body["email_server"] = crv_api_sdk::ToJson(answer->Value);
    ServeJSON(body, 201);
}

void Email_serversController::GetOne() {
    auto answer = crv_api::GetEmailServer(EngineOf(Ctx()).Http(), Ctx().User().ServerToken,
                                          framework::DecimalOrZero(Param(":id")));
    if (!answer) return ServeJSON(ErrorToJson(answer.error()), answer.error().status);
    Json body = Json::object();
    body["email_server"] = crv_api_sdk::ToJson(answer->Value);
    ServeJSON(body, 200);
}

void Email_serversController::GetAll() {
    auto answer = crv_api::GetEmailServers(EngineOf(Ctx()).Http(), Ctx().User().ServerToken);
    if (!answer) return ServeJSON(ErrorToJson(answer.error()), answer.error().status);
    Json body = Json::object();
    body["email_servers"] = crv_api_sdk::ToJson(answer->Value);
    ServeJSON(body, 200);
}

void Email_serversController::Put() {
    const auto r = ReadRequest();
    if (auto invalid = models::IsValid(r)) return ServeJSON(invalid->ToJson(), 401);
    // The request has no way to say "unchanged": each field of the record is sent, so a caller has
    // to repeat the values it wants to keep.
    auto answer = crv_api::UpdateEmailServer(EngineOf(Ctx()).Http(), Ctx().User().ServerToken,
                                             framework::DecimalOrZero(Param(":id")), r.Email, r.ServerType, r.Hostname,
                                             r.SslLevel, r.Port, r.Username);
    if (!answer) return ServeJSON(ErrorToJson(answer.error()), answer.error().status);
    // Success is answered with this fixed 204, whatever success status the cloud gave; a 204 reply
    // carries no body.
    Res().Write(204, "", "");
}

void Email_serversController::Delete() {
    auto deleted = crv_api::DeleteEmailServer(EngineOf(Ctx()).Http(), Ctx().User().ServerToken,
                                              framework::DecimalOrZero(Param(":id")));
    // StatusOf takes the result of a success and of a failure alike, so a failed deletion shows in
    // the status alone, without an error record.
    Res().Write(crv_api::StatusOf(deleted), "", "");
}

}  // namespace controllers
