/*
 * Builds time-ordered ids in two forms, 20-character text and 64-bit numbers. Each generator reads
 * its clock under its own mutex, takes the later of that time and the last one it used, and tells
 * ids of the same time apart by a counter, so the time it remembers never runs backwards. A hash
 * of the machine's identity fills the machine part, unless the creator of a numeric generator
 * supplies one. Text ids are laid out as 12 bytes and then encoded, while numeric ids are packed
 * by shifts and can fail.
 */
#include "framework/ids.hpp"

#include <openssl/rand.h>
#include <unistd.h>

#include <fstream>
#include <string_view>

namespace framework {
namespace {

// Calling an empty std::function throws, so an empty clock is replaced once here and the
// generators call clock_ without a check.
IdClock OrSystemClock(IdClock clock) {
    if (clock) return clock;
    return [] { return std::chrono::system_clock::now(); };
}

// A 64-bit FNV-1a hash of the machine's id and host name: stable for the
// machine, different between machines.
uint64_t MachineHash() {
    std::string source;
    // When the file cannot be read, the source stays empty and the hash rests on the host name
    // alone.
    if (std::ifstream in("/etc/machine-id"); in) std::getline(in, source);
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) == 0) source += host;
    uint64_t hash = 1469598103934665603ULL;
    for (unsigned char c : source) {
        hash ^= c;
        hash *= 1099511628211ULL;
    }
    return hash;
}

uint32_t RandomCounter() {
    unsigned char bytes[3] = {};
    // Without random bytes the counter starts at the low 24 bits of the process id, so creating a
    // generator does not fail.
    if (RAND_bytes(bytes, sizeof bytes) != 1) return static_cast<uint32_t>(::getpid()) & 0xFFFFFF;
    return (uint32_t{bytes[0]} << 16) | (uint32_t{bytes[1]} << 8) | bytes[2];
}

int64_t UnixSeconds(std::chrono::system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

std::string EncodeUniqueId(const std::array<uint8_t, 12>& bytes) {
    static constexpr std::string_view kAlphabet = "0123456789abcdefghijklmnopqrstuv";
    std::string out(20, '0');
    // 96 bits read five at a time from the most significant end; the last
    // character takes the final bit followed by four zero bits.
    for (std::size_t i = 0; i < out.size(); ++i) {
        unsigned value = 0;
        for (std::size_t bit = i * 5; bit < i * 5 + 5; ++bit) {
            value <<= 1;
            // Bits 96 to 99 lie past the array and add zeros, so the last character is either "0"
            // or "g" (value 16).
            if (bit < 96) value |= (bytes[bit / 8] >> (7 - bit % 8)) & 1u;
        }
        out[i] = kAlphabet[value];
    }
    return out;
}

UniqueIdGenerator::UniqueIdGenerator(IdClock clock) : UniqueIdGenerator(std::move(clock), RandomCounter()) {}

UniqueIdGenerator::UniqueIdGenerator(IdClock clock, uint32_t counterStart)
    : clock_(OrSystemClock(std::move(clock))),
      pid_(static_cast<uint16_t>(::getpid())),
      counter_(counterStart & 0xFFFFFF) {
    const uint64_t hash = MachineHash();
    machine_ = {static_cast<uint8_t>(hash >> 16), static_cast<uint8_t>(hash >> 8), static_cast<uint8_t>(hash)};
}

std::string UniqueIdGenerator::Next() {
    std::array<uint8_t, 12> id{};
    {
        std::lock_guard lock(mutex_);
        const int64_t now = UnixSeconds(clock_());
        uint64_t second = now < 0 ? 0 : static_cast<uint64_t>(now);
        if (second < lastSecond_) second = lastSecond_;  // the clock went back
        const uint32_t previous = counter_;
        counter_ = (counter_ + 1) & 0xFFFFFF;
        // A wrap within one second would sort before the ids already given.
        if (second == lastSecond_ && counter_ < previous) ++second;
        // Keeps a second that was moved forward: if the counter wraps from 0xFFFFFF to 0 in second
        // 100, this id and the following ones carry 101 until the clock passes it.
        lastSecond_ = second;
        const auto s = static_cast<uint32_t>(second);
        id = {static_cast<uint8_t>(s >> 24),
              static_cast<uint8_t>(s >> 16),
              static_cast<uint8_t>(s >> 8),
              static_cast<uint8_t>(s),
              machine_[0],
              machine_[1],
              machine_[2],
              static_cast<uint8_t>(pid_ >> 8),
              static_cast<uint8_t>(pid_),
              static_cast<uint8_t>(counter_ >> 16),
              static_cast<uint8_t>(counter_ >> 8),
              static_cast<uint8_t>(counter_)};
    }
    return EncodeUniqueId(id);
}

std::string NewUniqueId() {
    // The increasing order holds within one generator, so the whole process has to share this one.
    static UniqueIdGenerator generator;
    return generator.Next();
}

WorkerIdGenerator::WorkerIdGenerator(IdClock clock, std::optional<uint16_t> machineId)
    : clock_(OrSystemClock(std::move(clock))),
      machine_(machineId ? *machineId : static_cast<uint16_t>(MachineHash())) {}

Result<uint64_t> WorkerIdGenerator::NextId() {
    std::lock_guard lock(mutex_);
    const auto sinceEpoch = clock_().time_since_epoch() - std::chrono::seconds(kEpochSeconds);
    const int64_t unit = std::chrono::floor<std::chrono::milliseconds>(sinceEpoch).count() / 10;
    // Tested on the raw duration because the division by 10 rounds towards zero: 5 ms before the
    // epoch also gives unit 0. Returning here leaves lastUnit_ and sequence_ untouched.
    if (sinceEpoch.count() < 0) return Fail("clock is before the id epoch");
    if (unit > lastUnit_) {
        lastUnit_ = unit;
        sequence_ = 0;
    } else {
        // The same unit (or the clock went back): next sequence number, and
        // the next unit once the sequence is used up.
        sequence_ = (sequence_ + 1) & 0xFF;
        if (sequence_ == 0) ++lastUnit_;
    }
    if (lastUnit_ >= (int64_t{1} << kTimeBits)) return Fail("over the time limit");
    // The three fields take 63 bits, so the top bit stays clear. Unit 1, sequence 2 and machine 3
    // give (1 << 24) | (2 << 16) | 3 = 16908291.
    return (static_cast<uint64_t>(lastUnit_) << (kSequenceBits + kMachineBits)) |
           (uint64_t{sequence_} << kMachineBits) | machine_;
}

}  // namespace framework
