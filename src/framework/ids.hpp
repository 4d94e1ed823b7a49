#pragma once
// Generators of time-ordered unique ids. Both are safe to call from any thread.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "framework/error.hpp"

namespace framework {

using IdClock = std::function<std::chrono::system_clock::time_point()>;

// 20-character ids that name messages and their files: 12 bytes (4 bytes of
// Unix seconds, 3 bytes of machine id, 2 bytes of process id, 3 bytes of a
// counter that starts at a random value; all big-endian) written in lower-case
// base32hex, "0123456789abcdefghijklmnopqrstuv". Ids of a later second sort
// after those of an earlier one; the ids of one generator are strictly
// increasing as text, also when its counter wraps within one second or the
// clock goes back.
class UniqueIdGenerator {
public:
    explicit UniqueIdGenerator(IdClock clock = {});
    UniqueIdGenerator(IdClock clock, uint32_t counterStart);
    std::string Next();

private:
    std::mutex mutex_;
    IdClock clock_;
    std::array<uint8_t, 3> machine_{};
    uint16_t pid_ = 0;
    uint32_t counter_ = 0;
    uint64_t lastSecond_ = 0;
};

// A fresh id from the process-wide generator.
std::string NewUniqueId();

// The text form of the 12 bytes of an id.
std::string EncodeUniqueId(const std::array<uint8_t, 12>& bytes);

// 64-bit time-ordered ids (the worker ids of the task queue): 39 bits of time
// in units of 10 ms since 2014-09-01 00:00:00 UTC, then 8 bits of sequence,
// then 16 bits of machine id. Every id of one generator is greater than the one
// before, from whatever thread; more than 256 ids in one unit take the next
// unit. Fails once the time no longer fits in 39 bits.
class WorkerIdGenerator {
public:
    explicit WorkerIdGenerator(IdClock clock = {}, std::optional<uint16_t> machineId = std::nullopt);
    Result<uint64_t> NextId();

    static constexpr int kTimeBits = 39;
    static constexpr int kSequenceBits = 8;
    static constexpr int kMachineBits = 16;
    // The start of the id time, in Unix seconds.
    static constexpr int64_t kEpochSeconds = 1409529600;

private:
    std::mutex mutex_;
    IdClock clock_;
    uint16_t machine_ = 0;
    int64_t lastUnit_ = -1;
    uint32_t sequence_ = 0;
};

}  // namespace framework
