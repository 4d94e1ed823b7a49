#pragma once
// /api/email_servers: the incoming and outgoing server records that the
// user's cloud account keeps for its mail addresses. Every handler passes the
// request on to the cloud with the cloud token of the request's own sign-in
// and answers the cloud's status with its record or its error record; no
// local table is read or written. A record to create or update is validated
// first (401 validation_error; the cloud is not called).
#include <cstdint>
#include <string>
#include <vector>

#include "framework/controller.hpp"
#include "models/store/validation.hpp"

namespace controllers {

// The input of a creation or an update (form keys "email", "server_type",
// "hostname", "port", "username", "ssl_level").
struct EmailServerRequest {
    std::string Email;
    std::string ServerType;
    std::string Hostname;
    int64_t Port = 0;
    std::string Username;
    std::string SslLevel;

    static models::Rules<EmailServerRequest> ValidationRules() {
        namespace rule = models::rule;
        using R = EmailServerRequest;
        return {{"Email", &R::Email, {rule::Email, rule::Required}},
                {"ServerType", &R::ServerType, {rule::Required}},
                {"Hostname", &R::Hostname, {rule::Required}},
                {"Port", &R::Port, {rule::Required}},
                {"Username", &R::Username, {rule::Required}}};
    }
};

class Email_serversController : public framework::Controller {
public:
    static constexpr const char* kName = "Email_serversController";
    static std::vector<framework::RouteRow<Email_serversController>> Rows();

    // POST /api/email_servers: 201 {"email_server": the created record}.
    void Post();
    // GET /api/email_servers/:id: 200 {"email_server": the record}.
    void GetOne();
    // GET /api/email_servers: 200 {"email_servers": the records}.
    void GetAll();
    // PUT /api/email_servers/:id: 204, no body.
    void Put();
    // DELETE /api/email_servers/:id: the cloud's status, no body.
    void Delete();

private:
    EmailServerRequest ReadRequest();
};

}  // namespace controllers
