#pragma once
// A push hub that writes down, on the producer's thread, every event
// published to it and every sign-in ended through it, before it takes them
// as any hub does (its thread runs from its making). A test reads what the
// program published at once, without a client and without waiting.
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "websocket_service/hub.hpp"

namespace testing_support {

// What recording hubs wrote down, in order; the hubs of the engines one test
// builds may share one.
class PushRecord {
public:
    void Add(const websocket_service::Event& event) {
        std::lock_guard lock(mutex_);
        events_.push_back(event);
    }
    void AddEnded(const std::string& key) {
        std::lock_guard lock(mutex_);
        ended_.push_back(key);
    }
    std::vector<websocket_service::Event> Events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    // The keys of the sign-ins ended, in order.
    std::vector<std::string> EndedSignIns() const {
        std::lock_guard lock(mutex_);
        return ended_;
    }
    void Clear() {
        std::lock_guard lock(mutex_);
        events_.clear();
        ended_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<websocket_service::Event> events_;
    std::vector<std::string> ended_;
};

class RecordingHub final : public websocket_service::Hub {
public:
    explicit RecordingHub(std::shared_ptr<PushRecord> record = std::make_shared<PushRecord>())
        : record_(std::move(record)) {
        Start();
    }
    ~RecordingHub() override { Stop(); }

    bool Publish(websocket_service::Event event) override {
        record_->Add(event);
        return Hub::Publish(std::move(event));
    }
    void EndSignIn(std::string key) override {
        record_->AddEnded(key);
        Hub::EndSignIn(std::move(key));
    }
    PushRecord& Record() { return *record_; }

private:
    std::shared_ptr<PushRecord> record_;
};

}  // namespace testing_support
