/*
 * Checks the text of log records and the counting that keeps repeated records from filling the
 * log. LogCapture collects the written lines, whose time stamp is cut off before they are
 * compared. CountedRecords takes its time from a FakeClock: a test moves the clock, then calls
 * Write or WriteDue, and either may write the count of an ended interval. Kinds are told apart by
 * the first text, and details appear only in the record that opens an interval.
 */
#include "framework/log.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "framework/clock.hpp"

#include "test_support.hpp"

namespace {

TEST(Log, RecordHasDateLevelTagAndBlankAfterEveryPart) {
    testing_support::LogCapture capture;
    logs::Info("api success", "POST", "/account", 200);
    logs::Debug("hasAccessToken", false);
    logs::Warning("Password.Required", ":", "Can not be empty");
    logs::Error("db error", framework::Error("no such table"));
    auto lines = capture.Lines();
    ASSERT_EQ(lines.size(), 4u);
    std::regex stamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
    for (const auto& line : lines) EXPECT_TRUE(std::regex_search(line, stamp)) << line;
    // The stamp is 20 characters: 10 for the date, 8 for the time and a blank after each.
    EXPECT_EQ(lines[0].substr(20), "[I] api success POST /account 200 ");
    EXPECT_EQ(lines[1].substr(20), "[D] hasAccessToken false ");
    EXPECT_EQ(lines[2].substr(20), "[W] Password.Required : Can not be empty ");
    EXPECT_EQ(lines[3].substr(20), "[E] db error no such table ");
}

// The lines written since `from`, without their time stamps.
std::vector<std::string> LinesSince(testing_support::LogCapture& log, std::size_t from) {
    auto lines = log.Lines();
    std::vector<std::string> out;
    for (std::size_t i = from; i < lines.size(); ++i) out.push_back(lines[i].substr(20));
    return out;
}

// One kind's life on a fake clock: written once, counted, its count written
// when its interval has ended (by a due pass, before its next occurrence, or
// at the stop), and the next occurrence opening a new interval.
TEST(CountedRecords, AKindIsWrittenOnceAnIntervalAndItsCountAfterwards) {
    using namespace std::chrono_literals;
    auto clock = std::make_shared<framework::FakeClock>(1'700'000'000);
    logs::CountedRecords counted(clock, 60s);
    testing_support::LogCapture log;
    auto refused = [&] { counted.Write(logs::Level::Error, "Authorization failed by session"); };
    // Different errors still fall under the one kind "db error", since the error is a detail.
    auto lookup = [&](const char* error) { counted.Write(logs::Level::Warning, "db error", framework::Error(error)); };
    struct Step {
        const char* name;
        std::chrono::seconds advance;
        std::function<void()> act;
        std::vector<std::string> written;  // in any order
    };
    // The steps share one clock and one `counted`, so their order matters. In seconds from the
    // start, the session kind opens intervals at 0, 95 and 156 and "db error" at 96. That gives 61
    // s (156 - 95) in the step before the stop, and at the stop, at 166, 70 s and 10 s.
    const Step steps[] = {
        {"the first occurrence is written", 0s, refused, {"[E] Authorization failed by session "}},
        {"the next ones within the interval are only counted",
         59s,
         [&] {
             for (int i = 0; i < 1000; ++i) refused();
         },
         {}},
        {"a due pass within the interval writes nothing", 0s, [&] { counted.WriteDue(); }, {}},
        {"a due pass once the interval has ended writes the count",
         1s,
         [&] { counted.WriteDue(); },
         {"[E] Authorization failed by session (1000 more in 60 s) "}},
        {"a due pass with nothing counted writes nothing", 30s, [&] { counted.WriteDue(); }, {}},
        {"the next occurrence opens a new interval", 5s, refused, {"[E] Authorization failed by session "}},
        {"another kind has an interval of its own; the details of its first occurrence are written",
         1s,
         [&] {
             // The first lookup is written with its details; the second is only counted, so
             // "database is locked" does not reach the log.
             lookup("no row found");
             lookup("database is locked");
             refused();
         },
         {"[W] db error no row found "}},
        {"an occurrence after the interval writes the count before itself",
         60s,
         refused,
         {"[E] Authorization failed by session (1 more in 61 s) ", "[E] Authorization failed by session "}},
        {"the stop writes every count at once",
         10s,
         [&] {
             // The count of "db error" was due ten seconds ago, but a Write of another kind does
             // not write it. Passing true also writes counts of intervals still running and ends
             // them, so the next occurrence is written at once.
             refused();
             counted.WriteDue(true);
         },
         {"[W] db error (1 more in 70 s) ", "[E] Authorization failed by session (1 more in 10 s) "}},
        {"the next occurrence after the stop is written", 0s, refused, {"[E] Authorization failed by session "}},
        {"a clock set back ends the interval", -3600s, refused, {"[E] Authorization failed by session "}},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        const std::size_t before = log.Lines().size();
        clock->Advance(step.advance);
        step.act();
        auto written = LinesSince(log, before);
        auto expected = step.written;
        std::sort(written.begin(), written.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(written, expected);
    }
}

// However many occurrences come, a kind costs at most two records an
// interval: the first occurrence and the count of the others.
TEST(CountedRecords, AFloodCostsTwoRecordsAnInterval) {
    using namespace std::chrono_literals;
    auto clock = std::make_shared<framework::FakeClock>(1'700'000'000);
    logs::CountedRecords counted(clock, 60s);
    testing_support::LogCapture log;
    constexpr int kIntervals = 10;
    for (int interval = 0; interval < kIntervals; ++interval) {
        for (int i = 0; i < 6000; ++i) {
            counted.Write(logs::Level::Error, "Authorization failed by session");
            // The 60th step comes after the last occurrence, so the next round's first Write finds
            // the interval ended and writes the count of 5999 before itself.
            if (i % 100 == 99) clock->Advance(1s);  // 60 s an interval
        }
    }
    // No later Write follows the last interval, so the stop writes its count, the 20th line.
    counted.WriteDue(true);
    const auto lines = LinesSince(log, 0);
    EXPECT_EQ(lines.size(), 2u * kIntervals);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "[E] Authorization failed by session (5999 more in 60 s) "),
              kIntervals);
}

TEST(CountedRecords, WrittenDetailsAreClippedAndKindsBeyondTheBoundAreCountedAsOne) {
    using namespace std::chrono_literals;
    auto clock = std::make_shared<framework::FakeClock>(1'700'000'000);
    logs::CountedRecords counted(clock, 60s);
    testing_support::LogCapture log;
    // The bound on the details includes the "/", hence the minus one below; "boom" lies beyond the
    // cut and is not written.
    counted.Write(logs::Level::Error, "handler failed on", "/" + std::string(100000, 'a'), "boom");
    ASSERT_EQ(log.Lines().size(), 1u);
    EXPECT_EQ(log.Lines()[0].substr(20),
              "[E] handler failed on /" + std::string(logs::kCountedDetailBytes - 1, 'a') + "... ");

    // "handler failed on" holds one place already, so kinds 1 to kMaxCountedKinds - 1 fill the
    // rest. The last ten share one kind: its first occurrence is written without details and nine
    // are counted.
    for (std::size_t i = 1; i < logs::kMaxCountedKinds + 10; ++i)
        counted.Write(logs::Level::Info, "kind " + std::to_string(i), "detail");
    auto lines = LinesSince(log, 1);
    ASSERT_EQ(lines.size(), logs::kMaxCountedKinds);
    EXPECT_EQ(lines[logs::kMaxCountedKinds - 2], "[I] kind " + std::to_string(logs::kMaxCountedKinds - 1) + " detail ");
    EXPECT_EQ(lines.back(), "[I] more counted records ");
    // The other kinds occurred once each and have nothing counted, so the due pass writes a single
    // line.
    clock->Advance(60s);
    counted.WriteDue();
    EXPECT_EQ(LinesSince(log, 1 + logs::kMaxCountedKinds),
              std::vector<std::string>{"[I] more counted records (9 more in 60 s) "});
}

}  // namespace
