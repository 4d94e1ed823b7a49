#pragma once
// The push-event hub: one thread that owns the list of connected websocket
// clients and writes every published event to the clients of its user.
//
// Every client proved a sign-in at its handshake: it receives only the events
// of that sign-in's user (Event::CrvUserId), and it is closed once that
// sign-in ends (sign-out, a new sign-in, account deletion). An event of no
// user reaches nobody. Mail headers, contacts and notifications thus never
// reach a process that merely connects to the local port.
//
// Producers on any thread hand an Event to Publish() (the application's event
// builders, events.hpp) and go on; they never touch a connection. Publish and
// EndSignIn are the producers' side of the hub: a test that wants to read what
// the program published derives from the hub and records there. The hub takes new clients, events, the names
// of leaving clients and the sign-ins that ended from four bounded queues
// (capacity 10 each); a put on a full queue waits until the hub has taken an
// item. Work the hub raises itself (the join event of a new client, dropping a
// client whose write failed, the leave event of a dropped client) never goes
// through the queues.
//
// Only an event's Content reaches the clients: one text frame holding its JSON
// text (with '<', '>' and '&' written as \u escapes) and a line feed. Each
// frame write has a time-out; a write that fails or times out drops that
// client, so a client that stops reading cannot hold up the hub, and through
// the full publish queue every producer, for longer than the time-out.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/bounded_queue.hpp"
#include "framework/clock.hpp"
#include "framework/error.hpp"

namespace websocket_service {

using Json = nlohmann::ordered_json;

enum EventType : int {
    EventJoin = 0,   // a client joined; also the kind of every application event
    EventLeave = 1,  // a client left
};

// One item of the publish queue.
struct Event {
    EventType Type = EventJoin;
    std::string User;       // client name of a join or leave; empty otherwise
    int64_t Timestamp = 0;  // Unix seconds of a join or leave; 0 otherwise
    Json Content;           // what the clients receive
    // The signed-in user (cloud id) whose event this is: only the clients
    // that proved this user receive it; 0 reaches no client.
    int64_t CrvUserId = 0;
};

// One client connection as the hub sees it. The hub alone writes to it and
// closes it once it holds the subscriber.
class Connection {
public:
    virtual ~Connection() = default;
    // Starts writing one text frame after those started before; the result is
    // ready once the frame was written or the write failed.
    virtual std::future<framework::Status> StartWrite(std::string frame) = 0;
    // Ends the connection (the client's read loop then ends).
    virtual void Close() = 0;
    // Ends the connection at once, also while a write is stuck.
    virtual void Abort() { Close(); }
};

// A client as its handshake proved it.
struct Subscriber {
    std::string Name;
    std::shared_ptr<Connection> Conn;
    int64_t CrvUserId = 0;  // the user whose events it receives
    // The key of the sign-in it proved (never the token itself): the client
    // is closed when that sign-in ends.
    std::string SignIn;
    // When set, kept once the hub has handled the subscription: the client
    // is then among the subscribers (or was refused), and every event
    // published later reaches it. Its join frame follows.
    std::shared_ptr<std::promise<void>> Handled = nullptr;
};

// The default bound on one frame write.
inline constexpr std::chrono::milliseconds kDefaultWriteTimeout{10000};
// Capacity of each of the four queues.
inline constexpr std::size_t kQueueCapacity = 10;
// How many ended sign-ins the hub remembers, so that a client whose handshake
// proved its sign-in just before the end, and that reaches the hub just after
// it, is closed too. The window is a few milliseconds; the bound only keeps
// the list small.
inline constexpr std::size_t kEndedSignInsKept = 256;

// An event made now: Timestamp is the current Unix time.
Event NewEvent(EventType type, std::string user, Json content, int64_t crvUserId = 0);

// The frame text of a content value: its JSON text, HTML-sensitive characters
// escaped (lib::HtmlSafeJson), and a line feed.
std::string FrameText(const Json& content);

// Whether a subscriber of exactly that name is in the list.
bool isUserExist(const std::vector<Subscriber>& subscribers, const std::string& name);

// A new client name: 33 characters from "0"-"9", "A"-"X" and "a"-"x", each
// drawn independently from an unpredictable source.
std::string CreateRandSocketUser();

class Hub {
public:
    // The write time-out runs on `clock` (the system clock when none is given;
    // tests hand a FakeClock to decide when a stalled write times out).
    explicit Hub(std::chrono::milliseconds writeTimeout = kDefaultWriteTimeout,
                 std::shared_ptr<const framework::Clock> clock = nullptr);
    // Stops the hub (see Stop).
    virtual ~Hub();
    Hub(const Hub&) = delete;
    Hub& operator=(const Hub&) = delete;

    // The queues producers put on. A put waits while its queue is full; it
    // is refused (false, the item dropped) once the hub is stopped, also a put
    // that was waiting. Only the hub takes from them.
    framework::BoundedQueue<Subscriber>& SubscribeWebSocket() { return subscribe_; }
    framework::BoundedQueue<Event>& PublishWebSocketEvent() { return publish_; }
    framework::BoundedQueue<std::string>& UnsubscribeWebSocket() { return unsubscribe_; }

    // Puts the name on the unsubscribe queue; waits while it is full.
    void Leave(std::string name) { unsubscribe_.Put(std::move(name)); }
    // Puts the event on the publish queue; waits while it is full. False (the
    // event dropped) once the hub is stopped, also for a put that was waiting.
    virtual bool Publish(Event event) { return publish_.Put(std::move(event)); }
    // Ends a sign-in (by its key): from the return on, no frame is written to
    // its clients, whatever is published next; the hub then closes them (not
    // even the leave frames of each other reach them), and a client of that
    // sign-in that subscribes later is closed at once. Waits while the queue
    // of ended sign-ins is full.
    virtual void EndSignIn(std::string key);

    // The hub loop on the caller's thread: takes items until Stop.
    void Run();
    // Runs the loop on a thread of the hub's own (nothing when it runs
    // already or was stopped).
    void Start();
    // Makes Run return after the item it is handling: a frame write it waits
    // for is given up at once. Puts that wait for room return (their items
    // dropped) and every later put is refused. The loop closes every client
    // on its way out. Waits for the hub's own thread (Start) to end.
    // Idempotent; not from the hub's thread.
    void Stop();

    // Writes the event to every subscriber of its user, then drops those whose
    // write failed. Hub thread only.
    void BroadcastWebSocket(const Event& event);

    // A copy of the client names in list order (taken under the lock, for
    // tests and diagnostics).
    std::vector<std::string> SubscriberNames() const;

private:
    // The put notice of each queue: wakes the hub loop.
    void Wake();
    bool AnyQueued() const;

    void HandleSubscribe(Subscriber subscriber);
    void HandleEndSignIn(const std::string& key);
    bool SignInEnded(const std::string& key) const;  // takes mutex_
    void Remove(const std::string& name);
    void DrainOwnWork();
    // Closes and forgets every client (the loop's last step). Hub thread only.
    void CloseAll();

    std::chrono::milliseconds writeTimeout_;
    std::shared_ptr<const framework::Clock> clock_;
    mutable std::mutex mutex_;
    std::condition_variable ready_;  // an item was queued, or stop
    framework::BoundedQueue<Subscriber> subscribe_;
    framework::BoundedQueue<Event> publish_;
    framework::BoundedQueue<std::string> unsubscribe_;
    framework::BoundedQueue<std::string> endSignIn_;
    bool stop_ = false;  // guarded by mutex_; stopping_ mirrors it for the write waits
    std::atomic<bool> stopping_{false};
    std::mutex threadMutex_;  // serialises Start and Stop
    std::thread thread_;
    unsigned turn_ = 0;  // which queue is looked at first, rotated per take

    // Owned by the hub thread; names are copied out under mutex_ for readers.
    std::vector<Subscriber> subscribers_;
    std::vector<std::string> names_;
    // Removals the hub raised itself, done in the order they arose.
    std::deque<std::string> ownRemovals_;
    // Clients whose write failed and that wait for their removal: no further
    // frame is written to them.
    std::vector<std::string> failed_;
    bool draining_ = false;
    // The most recent ended sign-ins, oldest first; guarded by mutex_ (a
    // producer's EndSignIn records the end before the hub takes it up).
    std::deque<std::string> endedSignIns_;
};

}  // namespace websocket_service
