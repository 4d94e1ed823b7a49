#pragma once
// The detail of one message, as the browser shows an opened message: the
// keys of its list item (crv_email_list.hpp) and what reading and answering
// need: the full body, the decryption of an encrypted message, the reply
// addresses, the recipients, the attachments and the neighbours.
//
// The body ("detailed_content") always passes through the mail sanitiser
// (lib::SanitizeHtmlEmail): mail HTML never runs as script in the program's
// own origin, and a plain-text body is escaped and wrapped as HTML. "cid:"
// references to stored attachments become their local download addresses
// before that.
//
// Opening a message never acts on its "X-CRV-Verify" header: the download
// alone does, under its own rules.
#include <cstdint>
#include <optional>
#include <string>

#include "framework/orm.hpp"
#include "lib/netpgp/runner.hpp"
#include "models/store/crv_email.hpp"
#include "models/store/secret_keepers.hpp"

namespace models {

// The detail map for the signed-in user signedInCrvId (a cloud id); none when
// the message's mail account row is missing. An encrypted message is
// decrypted with passphrase (possibly empty); a successful decryption
// remembers that passphrase in the owner's settings as their mode says, a
// failed one remembers nothing. search only narrows the neighbour lookup.
//
// Keys beyond the list item's: "error" (false, or "Could not decrypt email"),
// "no_privateKey", "detailed_content", "reply_to", "reply_cc",
// "recipients" (null when none), "secured_reply_to_all", "previous_id",
// "next_id" (an identifier or false).
std::optional<framework::orm::Json> FormatCrvEmailDetail(netpgp::ToolRunner& tool, PassphraseKeeper& passphrases,
                                                         CrvEmail email, const std::string& passphrase,
                                                         const std::string& search, int64_t signedInCrvId);

// The text with every "cid:" + xAttachmentId replaced by the attachment's
// local download address "/attachment/download/" + id.
std::string PointCidAtDownload(std::string text, const std::string& xAttachmentId, int64_t attachmentId);

}  // namespace models
