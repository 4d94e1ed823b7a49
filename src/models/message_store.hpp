#pragma once
// Downloaded message storage: one fetched server message becomes its files
// under "crv_mail_dir" (message_files.hpp: X.html.txt, X.text.txt,
// attachment/X/...), one "email" row with its attachment and recipient rows,
// possibly new "email_user" rows, the signature verdict, the cloud account
// verification for a verification code, and the "EMAIL" push.
//
// Exactly once, even across a crash: the files of a message are written
// first, under a fresh identifier X and with a marker file
// D/.incoming/X beside them; then the row, its attachment rows and its
// recipient rows are inserted in one transaction that first makes sure no
// row of that server message (account, UID, folder) exists; then the marker
// goes. A run killed before the commit leaves no row, and the next start
// (RecoverInterruptedDownloads) removes the files of every marker without a
// row, so the message is simply downloaded again. A row never lacks its
// files, and no server message gets two rows.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "imap/client.hpp"
#include "models/email_account.hpp"
#include "models/email_folder.hpp"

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
//  - The message's own encrypted body (mime::OwnEncryptedBody) makes it
//    encrypted (IsDownloaded 0, EncryptedDataFileName its file); an
//    encrypted part anywhere else is an ordinary attachment.
//  - Verified (IsVerified 1) only when the message's own signature
//    (mime::FindOwnSignature: a top-level RFC 3156 multipart/signed over its
//    first part's exact bytes, or the form this program sends, over its
//    trimmed plain text) is good and made by a stored key of the sender;
//    a signature anywhere else is never checked. A verified message of this
//    program's form keeps only its signed text (as the plain text); its HTML
//    alternative and other text parts are not its content. The signature
//    part is SignatureDataFileName; without an own signature, a part named
//    "signature.asc" or holding an armoured OpenPGP signature is (IsSigned 1,
//    IsVerified 0).
//  - An "X-CRV-Verify" code completes the owner's cloud account
//    verification only in a message to the owner's primary address, and only
//    for a code no stored message of the owner carried before.
int64_t StoreFetchedEmail(Engine& engine, const EmailAccount& account, const EmailFolder& folder,
                          const FetchedEmail& email, bool notify);

// Removes the files of every download that a crash cut off before its row
// was stored (their markers under D/.incoming), then the markers. Start-up
// calls it before any download runs.
void RecoverInterruptedDownloads();

}  // namespace models
