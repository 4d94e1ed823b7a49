#include "websocket_service/hub.hpp"

#include <algorithm>
#include <array>
#include <stdexcept>

#include <openssl/rand.h>

#include "framework/log.hpp"
#include "lib/helpers.hpp"

namespace websocket_service {

namespace {
// How often a wait for a frame write looks whether the hub was stopped.
constexpr std::chrono::milliseconds kStopCheck{50};
}  // namespace

Event NewEvent(EventType type, std::string user, Json content, int64_t crvUserId) {
    Event e;
    e.Type = type;
    e.User = std::move(user);
    e.CrvUserId = crvUserId;
    e.Timestamp =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    e.Content = std::move(content);
    return e;
}

std::string FrameText(const Json& content) { return lib::HtmlSafeJson(content) + '\n'; }

bool isUserExist(const std::vector<Subscriber>& subscribers, const std::string& name) {
    return std::any_of(subscribers.begin(), subscribers.end(), [&](const Subscriber& s) { return s.Name == name; });
}

std::string CreateRandSocketUser() {
    static constexpr std::string_view kAlphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXabcdefghijklmnopqrstuvwx";
    static_assert(kAlphabet.size() == 58);
    constexpr size_t kLength = 33;
    // Bytes below 232 (4 x 58) map uniformly onto the alphabet; others are drawn again.
    std::string name;
    name.reserve(kLength);
    std::array<unsigned char, 64> pool{};
    while (name.size() < kLength) {
        if (RAND_bytes(pool.data(), static_cast<int>(pool.size())) != 1)
            throw std::runtime_error("no secure random source");
        for (unsigned char b : pool) {
            if (b >= 232) continue;
            name += kAlphabet[b % 58];
            if (name.size() == kLength) break;
        }
    }
    return name;
}

Hub::Hub(std::chrono::milliseconds writeTimeout, std::shared_ptr<const framework::Clock> clock)
    : writeTimeout_(writeTimeout),
      clock_(clock ? std::move(clock) : std::make_shared<framework::SystemClock>()),
      subscribe_(kQueueCapacity, [this] { Wake(); }),
      publish_(kQueueCapacity, [this] { Wake(); }),
      unsubscribe_(kQueueCapacity, [this] { Wake(); }),
      endSignIn_(kQueueCapacity, [this] { Wake(); }) {}

Hub::~Hub() { Stop(); }

void Hub::Wake() {
    // Under the loop's lock: the loop is either before its look at the
    // queues or already waiting, so the notice cannot fall between the two.
    std::lock_guard lock(mutex_);
    ready_.notify_one();
}

bool Hub::AnyQueued() const {
    return subscribe_.Size() > 0 || publish_.Size() > 0 || unsubscribe_.Size() > 0 || endSignIn_.Size() > 0;
}

void Hub::Stop() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
        stopping_ = true;
        // Closed under the hub's lock: no put gets in after the stop.
        subscribe_.Close();
        publish_.Close();
        unsubscribe_.Close();
        endSignIn_.Close();
    }
    ready_.notify_all();
    std::lock_guard guard(threadMutex_);
    if (thread_.joinable()) thread_.join();
}

void Hub::Start() {
    std::lock_guard guard(threadMutex_);
    if (thread_.joinable() || stopping_) return;
    thread_ = std::thread([this] { Run(); });
}

void Hub::CloseAll() {
    for (auto& s : subscribers_)
        if (s.Conn) s.Conn->Close();
    subscribers_.clear();
    failed_.clear();
    ownRemovals_.clear();
    std::lock_guard lock(mutex_);
    names_.clear();
}

void Hub::Run() {
    for (;;) {
        std::optional<Subscriber> joined;
        std::optional<Event> event;
        std::optional<std::string> leaving;
        std::optional<std::string> ended;
        {
            std::unique_lock lock(mutex_);
            ready_.wait(lock, [&] { return stop_ || AnyQueued(); });
            if (stop_) {
                lock.unlock();
                CloseAll();
                return;
            }
            // Any ready queue may win; rotating the first one looked at keeps
            // a busy queue from starving the others.
            auto take = [](auto& queue, auto& into) {
                into = queue.TryTake();
                return into.has_value();
            };
            for (unsigned i = 0; i < 4; ++i) {
                const unsigned queue = (turn_ + i) % 4;
                if (queue == 0 && take(subscribe_, joined)) break;
                if (queue == 1 && take(publish_, event)) break;
                if (queue == 2 && take(unsubscribe_, leaving)) break;
                if (queue == 3 && take(endSignIn_, ended)) break;
            }
            turn_ = (turn_ + 1) % 4;
        }
        if (joined) HandleSubscribe(std::move(*joined));
        if (event) BroadcastWebSocket(*event);
        if (leaving) {
            Remove(*leaving);
            DrainOwnWork();
        }
        if (ended) HandleEndSignIn(*ended);
    }
}

void Hub::HandleSubscribe(Subscriber subscriber) {
    const auto handled = std::move(subscriber.Handled);
    if (isUserExist(subscribers_, subscriber.Name)) {
        logs::Info("Old user:", subscriber.Name, ";WebSocket:", true);
        if (handled) handled->set_value();
        return;
    }
    // Its sign-in ended while the client was on its way here.
    if (SignInEnded(subscriber.SignIn)) {
        if (subscriber.Conn) subscriber.Conn->Close();
        logs::Error("WebSocket closed:", subscriber.Name);
        if (handled) handled->set_value();
        return;
    }
    std::string name = subscriber.Name;
    const int64_t user = subscriber.CrvUserId;
    subscribers_.push_back(std::move(subscriber));
    {
        std::lock_guard lock(mutex_);
        names_.push_back(name);
    }
    // Before the join frame: the client's handshake may wait for this, and
    // the frame's write for the handshake.
    if (handled) handled->set_value();
    logs::Info("New user:", name, ";WebSocket:", true);
    BroadcastWebSocket(NewEvent(EventJoin, name, Json(""), user));
}

void Hub::EndSignIn(std::string key) {
    if (key.empty()) return;
    {
        std::lock_guard lock(mutex_);
        endedSignIns_.push_back(key);
        if (endedSignIns_.size() > kEndedSignInsKept) endedSignIns_.pop_front();
    }
    endSignIn_.Put(std::move(key));
}

bool Hub::SignInEnded(const std::string& key) const {
    std::lock_guard lock(mutex_);
    return std::find(endedSignIns_.begin(), endedSignIns_.end(), key) != endedSignIns_.end();
}

void Hub::HandleEndSignIn(const std::string& key) {
    // All of the sign-in's clients are marked first, so that none of them
    // receives the leave frame of another before its own removal.
    for (const auto& s : subscribers_) {
        if (s.SignIn != key) continue;
        failed_.push_back(s.Name);
        ownRemovals_.push_back(s.Name);
    }
    DrainOwnWork();
}

void Hub::BroadcastWebSocket(const Event& event) {
    if (stopping_) return;
    const std::string frame = FrameText(event.Content);
    // The writes to all clients run side by side; each has the time-out from
    // the start of the pass. A client that stopped reading thus costs the
    // pass at most one time-out, however many such clients there are.
    std::vector<const Subscriber*> targets;
    {
        std::lock_guard lock(mutex_);
        for (const auto& s : subscribers_) {
            if (!s.Conn || event.CrvUserId == 0 || s.CrvUserId != event.CrvUserId) continue;
            if (std::find(failed_.begin(), failed_.end(), s.Name) != failed_.end()) continue;
            // Ended, and waiting for the hub to close it.
            if (std::find(endedSignIns_.begin(), endedSignIns_.end(), s.SignIn) != endedSignIns_.end()) continue;
            targets.push_back(&s);
        }
    }
    std::vector<std::pair<const Subscriber*, std::future<framework::Status>>> writes;
    writes.reserve(targets.size());
    for (const auto* s : targets) writes.emplace_back(s, s->Conn->StartWrite(frame));
    const auto passStart = clock_->Now();
    const framework::Clock::Duration timeout = writeTimeout_;
    for (auto& [s, result] : writes) {
        bool ok = false;
        if (result.valid()) {
            // What is left of the pass's time-out (never more: the clock may
            // be set back meanwhile).
            auto left = std::clamp(timeout - (clock_->Now() - passStart), framework::Clock::Duration::zero(), timeout);
            // The wait looks at the stop flag at least every kStopCheck, so
            // that Stop does not wait out a stalled client's time-out.
            bool ready = clock_->WaitFor(left, [&](framework::Clock::Duration limit) {
                for (;;) {
                    const auto slice = std::min<framework::Clock::Duration>(limit, kStopCheck);
                    if (result.wait_for(slice) == std::future_status::ready) return true;
                    limit -= slice;
                    if (stopping_ || limit <= framework::Clock::Duration::zero()) return stopping_.load();
                }
            });
            // Stopped: the clients are closed on the way out.
            if (stopping_) return;
            if (ready) {
                ok = result.get().has_value();
            } else {
                s->Conn->Abort();
            }
        }
        if (!ok) {
            failed_.push_back(s->Name);
            ownRemovals_.push_back(s->Name);
        }
    }
    DrainOwnWork();
}

void Hub::DrainOwnWork() {
    // A removal broadcasts a leave event, which may fail more writes; those
    // removals queue behind the current ones instead of nesting.
    if (draining_) return;
    draining_ = true;
    while (!ownRemovals_.empty()) {
        std::string name = std::move(ownRemovals_.front());
        ownRemovals_.pop_front();
        Remove(name);
    }
    draining_ = false;
}

void Hub::Remove(const std::string& name) {
    auto it =
        std::find_if(subscribers_.begin(), subscribers_.end(), [&](const Subscriber& s) { return s.Name == name; });
    if (it == subscribers_.end()) return;
    Subscriber gone = std::move(*it);
    subscribers_.erase(it);
    failed_.erase(std::remove(failed_.begin(), failed_.end(), name), failed_.end());
    {
        std::lock_guard lock(mutex_);
        auto n = std::find(names_.begin(), names_.end(), name);
        if (n != names_.end()) names_.erase(n);
    }
    if (gone.Conn) gone.Conn->Close();
    logs::Error("WebSocket closed:", name);
    BroadcastWebSocket(NewEvent(EventLeave, name, Json(""), gone.CrvUserId));
}

std::vector<std::string> Hub::SubscriberNames() const {
    std::lock_guard lock(mutex_);
    return names_;
}

}  // namespace websocket_service
