#pragma once
// /api/keys: the user's OpenPGP keys. Seven routes hand a request on to the
// cloud key directory and its answer back unchanged; the others work on the
// user's mail key pair (models/keys/mail_keys.hpp). Every route is behind the
// bearer-token filter: a handler acts for its request's user and cloud token.
#include <cstdint>
#include <string>
#include <vector>

#include "framework/controller.hpp"
#include "models/store/validation.hpp"

namespace controllers {

// PUT /api/keys/:id: "content" (required) and "time_to_live" (not a number: 0).
struct PgpKeyUpdateRequest {
    std::string Content;
    int64_t TimeToLive = 0;
    static models::Rules<PgpKeyUpdateRequest> ValidationRules() {
        return {{"Content", &PgpKeyUpdateRequest::Content, {models::rule::Required}}};
    }
};

// /api/keys/change_passphrase: "old_passphrase" and "new_passphrase".
struct PgpKeyChangePassphraseRequest {
    std::string OldPassphrase;
    std::string NewPassphrase;
    static models::Rules<PgpKeyChangePassphraseRequest> ValidationRules() {
        namespace rule = models::rule;
        return {{"OldPassphrase", &PgpKeyChangePassphraseRequest::OldPassphrase, {rule::Required}},
                {"NewPassphrase", &PgpKeyChangePassphraseRequest::NewPassphrase, {rule::Required}}};
    }
};

// PUT /api/keys/store_secret_key: "passphrase" and "key_id".
struct StoreSecretKeyRequest {
    std::string Passphrase;
    std::string KeyId;
    static models::Rules<StoreSecretKeyRequest> ValidationRules() {
        namespace rule = models::rule;
        return {{"Passphrase", &StoreSecretKeyRequest::Passphrase, {rule::Required}},
                {"KeyId", &StoreSecretKeyRequest::KeyId, {rule::Required}}};
    }
};

// POST /api/keys/upload_public_key: "secret_key", the key id to publish.
struct UploadPublicKeyRequest {
    std::string SecretKey;
    static models::Rules<UploadPublicKeyRequest> ValidationRules() {
        return {{"SecretKey", &UploadPublicKeyRequest::SecretKey, {models::rule::Required}}};
    }
};

class Pgp_keysController : public framework::Controller {
public:
    static constexpr const char* kName = "Pgp_keysController";
    static std::vector<framework::RouteRow<Pgp_keysController>> Rows();

    // Cloud pass-through: the cloud's status and answer ({"key"} or {"keys"}
    // around a success), 503 with {"error": "Api Error", ...} when the cloud
    // cannot be reached.
    void GetOne();            // GET /:id (":id" not a number: key 0)
    void GetAll();            // GET / ("purpose" passed on, also empty)
    void Put();               // PUT /:id; 401 without "content", no cloud call
    void Delete();            // DELETE /:id; no body
    void PrivateKey();        // GET /private_key
    void PrivateKeyExists();  // GET /private_key/exists
    void RemovePrivateKey();  // DELETE /private_key; 404 with no body when the cloud keeps none

    // The user's mail keys.
    void Post();                // POST /: multipart file "pgp_file" (+ "passphrase")
    void Generate();            // POST /generate, with "PGPKEY_GENERATING" push events
    void StoreSecretKey();      // PUT /store_secret_key
    void UploadPublicKey();     // POST /upload_public_key
    void UploadPrivateKey();    // POST /upload_private_key ("time_to_live"; absent: -1)
    void GetPublicKey();        // GET /public_key
    void GetInactiveKeys();     // GET /inactive_keys
    void Sync();                // GET and PUT /sync
    void ChangePassphrase();    // GET and PUT /change_passphrase
    void DownloadPrivateKey();  // POST /download_private_key
    void ExportPrivateKey();    // POST /export_private_key: the file pgp.private.key.asc
    void SignMessage();         // GET /sign_message: the unread counts; signs nothing
};

}  // namespace controllers
