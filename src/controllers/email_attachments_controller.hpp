#pragma once
// Attachment files: upload of a file for a message being written
// (/api/email_attachment), download and removal of a stored attachment.
//
// The download route "/attachment/download/:id" lies outside the bearer-token
// filter (message HTML and the browser's downloads send no header): it acts
// for the sign-in of the request's bearer header or, without one, of its
// session cookie, and serves only that user's rows. Every file is served as
// an attachment, under a Content-Security-Policy that allows no script and
// with type sniffing off in the browser, so a hostile file never runs in the
// program's own origin.
#include <cstdint>
#include <string_view>
#include <vector>

#include "framework/controller.hpp"

namespace controllers {

class Email_attachmentsController : public framework::Controller {
public:
    static constexpr const char* kName = "Email_attachmentsController";
    static std::vector<framework::RouteRow<Email_attachmentsController>> Rows();

    void Post();
    void GetOne();
    void GetAll();
    void Put();
    void Delete();
    // GET /attachment/download/:id: GetOne for the session's or the bearer's user.
    void Download();

private:
    void Serve(int64_t crvUserId);
};

// The header value of every served attachment.
inline constexpr const char* kAttachmentContentSecurityPolicy =
    "default-src 'none'; img-src 'self' data:; style-src 'unsafe-inline'; sandbox";

}  // namespace controllers
