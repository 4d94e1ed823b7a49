#pragma once
// A Dialer whose connections play the server's side of a scripted SMTP
// dialogue, for tests of the mail client and of what calls it. Hand it to the
// client as SendOptions::ConnectWith (or to an engine as its SMTP dialer).
//
// Script lines, in order:
//   "S: text"     the server sends the line;
//   "C: text"     the client must send exactly this line next;
//   "C: <data>"   the client sends message data: every line up to and
//                 including the line "." is taken and kept (Data());
//   "TLS"         the client starts TLS here, which succeeds;
//   "TLS! text"   the client starts TLS here, which fails with that text;
//   "DROP"        the server closes the connection: reads end;
//   "STALL"       the server says nothing more: the next read times out.
// Anything the client does against the script is a mismatch; the transport
// then fails that call. Finished() says whether the whole script was played.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "smtp/transport.hpp"

namespace testing_support {

class TranscriptTransport final : public smtp::Transport {
public:
    explicit TranscriptTransport(std::vector<std::string> script) : script_(std::move(script)) {}

    framework::Status Write(std::string_view bytes, smtp::Millis) override {
        if (closed_) return framework::Fail("use of closed network connection", framework::ErrorKind::Unavailable);
        pending_.append(bytes);
        for (size_t crlf; (crlf = pending_.find("\r\n")) != std::string::npos;) {
            std::string line = pending_.substr(0, crlf);
            pending_.erase(0, crlf + 2);
            if (inData_) {
                data_ += line + "\r\n";
                if (line == ".") inData_ = false;
                continue;
            }
            if (next_ < script_.size() && script_[next_] == "C: <data>") {
                ++next_;
                data_ += line + "\r\n";
                inData_ = line != ".";
                continue;
            }
            if (next_ >= script_.size() || script_[next_] != "C: " + line)
                return Mismatch("client sent \"" + line + "\"");
            sent_.push_back(line);
            ++next_;
        }
        return {};
    }

    framework::Result<std::string> ReadLine(smtp::Millis) override {
        if (closed_) return framework::Fail("use of closed network connection", framework::ErrorKind::Unavailable);
        if (next_ < script_.size() && (script_[next_] == "DROP" || script_[next_] == "STALL"))
            silent_ = script_[next_++];
        if (silent_ == "STALL") return framework::Fail("i/o timeout: no progress", framework::ErrorKind::Unavailable);
        if (next_ >= script_.size() || !silent_.empty())
            return framework::Fail("EOF: the server closed the connection", framework::ErrorKind::Unavailable);
        if (!script_[next_].starts_with("S: ")) return Mismatch("client waits for a reply");
        return script_[next_++].substr(3);
    }

    framework::Status StartTls(const smtp::TlsOptions& tls, smtp::Millis) override {
        tlsOptions_ = tls;
        if (next_ < script_.size() && script_[next_] == "TLS") {
            ++next_;
            tls_ = true;
            return {};
        }
        if (next_ < script_.size() && script_[next_].starts_with("TLS! ")) {
            return framework::Fail(script_[next_++].substr(5), framework::ErrorKind::Unauthorized);
        }
        return Mismatch("client starts TLS");
    }

    bool IsTls() const override { return tls_; }
    void Close() override { closed_ = true; }

    // Every script line was played, with no mismatch.
    bool Finished() const { return next_ == script_.size() && mismatches_.empty(); }
    std::string Report() const {
        std::string out;
        for (const auto& m : mismatches_) out += m + "\n";
        out += "played " + std::to_string(next_) + " of " + std::to_string(script_.size()) + " script lines";
        if (next_ < script_.size()) out += "; next: " + script_[next_];
        return out;
    }
    const std::string& Data() const { return data_; }
    const std::vector<std::string>& Sent() const { return sent_; }
    const smtp::TlsOptions& LastTls() const { return tlsOptions_; }
    bool Closed() const { return closed_; }

private:
    std::unexpected<framework::Error> Mismatch(std::string what) {
        std::string expected = next_ < script_.size() ? script_[next_] : std::string("<end of script>");
        mismatches_.push_back(what + " where the script has " + expected);
        return framework::Fail("transcript mismatch: " + mismatches_.back(), framework::ErrorKind::Other);
    }

    std::vector<std::string> script_;
    size_t next_ = 0;
    std::string pending_;
    std::string data_;
    bool inData_ = false;
    std::string silent_;  // "DROP" or "STALL" once played
    std::vector<std::string> sent_;
    std::vector<std::string> mismatches_;
    bool tls_ = false;
    bool closed_ = false;
    smtp::TlsOptions tlsOptions_;
};

// Hands out one transport per dial, each with the next script; records where
// it dialled. A dial without a script left fails like a refused connection.
class TranscriptDialer final : public smtp::Dialer {
public:
    explicit TranscriptDialer(std::vector<std::vector<std::string>> scripts) : scripts_(std::move(scripts)) {}

    framework::Result<std::unique_ptr<smtp::Transport>> Dial(const std::string& host, const std::string& port,
                                                             smtp::Millis) override {
        std::lock_guard lock(mutex_);
        dialled_.push_back(host + ":" + port);
        if (transports_.size() >= scripts_.size())
            return framework::Fail("dial tcp " + host + ":" + port + ": connect: Connection refused",
                                   framework::ErrorKind::Unavailable);
        auto owned = std::make_unique<Owned>(std::make_shared<TranscriptTransport>(scripts_[transports_.size()]));
        transports_.push_back(owned->inner);
        return std::unique_ptr<smtp::Transport>(std::move(owned));
    }

    std::shared_ptr<TranscriptTransport> Transport(size_t i) {
        std::lock_guard lock(mutex_);
        return i < transports_.size() ? transports_[i] : nullptr;
    }
    std::vector<std::string> Dialled() {
        std::lock_guard lock(mutex_);
        return dialled_;
    }

private:
    // The client owns its transport; the test keeps looking at it afterwards.
    struct Owned final : smtp::Transport {
        explicit Owned(std::shared_ptr<TranscriptTransport> t) : inner(std::move(t)) {}
        framework::Status Write(std::string_view b, smtp::Millis l) override { return inner->Write(b, l); }
        framework::Result<std::string> ReadLine(smtp::Millis l) override { return inner->ReadLine(l); }
        framework::Status StartTls(const smtp::TlsOptions& t, smtp::Millis l) override { return inner->StartTls(t, l); }
        bool IsTls() const override { return inner->IsTls(); }
        void Close() override { inner->Close(); }
        std::shared_ptr<TranscriptTransport> inner;
    };

    std::mutex mutex_;
    std::vector<std::vector<std::string>> scripts_;
    std::vector<std::shared_ptr<TranscriptTransport>> transports_;
    std::vector<std::string> dialled_;
};

}  // namespace testing_support
