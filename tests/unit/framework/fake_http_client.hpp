#pragma once
// A scripted HTTP client for unit tests: handed to the code under test (as
// a framework::HttpClient&, or to an engine through Shared()), it records
// every request and answers with what the test set (200 with an empty body
// until told otherwise), or runs the test's own handler.
//
//   testing_support::FakeHttpClient http;
//   http.Answer(200, R"({"access_token":"a"})");
//   ... code under test, given `http` or an engine built with
//       {.http = http.Shared()} ...
//   EXPECT_EQ(http.Last().Url, "https://provider.test/token");
//   http.Fail("Could not resolve host: provider.test");   // no answer
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "framework/http_client.hpp"

namespace testing_support {

class FakeHttpClient final : public framework::HttpClient {
public:
    using Handler = std::function<framework::Result<framework::HttpResponse>(const framework::HttpRequest&)>;

    FakeHttpClient() : client_(std::make_shared<Impl>()) {}
    FakeHttpClient(const FakeHttpClient&) = delete;
    FakeHttpClient& operator=(const FakeHttpClient&) = delete;

    framework::Result<framework::HttpResponse> Send(const framework::HttpRequest& request) override {
        return client_->Send(request);
    }
    // The same client, for an owner that keeps it (Engine::Peers::http); it
    // may outlive this object.
    std::shared_ptr<framework::HttpClient> Shared() const { return client_; }

    // Every later request gets this answer.
    void Answer(int status, std::string body = {}, framework::HeaderList headers = {}) {
        framework::HttpResponse response;
        response.Status = status;
        response.Body = std::move(body);
        for (auto& [name, value] : headers) response.Headers.Add(std::move(name), std::move(value));
        Set([response](const framework::HttpRequest&) -> framework::Result<framework::HttpResponse> {
            return response;
        });
    }
    // Every later request gets no answer, with this text.
    void Fail(std::string text, framework::ErrorKind kind = framework::ErrorKind::Unavailable) {
        Set([error = framework::Error(std::move(text), kind)](const framework::HttpRequest&)
                -> framework::Result<framework::HttpResponse> { return framework::Fail(error); });
    }
    // Every later request goes to the handler (called on the sender's thread).
    void Handle(Handler handler) { Set(std::move(handler)); }

    std::vector<framework::HttpRequest> Requests() const {
        std::lock_guard lock(client_->mutex);
        return client_->requests;
    }
    framework::HttpRequest Last() const {
        std::lock_guard lock(client_->mutex);
        return client_->requests.empty() ? framework::HttpRequest() : client_->requests.back();
    }

private:
    struct Impl : framework::HttpClient {
        framework::Result<framework::HttpResponse> Send(const framework::HttpRequest& request) override {
            Handler current;
            {
                std::lock_guard lock(mutex);
                requests.push_back(request);
                current = handler;
            }
            if (!current) return framework::HttpResponse{200, {}, {}, false};
            return current(request);
        }
        mutable std::mutex mutex;
        std::vector<framework::HttpRequest> requests;
        Handler handler;
    };
    void Set(Handler handler) {
        std::lock_guard lock(client_->mutex);
        client_->handler = std::move(handler);
    }

    std::shared_ptr<Impl> client_;
};

}  // namespace testing_support
