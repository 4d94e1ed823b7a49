/*
 * Checks the log file sink on real files in a temporary folder: when the current file is rotated,
 * what name and mode it gets, and which rotated files are removed. A FileLogSink test puts
 * leftover files in place, calls Start to open the sink, then moves `now` and logs lines. Rotation
 * comes with a record, so a change of the clock shows once the next line is logged. The outcome is
 * read back from the folder.
 */
#include "framework/log_file.hpp"

#include <sys/stat.h>
#include <sys/time.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace {

using TimePoint = std::chrono::system_clock::time_point;
namespace fs = std::filesystem;

// A local time of the test machine's zone.
TimePoint At(int year, int month, int day, int hour = 12, int minute = 0) {
    return testing_support::LocalTime(year, month, day, hour, minute);
}

// A missing file reads as empty text, just like an empty one.
std::string Read(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

unsigned Mode(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// Replaces what the file held. The temporary stream closes at the end of the statement, so the
// text is written before the sink opens the file.
void Touch(const fs::path& path, const std::string& text = "old\n") { std::ofstream(path) << text; }

// A sink in a fresh folder whose clock the test drives.
struct Fixture {
    testing_support::TempDir dir;
    TimePoint now = At(2026, 3, 10, 9);
    // Declared last, so it is destroyed first, while the folder and the clock value it uses still
    // exist.
    std::unique_ptr<framework::FileLogSink> sink;

    fs::path File(const std::string& name) const { return dir.path() / name; }
    void Start(framework::LogFileBounds bounds = {}) {
        // The clock holds `this`, so a started Fixture must not be moved.
        sink = std::make_unique<framework::FileLogSink>(
            File("crv.log"), [this] { return now; }, bounds);
    }
    void Log(const std::string& line) { sink->Write(logs::Level::Info, now, line); }
};

TEST(FileLogSink, RotatesAtTheFirstRecordOfANewDay) {
    Fixture f;
    f.Start();
    EXPECT_EQ(Mode(f.File("crv.log")), 0600u);
    f.Log("a");
    f.now = At(2026, 3, 10, 23, 59);
    f.Log("b");
    EXPECT_FALSE(fs::exists(f.File("crv.2026-03-10.log")));
    f.now = At(2026, 3, 12, 0, 1);  // a day without records in between
    f.Log("c");
    // The name carries the day of the records inside, the 10th, not the day of the rotation or the
    // one before it.
    EXPECT_EQ(Read(f.File("crv.2026-03-10.log")), "a\nb\n");
    EXPECT_EQ(Mode(f.File("crv.2026-03-10.log")), 0400u);
    EXPECT_EQ(Read(f.File("crv.log")), "c\n");
    EXPECT_EQ(Mode(f.File("crv.log")), 0600u);
    EXPECT_FALSE(fs::exists(f.File("crv.2026-03-11.log")));
}

TEST(FileLogSink, TakenNameGetsASequenceNumber) {
    Fixture f;
    Touch(f.File("crv.2026-03-10.log"));
    f.Start();
    f.Log("first");
    f.now = At(2026, 3, 11);
    f.Log("second");
    EXPECT_EQ(Read(f.File("crv.2026-03-10.log")), "old\n");
    EXPECT_EQ(Read(f.File("crv.2026-03-10.001.log")), "first\n");
    // A second rotation of the same day (the clock went back) takes ".002".
    f.now = At(2026, 3, 10);
    // Going back is a change of day too: the file of the 11th is rotated under its own date.
    // "third" then belongs to the 10th, whose plain name and ".001" are taken.
    f.Log("third");
    EXPECT_EQ(Read(f.File("crv.2026-03-11.log")), "second\n");
    f.now = At(2026, 3, 11);
    f.Log("fourth");
    EXPECT_EQ(Read(f.File("crv.2026-03-10.002.log")), "third\n");
}

TEST(FileLogSink, RemovesRotatedFilesOlderThanSevenDays) {
    Fixture f;
    // Touch gives all these files the same recent modification time, so only the date in the name
    // can tell their age. The last three do not fit the sink's pattern: another prefix, no date,
    // another ending.
    const char* kept[] = {"crv.2026-03-04.log", "crv.2026-03-05.002.log", "other.2026-01-01.log", "crv.notadate.log",
                          "crv.2026-01-01.txt"};
    const char* removed[] = {"crv.2026-03-03.log", "crv.2026-03-03.001.log", "crv.2025-12-31.log"};
    for (const char* name : kept) Touch(f.File(name));
    for (const char* name : removed) Touch(f.File(name));
    f.Start();
    f.Log("a");
    f.now = At(2026, 3, 11);  // seven days after 03-04, eight after 03-03
    f.Log("b");
    for (const char* name : kept) EXPECT_TRUE(fs::exists(f.File(name))) << name;
    for (const char* name : removed) EXPECT_FALSE(fs::exists(f.File(name))) << name;
    EXPECT_TRUE(fs::exists(f.File("crv.2026-03-10.log")));
}

TEST(FileLogSink, LeftoverFileOfAnEarlierDayIsRotatedUnderItsOwnDate) {
    Fixture f;
    Touch(f.File("crv.log"), "yesterday\n");
    // A leftover file is dated by its modification time, and Touch leaves the machine's real time
    // there, so the test sets it to the 9th.
    const std::time_t mtime = std::chrono::system_clock::to_time_t(At(2026, 3, 9, 18));
    const timeval times[2] = {{mtime, 0}, {mtime, 0}};
    ASSERT_EQ(::utimes(f.File("crv.log").c_str(), times), 0);
    f.Start();
    f.Log("today");
    EXPECT_EQ(Read(f.File("crv.2026-03-09.log")), "yesterday\n");
    EXPECT_EQ(Read(f.File("crv.log")), "today\n");
}

TEST(AddFileLog, CreatesTheLogFolderAndReceivesRecords) {
    testing_support::TempDir data;
    auto sink = framework::AddFileLog(data.path());
    logs::Debug("Initialized logger");
    logs::RemoveSink(sink);
    const std::string text = Read(data.path() / "log" / "crv.log");
    // The time stamp takes 20 bytes; the tag with its blank 4, the text 18, the last blank and the
    // line feed 2.
    ASSERT_EQ(text.size(), 20u + 24u);
    EXPECT_EQ(text.substr(20), "[D] Initialized logger \n");
}

// The files of the folder and their sizes.
std::map<std::string, std::uintmax_t> Sizes(const fs::path& dir) {
    std::map<std::string, std::uintmax_t> out;
    for (const auto& entry : fs::directory_iterator(dir)) out[entry.path().filename().string()] = entry.file_size();
    return out;
}

// A record of 30 bytes with its line feed.
std::string Record(int n) {
    char text[32];
    // 7 + 5 + 1 + 16 = 29 characters; the five digits keep every record the same length up to
    // 99999.
    std::snprintf(text, sizeof text, "record %05d ................", n);
    return text;
}

TEST(FileLogSink, ARecordThatWouldPassTheFileBoundRotatesTheFile) {
    Fixture f;
    f.Start({.fileBytes = 100, .rotatedBytes = 1000});
    for (int n = 1; n <= 7; ++n) f.Log(Record(n));
    // Three records fill 90 of 100 bytes; the fourth and the seventh rotate.
    EXPECT_EQ(Read(f.File("crv.2026-03-10.log")), Record(1) + "\n" + Record(2) + "\n" + Record(3) + "\n");
    EXPECT_EQ(Read(f.File("crv.2026-03-10.001.log")), Record(4) + "\n" + Record(5) + "\n" + Record(6) + "\n");
    EXPECT_EQ(Mode(f.File("crv.2026-03-10.001.log")), 0400u);
    EXPECT_EQ(Read(f.File("crv.log")), Record(7) + "\n");
    EXPECT_EQ(Mode(f.File("crv.log")), 0600u);
}

// However much is logged, the folder holds at most the two bounds, and what
// it holds is the latest records: the oldest rotated files went first.
TEST(FileLogSink, AFloodKeepsTheLatestRecordsWithinBothBounds) {
    Fixture f;
    // A full file holds 90 bytes, so two rotated ones (180) fit in 250 and a third (270) does not.
    // With 90 in the current file the total ends at 270.
    f.Start({.fileBytes = 100, .rotatedBytes = 250});
    std::string all;
    for (int n = 1; n <= 3000; ++n) {
        f.Log(Record(n));
        all += Record(n) + "\n";
        // Midnight passes after record 1500, so each of the two days gets about 500 files, well
        // below the number 999.
        if (n % 500 == 0) f.now += std::chrono::hours(6);  // days go by too
    }
    std::uintmax_t total = 0;
    for (const auto& [name, size] : Sizes(f.dir.path())) {
        EXPECT_LE(size, 100u) << name;
        total += size;
    }
    EXPECT_LE(total, 350u);
    EXPECT_GE(total, 250u) << "no more was removed than the bound asks";
    // The rotated files in the order of their rotation (date, then number;
    // a date's first file has none), then the current one, are the tail of
    // what was logged.
    std::vector<std::pair<std::string, std::string>> order;  // ("YYYY-MM-DD.NNN", name)
    for (const auto& [name, size] : Sizes(f.dir.path())) {
        if (name == "crv.log") continue;
        // Cuts off "crv." and ".log", 8 characters. The added ".000" is needed because by plain
        // name "crv.2026-03-10.001.log" sorts before "crv.2026-03-10.log".
        std::string middle = name.substr(4, name.size() - 8);
        order.emplace_back(middle.size() == 10 ? middle + ".000" : middle, name);
    }
    std::sort(order.begin(), order.end());
    std::string kept;
    for (const auto& [key, name] : order) kept += Read(f.File(name));
    kept += Read(f.File("crv.log"));
    ASSERT_FALSE(kept.empty());
    // A record lost, doubled or out of place among the kept files would make the two texts differ.
    EXPECT_EQ(kept, all.substr(all.size() - kept.size()));
}

TEST(FileLogSink, NoRecordPassesTheFileBound) {
    struct Row {
        const char* name;
        std::function<void(Fixture&)> before;
        std::string record;
        std::string logged;  // crv.log afterwards
        std::vector<std::string> rotated;
    };
    const Row rows[] = {
        {"a record larger than the bound is dropped, and no empty file rotates",
         [](Fixture&) {},
         std::string(150, 'x'),
         "",
         {}},
        {"a file left larger than the bound is rotated at the first record, and removed beyond the rotated bound",
         [](Fixture& f) { Touch(f.File("crv.log"), std::string(5000, 'o') + "\n"); },
         "new",
         "new\n",
         {}},
        {"with every number of the day taken the record is dropped",
         [](Fixture& f) {
             // These 91 bytes and the record's 21 make 112, past the bound of 100, so the record
             // needs a rotation.
             Touch(f.File("crv.log"), std::string(90, 'o') + "\n");
             // One file stands for a full day: numbering goes on after the highest number found
             // and does not fill the gaps below, which keeps the order of names the order of age.
             Touch(f.File("crv.2026-03-10.999.log"), "");
         },
         std::string(20, 'n'),
         std::string(90, 'o') + "\n",
         {"crv.2026-03-10.999.log"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Fixture f;
        row.before(f);
        // With the machine's real day on it the leftover file could rotate because of its date,
        // and the rows are about size.
        const std::time_t mtime = std::chrono::system_clock::to_time_t(f.now);
        const timeval times[2] = {{mtime, 0}, {mtime, 0}};
        if (fs::exists(f.File("crv.log"))) {
            ASSERT_EQ(::utimes(f.File("crv.log").c_str(), times), 0);
        }
        f.Start({.fileBytes = 100, .rotatedBytes = 1000});
        f.Log(row.record);
        EXPECT_EQ(Read(f.File("crv.log")), row.logged);
        std::vector<std::string> rotated;
        for (const auto& [name, size] : Sizes(f.dir.path()))
            if (name != "crv.log") rotated.push_back(name);
        EXPECT_EQ(rotated, row.rotated);
    }
}

}  // namespace
