#pragma once
// A first-in first-out queue of fixed capacity shared by any number of
// producers and consumers: Put waits while the queue is full, Take while it is
// empty (TakeUntil no longer than its deadline, TryTake not at all). Close
// wakes every waiter; after it Put drops its value and Take drains what is
// left, then returns none. CloseAndClear drops what is left too, so every
// Take returns none at once.
//
// A consumer that serves several queues (the push hub takes from four) waits
// on a condition of its own and hands each queue a put notice: the queue calls
// it after every value it took in, with its own lock released, so the notice
// may take the consumer's lock (which must not be held over a Put).
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

namespace framework {

template <class T>
class BoundedQueue {
public:
    using PutNotice = std::function<void()>;

    explicit BoundedQueue(size_t capacity, PutNotice onPut = nullptr)
        : capacity_(capacity ? capacity : 1), onPut_(std::move(onPut)) {}
    BoundedQueue(const BoundedQueue&) = delete;
    BoundedQueue& operator=(const BoundedQueue&) = delete;

    // Returns false when the queue was closed (the value is dropped).
    bool Put(T value) {
        {
            std::unique_lock lock(mutex_);
            if (!closed_ && items_.size() >= capacity_) {
                ++waitingPuts_;
                notFull_.wait(lock, [&] { return closed_ || items_.size() < capacity_; });
                --waitingPuts_;
            }
            if (closed_) return false;
            items_.push_back(std::move(value));
            notEmpty_.notify_one();
        }
        if (onPut_) onPut_();
        return true;
    }

    std::optional<T> Take() {
        std::unique_lock lock(mutex_);
        notEmpty_.wait(lock, [&] { return closed_ || !items_.empty(); });
        return PopLocked();
    }

    // The first value when one is queued, else none at once.
    std::optional<T> TryTake() {
        std::lock_guard lock(mutex_);
        return PopLocked();
    }

    // As Take, but returns none also when the deadline passes first.
    template <class Clock, class Duration>
    std::optional<T> TakeUntil(const std::chrono::time_point<Clock, Duration>& deadline) {
        std::unique_lock lock(mutex_);
        notEmpty_.wait_until(lock, deadline, [&] { return closed_ || !items_.empty(); });
        return PopLocked();
    }

    void Close() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        notFull_.notify_all();
        notEmpty_.notify_all();
    }

    // Close, and the values still queued are dropped; returns how many.
    size_t CloseAndClear() {
        std::deque<T> dropped;
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
            dropped.swap(items_);
        }
        notFull_.notify_all();
        notEmpty_.notify_all();
        return dropped.size();
    }

    size_t Size() const {
        std::lock_guard lock(mutex_);
        return items_.size();
    }
    size_t Capacity() const { return capacity_; }
    // Puts now waiting for room (tests and diagnostics).
    size_t WaitingPuts() const {
        std::lock_guard lock(mutex_);
        return waitingPuts_;
    }

private:
    // The first value, or none for an empty queue; mutex_ held.
    std::optional<T> PopLocked() {
        if (items_.empty()) return std::nullopt;
        T value = std::move(items_.front());
        items_.pop_front();
        notFull_.notify_one();
        return value;
    }

    const size_t capacity_;
    const PutNotice onPut_;
    mutable std::mutex mutex_;
    std::condition_variable notFull_;
    std::condition_variable notEmpty_;
    std::deque<T> items_;
    bool closed_ = false;
    size_t waitingPuts_ = 0;
};

}  // namespace framework
