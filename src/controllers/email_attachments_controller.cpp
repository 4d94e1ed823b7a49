/*
 * Stores uploaded files on disk with a database row beside each, and serves or removes them for
 * the user the row names. An upload writes the file first and then the row, which holds the path,
 * the display name and the owner. Reading and removal go the other way: the row is loaded, its
 * owner compared with the caller, and only then is the path touched. Both download routes share
 * one serving routine and differ only in how they find the user.
 */
#include "controllers/email_attachments_controller.hpp"

#include <cerrno>

#include "framework/files.hpp"
#include "framework/log.hpp"
#include "framework/text.hpp"
#include "lib/mime_types.hpp"
#include "models/messages/email_decryption.hpp"
#include "models/store/email_attachment.hpp"
#include "models/store/message_files.hpp"
#include "models/store/validation.hpp"
#include "rest_api_auth/auth.hpp"

namespace controllers {

using Json = nlohmann::ordered_json;

std::vector<framework::RouteRow<Email_attachmentsController>> Email_attachmentsController::Rows() {
    using C = Email_attachmentsController;
    return framework::StandardRows<C>();
}

namespace {

void UploadError(framework::Controller& c, const std::string& description) {
    c.ServeJSON(Json(models::ValidationError{"upload", description}), 400);
}

}  // namespace

void Email_attachmentsController::Post() {
    const framework::UploadedFile* file = Req().File("file");
    if (!file) {
        UploadError(*this, "File is missing.");
        return;
    }
    // The row and the answer keep this name, while the disk file gets its own, possibly shortened
    // one. A later download therefore still offers the full name.
    const std::string name = models::AttachmentBaseName(file->filename);
    // Files for an outgoing (often encrypted) message stay in the private
    // data folder, never in the shared temporary folder; a long name is
    // shortened for the file only.
    auto path = models::CreatePrivateFile(models::AttachmentFileName(file->filename));
    if (!path) {
        UploadError(*this, path.error().text);
        return;
    }
    // A failed write may leave part of a file, so it is removed before the refusal. The error_code
    // form keeps a failed removal from throwing and hiding the upload error.
    if (!framework::WritePrivateFile(*path, file->data)) {
        std::error_code ec;
        std::filesystem::remove(*path, ec);
        UploadError(*this, "File upload failed.");
        return;
    }
    models::EmailAttachment row;
    row.FileName = name;
    row.AttachmentPath = path->string();
    // Serve and Delete compare this owner with the caller before they touch the file.
    row.CrvUserId = Ctx().User().CrvUserId;
    auto id = models::AddEmailAttachment(row);
    // A row that could not be stored is logged, and the answer then carries id 0.
    if (!id) logs::Error("upload row not stored", id.error().text);
    Json answer = Json::object();
    answer["attachment"] = {{"id", id ? *id : 0}, {"file_name", name}};
    ServeJSON(answer);
}

void Email_attachmentsController::GetOne() { Serve(Ctx().User().CrvUserId); }

void Email_attachmentsController::Download() { Serve(rest_api_auth::SessionOrBearerUser(Ctx()).CrvUserId); }

void Email_attachmentsController::Serve(int64_t crvUserId) {
    auto row = models::GetEmailAttachmentById(framework::DecimalOrZero(Param(":id")));
    if (!row) {
        Res().Write(404, "", "");
        return;
    }
    // Id 0 means no signed-in user. It is refused on its own so that it cannot match a row whose
    // owner is also 0.
    if (crvUserId == 0 || row->CrvUserId != crvUserId) {
        Res().Write(403, "", "");
        return;
    }
    // Cleared first so that an older error is not reported as this read's. If the read fails
    // without setting errno, ENOENT is reported.
    errno = 0;
    auto content = framework::ReadWholeFile(row->AttachmentPath);
    if (!content) {
        const int err = errno != 0 ? errno : ENOENT;
        ServeJSON(Json{{"Op", "open"}, {"Path", row->AttachmentPath}, {"Err", err}}, 404);
        return;
    }
    // The type is judged from the bytes, not from the file name the uploader chose.
    std::string type = lib::SniffContentType(*content);
    // The name goes into a quoted header parameter: quotes, backslashes and
    // line breaks cannot end it early.
    std::string name;
    // For example, a"b.pdf is offered as ab.pdf.
    for (char c : row->FileName) {
        if (c == '"' || c == '\\' || c == '\r' || c == '\n') continue;
        name += c;
    }
    // Taken before the next line moves the content away; the Content-Length header below needs it.
    const size_t size = content->size();
    Res().Write(200, std::move(*content), type);
    auto& headers = Res().headers;
    headers.Set("Content-Description", "File Transfer");
    headers.Set("Content-Disposition", "attachment; filename=\"" + name + "\"");
    headers.Set("Expires", "0");
    headers.Set("Cache-Control", "must-revalidate");
    headers.Set("Pragma", "public");
    headers.Set("Content-Length", std::to_string(size));
    headers.Set("Content-Security-Policy", kAttachmentContentSecurityPolicy);
    headers.Set("X-Content-Type-Options", "nosniff");
}

void Email_attachmentsController::GetAll() { Res().Write(200, "", ""); }

void Email_attachmentsController::Put() { Res().Write(200, "", ""); }

void Email_attachmentsController::Delete() {
    auto row = models::GetEmailAttachmentById(framework::DecimalOrZero(Param(":id")));
    if (!row) {
        Res().Write(404, "", "");
        return;
    }
    const int64_t user = Ctx().User().CrvUserId;
    if (user == 0 || row->CrvUserId != user) {
        Res().Write(403, "", "");
        return;
    }
    // The file goes before the row, because the row holds the only path to it here. An error such
    // as an already missing file is ignored, so the row is still deleted.
    std::error_code ec;
    std::filesystem::remove(row->AttachmentPath, ec);
    (void)models::DeleteEmailAttachment(row->Id);
    Res().Write(204, "", "");
}

}  // namespace controllers
