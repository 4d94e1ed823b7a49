// The IMAP client over the stream seam: what goes on the wire, a stalled or
// failing server, and the connection state the pool's tests read.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "conf/configuration.hpp"
#include "imap/client.hpp"
#include "imap/fake_stream.hpp"
#include "test_support.hpp"

namespace {

using testing_support::FakeImapDialer;
using testing_support::FakeImapServer;

// Limits, bounds and clock keep their defaults here, so a test that needs others changes the
// returned options before Dial. The dialer shares ownership of the server, which lets the test
// keep its own pointer, script `respond` and read the recorded commands afterwards.
imap::ConnectOptions FakeOptions(std::shared_ptr<FakeImapServer> server) {
    imap::ConnectOptions options;
    options.Dialer = std::make_shared<FakeImapDialer>(std::move(server));
    options.Host = "imap.test";
    return options;
}

// Every accepted argument must arrive as one quoted string, and a refused one must leave no trace
// on the wire. The refusals come between accepted calls and the final check of the command list,
// so a partly sent command would show up there.
TEST(ImapClientTest, ArgumentsAreQuotedOrLiteralsAndLineBreaksRefused) {
    auto server = std::make_shared<FakeImapServer>();
    auto client = imap::Client::Dial(FakeOptions(server));
    ASSERT_TRUE(client) << client.error().text;
    ASSERT_TRUE((*client)->Login("alice", "secret"));
    auto box = (*client)->Select("INBOX");
    ASSERT_TRUE(box);
    // `respond` is not set in this test, so these figures come from the fake server's built-in
    // SELECT answer and change with it.
    EXPECT_EQ(box->Messages, 3u);
    EXPECT_EQ(box->UidValidity, 7u);
    EXPECT_EQ(box->UidNext, 4u);
    EXPECT_FALSE(box->ReadOnly);
    ASSERT_TRUE((*client)->Create("Say \"hi\" \\ there"));
    // Mailbox names travel in modified UTF-7. U+00FC is the 16 bits 00000000 11111100, which in
    // groups of six give A, P and w, hence `&APw-`. A plain `&` opens such a run, so it has to be
    // written `&-`.
    ASSERT_TRUE((*client)->Rename("Entw\xc3\xbcrfe", "R&D"));
    // The upper end 0 stands for `*`, the highest UID in the mailbox, so the set reads `7,9:*`.
    ASSERT_TRUE((*client)->UidStore(imap::SeqSet::Single(7).AddRange(9, 0), imap::StoreAction::Add, {"\\Deleted"}));
    // The last string is built with an explicit length of 3. Without it the constructor would stop
    // at the NUL and pass a harmless "x", and the NUL case would go untested.
    for (std::string bad : {std::string("x\r\nA1 DELETE INBOX"), std::string("x\ny"), std::string("x\0y", 3)}) {
        auto refused = (*client)->Delete(bad);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind, framework::ErrorKind::Invalid);
    }
    // A flag is sent bare inside the parenthesised list, without quotes to protect it, so a `)` in
    // it would close the list early. It must be refused rather than escaped.
    EXPECT_FALSE((*client)->UidStore(imap::SeqSet::Single(1), imap::StoreAction::Add, {"\\Seen)"}));
    // The comparison is exact: five accepted calls give five commands, and neither the three
    // refused deletes nor the refused flag appears.
    EXPECT_EQ(server->Commands(), (std::vector<std::string>{
                                      "LOGIN \"alice\" \"secret\"",
                                      "SELECT \"INBOX\"",
                                      "CREATE \"Say \\\"hi\\\" \\\\ there\"",
                                      "RENAME \"Entw&APw-rfe\" \"R&-D\"",
                                      "UID STORE 7,9:* +FLAGS.SILENT (\\Deleted)",
                                  }));
    // A refused argument is the caller's mistake and must not cost the connection, unlike a
    // failure of the server.
    EXPECT_EQ((*client)->GetState(), imap::State::Selected);
}

// Quoted strings cannot carry 8-bit bytes here, so the password is announced by its size in bytes,
// not characters: two ASCII letters and two characters of two bytes each make 6. The bytes of such
// a literal may follow only after the server's go-ahead. The login fails in this exchange, and the
// announcement is the one command recorded.
TEST(ImapClientTest, EightBitPasswordGoesAsALiteral) {
    auto server = std::make_shared<FakeImapServer>();
    auto client = imap::Client::Dial(FakeOptions(server));
    ASSERT_TRUE(client);
    EXPECT_FALSE((*client)->Login("alice", "gr\xc3\xbc\xc3\x9f"));
    ASSERT_EQ(server->Commands().size(), 1u);
    EXPECT_EQ(server->Commands()[0], "LOGIN \"alice\" {6}\r\n");
}

TEST(ImapClientTest, MoveAndUidExpungeNeedTheirCapability) {
    auto server = std::make_shared<FakeImapServer>();
    // The capabilities arrive inside the tagged answer to LOGIN. They list only IMAP4rev1, so the
    // client must conclude from them that neither MOVE nor UID EXPUNGE may be sent.
    server->respond = [](const std::string& tag, const std::string& command) {
        if (command.starts_with("LOGIN")) return tag + " OK [CAPABILITY IMAP4rev1] Logged in\r\n";
        return FakeImapServer::Default(tag, command);
    };
    auto client = imap::Client::Dial(FakeOptions(server));
    ASSERT_TRUE(client && (*client)->Login("alice", "secret") && (*client)->Select("INBOX"));
    // Both calls have to be refused locally, with kind Invalid. The command count and the Selected
    // state below show that nothing was sent and the connection was kept.
    auto moved = (*client)->UidMove(imap::SeqSet::Single(1), "Archive");
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error().kind, framework::ErrorKind::Invalid);
    auto expunged = (*client)->UidExpunge(imap::SeqSet::Single(1));
    ASSERT_FALSE(expunged);
    EXPECT_EQ(expunged.error().kind, framework::ErrorKind::Invalid);
    EXPECT_EQ(server->Commands().size(), 2u);  // LOGIN and SELECT only
    EXPECT_EQ((*client)->GetState(), imap::State::Selected);
}

// A server that stalls or drops the connection at any step: the command fails
// with kind Unavailable and the connection counts as logged out, never hangs.
TEST(ImapClientTest, FailureAtEveryStepBreaksTheConnectionCleanly) {
    // Each round moves the failure one call further and needs a new server and client, since a
    // broken connection is not used again. A round ends in one of three ways: Dial fails, Login or
    // Select fails, or the failing call lies beyond Select and both succeed.
    for (int failAt = 1; failAt <= 8; ++failAt) {
        SCOPED_TRACE("failing call " + std::to_string(failAt));
        auto server = std::make_shared<FakeImapServer>();
        server->failAtCall = failAt;
        auto client = imap::Client::Dial(FakeOptions(server));
        if (!client) {
            EXPECT_EQ(client.error().kind, framework::ErrorKind::Unavailable);
            continue;
        }
        auto login = (*client)->Login("alice", "secret");
        // After a failed login, Select is not called. The login's error is put into a result of
        // Select's type instead, so the checks below cover both commands.
        auto select =
            login ? (*client)->Select("INBOX") : framework::Result<imap::MailboxStatus>(std::unexpected(login.error()));
        if (select) {
            EXPECT_EQ((*client)->GetState(), imap::State::Selected);
            continue;
        }
        EXPECT_EQ(select.error().kind, framework::ErrorKind::Unavailable) << select.error().text;
        EXPECT_EQ((*client)->GetState(), imap::State::Logout);
        EXPECT_FALSE((*client)->List("", "*"));  // nothing more is sent
    }
}

TEST(ImapClientTest, StalledServerIsAnsweredByATimeout) {
    // A real socket that accepts (the kernel's backlog) and never says a word.
    int port = 0;
    // The call fills in `port`. Nothing in the test accepts on this socket, but the kernel
    // completes TCP connections for a listening socket by itself. Connecting therefore succeeds,
    // and the client is left waiting for the first bytes from the server.
    int fd = testing_support::BindLoopback(port, 4);
    struct Row {
        const char* name;
        bool tls;
    };
    // The plain row waits for the greeting. The TLS row gets stuck earlier, in the handshake,
    // which must be under a time limit too.
    for (const Row& row : {Row{"no greeting", false}, Row{"no TLS handshake", true}}) {
        SCOPED_TRACE(row.name);
        imap::ConnectOptions options;
        options.Dialer = std::make_shared<imap::TcpDialer>();
        options.Host = "127.0.0.1";
        options.Port = std::to_string(port);
        options.Tls = row.tls;
        options.AcceptAnyCertificate = true;
        // Both limits are lowered, so the wait is short whichever of them governs the step that
        // stalls.
        options.Limits.Connect = options.Limits.Command = std::chrono::milliseconds(150);
        auto client = imap::Client::Dial(options);
        ASSERT_FALSE(client);
        EXPECT_EQ(client.error().kind, framework::ErrorKind::Unavailable) << client.error().text;
        // Kind Unavailable is also what other connection failures give, so the text is checked to
        // show that the time limit ended the wait.
        EXPECT_NE(client.error().text.find("timeout"), std::string::npos) << client.error().text;
    }
    ::close(fd);

    // A server that greets, then never answers a command.
    auto server = std::make_shared<FakeImapServer>();
    // The return type is spelled out because `return {}` gives the compiler nothing to deduce it
    // from. The empty string means that SELECT gets no answer, while LOGIN is still answered as
    // usual.
    server->respond = [](const std::string& tag, const std::string& command) -> std::string {
        if (command.starts_with("SELECT")) return {};
        return FakeImapServer::Default(tag, command);
    };
    auto client = imap::Client::Dial(FakeOptions(server));
    ASSERT_TRUE(client && (*client)->Login("alice", "secret"));
    auto select = (*client)->Select("INBOX");
    ASSERT_FALSE(select);
    EXPECT_EQ(select.error().kind, framework::ErrorKind::Unavailable);
    EXPECT_EQ((*client)->GetState(), imap::State::Logout);
}

// Ends given in the wrong order are swapped, so 9 and 2 become `2:9`. An upper end of 0 is exempt:
// it means `*` and stays last, as in `9:*`, instead of being sorted as the smallest number.
TEST(ImapClientTest, SeqSetText) {
    EXPECT_EQ(imap::SeqSet::Range(76, 100).ToString(), "76:100");
    EXPECT_EQ(imap::SeqSet::Of({3, 5}).AddRange(9, 0).ToString(), "3,5,9:*");
    EXPECT_EQ(imap::SeqSet::Range(9, 2).ToString(), "2:9");
    EXPECT_TRUE(imap::SeqSet().Empty());
}

}  // namespace

namespace {

TEST(ImapClientTest, FetchHandsOverEachMessageWithItsOwnBody) {
    auto server = std::make_shared<FakeImapServer>();
    // The number in braces is the exact byte count of the literal after it, 5 for "hello" and 3
    // for "bye". The parser takes that many bytes as the body and reads on from there, so a
    // changed body needs its count changed as well.
    server->respond = [](const std::string& tag, const std::string& command) {
        if (command.starts_with("UID FETCH"))
            return "* 1 FETCH (UID 5 FLAGS (\\Seen $Work) BODY[] {5}\r\nhello)\r\n"
                   "* 2 FETCH (UID 6 FLAGS () BODY[] {3}\r\nbye)\r\n" +
                   tag + " OK Fetch completed\r\n";
        return FakeImapServer::Default(tag, command);
    };
    auto client = imap::Client::Dial(FakeOptions(server));
    ASSERT_TRUE(client && (*client)->Login("alice", "secret") && (*client)->Examine("INBOX"));
    std::vector<imap::FetchedMessage> got;
    // The callback receives a mutable message and moves it out, so its body is kept without a
    // copy.
    auto fetched = (*client)->UidFetch(imap::SeqSet::Range(5, 6), imap::kFetchFlags | imap::kFetchContentPeek,
                                       {[&](imap::FetchedMessage& m) { got.push_back(std::move(m)); }, nullptr});
    ASSERT_TRUE(fetched) << fetched.error().text;
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].Uid, 5u);
    EXPECT_EQ(got[0].Flags, (std::vector<std::string>{"\\Seen", "$Work"}));
    EXPECT_EQ(got[0].Content, "hello");
    EXPECT_EQ(got[1].Uid, 6u);
    // The second message was sent with an empty flag list. `HasFlags` keeps that apart from an
    // answer that carried no flags at all.
    EXPECT_TRUE(got[1].HasFlags);
    EXPECT_TRUE(got[1].Flags.empty());
    EXPECT_EQ(got[1].Content, "bye");
    // UID is requested although the caller named only flags and content. PEEK keeps the server
    // from setting \Seen on the messages read; the server's answer still calls the item `BODY[]`.
    EXPECT_EQ(server->Commands().back(), "UID FETCH 5:6 (UID FLAGS BODY.PEEK[])");
}

}  // namespace

namespace {

// A BODYSTRUCTURE of `levels` multiparts around one text part; in a FETCH
// answer its deepest parenthesis lies levels + 2 deep.
std::string NestedStructure(int levels) {
    // One level gives `((text) "MIXED")`. The text part's own list and the parenthesis of the
    // FETCH answer add the two further levels, so 98 levels reach depth 100.
    std::string open, close;
    for (int i = 0; i < levels; ++i) open += '(', close += " \"MIXED\")";
    return open + "(\"TEXT\" \"PLAIN\" NIL NIL NIL \"7BIT\" 2 1)" + close;
}

// A BODYSTRUCTURE of one multipart around `parts` text parts side by side:
// parts + 1 lists.
std::string SiblingStructure(int parts) {
    // The outer multipart counts as a list as well: 4 parts make 5 lists, and 5 parts make 6.
    std::string out = "(";
    for (int i = 0; i < parts; ++i) out += "(\"TEXT\" \"PLAIN\" NIL NIL NIL \"7BIT\" 2 1)";
    return out + " \"MIXED\")";
}

// An ENVELOPE whose To holds `addresses` addresses.
std::string EnvelopeOf(int addresses) {
    // The From field already holds one address, so the envelope has `addresses` + 1 in total.
    // Against a bound of 3, an argument of 2 just fits and 3 is one too many.
    std::string to = "(";
    for (int i = 0; i < addresses; ++i) to += "(NIL NIL \"u" + std::to_string(i) + "\" \"example.org\")";
    return "(NIL \"s\" ((NIL NIL \"ann\" \"example.org\")) NIL NIL " + to + ") NIL NIL NIL NIL)";
}

// No line break is added; the caller's text must bring its own. The word rows rely on this to
// repeat "a " within a single line.
std::string Lines(int n, const std::string& line) {
    std::string out;
    for (int i = 0; i < n; ++i) out += line;
    return out;
}

// What the server may send in one answer is measured before libetpan parses
// it: nesting outside quoted strings and literals, each literal's size, and
// the bytes and lines of the whole answer. Past a bound the fetch fails
// (TooLarge; Invalid for a literal inside a status response), nothing of the
// refused bytes is parsed, and the connection is dropped.
TEST(ImapClientTest, AnswersPastTheirBoundsAreRefusedBeforeTheyAreParsed) {
    // This and the two helpers below change only the bounds they name and leave the rest at their
    // defaults, so a row is refused for the reason it is about.
    auto bounds = [](uint64_t maxLiteral, uint64_t maxText, uint64_t maxLines) {
        imap::AnswerBounds b;
        b.MaxLiteral = maxLiteral, b.MaxText = maxText, b.MaxLines = maxLines;
        return b;
    };
    const auto small = bounds(100, 2000, 20);
    auto lists = [](size_t structure, size_t addresses, uint64_t answer) {
        imap::AnswerBounds b;
        b.MaxStructureLists = structure, b.MaxEnvelopeAddresses = addresses, b.MaxLists = answer;
        return b;
    };
    const auto fewLists = lists(5, 3, 40);
    // The completion line counts too. Ten FETCH lines of seven words and its four make 74, exactly
    // the bound used below; an eleventh line makes 81.
    auto words = [](uint64_t most) {
        imap::AnswerBounds b;
        b.MaxWords = most;
        return b;
    };
    // Depth 100 exactly, the deepest nesting the default bounds let through. Placed after the
    // literal in a status response, it is within bounds itself, so that row's Invalid can only
    // come from the literal.
    const std::string deep100 = "* 1 FETCH (UID 5 BODYSTRUCTURE " + NestedStructure(98) + ")\r\n";
    // 150 is above the depth bound of 100, so these would be refused if they counted as nesting.
    // In the quoted row they follow an escaped quote, which must not be taken for the end of the
    // string.
    const std::string parens(150, '(');
    struct Row {
        const char* name;
        std::string answer;  // the untagged part of the FETCH answer
        imap::AnswerBounds bounds;
        std::optional<framework::ErrorKind> refused;  // none: the answer parses
    };
    // Rows come mostly in pairs, one at a bound and one past it. The tagged completion is part of
    // the answer, so 19 alert lines make 20. Twenty-one literals of 100 bytes each fit singly but
    // total 2100, over the 2000 allowed. Where the 1610612736-byte literal is announced, only a
    // few bytes follow, so the refusal cannot wait for the body. The field list of a section would
    // be a sixth list if it were counted with the structure. Twenty FETCH lines of two lists each
    // make the 40 allowed in one answer.
    const Row rows[] = {
        {"nesting at the bound parses", deep100, {}, std::nullopt},
        {"one level more is refused",
         "* 1 FETCH (UID 5 BODYSTRUCTURE " + NestedStructure(99) + ")\r\n",
         {},
         framework::ErrorKind::TooLarge},
        {"twenty thousand levels are refused, not a stack overflow",
         "* 1 FETCH (UID 5 BODYSTRUCTURE " + NestedStructure(20'000) + ")\r\n",
         {},
         framework::ErrorKind::TooLarge},
        {"parentheses in a quoted string do not count",
         "* 1 FETCH (UID 5 ENVELOPE (NIL \"\\\"" + parens + "\" NIL NIL NIL NIL NIL NIL NIL NIL))\r\n",
         {},
         std::nullopt},
        {"parentheses in a literal do not count",
         "* 1 FETCH (UID 5 BODY[] {150}\r\n" + parens + ")\r\n",
         {},
         std::nullopt},
        {"a quoted string ends with its line",
         "* 1 FETCH (UID 5 ENVELOPE (NIL \"open\r\n* 2 FETCH (UID 6 BODYSTRUCTURE " + NestedStructure(99) + ")\r\n",
         {},
         framework::ErrorKind::TooLarge},
        {"a literal inside a status response is refused, and hides nothing",
         "* OK [ALERT] read this {40}\r\n" + deep100,
         {},
         framework::ErrorKind::Invalid},
        {"a literal over the bound is refused when announced",
         "* 1 FETCH (UID 5 BODY[] {1610612736}\r\nFrom: ",
         {},
         framework::ErrorKind::TooLarge},
        {"a literal at the bound parses", "* 1 FETCH (UID 5 BODY[] {100}\r\n" + std::string(100, 'x') + ")\r\n", small,
         std::nullopt},
        {"literals past the answer's bytes are refused",
         Lines(21, "* 1 FETCH (UID 5 BODY[] {100}\r\n" + std::string(100, 'x') + ")\r\n"), bounds(100, 2000, 1000),
         framework::ErrorKind::TooLarge},
        {"lines at the bound parse", Lines(19, "* OK [ALERT] x\r\n"), small, std::nullopt},
        {"one line more is refused", Lines(20, "* OK [ALERT] x\r\n"), small, framework::ErrorKind::TooLarge},
        {"a million alert lines are refused at the default bound",
         Lines(1'000'000, "* OK [ALERT] x\r\n"),
         {},
         framework::ErrorKind::TooLarge},
        {"text past the bound is refused", "* OK [ALERT] " + std::string(2000, 'x') + "\r\n", small,
         framework::ErrorKind::TooLarge},
        {"a structure of lists at the bound parses", "* 1 FETCH (UID 5 BODYSTRUCTURE " + SiblingStructure(4) + ")\r\n",
         fewLists, std::nullopt},
        {"one part more is refused", "* 1 FETCH (UID 5 BODYSTRUCTURE " + SiblingStructure(5) + ")\r\n", fewLists,
         framework::ErrorKind::TooLarge},
        {"a BODY structure is bounded alike", "* 1 FETCH (UID 5 BODY " + SiblingStructure(5) + ")\r\n", fewLists,
         framework::ErrorKind::TooLarge},
        {"twenty thousand sibling parts are refused at the default bound",
         "* 1 FETCH (UID 5 BODYSTRUCTURE " + SiblingStructure(20'000) + ")\r\n",
         {},
         framework::ErrorKind::TooLarge},
        {"each message's structure has a bound of its own",
         "* 1 FETCH (UID 5 BODYSTRUCTURE " + SiblingStructure(4) + ")\r\n* 2 FETCH (UID 6 BODYSTRUCTURE " +
             SiblingStructure(4) + ")\r\n",
         fewLists, std::nullopt},
        {"a section's field list is no structure",
         "* 1 FETCH (UID 5 BODY[HEADER.FIELDS (A B C D E F)] {2}\r\nxx BODYSTRUCTURE " + SiblingStructure(4) + ")\r\n",
         fewLists, std::nullopt},
        {"addresses at the bound parse", "* 1 FETCH (UID 5 ENVELOPE " + EnvelopeOf(2) + ")\r\n", fewLists,
         std::nullopt},
        {"one address more is refused", "* 1 FETCH (UID 5 ENVELOPE " + EnvelopeOf(3) + ")\r\n", fewLists,
         framework::ErrorKind::TooLarge},
        {"twenty thousand addresses are refused at the default bound",
         "* 1 FETCH (UID 5 ENVELOPE " + EnvelopeOf(20'000) + ")\r\n",
         {},
         framework::ErrorKind::TooLarge},
        {"lists of the answer at the bound parse", Lines(20, "* 1 FETCH (UID 5 FLAGS (\\Seen))\r\n"), fewLists,
         std::nullopt},
        // Each FETCH line is seven words, the tagged completion four.
        {"words of the answer at the bound parse", Lines(10, "* 1 FETCH (UID 5 FLAGS (\\Seen))\r\n"), words(74),
         std::nullopt},
        {"words past the bound are refused", Lines(11, "* 1 FETCH (UID 5 FLAGS (\\Seen))\r\n"), words(74),
         framework::ErrorKind::TooLarge},
        {"a literal and a quoted string are a word each",
         "* 1 FETCH (UID 5 ENVELOPE (NIL \"" + Lines(70, "a ") +
             "\" NIL NIL NIL NIL NIL NIL NIL NIL) BODY[] {150}\r\n" + Lines(75, "a ") + ")\r\n",
         words(74), std::nullopt},
        {"a million keywords in one flag list are refused at the default bound",
         "* 1 FETCH (UID 5 FLAGS (" + Lines(1'000'000, "\\a \\b ") + "))\r\n",
         {},
         framework::ErrorKind::TooLarge},
        {"one list more in the answer is refused",
         Lines(20, "* 1 FETCH (UID 5 FLAGS (\\Seen))\r\n") + "* 1 FETCH (UID 5 FLAGS ())\r\n", fewLists,
         framework::ErrorKind::TooLarge},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto server = std::make_shared<FakeImapServer>();
        // Capturing the row by reference works because `rows` outlives the server made in each
        // round. The completion is added here, since its tag is known only once the command
        // arrives.
        server->respond = [&row](const std::string& tag, const std::string& command) {
            if (command.starts_with("UID FETCH")) return row.answer + tag + " OK Fetch completed\r\n";
            return FakeImapServer::Default(tag, command);
        };
        auto options = FakeOptions(server);
        // The bounds are handed over with the options, so they must be set before Dial.
        options.Bounds = row.bounds;
        auto client = imap::Client::Dial(options);
        ASSERT_TRUE(client && (*client)->Login("alice", "secret") && (*client)->Examine("INBOX"));
        std::vector<uint32_t> uids;
        // The request is the same for all rows, even where the answer carries a structure or an
        // envelope instead of a body. Only the measuring and parsing of the answer matter here.
        auto fetched = (*client)->UidFetch(imap::SeqSet::Single(5), imap::kFetchContentPeek,
                                           {[&](imap::FetchedMessage& m) { uids.push_back(m.Uid); }, nullptr});
        if (!row.refused) {
            ASSERT_TRUE(fetched) << fetched.error().text;
            EXPECT_EQ((*client)->GetState(), imap::State::Selected);
            // The accepted rows made of `* OK` lines hold no message, so the callback has no UID
            // to record and the check would fail for them.
            if (!row.answer.starts_with("* OK")) {
                ASSERT_FALSE(uids.empty());
                EXPECT_EQ(uids.front(), 5u);
            }
            continue;
        }
        ASSERT_FALSE(fetched);
        EXPECT_EQ(fetched.error().kind, *row.refused) << fetched.error().text;
        EXPECT_EQ((*client)->GetState(), imap::State::Logout);
        // The count is taken before the next call, so that comparing it afterwards shows whether
        // the dropped connection still sent anything.
        const size_t sent = server->Commands().size();
        EXPECT_FALSE((*client)->Examine("INBOX"));
        EXPECT_EQ(server->Commands().size(), sent) << "nothing more is sent";
    }
}

// The host is filled in to leave the dialer as the gap under test. Kind Invalid marks a mistake in
// the options, as opposed to Unavailable for a server that cannot be reached.
TEST(ImapClientTest, DialWithoutADialerFailsAsInvalid) {
    imap::ConnectOptions options;
    options.Host = "imap.test";
    auto client = imap::Client::Dial(options);
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().kind, framework::ErrorKind::Invalid);
}

// An engine connection takes its largest literal from the message size setting.
TEST(ImapClientTest, EngineConnectionsBoundLiteralsByTheMessageSizeSetting) {
    // The configuration is global to the process, so the old limit is put back as soon as the
    // options are built. The options must have taken the value by then, because the check runs
    // after the restore.
    const auto saved = conf::Configuration.MessageSizeLimit;
    conf::Configuration.MessageSizeLimit = 4096;
    const auto options = imap::EngineConnectOptions("imap.test", 993, std::make_shared<imap::TcpDialer>(), nullptr);
    conf::Configuration.MessageSizeLimit = saved;
    EXPECT_EQ(options.Bounds.MaxLiteral, 4096u);
    // The message size setting affects only the literal bound; the depth stays at 100, the same
    // limit the nesting rows above test.
    EXPECT_EQ(options.Bounds.MaxDepth, 100u);
}

}  // namespace
