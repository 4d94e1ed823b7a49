#pragma once
// Downloaded message storage: one fetched server message becomes its files
// under "crv_mail_dir" (message_files.hpp: X.html.txt, X.text.txt,
// attachment/X/...), one "email" row with its attachment and recipient rows,
// possibly new "email_user" rows, the signature verdict, the cloud account
// verification for a verification code, and the "EMAIL" push.
//
// Exactly once, even across a crash: messages are stored in batches. A
// batch's marker file D/.incoming/N.batch lists fresh identifiers X, one per
// message, before any of their files is written; then the files; then the
// rows with their attachment and recipient rows are inserted in one
// transaction, each message's insert first making sure no row of that server
// message (account, UID, folder) exists; then the marker goes, and only then
// are the new messages pushed. A run killed before the commit leaves no row
// of its batch, and the next start (RecoverInterruptedDownloads) removes the
// files of every listed identifier without a row, so those messages are
// simply downloaded again. A row never lacks its files, and no server message
// gets two rows.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "imap/client.hpp"
#include "models/store/email_account.hpp"
#include "models/store/email_folder.hpp"

namespace models {

class Engine;

// One server message as the download hands it over.
struct FetchedEmail {
    std::string Uid;  // the server UID as decimal text
    int64_t IsRead = 0;
    int64_t IsFlagged = 0;
    // The envelope as the server sent it (RFC 2047 words still encoded); none
    // when the server sent none.
    std::optional<imap::Envelope> Envelope;
    // The BODY[] literal; none when the server sent none.
    std::optional<std::string> Body;
};

// Stores one message of `folder` of `account` (Id and EmailAccountCrvUserId
// are used). Returns the new row's id, or 0 when nothing was stored: no body,
// a body without a readable header, a failed insert, or a row of that server
// message already stored (by a run that got there first). With notify the
// new message is pushed ("EMAIL", BroadcastSingleEmail of crv_email_list.hpp)
// on a background task of the engine's. Failures are logged, never returned.
//
// The stored row, by the rules of received mail:
//  - From, To and Cc are read as RFC 5322 address lists (display names may
//    hold commas); ToEmailAddress is the last To address, and each To and Cc
//    address gets a recipient row.
//  - A leaf whose Content-Type as written begins with "text/" and is not an
//    attachment is the HTML or plain-text body (the last non-empty one of
//    each); every other leaf is an attachment file. Two attachments with the
//    same reduced file name get distinct files ("name (2).ext").
//  - A message past the message parser's bounds (mime::kMaxLeaves leaves,
//    mime::kMaxAddresses mailboxes per address header) is stored and listed
//    with what lies within them; the rest gets no file and no row, and a
//    warning record says so.
//  - The message's own encrypted body (mime::OwnEncryptedBody) makes it
//    encrypted (IsDownloaded 0, EncryptedDataFileName its file); an
//    encrypted part anywhere else is an ordinary attachment.
//  - Verified (IsVerified 1) only when the message's own signature
//    (mime::FindOwnSignature: a top-level RFC 3156 multipart/signed over its
//    first part's exact bytes, or the form this program sends, over its
//    trimmed plain text) covers all it holds, is good and is made by a
//    stored key of the sender; a signature anywhere else is never checked.
//    The form this program sends covers all only when it holds nothing but
//    the alternative (plain text, HTML) and the signature: with an
//    attachment or any other part it is signed (IsSigned 1) and unverified,
//    all its parts stored as usual. A verified message of this program's
//    form keeps only its signed text (as the plain text); its HTML
//    alternative is not its content. The signature part is
//    SignatureDataFileName; without an own signature, a part named
//    "signature.asc" or holding an armoured OpenPGP signature is (IsSigned 1,
//    IsVerified 0).
//  - An "X-CRV-Verify" code completes the owner's cloud account
//    verification only in a message to the owner's primary address, and only
//    for a code no stored message of the owner carried before.
int64_t StoreFetchedEmail(Engine& engine, const EmailAccount& account, const EmailFolder& folder,
                          const FetchedEmail& email, bool notify);

// Stores the messages of one batch as StoreFetchedEmail stores each, under
// one marker and in one transaction; returns the new rows' ids in the order
// of `emails` (0 where nothing was stored). A message whose insert fails is
// left out with a log record and its files removed; the others are stored.
// When the batch's transaction fails as a whole, each message is tried in a
// transaction of its own. The pushes and account verifications of the batch
// follow its commit.
std::vector<int64_t> StoreFetchedEmails(Engine& engine, const EmailAccount& account, const EmailFolder& folder,
                                        std::span<const FetchedEmail> emails, bool notify);

// Removes the files of every download that a crash cut off before its row
// was stored (the identifiers its marker under D/.incoming lists, or names,
// for the one-message markers of older builds), then the markers; a marker
// whose identifiers the database could not look up stays for the next start. Start-up
// calls it before any download runs.
void RecoverInterruptedDownloads();

}  // namespace models
