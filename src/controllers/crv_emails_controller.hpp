#pragma once
// /api/emails: opening one message (its detail with the decryption), and the
// mailbox operations on messages named by their identifiers. Every handler
// acts for the user whose token the request carried (Ctx().User()).
//
// A message is named by its Identifier on the wire; a list of messages is one
// text split at every "," with nothing trimmed. Refusals (403, 404) carry an
// empty body.
#include <string>
#include <vector>

#include "framework/controller.hpp"

namespace controllers {

class Crv_emailsController : public framework::Controller {
public:
    static constexpr const char* kName = "Crv_emailsController";
    static std::vector<framework::RouteRow<Crv_emailsController>> Rows();

    void Post();
    void GetOne();
    void GetAll();
    void Put();
    void Delete();
    void Move();
    void MarkRead();
    void MarkUnRead();
    void MarkFlag();
    void MarkUnFlagged();
    void Search();
};

// The text split at every ","; the empty text gives one empty item.
std::vector<std::string> SplitIdentifiers(const std::string& text);

// The header value of a message detail: the answer carries mail HTML, which
// must never run as script or load anything, should the answer be opened as a
// page of the program's own origin.
inline constexpr const char* kMessageContentSecurityPolicy = "default-src 'none'; sandbox";

}  // namespace controllers
