/*
 * Takes one composed message from form fields to models::SendEmail and turns the outcome into a
 * status and body. The checks run in a fixed order: sending account, field rules, then private key
 * and passphrase if signing is asked for; the first refusal answers and returns, so nothing is
 * sent. After the send, remembering the passphrase and fetching mail are handed to the engine's
 * workers.
 */
#include "controllers/send_controller.hpp"

#include <charconv>

#include "controllers/engine_of.hpp"
#include "models/messages/send_email.hpp"
#include "models/store/validation.hpp"

namespace controllers {

namespace {

// A form integer: the whole value in decimal, else 0.
int64_t FormInteger(const std::string& text) {
    int64_t value = 0;
    // from_chars stops at the first character that does not fit, so the end check rejects
    // leftovers: "12" gives 12, but "12x", " 1", "+1", an empty string and an overflowing number
    // give 0.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size() ? value : 0;
}

nlohmann::ordered_json ErrorBody(const std::string& error, const std::string& description) {
    return models::ValidationError{error, description}.ToJson();
}

}  // namespace

void Crv_emailsSendController::Send() {
    const int64_t user = Ctx().User().CrvUserId;
    auto account = models::ChooseSendingAccount(user, GetString("email_account_id"));
    if (!account) {
        Res().Write(403, "", "");
        return;
    }

    models::SendEmailRequest request;
    request.To = GetString("to");
    request.Cc = GetString("cc");
    request.Bcc = GetString("bcc");
    request.Subject = GetString("subject");
    request.Content = GetString("content");
    request.IsEncrypted = FormInteger(GetString("is_encrypted"));
    request.IsSigned = FormInteger(GetString("is_signed"));
    // Only the number 1 marks a draft; is_encrypted and is_signed keep whatever number was parsed.
    request.IsDraft = FormInteger(GetString("is_draft")) == 1;
    request.Attachments = GetString("attachments");
    request.DraftEmailIdentifier = GetString("draft_email_id");
    if (auto invalid = models::IsValid(request)) {
        ServeJSON(invalid->ToJson(), 401);
        return;
    }

    // Separates a passphrase typed for this request from a remembered one, so that only the typed
    // one is stored afterwards.
    bool givenPassphrase = false;
    if (request.IsSigned == 1) {
        // Asked before the passphrase, so a user without a key learns that and is not prompted for
        // a passphrase.
        if (!models::HasActivePrivateKey(user)) {
            auto body = ErrorBody(models::kSendStageNetpgp, "No active private key exist");
            body["no_privateKey"] = true;
            ServeJSON(body, 401);
            return;
        }
        request.Passphrase = GetString("passphrase");
        givenPassphrase = !request.Passphrase.empty();
        // The remembered passphrase is a fallback for an empty field; if that is empty too, the
        // request ends in 401.
        if (!givenPassphrase) request.Passphrase = models::RememberedPassphrase(EngineOf(Ctx()).Passphrases(), user);
        if (request.Passphrase.empty()) {
            ServeJSON(ErrorBody(models::kSendStageNetpgp, "Passphrase is required"), 401);
            return;
        }
    }

    auto outcome = models::SendEmail(EngineOf(Ctx()), *account, request, user);
    // Only a passphrase that unlocked the key is worth remembering.
    if (givenPassphrase && outcome.PassphraseProven)
        models::RememberPassphraseLater(EngineOf(Ctx()).Workers(), EngineOf(Ctx()).Passphrases(), user,
                                        request.Passphrase);
    // Comes after the remembering step, so a passphrase that unlocked the key is kept even when
    // the send then fails.
    if (outcome.Ok()) {
        models::QueueMailFetchLater(EngineOf(Ctx()).Workers(), EngineOf(Ctx()).Queues());
        ServeJSON(nlohmann::ordered_json("success"), 201);
        return;
    }
    // Relies on SendEmail setting Error whenever Ok() is false.
    auto body = ErrorBody(outcome.Stage, outcome.Error->text);
    if (outcome.Refused == models::SendOutcome::Refusal::BadPassphrase) body["bad_passphrase"] = true;
    else if (outcome.Refused == models::SendOutcome::Refusal::NoPrivateKey) body["no_privateKey"] = true;
    ServeJSON(body, 401);
}

}  // namespace controllers
