/*
 * Turns requests about a user's keys into calls on the cloud key directory or on the mail-key
 * functions in models, then writes the outcome as the response. Handlers read form fields into a
 * request struct and, where it has rules, stop with 401 before any further call. Cloud answers
 * mostly go through PassThrough, which logs them and wraps the record. Mail-key functions mostly
 * return a KeyReply, which an Answer overload writes with its own status. User id and cloud token
 * come from the request's context, so handlers keep no state between requests.
 */
#include "controllers/pgp_keys_controller.hpp"

#include "controllers/engine_of.hpp"
#include "crv_api_sdk/api/pgp_key.hpp"
#include "crv_api_sdk/api/result.hpp"
#include "framework/text.hpp"
#include "lib/helpers.hpp"
#include "models/keys/mail_keys.hpp"
#include "models/messages/crv_email_list.hpp"
#include "websocket_service/events.hpp"

namespace controllers {

using Json = nlohmann::ordered_json;

namespace {

// A status whose answer carries no body.
bool NoBodyStatus(int status) { return status < 200 || status == 204 || status == 304; }

// The path recorded is the cloud-side one the caller spells out, such as "/keys/12", not the route
// the browser asked for.
void LogCall(bool success, const char* method, const std::string& path, const Json& response, int status) {
    lib::LogApiResponse({success ? "success" : "error", method, path, response, status});
}

}  // namespace

std::vector<framework::RouteRow<Pgp_keysController>> Pgp_keysController::Rows() {
    using C = Pgp_keysController;
    // The standard rows come first and the key-specific ones are appended. Each row gives verb,
    // path, handler name and member pointer; nothing ties the name string to the pointer, so a
    // renamed handler needs both changed.
    auto rows = framework::StandardRows<C>();
    rows.insert(rows.end(), {
                                {"get", "/private_key", "PrivateKey", &C::PrivateKey},
                                {"get", "/private_key/exists", "PrivateKeyExists", &C::PrivateKeyExists},
                                {"delete", "/private_key", "RemovePrivateKey", &C::RemovePrivateKey},
                                {"post", "/generate", "Generate", &C::Generate},
                                {"put", "/store_secret_key", "StoreSecretKey", &C::StoreSecretKey},
                                {"post", "/upload_public_key", "UploadPublicKey", &C::UploadPublicKey},
                                {"post", "/upload_private_key", "UploadPrivateKey", &C::UploadPrivateKey},
                                {"get", "/public_key", "GetPublicKey", &C::GetPublicKey},
                                {"get", "/inactive_keys", "GetInactiveKeys", &C::GetInactiveKeys},
                                {"put", "/sync", "Sync", &C::Sync},
                                {"put", "/change_passphrase", "ChangePassphrase", &C::ChangePassphrase},
                                {"post", "/download_private_key", "DownloadPrivateKey", &C::DownloadPrivateKey},
                                {"post", "/export_private_key", "ExportPrivateKey", &C::ExportPrivateKey},
                            });
    return rows;
}

namespace {

// Sends a bare status in two cases: no body was given, or the status may not carry one. A 204 with
// a JSON record is therefore written as 204 and nothing else. Only nullopt means "no body"; an
// empty JSON value given with status 200 is still served.
void Answer(framework::Controller& c, int status, const std::optional<Json>& body) {
    if (!body || NoBodyStatus(status)) {
        c.Res().Write(status, "", "");
        return;
    }
    c.ServeJSON(*body, status);
}

// Hands a models reply to the overload above, so a KeyReply with status 204 loses its body by the
// same rule.
void Answer(framework::Controller& c, const models::KeyReply& reply) { Answer(c, reply.Status, reply.Body); }

// The answer of a pass-through: the cloud's status with the record wrapped
// under `key` (none: as it came) on success, the error record otherwise.
template <class T>
void PassThrough(framework::Controller& c, const crv_api::Result<T>& answer, const char* key, const char* method,
                 const std::string& path) {
    const int status = crv_api::StatusOf(answer);
    Json body = crv_api_sdk::ResultToJson(answer);
    // Must run before the answer below, which moves body away. The log gets the record as it came,
    // without the wrapping key.
    LogCall(answer.has_value(), method, path, body, status);
    // With key "keys" and a record [1,2] the browser gets {"keys": [1,2]}; an error record, or any
    // record when key is null, goes out unwrapped. Only one branch of the choice runs, so body is
    // moved once.
    Answer(c, status, answer && key ? Json{{key, std::move(body)}} : std::move(body));
}

}  // namespace

// ---- Cloud pass-through ------------------------------------------------------------

void Pgp_keysController::GetOne() {
    // The parsed number is used for both the call and the log path: ":id" of "12" gives
    // "/keys/12", while "abc" becomes 0 and the cloud is still asked.
    const int64_t id = framework::DecimalOrZero(Param(":id"));
    auto answer = crv_api::GetPgpKey(EngineOf(Ctx()).Http(), Ctx().User().ServerToken, id);
    PassThrough(*this, answer, "key", "GET", "/keys/" + std::to_string(id));
}

void Pgp_keysController::GetAll() {
    // The purpose goes to the cloud as given, without a check here, and does not show in the
    // logged path.
    auto answer = crv_api::GetPGPKeys(EngineOf(Ctx()).Http(), Ctx().User().ServerToken, GetString("purpose"));
    PassThrough(*this, answer, "keys", "GET", "/keys/");
}

void Pgp_keysController::Put() {
    // The braces fill the struct by position, so its field order matters here. A time to live that
    // is not a number is sent on as 0 and not refused; only the content is validated.
    PgpKeyUpdateRequest request{GetString("content"), framework::DecimalOrZero(GetString("time_to_live"))};
    if (auto invalid = models::IsValid(request)) return ServeJSON(invalid->ToJson(), 401);
    const int64_t id = framework::DecimalOrZero(Param(":id"));
    auto answer = crv_api::UpdatePgpKey(EngineOf(Ctx()).Http(), Ctx().User().ServerToken, id, request.Content,
                                        request.TimeToLive);
    // The null key leaves the updated record unwrapped, unlike the reads above.
    PassThrough(*this, answer, nullptr, "PUT", "/keys/" + std::to_string(id));
}

void Pgp_keysController::Delete() {
    const int64_t id = framework::DecimalOrZero(Param(":id"));
    auto answer = crv_api::DeletePgpKey(EngineOf(Ctx()).Http(), Ctx().User().ServerToken, id);
    const int status = crv_api::StatusOf(answer);
    // PassThrough is not used because this route never sends a body: on failure the error record
    // reaches only the log, and the browser sees just the status.
    LogCall(answer.has_value(), "DELETE", "/keys/" + std::to_string(id), crv_api_sdk::ResultToJson(answer), status);
    Answer(*this, status, std::nullopt);
}

void Pgp_keysController::PrivateKey() {
    auto answer = crv_api::GetPrivatePGPKeys(EngineOf(Ctx()).Http(), Ctx().User().ServerToken);
    PassThrough(*this, answer, "key", "GET", "/keys/private_key");
}

void Pgp_keysController::PrivateKeyExists() {
    auto answer = crv_api::PrivateKeyExists(EngineOf(Ctx()).Http(), Ctx().User().ServerToken);
    PassThrough(*this, answer, nullptr, "GET", "/keys/private_key/exists");
}

void Pgp_keysController::RemovePrivateKey() {
    const std::string& token = Ctx().User().ServerToken;
    // Deleting goes by id, and the route has none, so the private key is fetched first to learn
    // it.
    auto key = crv_api::GetPrivatePGPKeys(EngineOf(Ctx()).Http(), token);
    if (!key) {
        // The lookup's own status is kept in the log, while the browser gets 404 for a failed
        // lookup of any kind.
        LogCall(false, "GET", "/keys/private_key", crv_api_sdk::ErrorToJson(key.error()), key.error().status);
        return Answer(*this, 404, std::nullopt);
    }
    const int64_t id = key->Value.Id;
    auto gone = crv_api::DeletePgpKey(EngineOf(Ctx()).Http(), token, id);
    const int deleted = crv_api::StatusOf(gone);
    LogCall(true, "DELETE", "/keys/" + std::to_string(id), crv_api_sdk::ResultToJson(gone), deleted);
    // From here the status is the delete call's own, so a refusal by the cloud at this second step
    // reaches the browser as it is.
    Answer(*this, deleted, std::nullopt);
}

// ---- The user's mail keys ----------------------------------------------------------

void Pgp_keysController::Post() {
    const framework::UploadedFile* file = Req().File("pgp_file");
    // A missing file answers 400 under the error name "upload"; the field rules in the other
    // handlers answer 401.
    if (!file) return ServeJSON(models::ValidationError{"upload", "Pgp key file is missing."}.ToJson(), 400);
    const auto& user = Ctx().User();
    // The passphrase is optional at this point: it is passed on unchecked, empty when the form has
    // none, and the import decides the reply.
    Answer(*this, models::ImportKeyFile(EngineOf(Ctx()).KeyPeers(), user.CrvUserId, user.ServerToken, file->data,
                                        GetString("passphrase")));
}

void Pgp_keysController::Generate() {
    models::PgpKeyGenerateRequest request{GetString("passphrase")};
    if (auto invalid = models::IsValid(request)) return ServeJSON(invalid->ToJson(), 401);
    const auto& user = Ctx().User();
    // Copied into a local so that the callback below can hold the id by value.
    const int64_t crvUserId = user.CrvUserId;
    models::Engine& engine = EngineOf(Ctx());
    // The callback pushes each step name it is given to this user's listeners. It holds the hub by
    // reference, so the hub must outlive every call of it.
    Answer(*this, models::GenerateMailKeyPair(engine.KeyPeers(), user.CrvUserId, user.ServerToken, request.Passphrase,
                                              [&hub = engine.Hub(), crvUserId](const std::string& step) {
                                                  websocket_service::BroadcastPgpKeyGenerating(hub, crvUserId, step);
                                              }));
}

void Pgp_keysController::StoreSecretKey() {
    // Both fields are strings filled by position, so swapping the two would still compile.
    StoreSecretKeyRequest request{GetString("passphrase"), GetString("key_id")};
    if (auto invalid = models::IsValid(request)) return ServeJSON(invalid->ToJson(), 401);
    // The key id goes before the passphrase here, the reverse of the struct's field order.
    Answer(*this, models::StoreSecretKey(EngineOf(Ctx()).KeyPeers(), Ctx().User().CrvUserId, request.KeyId,
                                         request.Passphrase));
}

void Pgp_keysController::UploadPublicKey() {
    UploadPublicKeyRequest request{GetString("secret_key")};
    if (auto invalid = models::IsValid(request)) return ServeJSON(invalid->ToJson(), 401);
    const auto& user = Ctx().User();
    // Publishing takes the engine's HTTP client and clock directly, where the neighbouring
    // handlers pass the KeyPeers bundle.
    Answer(*this, models::UploadPublicKey(EngineOf(Ctx()).Http(), EngineOf(Ctx()).Clock(), user.CrvUserId,
                                          user.ServerToken, request.SecretKey));
}

void Pgp_keysController::UploadPrivateKey() {
    const std::string ttl = GetString("time_to_live");
    const auto& user = Ctx().User();
    // An empty value becomes -1, which stays distinct from a given 0: "" yields -1, "30" yields
    // 30, and "abc" yields 0 because it is not a number.
    Answer(*this, models::UploadPrivateKeys(EngineOf(Ctx()).Http(), EngineOf(Ctx()).Clock(), user.CrvUserId,
                                            user.ServerToken, ttl.empty() ? -1 : framework::DecimalOrZero(ttl)));
}

// Needs only the user id: neither the cloud token nor the engine is handed in.
void Pgp_keysController::GetPublicKey() { Answer(*this, models::ActivePublicKey(Ctx().User().CrvUserId)); }

// There is no KeyReply here, so the list is served at ServeJSON's default status.
void Pgp_keysController::GetInactiveKeys() { ServeJSON(models::InactivePrivateKeys(Ctx().User().CrvUserId)); }

void Pgp_keysController::Sync() {
    const auto& user = Ctx().User();
    // An absent purpose arrives as an empty string and is passed on without a check.
    Answer(*this, models::SyncKeys(EngineOf(Ctx()).KeyPeers(), user.CrvUserId, user.ServerToken, GetString("purpose")));
}

void Pgp_keysController::ChangePassphrase() {
    // Old comes before new, both in the struct and in the call below; as both are strings, an
    // exchange would go unnoticed by the compiler.
    PgpKeyChangePassphraseRequest request{GetString("old_passphrase"), GetString("new_passphrase")};
    if (auto invalid = models::IsValid(request)) return ServeJSON(invalid->ToJson(), 401);
    Answer(*this, models::ChangeMailKeyPassphrase(EngineOf(Ctx()).KeyPeers(), Ctx().User().CrvUserId,
                                                  request.OldPassphrase, request.NewPassphrase));
}

void Pgp_keysController::DownloadPrivateKey() {
    // Borrows the request type of Generate, which brings the same check on the passphrase.
    models::PgpKeyGenerateRequest request{GetString("passphrase")};
    if (auto invalid = models::IsValid(request)) return ServeJSON(invalid->ToJson(), 401);
    const auto& user = Ctx().User();
    Answer(*this, models::DownloadPrivateKey(EngineOf(Ctx()).KeyPeers(), user.CrvUserId, user.ServerToken,
                                             request.Passphrase));
}

void Pgp_keysController::ExportPrivateKey() {
    models::PgpKeyGenerateRequest request{GetString("passphrase")};
    if (auto invalid = models::IsValid(request)) return ServeJSON(invalid->ToJson(), 401);
    auto key = models::ExportMailPrivateKey(EngineOf(Ctx()).KeyPeers(), Ctx().User().CrvUserId, request.Passphrase);
    if (!key) {
        // Two failures are told apart: no key to export gives 404 without a body, while any other
        // error gives 401 with its text under "netpgp".
        if (key.error().Is(framework::ErrorKind::NotFound)) return Answer(*this, 404, std::nullopt);
        return ServeJSON(models::ValidationError{"netpgp", key.error().text}.ToJson(), 401);
    }
    auto& headers = Res().headers;
    // The download headers are set only once the key is in hand, so the error answers above carry
    // none of them.
    headers.Set("Content-Description", "File Transfer");
    headers.Set("Content-Disposition", "attachment; filename=pgp.private.key.asc");
    headers.Set("Expires", "0");
    headers.Set("Cache-Control", "must-revalidate");
    headers.Set("Pragma", "public");
    // The size has to be read before the next statement moves the key text into the response.
    headers.Set("Content-Length", std::to_string(key->size()));
    Res().Write(200, std::move(*key), "text/plain;charset=UTF-8");
}

void Pgp_keysController::SignMessage() {
    ServeJSON(models::EmailCountsJson(models::GetUnreadEmailCount(Ctx().User().CrvUserId)));
}

}  // namespace controllers
