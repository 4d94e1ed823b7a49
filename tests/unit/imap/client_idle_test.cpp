// IDLE over the stream seam: a stop signal that the system could not make
// fails the IDLE before anything is sent, and an IDLE that the server ends at
// once is sent again only after a pause that grows (on a fake clock).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <thread>

#include "framework/clock.hpp"
#include "imap/client.hpp"
#include "imap/fake_stream.hpp"
#include "test_support.hpp"

namespace {

using namespace std::chrono_literals;
using testing_support::FakeImapDialer;
using testing_support::FakeImapServer;
using testing_support::WaitFor;

// Takes every descriptor the process may still open, under a lowered limit,
// so that the next eventfd fails; gives the descriptors and the limit back
// on destruction.
class NoDescriptorsLeft {
public:
    NoDescriptorsLeft() {
        getrlimit(RLIMIT_NOFILE, &saved_);
        const int source = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        int highest = source;
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
            highest = std::max(highest, std::stoi(entry.path().filename().string()));
        rlimit lowered = saved_;
        lowered.rlim_cur = static_cast<rlim_t>(highest) + 1;
        setrlimit(RLIMIT_NOFILE, &lowered);
        fds_.push_back(source);
        for (int fd; (fd = ::fcntl(source, F_DUPFD_CLOEXEC, 0)) >= 0;) fds_.push_back(fd);
    }
    ~NoDescriptorsLeft() {
        for (int fd : fds_) ::close(fd);
        setrlimit(RLIMIT_NOFILE, &saved_);
    }

private:
    rlimit saved_{};
    std::vector<int> fds_;
};

std::unique_ptr<imap::Client> SelectedClient(std::shared_ptr<FakeImapServer> server,
                                             std::shared_ptr<framework::FakeClock> clock = nullptr) {
    imap::ConnectOptions options;
    options.Dialer = std::make_shared<FakeImapDialer>(std::move(server));
    options.Host = "imap.test";
    options.Clock = std::move(clock);
    auto client = imap::Client::Dial(options);
    EXPECT_TRUE(client) << client.error().text;
    if (!client) return nullptr;
    EXPECT_TRUE((*client)->Login("alice", "secret"));
    EXPECT_TRUE((*client)->Select("INBOX"));
    return std::move(*client);
}

TEST(ImapIdleStart, AStopSignalWithoutItsDescriptorFailsTheIdleBeforeAnythingIsSent) {
    testing_support::TempHome home;
    auto server = std::make_shared<FakeImapServer>();
    auto client = SelectedClient(server);
    ASSERT_TRUE(client);
    std::unique_ptr<imap::IdleStop> stop;
    {
        NoDescriptorsLeft exhausted;
        stop = std::make_unique<imap::IdleStop>();
    }
    auto ready = stop->Ready();
    ASSERT_FALSE(ready);
    EXPECT_EQ(ready.error().kind, framework::ErrorKind::Unavailable);
    auto idled = client->Idle(*stop, [](const imap::IdleUpdate&) {});
    ASSERT_FALSE(idled);
    EXPECT_EQ(idled.error().kind, framework::ErrorKind::Unavailable);
    const auto commands = server->Commands();
    EXPECT_EQ(std::count(commands.begin(), commands.end(), "IDLE"), 0);
    EXPECT_EQ(client->GetState(), imap::State::Selected) << "the connection stays usable";
    stop->Stop();
    EXPECT_TRUE(stop->Stopped());
}

// The server ends the first two IDLEs at once, takes the third (and reports
// new mail in it), and ends the fourth at once again: the pauses are 1 s,
// 2 s, and after the IDLE that ran, 1 s again. The stop ends a pause.
TEST(ImapIdleStart, AnIdleEndedAtOnceIsSentAgainOnlyAfterAGrowingPause) {
    testing_support::TempHome home;
    auto server = std::make_shared<FakeImapServer>();
    std::mutex mutex;
    int idles = 0;
    std::string idleTag;
    server->respond = [&](const std::string& tag, const std::string& command) -> std::string {
        std::lock_guard lock(mutex);
        if (command == "IDLE") {
            ++idles;
            if (idles != 3) return tag + " OK IDLE done\r\n";
            idleTag = tag;
            return "+ idling\r\n* 4 EXISTS\r\n";
        }
        if (tag == "DONE" && command.empty()) return idleTag + " OK IDLE terminated\r\n";
        return FakeImapServer::Default(tag, command);
    };
    auto idlesSent = [&] {
        std::lock_guard lock(mutex);
        return idles;
    };
    auto clock = std::make_shared<framework::FakeClock>(1'700'000'000);
    auto client = SelectedClient(server, clock);
    ASSERT_TRUE(client);
    imap::IdleStop stop;
    std::vector<imap::IdleUpdate> updates;
    framework::Status result = framework::Fail("not ended");
    std::thread idler([&] { result = client->Idle(stop, [&](const imap::IdleUpdate& u) { updates.push_back(u); }); });
    auto pausing = [&](int sent, size_t waits) {
        return WaitFor([&] { return idlesSent() == sent && clock->Sleepers() == 1 && clock->Waits().size() == waits; });
    };

    ASSERT_TRUE(pausing(1, 1));
    clock->Advance(1s);
    ASSERT_TRUE(pausing(2, 2));
    clock->Advance(2s);
    ASSERT_TRUE(pausing(4, 3)) << "the third IDLE ran; the fourth ended at once";
    EXPECT_EQ(idlesSent(), 4) << "no IDLE is sent during a pause";
    stop.Stop();
    idler.join();
    EXPECT_TRUE(result) << (result ? "" : result.error().text);
    using framework::Clock;
    EXPECT_EQ(clock->Waits(), (std::vector<Clock::Duration>{std::chrono::duration_cast<Clock::Duration>(1s),
                                                            std::chrono::duration_cast<Clock::Duration>(2s),
                                                            std::chrono::duration_cast<Clock::Duration>(1s)}));
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(updates[0].What, imap::IdleUpdate::Kind::MailboxStatus);
    EXPECT_EQ(updates[0].Messages, 4u);
}

}  // namespace
