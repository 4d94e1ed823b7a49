/*
 * Plays an IMAP server in memory, so that client code can run without a network. The dialer hands
 * out streams that share one server object; what the client writes is cut into command lines,
 * recorded there and answered at once into the stream's own output buffer, from which later reads
 * are served. Set the greeting, respond and failAtCall before the first dial, since they are read
 * without a lock; afterwards the counters and the recorded commands show what the client did.
 */
#pragma once
// A scripted IMAP server behind the Stream seam: each command line the client
// writes is answered by a responder, and any Read or Write can be made to
// fail (the Nth call) or the server to stall (no answer: the read times out
// at once, without waiting).
#include <poll.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "imap/stream.hpp"

namespace testing_support {

struct FakeImapServer {
    std::string greeting = "* OK [CAPABILITY IMAP4rev1 SASL-IR AUTH=XOAUTH2 IDLE] ready\r\n";
    // The answer to one command line (without its tag); {} = stall. The
    // default knows LOGIN alice/secret, XOAUTH2, SELECT, EXAMINE, CAPABILITY
    // and LOGOUT, and answers OK to the rest.
    std::function<std::string(const std::string& tag, const std::string& command)> respond;
    // The Nth Read or Write (counted over every connection, from 1) fails.
    int failAtCall = 0;

    // Atomic, so that streams on different threads can count together. Step counts a call before
    // deciding whether it fails, so the failing call is included.
    std::atomic<int> calls{0};
    std::atomic<int> dials{0};
    // Guards commands alone. While a client thread may still be writing, read the list through
    // Commands(), which copies it under the lock.
    std::mutex mutex;
    std::vector<std::string> commands;  // every command line received, tags stripped

    std::vector<std::string> Commands() {
        std::lock_guard lock(mutex);
        return commands;
    }

    // Static and without state, so a custom respond can answer one command itself and pass the
    // rest here. Even IDLE gets a plain tagged OK, with no continuation line.
    static std::string Default(const std::string& tag, const std::string& command) {
        auto ok = [&](const std::string& text) { return tag + " OK " + text + "\r\n"; };
        if (command.starts_with("LOGIN "))
            return command == "LOGIN \"alice\" \"secret\""
                       ? ok("[CAPABILITY IMAP4rev1 IDLE MOVE UIDPLUS] Logged in")
                       : tag + " NO [AUTHENTICATIONFAILED] Authentication failed.\r\n";
        if (command.starts_with("AUTHENTICATE XOAUTH2 ")) return ok("[CAPABILITY IMAP4rev1 IDLE] Logged in");
        if (command.starts_with("SELECT ") || command.starts_with("EXAMINE "))
            return "* 3 EXISTS\r\n* 0 RECENT\r\n* OK [UIDVALIDITY 7] Ok\r\n* OK [UIDNEXT 4] Ok\r\n" +
                   ok(command.starts_with("SELECT") ? "[READ-WRITE] Select completed"
                                                    : "[READ-ONLY] Examine completed");
        if (command == "CAPABILITY") return "* CAPABILITY IMAP4rev1 IDLE\r\n" + ok("Capability completed");
        if (command == "LOGOUT") return "* BYE Logging out\r\n" + ok("Logout completed");
        return ok("done");
    }
};

class FakeImapStream final : public imap::Stream {
public:
    explicit FakeImapStream(std::shared_ptr<FakeImapServer> server) : server_(std::move(server)) {
        // The greeting is copied here, so a later change to it reaches new connections only.
        out_ = server_->greeting;
    }

    framework::Status Write(std::string_view bytes, imap::Millis) override {
        if (auto f = Step(); !f) return f;
        in_.append(bytes);
        // One Write may carry part of a line or several lines. The loop runs until in_ holds no
        // complete line or literal; what remains waits for the next Write.
        while (true) {
            if (pendingLiteral_ > 0) {
                if (in_.size() < pendingLiteral_) return {};
                // The literal's bytes are dropped, not recorded. After "A1 APPEND x {5}\r\n", the
                // bytes "hello\r\n" lose their first five, the empty rest of the line completes
                // the command, and "APPEND x {5}\r\n" is recorded.
                in_.erase(0, pendingLiteral_);
                pendingLiteral_ = 0;
            }
            auto lf = in_.find("\r\n");
            if (lf == std::string::npos) return {};
            std::string line = in_.substr(0, lf);
            in_.erase(0, lf + 2);
            // "{n}" at the end: the literal follows after our continuation.
            if (line.ends_with("}") && line.rfind('{') != std::string::npos) {
                // stoul stops at the closing brace, so "{5}" gives 5.
                pendingLiteral_ = std::stoul(line.substr(line.rfind('{') + 1));
                out_ += "+ OK\r\n";
                command_ += line + "\r\n";
                continue;
            }
            Answer(command_ + line);
            command_.clear();
        }
    }

    framework::Result<size_t> Read(char* data, size_t size, imap::Millis) override {
        if (auto f = Step(); !f) return framework::Fail(f.error());
        if (closed_) return framework::Fail("use of closed network connection", framework::ErrorKind::Unavailable);
        if (out_.empty())
            return framework::Fail("i/o timeout: the fake server stalls", framework::ErrorKind::Unavailable);
        // A small buffer gets the answer in pieces; the rest stays for the next Read.
        size_t n = std::min(size, out_.size());
        out_.copy(data, n);
        out_.erase(0, n);
        return n;
    }

    framework::Result<Ready> Wait(int wakeFd, imap::Millis limit) override {
        // Buffered output wins over a wake-up. Wait does not go through Step, so it is not counted
        // for failAtCall.
        if (!out_.empty()) return Ready::Data;
        pollfd p{wakeFd, POLLIN, 0};
        // With a negative wakeFd, poll watches nothing and just sleeps for the limit. An error
        // from poll also ends as TimedOut.
        int rc = ::poll(&p, wakeFd >= 0 ? 1 : 0, static_cast<int>(limit.count()));
        return rc > 0 ? Ready::Woken : Ready::TimedOut;
    }

    void Close() override { closed_ = true; }

private:
    framework::Status Step() {
        int n = ++server_->calls;
        // Only the call with exactly this number fails and later ones succeed again, so a client
        // can recover on a new connection. 0 turns the failure off.
        if (server_->failAtCall > 0 && n == server_->failAtCall)
            return framework::Fail("connection reset by the fake server", framework::ErrorKind::Unavailable);
        return {};
    }

    void Answer(const std::string& line) {
        auto space = line.find(' ');
        std::string tag = line.substr(0, space);
        std::string command = space == std::string::npos ? std::string() : line.substr(space + 1);
        {
            std::lock_guard lock(server_->mutex);
            server_->commands.push_back(command);
        }
        // Runs after the lock is released, so a responder may call Commands() without a deadlock.
        out_ += server_->respond ? server_->respond(tag, command) : FakeImapServer::Default(tag, command);
    }

    std::shared_ptr<FakeImapServer> server_;
    std::string in_, out_, command_;
    size_t pendingLiteral_ = 0;
    bool closed_ = false;
};

class FakeImapDialer final : public imap::Dialer {
public:
    explicit FakeImapDialer(std::shared_ptr<FakeImapServer> server) : server_(std::move(server)) {}
    framework::Result<std::unique_ptr<imap::Stream>> Dial(const std::string&, const std::string&,
                                                          const std::optional<imap::TlsOptions>&,
                                                          imap::Millis) override {
        // Dialing ignores its arguments and has no scripted failure.
        ++server_->dials;
        return std::unique_ptr<imap::Stream>(std::make_unique<FakeImapStream>(server_));
    }

private:
    std::shared_ptr<FakeImapServer> server_;
};

}  // namespace testing_support
