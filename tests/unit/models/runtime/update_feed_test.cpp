/*
 * Tests the two halves of reading the update feed: decoding its XML into updates with their paths,
 * and fetching it under fixed request options. The fetch is tried first against a scripted client,
 * where the options can be inspected without a network, and then against a local HTTPS server run
 * as a child process, where certificate checking is real.
 */
#include "models/runtime/update_feed.hpp"

#include <gtest/gtest.h>

#include "framework/fake_http_client.hpp"
#include "models/engine/engine.hpp"
#include "models/runtime/feed_standin.hpp"
#include "test_support.hpp"

using namespace std::chrono_literals;

TEST(UpdateFeedTest, DecodesUpdatesAndTheirPathsAndRejectsAnotherRoot) {
    // The extra attribute, the note element and the other element are unknown to the decoder and
    // must be skipped without an error. The last update has a version and no path, which has to
    // give an empty path list.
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
    // Attribute values stay text: size="12" is the string "12", not a number.
    EXPECT_EQ(u.Paths[0].Size, "12");
    EXPECT_EQ(u.Paths[1].Type, "zip");
    EXPECT_TRUE(feed->Updates[1].Paths.empty());

    auto wrong = models::DecodeUpdateFeed("<feed><update version=\"9.0.0\"/></feed>");
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().text, "expected element type <updates> but have <feed>");
    // The inner update is still open when updates is closed, so this is malformed XML; the empty
    // input below has no root element at all.
    EXPECT_FALSE(models::DecodeUpdateFeed("<updates><update></updates>"));
    EXPECT_FALSE(models::DecodeUpdateFeed(""));
}

TEST(UpdateFeedTest, FetchIsAnHttpsOnlyBoundedGetWithoutRedirects) {
    testing_support::FakeHttpClient http;
    models::Engine engine({.http = http.Shared()});
    http.Answer(200, "<updates/>");
    auto answer = models::FetchUpdateFeed(engine.Http(), "https://feed.test/updates.xml");
    ASSERT_TRUE(answer) << answer.error().text;
    EXPECT_EQ(answer->Body, "<updates/>");
    // Holds the request as sent, so the checks below cover what the fetch asks of the client and
    // not just what it returns.
    const framework::HttpRequest sent = http.Last();
    EXPECT_EQ(sent.Method, "GET");
    EXPECT_EQ(sent.Url, "https://feed.test/updates.xml");
    EXPECT_TRUE(sent.Headers.empty());
    EXPECT_TRUE(sent.Options.HttpsOnly);
    EXPECT_EQ(sent.Options.MaxRedirects, 0);
    EXPECT_EQ(sent.Options.ConnectTimeout, 5s) << "start-up waits for the check";
    EXPECT_EQ(sent.Options.TotalTimeout, 30s);
    EXPECT_EQ(sent.Options.MaxBodyBytes, 8u * 1024u * 1024u);
    EXPECT_FALSE(sent.Options.ProxyFromEnvironment);

    // A transport failure has to reach the caller with its text unchanged.
    http.Fail("Could not resolve host: feed.test");
    auto failed = models::FetchUpdateFeed(engine.Http(), "https://feed.test/updates.xml");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text, "Could not resolve host: feed.test");
}

TEST(UpdateFeedTest, FetchReadsTheStandinOverVerifiedHttps) {
    testing_support::TempDir dir;
    testing_support::FeedStandin feed(dir.path() / "pki");
    // The port stays 0 when the child does not start or prints no READY line, so the test stops
    // here instead of calling a dead address.
    ASSERT_GT(feed.port(), 0);
    // Set before the engine is built, and restored after the engine is gone, because locals are
    // destroyed in reverse order.
    testing_support::CaFileScope ca(feed.caFile);
    models::Engine engine;  // its client verifies against the configuration's CA bundle
    auto answer = models::FetchUpdateFeed(engine.Http(), feed.Url());
    ASSERT_TRUE(answer) << answer.error().text;
    EXPECT_EQ(answer->Status, 200);
    EXPECT_NE(answer->Body.find("<updates>"), std::string::npos);
    // plain HTTP is refused even to a trusted host
    EXPECT_FALSE(models::FetchUpdateFeed(engine.Http(), "http://127.0.0.1:" + std::to_string(feed.port()) + "/"));
}
