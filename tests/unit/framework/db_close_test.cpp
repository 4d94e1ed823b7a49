// The close of a database at the end of the process: the main file alone
// then holds everything, a transaction under way is never cut, and no new
// work starts.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "framework/db.hpp"
#include "test_support.hpp"

namespace {

namespace db = framework::db;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kCloseAlias = "closing";

class DbCloseTest : public ::testing::Test {
protected:
    void SetUp() override {
        file_ = home_.path() / "close.sqlite";
        ASSERT_TRUE(db::RegisterDatabase(kCloseAlias, db::FileUri(file_)));
        ASSERT_TRUE(db::Exec("CREATE TABLE note (id INTEGER PRIMARY KEY, text TEXT)", {}, kCloseAlias));
    }
    void TearDown() override { db::UnregisterDatabase(kCloseAlias); }

    void Insert(const std::string& text) {
        ASSERT_TRUE(db::Exec("INSERT INTO note (text) VALUES (?)", {text}, kCloseAlias));
    }
    // The texts that a copy of the main file alone holds: what a user who
    // copies that one file as a backup would have.
    std::vector<std::string> TextsOfTheMainFileAlone() {
        const fs::path copy = home_.path() / "copy" / "alone.sqlite";
        fs::create_directories(copy.parent_path());
        fs::copy_file(file_, copy, fs::copy_options::overwrite_existing);
        sqlite3* raw = nullptr;
        std::vector<std::string> out;
        if (sqlite3_open_v2(copy.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
            ADD_FAILURE() << "the copy does not open";
            sqlite3_close(raw);
            return out;
        }
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(raw, "SELECT text FROM note ORDER BY id", -1, &stmt, nullptr) == SQLITE_OK) {
            while (sqlite3_step(stmt) == SQLITE_ROW)
                out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
        } else {
            ADD_FAILURE() << "no table in the main file alone: " << sqlite3_errmsg(raw);
        }
        sqlite3_finalize(stmt);
        sqlite3_close(raw);
        return out;
    }
    uintmax_t WalSize() {
        std::error_code ec;
        auto size = fs::file_size(file_.string() + "-wal", ec);
        return ec ? 0 : size;
    }

    testing_support::TempHome home_;
    fs::path file_;
};

TEST_F(DbCloseTest, AfterTheCloseTheMainFileAloneHoldsEverythingAndNothingNewStarts) {
    Insert("first");
    Insert("second");
    ASSERT_GT(WalSize(), 0u) << "the rows sit in the write-ahead log before the close";

    ASSERT_TRUE(db::Close(kCloseAlias, 5s));
    EXPECT_EQ(WalSize(), 0u);
    EXPECT_EQ(TextsOfTheMainFileAlone(), (std::vector<std::string>{"first", "second"}));

    auto opened = db::Open(kCloseAlias);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind, framework::ErrorKind::Unavailable);
    auto inTransaction = db::Transaction([] { return framework::Status{}; }, kCloseAlias);
    ASSERT_FALSE(inTransaction);
    EXPECT_EQ(inTransaction.error().kind, framework::ErrorKind::Unavailable);
    EXPECT_TRUE(db::Close(kCloseAlias, 5s)) << "a second close does nothing";
    EXPECT_TRUE(db::Close("never registered", 5s));
}

// A transaction under way when the close comes goes on to its end, with the
// handles it opens after the close began; the close waits for it.
TEST_F(DbCloseTest, ATransactionUnderWayFinishesBeforeTheClose) {
    std::mutex mutex;
    std::condition_variable changed;
    bool inside = false, goOn = false;
    framework::Status committed;
    std::thread writer([&] {
        committed = db::Transaction(
            [&]() -> framework::Status {
                if (auto first = db::Exec("INSERT INTO note (text) VALUES ('part one')", {}, kCloseAlias); !first)
                    return framework::Fail(first.error());
                std::unique_lock lock(mutex);
                inside = true;
                changed.notify_all();
                changed.wait(lock, [&] { return goOn; });
                lock.unlock();
                // Opened after the close began: the transaction's own connection.
                auto second = db::Exec("INSERT INTO note (text) VALUES ('part two')", {}, kCloseAlias);
                if (!second) return framework::Fail(second.error());
                return {};
            },
            kCloseAlias);
    });
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return inside; });
    }
    framework::Status closed;
    std::atomic<bool> closeReturned{false};
    std::thread closer([&] {
        closed = db::Close(kCloseAlias, 60s);
        closeReturned = true;
    });
    // The close has begun once a new handle is refused.
    ASSERT_TRUE(testing_support::WaitFor([] { return !db::Open(kCloseAlias); }));
    EXPECT_FALSE(closeReturned) << "the close waits for the transaction";
    {
        std::lock_guard lock(mutex);
        goOn = true;
    }
    changed.notify_all();
    writer.join();
    closer.join();
    EXPECT_TRUE(committed) << (committed ? "" : committed.error().text);
    EXPECT_TRUE(closed) << (closed ? "" : closed.error().text);
    EXPECT_EQ(TextsOfTheMainFileAlone(), (std::vector<std::string>{"part one", "part two"}));
}

// A handle that is not given back in time: the close says so at its bound
// instead of waiting on, and the connection closes when it comes back.
TEST_F(DbCloseTest, AHandleHeldPastTheBoundIsReportedAndClosedOnItsReturn) {
    auto held = db::Open(kCloseAlias);
    ASSERT_TRUE(held);
    auto closed = db::Close(kCloseAlias, 0ms);
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().kind, framework::ErrorKind::Unavailable);
    ASSERT_TRUE(held->Exec("INSERT INTO note (text) VALUES ('late')"));
    held = framework::Fail("given back");
    EXPECT_EQ(TextsOfTheMainFileAlone(), (std::vector<std::string>{"late"}))
        << "the last connection's close moves the log into the main file";
}

}  // namespace
