// The bounded connection pool with fake connections: limits, reuse, the idle
// trim and time-out on a fake clock, the tests, waiting, and closing.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "framework/clock.hpp"
#include "pool/pool.hpp"
#include "test_support.hpp"

namespace {

using Conn = std::shared_ptr<int>;  // a connection is its number
using TestPool = pool::Pool<Conn>;

// Builds pools whose connections are numbered from 1 in the order they are dialled. The count and
// the retired list belong to the recorder, so a second pool made by it carries on where the first
// stopped. The hooks capture this, so the recorder must outlive its pools and their borrowed
// connections.
struct Recorder {
    // Atomic because borrowers on several threads may dial at the same time.
    std::atomic<int> dials{0};
    std::mutex mutex;
    std::vector<int> retired;
    bool failDial = false;
    std::shared_ptr<framework::FakeClock> clock = std::make_shared<framework::FakeClock>(1'700'000'000);

    std::shared_ptr<TestPool> Make(int maxIdle, int maxActive, bool wait) {
        auto p = TestPool::Make(clock);
        p->MaxIdle = maxIdle;
        p->MaxActive = maxActive;
        p->Wait = wait;
        p->Dial = [this]() -> framework::Result<Conn> {
            // A refused dial returns before the counter moves, so the numbers have no gaps.
            if (failDial) return framework::Fail("dial refused", framework::ErrorKind::Unavailable);
            return std::make_shared<int>(++dials);
        };
        p->Retire = [this](Conn& c) {
            std::lock_guard lock(mutex);
            retired.push_back(*c);
        };
        return p;
    }
    // Hands out a copy made under the lock, so a test can read it while other threads retire
    // connections.
    std::vector<int> Retired() {
        std::lock_guard lock(mutex);
        return retired;
    }
};

class PoolTest : public ::testing::Test {
protected:
    Recorder rec_;
    // Initialised from rec_, so it must stay declared after it. Advancing it moves the time of
    // every pool that rec_ makes.
    std::shared_ptr<framework::FakeClock> clock_ = rec_.clock;
};

TEST_F(PoolTest, ReusesTheNewestIdleConnectionAndTrimsToMaxIdle) {
    auto p = rec_.Make(2, 0, false);
    std::vector<pool::PooledConnection<Conn>> held;
    // Keeping each borrow in the vector leaves nothing idle, so the three calls dial 1, 2 and 3.
    for (int i = 0; i < 3; ++i) held.push_back(std::move(*p->Get()));
    EXPECT_EQ(p->ActiveCount(), 3);
    for (auto& h : held) h.Close();  // 1, 2, 3 back; 1 is the oldest and goes
    EXPECT_EQ(rec_.Retired(), std::vector<int>{1});
    EXPECT_EQ(p->ActiveCount(), 2);
    EXPECT_EQ(p->IdleCount(), 2);
    auto again = p->Get();
    ASSERT_TRUE(again);
    EXPECT_EQ(*again->C, 3);  // the most recently returned
    EXPECT_EQ(rec_.dials, 3);
}

TEST_F(PoolTest, LimitsAndTheirErrors) {
    {
        SCOPED_TRACE("MaxIdle 0: a returned connection is retired at once");
        auto p = rec_.Make(0, 0, false);
        p->Get()->Close();
        EXPECT_EQ(p->ActiveCount(), 0);
        EXPECT_EQ(rec_.Retired().size(), 1u);
    }
    {
        SCOPED_TRACE("MaxActive 0 never runs out");
        auto p = rec_.Make(1, 0, false);
        std::vector<pool::PooledConnection<Conn>> held;
        for (int i = 0; i < 10; ++i) held.push_back(std::move(*p->Get()));
        EXPECT_EQ(p->ActiveCount(), 10);
    }
    {
        SCOPED_TRACE("Wait false at the limit: the one exhausted error, count unchanged");
        auto p = rec_.Make(1, 2, false);
        auto a = p->Get(), b = p->Get();
        auto c = p->Get();
        ASSERT_FALSE(c);
        // Compared as a whole error value first; the text is then pinned separately.
        EXPECT_EQ(c.error(), pool::ErrPoolExhausted());
        EXPECT_EQ(c.error().text, "imapPool: connection pool exhausted");
        EXPECT_EQ(p->ActiveCount(), 2);
    }
    {
        SCOPED_TRACE("a failed dial frees its slot and returns its error");
        auto p = rec_.Make(1, 1, false);
        rec_.failDial = true;
        auto c = p->Get();
        ASSERT_FALSE(c);
        EXPECT_EQ(c.error().text, "dial refused");
        // With MaxActive 1 and no waiting, a slot lost to the failed dial would also make the last
        // Get of this block fail as exhausted.
        EXPECT_EQ(p->ActiveCount(), 0);
        rec_.failDial = false;
        EXPECT_TRUE(p->Get());
    }
}

TEST_F(PoolTest, IdleTimeoutAndBorrowTestOnTheFakeClock) {
    auto p = rec_.Make(3, 0, false);
    p->IdleTimeout = std::chrono::seconds(1500);
    p->Get()->Close();  // connection 1
    // One second short of the 1500 s limit, so connection 1 is lent again. The next step is 1501 s
    // after its second return, which is over the limit, so it is retired and 2 is dialled.
    clock_->Advance(std::chrono::seconds(1499));
    auto reused = p->Get();
    ASSERT_TRUE(reused);
    EXPECT_EQ(*reused->C, 1);
    reused->Close();
    clock_->Advance(std::chrono::seconds(1501));
    auto fresh = p->Get();
    ASSERT_TRUE(fresh);
    EXPECT_EQ(*fresh->C, 2);
    EXPECT_EQ(rec_.Retired(), std::vector<int>{1});
    EXPECT_EQ(p->ActiveCount(), 1);
    fresh->Close();

    // Every idle connection refused by the test: all retired, then a dial.
    auto q = rec_.Make(3, 0, false);
    std::vector<pool::PooledConnection<Conn>> held;
    for (int i = 0; i < 3; ++i) held.push_back(std::move(*q->Get()));
    // Destroying a borrow gives its connection back just as Close does.
    held.clear();
    q->TestOnBorrow = [](Conn&, pool::WallTime) -> framework::Status { return framework::Fail("stale"); };
    auto c = q->Get();
    ASSERT_TRUE(c);
    // The first pool used up 1 and 2, so this one dialled 3, 4 and 5. All three fail the test and
    // the new dial gets 6, which is lent although the test refuses everything: a fresh connection
    // is not put through it.
    EXPECT_EQ(*c->C, 6);
    EXPECT_EQ(q->ActiveCount(), 1);
    EXPECT_EQ(q->IdleCount(), 0);
}

TEST_F(PoolTest, FailedReturnTestRetiresAndFreesTheSlot) {
    auto p = rec_.Make(3, 1, false);
    // MaxIdle 3 leaves room for the connection, so it is the failed test on return that retires it
    // and not the trim.
    p->TestState = [](Conn&) -> framework::Status { return framework::Fail("Not logged in"); };
    p->Get()->Close();
    EXPECT_EQ(p->ActiveCount(), 0);
    EXPECT_EQ(p->IdleCount(), 0);
    EXPECT_EQ(rec_.Retired(), std::vector<int>{1});
}

TEST_F(PoolTest, WaitingBorrowerGetsTheReturnedConnectionOrTimesOut) {
    auto p = rec_.Make(1, 1, true);
    auto held = p->Get();
    ASSERT_TRUE(held);
    std::atomic<int> got{0};
    std::thread waiter([&] {
        auto c = p->Get();
        got = c ? *c->C : -1;
    });
    // Nothing makes the waiter call Get before this. Whether it is already blocked or comes later,
    // it finds connection 1, so the result does not depend on timing.
    held->Close();
    waiter.join();
    EXPECT_EQ(got, 1);  // the returned connection, no new dial
    EXPECT_EQ(rec_.dials, 1);

    // With every slot held, a bounded wait ends with an error and changes nothing.
    auto again = p->Get();
    // Set only now, so the 30 ms bound does not touch the waiter above. Its borrow ended with the
    // thread's lambda, which is why the single slot could be taken again.
    p->WaitTimeout = std::chrono::milliseconds(30);
    auto late = p->Get();
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error(), pool::ErrPoolWaitTimeout());
    EXPECT_EQ(p->ActiveCount(), 1);
}

TEST_F(PoolTest, ClosedPoolFailsGetsAndRetiresWhatComesBack) {
    auto p = rec_.Make(2, 2, true);
    auto a = p->Get();
    p->Get()->Close();  // one idle
    std::atomic<bool> failed{false};
    // The connection returned just before is taken again, so a and b fill both slots and the
    // waiter can get nothing. It either wakes when the pool closes or arrives after that, and
    // fails both ways.
    auto b = p->Get();  // both slots held now
    std::thread waiter([&] { failed = !p->Get(); });
    p->Close();
    waiter.join();
    EXPECT_TRUE(failed);
    a->Close();
    b->Close();
    EXPECT_EQ(p->ActiveCount(), 0);
    auto after = p->Get();
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().text, "imapPool: get on closed pool");
}

// Eight threads borrow over and over: never more than MaxActive at once, and
// the pool dials no more than MaxActive connections in all.
TEST_F(PoolTest, ConcurrentBorrowersStayWithinTheLimitAndReuse) {
    auto p = rec_.Make(4, 4, true);
    std::atomic<int> inUse{0}, most{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                auto c = p->Get();
                ASSERT_TRUE(c);
                int now = ++inUse;
                int seen = most;
                // Raises the maximum without a lock. A failed exchange reloads seen, and the loop
                // ends once the stored maximum is at least now.
                while (now > seen && !most.compare_exchange_weak(seen, now)) {
                }
                // Counted down before c is destroyed and its connection returned, so inUse never
                // exceeds the number really borrowed.
                --inUse;
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_LE(most, 4);
    // MaxIdle equals MaxActive here, so no returned connection is trimmed and none has to be
    // dialled a second time.
    EXPECT_LE(rec_.dials, 4);
    EXPECT_EQ(p->ActiveCount(), p->IdleCount());
}

}  // namespace
