// The IMAP client against a real Dovecot: certificates, logins, mailbox and
// message commands, streamed fetches and IDLE.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "imap/client.hpp"
#include "imap/dovecot_peer.hpp"

namespace {

using testing_support::DovecotPeer;
using testing_support::TestMessage;

// One Dovecot serves the whole suite, so what a test leaves in a mailbox is there for the next.
// MessageCommands counts on bob's INBOX being empty when it starts; the other tests here log in as
// alice.
class DovecotClientTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Without Dovecot peer_ stays null. SetUp therefore asks for availability again before it
        // touches the pointer.
        if (!DovecotPeer::Available()) return;
        peer_ = new DovecotPeer({"--user", "alice:secret", "--token", "alice:ya29.good", "--user", "bob:bobpass",
                                 "--folder", "alice:Projects/2024", "--extra-name", "mapped.test"});
    }
    static void TearDownTestSuite() {
        delete peer_;
        peer_ = nullptr;
    }
    void SetUp() override {
        CORVANE_REQUIRE_PEER(DovecotPeer::Available(), "dovecot (Debian package dovecot-imapd)");
        ASSERT_TRUE(peer_->Ready()) << "Dovecot did not start";
    }

    // Uses EXPECT because ASSERT cannot return from a function with a result. Null means the dial
    // failed. A refused login is recorded as a failure but the client is still returned, so a
    // caller's check of the pointer does not stop the test in that case.
    std::unique_ptr<imap::Client> LoggedIn(const std::string& user = "alice", const std::string& password = "secret") {
        auto client = imap::Client::Dial(peer_->Options());
        EXPECT_TRUE(client) << client.error().text;
        if (!client) return nullptr;
        auto login = (*client)->Login(user, password);
        EXPECT_TRUE(login) << login.error().text;
        return std::move(*client);
    }

    static DovecotPeer* peer_;
};

DovecotPeer* DovecotClientTest::peer_ = nullptr;

TEST_F(DovecotClientTest, CertificateIsCheckedBeforeAnyLogin) {
    struct Row {
        const char* name;
        std::string host;
        bool otherCa;
        bool acceptAny;
        bool connects;
    };
    const Row rows[] = {
        {"right CA and name", "localhost", false, false, true},
        {"right CA, address in the certificate", "127.0.0.1", false, false, true},
        {"wrong CA", "localhost", true, false, false},
        {"wrong host name", "wrong.test", false, false, false},
        {"wrong CA accepted by an accept-all check", "localhost", true, true, true},
        {"wrong host accepted by an accept-all check", "wrong.test", false, true, true},
    };
    const auto dialer =
        std::make_shared<imap::TcpDialer>(std::map<std::string, std::string>{{"wrong.test", "127.0.0.1"}});
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto options = peer_->Options(row.host);
        options.Dialer = dialer;
        if (row.otherCa) options.CaFile = peer_->OtherCaFile();
        options.AcceptAnyCertificate = row.acceptAny;
        auto client = imap::Client::Dial(options);
        EXPECT_EQ(bool(client), row.connects);
        if (!client) {
            // The kind matters as much as the failure: a rejected certificate has to be told apart
            // from a server that cannot be reached.
            EXPECT_EQ(client.error().kind, framework::ErrorKind::Unauthorized) << client.error().text;
            continue;
        }
        EXPECT_EQ((*client)->GetState(), imap::State::NotAuthenticated);
    }
}

TEST_F(DovecotClientTest, PasswordAndXOAuth2Logins) {
    struct Row {
        const char* name;
        bool oauth;
        std::string user, secret;
        bool accepted;
    };
    // The last two rows are about how the secret is written on the wire. Quotes and backslashes
    // need escaping inside an IMAP quoted string, and 8-bit bytes do not fit in one at all. Both
    // secrets are wrong for alice, so a well-formed command ends as an ordinary Unauthorized.
    const Row rows[] = {
        {"password", false, "alice", "secret", true},
        {"wrong password", false, "alice", "nope", false},
        {"token", true, "alice", "ya29.good", true},
        {"wrong token", true, "alice", "ya29.bad", false},
        {"token given as a password", false, "alice", "ya29.good", false},
        {"password with quotes and backslash refused cleanly", false, "alice", "a\"b\\c", false},
        {"password with 8-bit bytes sent as a literal", false, "alice", "gr\xc3\xbc\xc3\x9f", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row dials anew, since a login changes the state of its connection and the accepted
        // rows end in a logout.
        auto client = imap::Client::Dial(peer_->Options());
        ASSERT_TRUE(client) << client.error().text;
        auto done =
            row.oauth ? (*client)->AuthenticateXOAuth2(row.user, row.secret) : (*client)->Login(row.user, row.secret);
        EXPECT_EQ(bool(done), row.accepted);
        if (done) {
            EXPECT_EQ((*client)->GetState(), imap::State::Authenticated);
            EXPECT_TRUE((*client)->HasCapability("IDLE"));
            EXPECT_TRUE((*client)->Logout());
            EXPECT_EQ((*client)->GetState(), imap::State::Logout);
        } else {
            EXPECT_EQ(done.error().kind, framework::ErrorKind::Unauthorized) << done.error().text;
            // A refused login leaves the client in the state it had after the dial, not in Logout.
            EXPECT_EQ((*client)->GetState(), imap::State::NotAuthenticated);
        }
    }
}

TEST_F(DovecotClientTest, ListShowsSpecialUseNestingAndUtf8Names) {
    auto client = LoggedIn();
    ASSERT_TRUE(client);
    // Mixes non-ASCII letters with an ampersand, the shift character of IMAP's modified UTF-7.
    // Finding the same bytes again in the list shows that the name survives encoding and decoding.
    const std::string utf8 = "Projects/Entw\xc3\xbcrfe & Pl\xc3\xa4ne \xe2\x9c\x93";
    ASSERT_TRUE(client->Create(utf8));
    auto list = client->List("", "*");
    ASSERT_TRUE(list) << list.error().text;
    std::map<std::string, imap::MailboxInfo> byName;
    for (auto& m : *list) byName[m.Name] = m;
    // These checks come before the lookups because operator[] adds an empty entry for a name that
    // is absent. For Trash, Drafts and Projects, which are not checked here, such an entry has no
    // attributes and fails in has below.
    ASSERT_TRUE(byName.count("INBOX"));
    ASSERT_TRUE(byName.count("Sent"));
    ASSERT_TRUE(byName.count(utf8));
    ASSERT_TRUE(byName.count("Projects/2024"));
    EXPECT_EQ(byName["Projects/2024"].Delimiter, "/");
    auto has = [](const imap::MailboxInfo& m, const std::string& a) {
        return std::find(m.Attributes.begin(), m.Attributes.end(), a) != m.Attributes.end();
    };
    EXPECT_TRUE(has(byName["Sent"], "\\Sent"));
    EXPECT_TRUE(has(byName["Trash"], "\\Trash"));
    EXPECT_TRUE(has(byName["Drafts"], "\\Drafts"));
    EXPECT_TRUE(has(byName["Projects"], "\\HasChildren"));

    const std::string renamed = "Projects/\xd0\x90\xd1\x80\xd1\x85\xd0\xb8\xd0\xb2";
    ASSERT_TRUE(client->Rename(utf8, renamed));
    auto selected = client->Select(renamed);
    ASSERT_TRUE(selected) << selected.error().text;
    EXPECT_EQ(selected->Name, renamed);
    // Moves the selection to INBOX first, so that the mailbox being deleted is not the one this
    // session has open.
    ASSERT_TRUE(client->Examine("INBOX"));
    ASSERT_TRUE(client->Delete(renamed));
    auto missing = client->Select(renamed);
    ASSERT_FALSE(missing);
    // The server's refusal must not look like a lost connection. The failed SELECT also ends the
    // earlier selection: INBOX was open until now, yet the state checked next is Authenticated,
    // not Selected.
    EXPECT_NE(missing.error().kind, framework::ErrorKind::Unavailable) << missing.error().text;
    EXPECT_EQ(client->GetState(), imap::State::Authenticated);

    // A line break in a name would end the command early, and the second name would then start a
    // DELETE of its own. The third is built with its length, 3, because the string would otherwise
    // stop at the NUL.
    for (std::string bad : {std::string("a\r\nb"), std::string("a\nX DELETE INBOX"), std::string("a\0b", 3)}) {
        auto refused = client->Create(bad);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind, framework::ErrorKind::Invalid);
    }
    EXPECT_EQ(client->GetState(), imap::State::Authenticated);  // nothing reached the server
    // A normal command still gets its answer, so the refused names left the connection in step.
    EXPECT_TRUE(client->List("", "INBOX"));
}

}  // namespace

namespace {

// Seeded mail read back whole and streamed; flags, copies, moves, expunges
// and searches by UID; CLOSE expunges only what is flagged \Deleted.
TEST_F(DovecotClientTest, MessageCommands) {
    // Over 300,000 bytes, so that the streamed fetch further down has to deliver it in several
    // pieces.
    const std::string big = testing_support::TestMessage("big", std::string(300'000, 'x') + "\r\n");
    // The last argument holds the flag letters: S shows up below as \Seen and F as \Flagged. The
    // order of seeding fixes the UIDs as 1, 2 and 3, which the rest of the test relies on.
    peer_->Seed("bob", "INBOX", testing_support::TestMessage("first"), "S");
    peer_->Seed("bob", "INBOX", testing_support::TestMessage("second"), "F");
    peer_->Seed("bob", "INBOX", big);
    auto client = LoggedIn("bob", "bobpass");
    ASSERT_TRUE(client);
    auto box = client->Select("INBOX");
    ASSERT_TRUE(box) << box.error().text;
    EXPECT_EQ(box->Messages, 3u);
    EXPECT_GT(box->UidValidity, 0u);
    // Three messages with UIDs 1 to 3 make the next one 4. This holds only if nothing was ever
    // delivered to this INBOX before.
    EXPECT_EQ(box->UidNext, 4u);
    EXPECT_FALSE(box->ReadOnly);

    std::vector<imap::FetchedMessage> headers;
    // With a null second handler any content is gathered in the message itself. The handler gets a
    // mutable reference, so it can move the message out instead of copying it.
    imap::FetchHandlers collect{[&](imap::FetchedMessage& m) { headers.push_back(std::move(m)); }, nullptr};
    // Fetch counts by sequence number and UidFetch by UID. The two agree here because nothing has
    // been expunged yet.
    ASSERT_TRUE(client->Fetch(imap::SeqSet::Range(1, 3),
                              imap::kFetchEnvelope | imap::kFetchBodyStructure | imap::kFetchBody | imap::kFetchSize |
                                  imap::kFetchInternalDate | imap::kFetchUid | imap::kFetchFlags,
                              collect));
    ASSERT_EQ(headers.size(), 3u);
    EXPECT_EQ(headers[0].SeqNum, 1u);
    EXPECT_EQ(headers[0].Uid, 1u);
    auto has = [](const imap::FetchedMessage& m, const char* flag) {
        return std::find(m.Flags.begin(), m.Flags.end(), flag) != m.Flags.end();
    };
    EXPECT_TRUE(has(headers[0], "\\Seen") && !has(headers[0], "\\Flagged"));
    EXPECT_TRUE(has(headers[1], "\\Flagged") && !has(headers[1], "\\Seen"));
    ASSERT_TRUE(headers[0].Env);
    EXPECT_EQ(headers[0].Env->Subject, "first");
    EXPECT_EQ(headers[0].Env->MessageId, "<first@example.org>");
    ASSERT_EQ(headers[0].Env->From.size(), 1u);
    EXPECT_EQ(headers[0].Env->From[0].PersonalName, "Ann Sender");
    EXPECT_EQ(headers[0].Env->From[0].Email(), "ann@example.org");
    EXPECT_EQ(headers[2].Size, big.size());
    // The time of delivery depends on the run, so only a lower bound in Unix seconds is checked.
    EXPECT_GT(headers[2].InternalDate, 1'600'000'000);
    // kFetchBody and kFetchBodyStructure do not bring the text; kFetchContentPeek, used next,
    // does.
    EXPECT_TRUE(headers[2].Content.empty());

    // BODY.PEEK[] collected, then streamed in pieces; \Seen stays unset.
    std::vector<imap::FetchedMessage> whole;
    ASSERT_TRUE(client->UidFetch(imap::SeqSet::Single(3), imap::kFetchContentPeek | imap::kFetchFlags,
                                 {[&](imap::FetchedMessage& m) { whole.push_back(std::move(m)); }, nullptr}));
    ASSERT_EQ(whole.size(), 1u);
    EXPECT_EQ(whole[0].Uid, 3u);
    EXPECT_EQ(whole[0].Content, big);
    std::vector<std::string> streamed(2);
    std::vector<int> partOf;
    int chunks = 0;
    ASSERT_TRUE(client->UidFetch(imap::SeqSet::Range(2, 3), imap::kFetchContentPeek,
                                 {[&](imap::FetchedMessage& m) {
                                      // ContentPart is the message's place among the streamed
                                      // ones, counted from 0: UID 2 gives 0 and UID 3 gives 1. The
                                      // byte handler gets the same number, which is how the pieces
                                      // find their message.
                                      partOf.push_back(m.ContentPart);
                                      EXPECT_TRUE(m.Content.empty());
                                  },
                                  [&](int part, std::string_view bytes) {
                                      ++chunks;
                                      // at() throws on a part number outside 0 and 1, where
                                      // operator[] would write past the vector.
                                      streamed.at(part).append(bytes);
                                  }}));
    EXPECT_EQ(partOf, (std::vector<int>{0, 1}));
    // One piece for each message would make 2, so a higher count shows that a body was split.
    EXPECT_GT(chunks, 2);
    EXPECT_EQ(streamed[0], testing_support::TestMessage("second"));
    EXPECT_EQ(streamed[1], big);
    // Search without the Uid prefix answers with sequence numbers. Message 3 has been fetched
    // twice by now and is still unseen.
    auto unseen = client->Search({imap::SearchKey::Of(imap::SearchKey::Kind::Unseen)});
    ASSERT_TRUE(unseen);
    EXPECT_EQ(*unseen, (std::vector<uint32_t>{2, 3}));

    // Sets \Seen on UID 2 so that the next search, which needs both the subject and the flag,
    // matches exactly that message.
    ASSERT_TRUE(client->UidStore(imap::SeqSet::Single(2), imap::StoreAction::Add, {"\\Seen", "$Work"}));
    auto bySubject = client->UidSearch(
        {imap::SearchKey::SubjectContains("second"), imap::SearchKey::Of(imap::SearchKey::Kind::Seen)});
    ASSERT_TRUE(bySubject);
    EXPECT_EQ(*bySubject, std::vector<uint32_t>{2});
    auto since = client->UidSearch({imap::SearchKey::SinceDate(2016, 7, 17)});
    ASSERT_TRUE(since);
    EXPECT_EQ(since->size(), 3u);

    auto copied = client->UidCopy(imap::SeqSet::Of({1, 2}), "Archive");
    ASSERT_TRUE(copied) << copied.error().text;
    EXPECT_EQ(copied->SourceUids, (std::vector<uint32_t>{1, 2}));
    EXPECT_EQ(copied->DestUids.size(), 2u);
    // Takes UID 3 out of INBOX, which leaves 1 and 2 for the expunge steps below.
    auto moved = client->UidMove(imap::SeqSet::Single(3), "Trash");
    ASSERT_TRUE(moved) << moved.error().text;
    auto appended =
        client->Append("Drafts", {"\\Draft", "\\Seen"}, 1'700'000'000, testing_support::TestMessage("draft"));
    ASSERT_TRUE(appended) << appended.error().text;
    // The UID is 1 because this is the first message to enter bob's Drafts.
    EXPECT_EQ(appended->Uid, 1u);
    EXPECT_GT(appended->UidValidity, 0u);

    // UID EXPUNGE removes exactly the UIDs given, not every \Deleted message.
    ASSERT_TRUE(client->UidStore(imap::SeqSet::Of({1, 2}), imap::StoreAction::Add, {"\\Deleted"}));
    ASSERT_TRUE(client->UidExpunge(imap::SeqSet::Single(1)));
    auto left = client->UidSearch({});
    ASSERT_TRUE(left);
    EXPECT_EQ(*left, std::vector<uint32_t>{2});
    // EXAMINE then CLOSE removes nothing; SELECT then CLOSE removes UID 2.
    ASSERT_TRUE(client->Examine("INBOX"));
    ASSERT_TRUE(client->CloseMailbox());
    EXPECT_EQ(client->GetState(), imap::State::Authenticated);
    EXPECT_EQ(client->Examine("INBOX")->Messages, 1u);
    ASSERT_TRUE(client->Select("INBOX"));
    ASSERT_TRUE(client->CloseMailbox());
    EXPECT_EQ(client->Examine("INBOX")->Messages, 0u);
    auto drafts = client->Examine("Drafts");
    ASSERT_TRUE(drafts);
    EXPECT_TRUE(drafts->ReadOnly);
    std::vector<imap::FetchedMessage> draft;
    ASSERT_TRUE(client->Fetch(imap::SeqSet::Single(1), imap::kFetchFlags | imap::kFetchInternalDate,
                              {[&](imap::FetchedMessage& m) { draft.push_back(std::move(m)); }, nullptr}));
    ASSERT_EQ(draft.size(), 1u);
    // The time handed to Append comes back to the second, so no time zone shift crept in on the
    // way out or back.
    EXPECT_EQ(draft[0].InternalDate, 1'700'000'000);
    EXPECT_NE(std::find(draft[0].Flags.begin(), draft[0].Flags.end(), "\\Draft"), draft[0].Flags.end());
}

// IDLE reports what another session does, in order of kind, and ends at once
// when stopped from another thread.
TEST_F(DovecotClientTest, IdleReportsOtherSessionsChangesAndStops) {
    // Two sessions of the same user: the watcher is busy in IDLE while the writer makes the
    // changes it should hear of.
    auto watcher = LoggedIn();
    auto writer = LoggedIn();
    ASSERT_TRUE(watcher && writer);
    ASSERT_TRUE(watcher->Create("Watched"));
    ASSERT_TRUE(watcher->Examine("Watched"));
    ASSERT_TRUE(writer->Append("Watched", {}, std::nullopt, TestMessage("one")));
    ASSERT_TRUE(writer->Append("Watched", {}, std::nullopt, TestMessage("two")));
    // Opened again after the two appends, so the watcher already knows of 2 messages when the IDLE
    // begins and the first count it reports is 3.
    ASSERT_TRUE(watcher->Examine("Watched"));

    // Guards updates, which the callback fills on the idler thread. The result needs no lock, as
    // it is read only after the join.
    std::mutex mutex;
    std::vector<imap::IdleUpdate> updates;
    imap::IdleStop stop;
    framework::Status result;
    std::thread idler([&] {
        result = watcher->Idle(stop, [&](const imap::IdleUpdate& u) {
            std::lock_guard lock(mutex);
            updates.push_back(u);
        });
    });
    // A failed ASSERT returns from the test early, and destroying a thread that is still joinable
    // ends the process. The stop has to come before the join, or the join would wait on an IDLE
    // nobody ends. Declared last, it is destroyed before the state the thread uses.
    struct Join {
        imap::IdleStop& stop;
        std::thread& thread;
        ~Join() {
            stop.Stop();
            if (thread.joinable()) thread.join();
        }
    } join{stop, idler};
    auto has = [&](imap::IdleUpdate::Kind kind) {
        std::lock_guard lock(mutex);
        return std::any_of(updates.begin(), updates.end(), [&](const auto& u) { return u.What == kind; });
    };
    // Each change is made only once the previous one has been reported, so the updates cannot
    // merge. This append brings the count from 2 to 3.
    ASSERT_TRUE(writer->Append("Watched", {}, std::nullopt, TestMessage("three")));
    ASSERT_TRUE(
        testing_support::WaitFor([&] { return has(imap::IdleUpdate::Kind::MailboxStatus); }, std::chrono::seconds(20)));
    // The writer needs SELECT here, as a mailbox opened with EXAMINE is read-only and would refuse
    // the flag changes.
    ASSERT_TRUE(writer->Select("Watched"));
    ASSERT_TRUE(writer->UidStore(imap::SeqSet::Single(2), imap::StoreAction::Add, {"\\Seen"}));
    ASSERT_TRUE(
        testing_support::WaitFor([&] { return has(imap::IdleUpdate::Kind::Message); }, std::chrono::seconds(20)));
    ASSERT_TRUE(writer->UidStore(imap::SeqSet::Single(1), imap::StoreAction::Add, {"\\Deleted"}));
    ASSERT_TRUE(writer->UidExpunge(imap::SeqSet::Single(1)));
    ASSERT_TRUE(
        testing_support::WaitFor([&] { return has(imap::IdleUpdate::Kind::Expunge); }, std::chrono::seconds(20)));
    stop.Stop();
    idler.join();
    // A requested stop counts as success, not as an interrupted command.
    EXPECT_TRUE(result) << result.error().text;
    // From here on has must not be called: it locks the same mutex, which is not recursive.
    std::lock_guard lock(mutex);
    auto firstStatus = std::find_if(updates.begin(), updates.end(),
                                    [](const auto& u) { return u.What == imap::IdleUpdate::Kind::MailboxStatus; });
    ASSERT_NE(firstStatus, updates.end());
    EXPECT_EQ(firstStatus->Messages, 3u);
    // The \Seen change of message 2 was seen (a later \Deleted on message 1
    // may show as an update too); the expunge took message 1.
    EXPECT_TRUE(std::any_of(updates.begin(), updates.end(), [](const auto& u) {
        return u.What == imap::IdleUpdate::Kind::Message && u.SeqNum == 2 &&
               std::find(u.Flags.begin(), u.Flags.end(), "\\Seen") != u.Flags.end();
    }));
    // The count runs from 3 down to 2 after the expunge, so a lower one would be wrong.
    for (const auto& u : updates) {
        if (u.What == imap::IdleUpdate::Kind::MailboxStatus) {
            EXPECT_GE(u.Messages, 2u);
        } else if (u.What == imap::IdleUpdate::Kind::Expunge) {
            EXPECT_EQ(u.SeqNum, 1u);
        }
    }
    // The connection is usable again after the IDLE.
    EXPECT_EQ(watcher->GetState(), imap::State::Selected);
    // Three appended, one expunged.
    EXPECT_EQ(watcher->Examine("Watched")->Messages, 2u);
}

// A server that does not offer MOVE and UIDPLUS: the client does not send
// them, so callers take their fall-back (UID COPY and \Deleted).
TEST(DovecotCapabilityTest, MoveAndUidplusLeftOut) {
    CORVANE_REQUIRE_PEER(DovecotPeer::Available(), "dovecot (Debian package dovecot-imapd)");
    // Starts a server of its own, because capabilities are dropped for the whole server and the
    // suite's shared one must keep them.
    DovecotPeer peer({"--user", "carol:pw", "--drop-capability", "MOVE", "--drop-capability", "UIDPLUS"});
    ASSERT_TRUE(peer.Ready());
    peer.Seed("carol", "INBOX", TestMessage("m"));
    auto client = imap::Client::Dial(peer.Options());
    ASSERT_TRUE(client && (*client)->Login("carol", "pw"));
    EXPECT_FALSE((*client)->HasCapability("MOVE"));
    ASSERT_TRUE((*client)->Select("INBOX"));
    // Invalid is also the kind given for a mailbox name the client refuses to send. It tells
    // callers that the request cannot be made here, as opposed to a failure worth retrying.
    EXPECT_EQ((*client)->UidMove(imap::SeqSet::Single(1), "Trash").error().kind, framework::ErrorKind::Invalid);
    EXPECT_EQ((*client)->UidExpunge(imap::SeqSet::Single(1)).error().kind, framework::ErrorKind::Invalid);
    // UID COPY belongs to the base protocol, so it works without UIDPLUS. The session is still
    // Selected afterwards, so the two refusals did not disturb it.
    ASSERT_TRUE((*client)->UidCopy(imap::SeqSet::Single(1), "Trash"));
    EXPECT_EQ((*client)->GetState(), imap::State::Selected);
}

}  // namespace
