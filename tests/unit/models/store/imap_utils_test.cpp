// The folder-name rules and the one-off IMAP server check.
#include <gtest/gtest.h>

#include "conf/configuration.hpp"
#include "imap/dovecot_peer.hpp"
#include "models/store/imap_utils.hpp"

namespace {

// Runs each folder name through five rule functions. Only the display name depends on the
// delimiter; the other rules look at the full name alone.
TEST(FolderRulesTest, Names) {
    struct Row {
        const char* name;
        std::string full, delimiter, display;
        // Integers rather than bools, with 1 for yes and 0 for no, as in the Visible field of a
        // stored folder.
        int64_t visible, restricted;
        bool directDelete, inbox;
    };
    // The display name is the last piece after the delimiter, trimmed, with its first "Sent Mail"
    // shortened to "Sent": "INBOX.Sent Mail 2023" split at "." leaves "Sent Mail 2023", which
    // becomes "Sent 2023". Without a delimiter the whole name counts as one piece. The inbox check
    // ignores case but the visibility rule does not, so "Inbox" is an inbox and still visible,
    // while "INBOX" is hidden.
    const Row rows[] = {
        {"Gmail sent", "[Gmail]/Sent Mail", "/", "Sent", 0, 0, false, false},
        {"Gmail container", "[Gmail]", "/", "[Gmail]", 0, 1, false, false},
        {"Gmail other folder", "[Gmail]/Important", "/", "Important", 1, 0, false, false},
        {"Gmail trash", "[Gmail]/Trash", "/", "Trash", 0, 0, true, false},
        {"Gmail drafts", "[Gmail]/Drafts", "/", "Drafts", 0, 0, true, false},
        {"dotted sent", "INBOX.Sent", ".", "Sent", 0, 0, false, false},
        {"dotted folder beginning with Sent Mail", "INBOX.Sent Mail 2023", ".", "Sent 2023", 1, 0, false, false},
        {"only the first Sent Mail", "Sent Mail Sent Mail", "/", "Sent Sent Mail", 1, 0, false, false},
        {"inbox", "INBOX", "/", "INBOX", 0, 0, false, true},
        {"inbox in other case is visible", "Inbox", "/", "Inbox", 1, 0, false, true},
        {"no delimiter: whole name, trimmed", "  Lists/Work  ", "", "Lists/Work", 1, 0, false, false},
        {"blanks around the last piece", "Work/ Reports ", "/", "Reports", 1, 0, false, false},
        {"Microsoft deleted", "Deleted", "/", "Deleted", 1, 0, true, false},
        {"plain drafts", "Drafts", "/", "Drafts", 0, 0, true, false},
        {"names compare case-sensitively", "drafts", "/", "drafts", 1, 0, false, false},
        {"empty", "", "/", "", 1, 0, false, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(models::GetNormalizedFolderName(row.full, row.delimiter), row.display);
        EXPECT_EQ(models::GetFolderVisibilityByName(row.full), row.visible);
        EXPECT_EQ(models::IsRestrictedFolder(row.full), row.restricted);
        EXPECT_EQ(models::IsDirectDeletable(row.full), row.directDelete);
        EXPECT_EQ(models::IsInboxFolder(row.full), row.inbox);
    }
}

TEST(FolderRulesTest, AddressesAndFlags) {
    struct Address {
        const char* name;
        std::string text, personal, address;
    };
    const Address addresses[] = {
        {"name and address", "Ann Example <ann@example.org>", "Ann Example", "ann@example.org"},
        {"bare address", "ann@example.org", "ann@example.org", "ann@example.org"},
        {"angle brackets only", "<ann@example.org>", "ann@example.org", "ann@example.org"},
        {"quotes stay", "\"Ann, E.\" <ann@example.org>", "\"Ann, E.\"", "ann@example.org"},
        {"blank after > stays in the address", "Ann <ann@example.org> ", "Ann", "ann@example.org> "},
        {"a < in the name", "A<B <ann@example.org>", "A<B", "ann@example.org"},
    };
    for (const auto& row : addresses) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(models::ParseImapEmailAddress(row.text), std::make_pair(row.personal, row.address));
    }
    struct Flags {
        const char* name;
        std::vector<std::string> flags;
        int64_t read, flagged;
    };
    // The two checks differ on purpose in this table: "Seen" counts as read with or without its
    // backslash, while "Flagged" counts only with it. Both ignore case.
    const Flags flags[] = {
        {"both set", {"\\Seen", "\\Flagged"}, 1, 1},
        {"lower case", {"\\seen", "\\flagged"}, 1, 1},
        {"flagged keyword, not the system flag", {"Flagged"}, 0, 0},
        {"seen without backslash", {"Seen"}, 1, 0},
        {"none", {"\\Answered", "$Label"}, 0, 0},
        {"empty", {}, 0, 0},
    };
    for (const auto& row : flags) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(models::GetEmailReadStatus(row.flags), row.read);
        EXPECT_EQ(models::GetEmailFlaggedStatus(row.flags), row.flagged);
    }
}

// Tries each security type against a running Dovecot server, once per row, and compares the error
// text. Certificate, TLS and protocol failures share one general message; a refused login gets its
// own.
TEST(ValidateImapServerTest, AgainstDovecot) {
    using testing_support::DovecotPeer;
    CORVANE_REQUIRE_PEER(DovecotPeer::Available(), "dovecot (Debian package dovecot-imapd)");
    DovecotPeer peer({"--user", "alice:secret", "--other-ca"});  // a certificate no CA file of ours trusts
    ASSERT_TRUE(peer.Ready());
    // The CA file is a process-wide setting, so it is saved here and put back at the end. The
    // checks in between are EXPECTs, so a failing row still reaches the restore; an ASSERT there
    // would return early and leave the changed path to later tests.
    auto saved = conf::Configuration.TLS.CaFile;
    conf::Configuration.TLS.CaFile = peer.OtherCaFile();  // not the signer either
    struct Row {
        const char* name;
        // Picks the server's unencrypted port; otherwise the TLS port is used.
        bool plainPort;
        std::string security, password;
        std::string error;  // empty: accepted
    };
    // Security types are matched case-sensitively: "plain" connects without TLS, but "PLAIN"
    // starts a TLS handshake, which fails on the unencrypted port. Only the accept-all types get
    // past the certificate, since the configured CA did not sign it.
    const Row rows[] = {
        {"untrusted certificate", false, "ssl", "secret", "Invalid incoming server."},
        {"STARTTLS types use TLS from the first byte too", false, "starttls", "secret", "Invalid incoming server."},
        {"accept-all", false, "ssl_accept_all", "secret", ""},
        {"accept-all in upper case verifies, as SMTP does", false, "SSL_ACCEPT_ALL", "secret",
         "Invalid incoming server."},
        {"starttls accept-all", false, "starttls_accept_all", "secret", ""},
        {"plain, no TLS", true, "plain", "secret", ""},
        {"plain in upper case is TLS, as SMTP reads it", true, "PLAIN", "secret", "Invalid incoming server."},
        {"plain against the TLS port", false, "plain", "secret", "Invalid incoming server."},
        {"wrong password: the server's words", true, "plain", "nope", "Authentication failed."},
    };
    imap::Timeouts limits;
    // Keeps the row with "plain" on the TLS port short: the client waits for a greeting while the
    // server waits for a TLS handshake, so only the time limit ends it.
    limits.Connect = limits.Command = std::chrono::seconds(2);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto checked =
            models::ValidateImapServer(row.plainPort ? peer.PlainPort() : peer.Port(), "localhost", row.security,
                                       "alice", row.password, std::make_shared<imap::TcpDialer>(), limits);
        // Success is turned into an empty string, so accepted and refused rows go through the same
        // comparison.
        EXPECT_EQ(checked ? std::string() : checked.error().text, row.error);
    }
    conf::Configuration.TLS.CaFile = saved;
}

}  // namespace
