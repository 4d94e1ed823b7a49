#pragma once
// Stored messages as the browser's message lists show them, and the small
// views around them: the unread counts per mail account, the read and
// flagged state of a message group, and a message's neighbours in its folder.
//
// A message group is the set of rows with equal EmailAccountId, TimeSent,
// FromEmailAddress and CrvUserId: the copies of one message in several
// folders of one account.
//
// Functions that depend on who is signed in take that user's cloud id: a
// request handler passes its own request's user, background work the current
// session's. None of them reports an error: a file that cannot be read leaves
// the preview empty; a failed query gives an empty list, no contact, a count
// of 0 or no neighbour.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "framework/orm.hpp"
#include "models/store/crv_email.hpp"
#include "models/store/email_folder.hpp"
#include "websocket_service/hub.hpp"

namespace models {

// The list item of message m in folder f, keys in ascending order:
//   "attachments"                [{"filename", "id"}] of m's attachment rows
//                                (only when HasAttachments > 0), else []
//   "can_reply_encrypted_email"  true for the user's own messages and for a
//                                trusted contact in status "friend"
//   "detailed_content"           ""
//   "folder"                     f's JSON form
//   "from_email", "from_name", "has_attachment", "id", "identifier",
//   "is_draft", "is_flagged", "is_read", "is_verified", "recipient_email"
//   (ToEmailAddress), "subject", "time_sent"   m's values
//   "inline_content"             the preview: EncryptedByCorvaneText for an
//                                encrypted message; else the plain-text file,
//                                or the HTML file's text (strict sanitiser),
//                                longer than EmailListTextLimit bytes cut to
//                                that many characters
//   "is_locked"                  1 when m is encrypted
//   "is_signed"                  1 when m has a signature file, else IsSigned
//   "sender_avatar_file_name", "sender_avatar_url", "sender_medium_avatar_url"
//                                the pictures of the user (own message) or
//                                of a contact trusted "full" or "partial"; ""
// Without a local row for signedInCrvId the sender keys keep "" and false.
framework::orm::Json FormatCrvEmail(const CrvEmail& message, const EmailFolder& folder, int64_t signedInCrvId);

// The preview of a message that is not encrypted: its plain-text part, else
// the text of its HTML part (strict sanitiser), longer than
// EmailListTextLimit bytes cut to that many characters; "" when neither file
// can be read.
std::string Preview(const CrvEmail& message);

// The page of messages (GetAllCrvEmailRecords with these arguments), each
// formatted with the given folder, in the query's order; empty when the query
// fails.
std::vector<framework::orm::Json> GetAllFormattedCrvEmail(const CrvEmailQuery& query,
                                                          const std::vector<std::string>& sortby,
                                                          const std::vector<std::string>& order, int64_t offset,
                                                          int64_t limit, const EmailFolder& folder,
                                                          const std::optional<CrvEmailCondition>& condition,
                                                          int64_t signedInCrvId);

// The unread count of one mail account.
struct EmailCount {
    int64_t EmailAccountId = 0;
    int64_t Total = 0;
};
void to_json(nlohmann::ordered_json& out, const EmailCount& count);

// One entry per mail account of the user (primary first): the number of
// unread message groups (distinct time sent and sender) among the messages
// of an enabled account whose To address is exactly the account's address;
// 0 for a disabled account or a failed count. Empty without an account.
std::vector<EmailCount> GetUnreadEmailCount(int64_t signedInCrvId);
// The counts as the answers carry them: a list, null when empty.
framework::orm::Json EmailCountsJson(const std::vector<EmailCount>& counts);

// Write m.IsRead (m.IsFlagged) into every row of m's group. A failure is
// logged; nothing is pushed.
void MarkEmailGroupReadUnread(const CrvEmail& message);
void MarkEmailGroupFlaggedUnflagged(const CrvEmail& message);

// The identifiers of the newer (Previous) and the older (Next) neighbour of
// m in its folder and owner, among the messages whose subject contains the
// search text (LIKE, ASCII case ignored) when it is not empty.
struct NeighbourIds {
    std::optional<std::string> Previous;
    std::optional<std::string> Next;
};
NeighbourIds GetNextPreviousId(const CrvEmail& message, const std::string& search);

// "EMAIL" with the list item of one stored message in its own folder,
// formatted for the signed-in user (a cloud id). Nothing when the message or
// its folder is gone.
void BroadcastSingleEmail(websocket_service::Hub& hub, int64_t emailId, int64_t signedInCrvId);

}  // namespace models
