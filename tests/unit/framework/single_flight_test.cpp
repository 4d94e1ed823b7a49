#include "framework/single_flight.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "test_support.hpp"

namespace {

// Eight callers at once while the one run is held: they all wait for it, and
// each gets its answer; the work ran once.
TEST(SingleFlight, CallersThatComeDuringARunShareItsAnswer) {
    framework::SingleFlight<std::string> flight;
    testing_support::Gate gate;
    int runs = 0;  // written by the one run only
    auto work = [&] {
        ++runs;
        gate.Pass();
        return std::string("answer of run ") + std::to_string(runs);
    };
    constexpr int kCallers = 8;
    std::vector<std::string> answers(kCallers);
    std::vector<std::thread> callers;
    for (int i = 0; i < kCallers; ++i) callers.emplace_back([&, i] { answers[i] = flight.Do(work); });
    ASSERT_TRUE(gate.WaitArrived(1));
    // Every caller is inside Do: one runs (held at the gate), the rest wait.
    const bool allInside = testing_support::WaitFor([&] { return flight.Callers() == kCallers; });
    gate.Open();
    for (auto& t : callers) t.join();
    ASSERT_TRUE(allInside);
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(gate.Arrived(), 1);
    for (const auto& answer : answers) EXPECT_EQ(answer, "answer of run 1");
    EXPECT_EQ(flight.Callers(), 0u);

    // The run has ended: the next caller starts a run of its own.
    EXPECT_EQ(flight.Do(work), "answer of run 2");
}

TEST(SingleFlight, AFailedRunFailsEveryCallerOfItAndTheNextOneRunsAgain) {
    framework::SingleFlight<int> flight;
    testing_support::Gate gate;
    int runs = 0;
    auto failing = [&]() -> int {
        ++runs;
        gate.Pass();
        throw std::runtime_error("peer unreachable");
    };
    constexpr int kCallers = 4;
    std::vector<std::string> failures(kCallers);
    std::vector<std::thread> callers;
    for (int i = 0; i < kCallers; ++i)
        callers.emplace_back([&, i] {
            try {
                (void)flight.Do(failing);
            } catch (const std::runtime_error& e) {
                failures[i] = e.what();
            }
        });
    ASSERT_TRUE(gate.WaitArrived(1));
    const bool allInside = testing_support::WaitFor([&] { return flight.Callers() == kCallers; });
    gate.Open();
    for (auto& t : callers) t.join();
    ASSERT_TRUE(allInside);
    EXPECT_EQ(runs, 1);
    for (const auto& failure : failures) EXPECT_EQ(failure, "peer unreachable");
    EXPECT_EQ(flight.Do([] { return 7; }), 7) << "a failure is not kept";
}

}  // namespace
