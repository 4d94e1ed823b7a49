#pragma once
// A websocket client stand-in for the hub: records the frames written to it
// and can be told to fail its writes or to stall as a client that stopped
// reading (it then waits out the hub's time-out and fails).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "test_support.hpp"
#include "websocket_service/hub.hpp"

namespace testing_support {

class FakeConnection : public websocket_service::Connection {
public:
    enum class Mode { Ok, Fail, Stall };
    explicit FakeConnection(Mode mode = Mode::Ok) : mode_(mode) {}
    void SetMode(Mode mode) { mode_ = mode; }

    std::future<framework::Status> StartWrite(std::string frame) override {
        ++writes;
        std::promise<framework::Status> done;
        auto result = done.get_future();
        if (mode_ == Mode::Fail) {
            done.set_value(framework::Fail("broken pipe"));
            return result;
        }
        if (mode_ == Mode::Stall) {
            // Never written: the hub gives up at its time-out.
            std::lock_guard lock(mutex_);
            stalled_.push_back(std::move(done));
            return result;
        }
        {
            std::lock_guard lock(mutex_);
            frames_.push_back(std::move(frame));
        }
        cv_.notify_all();
        done.set_value({});
        return result;
    }
    void Abort() override {
        aborted = true;
        closed = true;
    }
    void Close() override { closed = true; }

    // Waits until at least n frames arrived (or the limit passed); returns them.
    std::vector<std::string> WaitFrames(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, limit, [&] { return frames_.size() >= n; });
        return frames_;
    }
    std::vector<std::string> Frames() {
        std::lock_guard lock(mutex_);
        return frames_;
    }

    std::atomic<int> writes{0};
    std::atomic<bool> closed{false};
    std::atomic<bool> aborted{false};

private:
    std::atomic<Mode> mode_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::string> frames_;
    std::vector<std::promise<framework::Status>> stalled_;
};

// A hub running on its own thread for one test.
class RunningHub {
public:
    explicit RunningHub(std::chrono::milliseconds writeTimeout = websocket_service::kDefaultWriteTimeout,
                        std::shared_ptr<const framework::Clock> clock = nullptr)
        : hub(writeTimeout, std::move(clock)), thread_([this] { hub.Run(); }) {}
    ~RunningHub() {
        hub.Stop();
        thread_.join();
    }
    // Subscribes a connection proving `user` by the sign-in `signIn` (by
    // default the user's one sign-in) and waits until the hub lists it.
    void Join(const std::string& name, std::shared_ptr<websocket_service::Connection> conn, int64_t user = 1,
              std::string signIn = "") {
        if (signIn.empty()) signIn = SignInOf(user);
        hub.SubscribeWebSocket().Put({name, std::move(conn), user, std::move(signIn)});
        testing_support::WaitFor([&] { return Has(name); }, std::chrono::seconds(5));
    }
    static std::string SignInOf(int64_t user) { return "sign-in of user " + std::to_string(user); }
    bool Has(const std::string& name) {
        for (const auto& n : hub.SubscriberNames())
            if (n == name) return true;
        return false;
    }

    websocket_service::Hub hub;

private:
    std::thread thread_;
};

}  // namespace testing_support
