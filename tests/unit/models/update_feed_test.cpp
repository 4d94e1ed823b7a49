/*
 * Checks the update-feed decoder on literal XML, then the curl fetcher against a local HTTPS
 * server that runs as a child process. The server helper comes first, since its constructor yields
 * the port and the CA file path, and that path goes into the global configuration before a fetch.
 * Both helpers undo their effect in their destructors: one ends the child, the other puts the old
 * path back.
 */
#include "models/update_feed.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

#include "conf/configuration.hpp"
#include "test_support.hpp"

using namespace std::chrono_literals;

TEST(UpdateFeedTest, DecodesUpdatesAndTheirPathsAndRejectsAnotherRoot) {
    auto feed = models::DecodeUpdateFeed(R"(<?xml version="1.0"?>
<updates>
  <update type="full" version="1.2.0" detailsURL="https://e/1" isOSUpdate="false" extra="x">
    <path type="exe" URL="https://e/a.exe" hashFunction="sha256" hashValue="ab" size="12"/>
    <path type="zip" URL="https://e/a.zip"/>
    <note>ignored</note>
  </update>
  <other/>
  <update version="1.3"/>
</updates>)");
    ASSERT_TRUE(feed) << feed.error().text;
    // The unknown attribute, the note and the other element are passed over without an error, so
    // just the two update elements count.
    ASSERT_EQ(feed->Updates.size(), 2u);
    const auto& u = feed->Updates[0];
    EXPECT_EQ(u.UpdateType, "full");
    EXPECT_EQ(u.Version, "1.2.0");
    EXPECT_EQ(u.DetailsURL, "https://e/1");
    EXPECT_EQ(u.IsOSUpdate, "false");
    ASSERT_EQ(u.Paths.size(), 2u);
    EXPECT_EQ(u.Paths[0].Url, "https://e/a.exe");
    EXPECT_EQ(u.Paths[0].HashFunction, "sha256");
    EXPECT_EQ(u.Paths[0].HashValue, "ab");
    EXPECT_EQ(u.Paths[0].Size, "12");
    EXPECT_EQ(u.Paths[1].Type, "zip");
    EXPECT_TRUE(feed->Updates[1].Paths.empty());

    auto wrong = models::DecodeUpdateFeed("<feed><update version=\"9.0.0\"/></feed>");
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().text, "expected element type <updates> but have <feed>");
    EXPECT_FALSE(models::DecodeUpdateFeed("<updates><update></updates>"));
    EXPECT_FALSE(models::DecodeUpdateFeed(""));
}

namespace {

// The update-feed stand-in as a child process (its "READY <port>" line read).
class FeedStandin {
public:
    // Returns once the child has printed a line or closed its output, so a port above 0 means the
    // server has announced itself. If the pipe or the start fails, port_ stays 0, which the test
    // asserts against.
    explicit FeedStandin(const std::filesystem::path& certDir, const std::vector<std::string>& extra = {}) {
        int out[2];
        if (pipe(out) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], 1);
            close(out[0]);
            std::string script = std::string(CORVANE_SOURCE_DIR) + "/tests/support/update_feed_standin.py";
            std::vector<std::string> args = {"/usr/bin/python3", script, "--cert-dir", certDir.string()};
            args.insert(args.end(), extra.begin(), extra.end());
            // execv takes a null-terminated array of mutable pointers. They point into args, so
            // args must not change after this loop.
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            // Reached only when execv fails. _exit skips the exit handlers and stream buffers
            // copied from the test process.
            _exit(127);
        }
        // The parent has to drop its own write end, or fgets would never see the end of the stream
        // when the child dies without printing.
        close(out[1]);
        FILE* f = fdopen(out[0], "r");
        std::array<char, 128> line{};
        if (f && fgets(line.data(), line.size(), f)) std::sscanf(line.data(), "READY %d", &port_);
        if (f) fclose(f);
        caFile = (certDir / "ca.pem").string();
    }
    ~FeedStandin() {
        // The guard matters: kill with -1 would signal every process the user may signal. The wait
        // then reaps the child, so no zombie stays behind.
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    std::string Url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/updates.xml"; }
    int port() const { return port_; }
    std::string caFile;

private:
    pid_t pid_ = -1;
    int port_ = 0;
};

class CaFileScope {
public:
    // The old path is saved in the initialiser, before the body overwrites it; nested scopes
    // therefore restore in reverse order.
    explicit CaFileScope(std::string file) : old_(conf::Configuration.TLS.CaFile) {
        conf::Configuration.TLS.CaFile = std::move(file);
    }
    ~CaFileScope() { conf::Configuration.TLS.CaFile = old_; }

private:
    std::string old_;
};

}  // namespace

TEST(UpdateFeedTest, CurlFetcherReadsTheFeedOverVerifiedHttpsAndGivesUpWithinItsTimeOut) {
    testing_support::TempDir dir;
    {
        FeedStandin feed(dir.path() / "pki");
        ASSERT_GT(feed.port(), 0);
        {
            CaFileScope ca(feed.caFile);
            auto answer = models::CurlUpdateFeedFetcher().Get(feed.Url());
            ASSERT_TRUE(answer) << answer.error().text;
            EXPECT_EQ(answer->Status, 200);
            EXPECT_NE(answer->Body.find("<updates>"), std::string::npos);
            // plain HTTP is refused even to a trusted host
            EXPECT_FALSE(models::CurlUpdateFeedFetcher().Get("http://127.0.0.1:" + std::to_string(feed.port()) + "/"));
        }
        // the system roots do not know the test CA
        CaFileScope none("");
        EXPECT_FALSE(models::CurlUpdateFeedFetcher().Get(feed.Url()));
    }
    FeedStandin silent(dir.path() / "pki", {"--silent"});
    CaFileScope ca(silent.caFile);
    auto start = std::chrono::steady_clock::now();
    auto answer = models::CurlUpdateFeedFetcher(200ms, 600ms).Get(silent.Url());
    EXPECT_FALSE(answer);
    // The bound is far above the 600 ms limit, so a slow machine passes while a fetch that hangs
    // does not.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}
