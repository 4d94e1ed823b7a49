#pragma once
// A scripted HTTP client for unit tests: installed as the program's client
// for the lifetime of the object, it records every request and answers with
// what the test set (200 with an empty body until told otherwise), or runs
// the test's own handler.
//
//   testing_support::FakeHttpClient http;
//   http.Answer(200, R"({"access_token":"a"})");
//   ... code under test ...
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

class FakeHttpClient {
public:
    using Handler = std::function<framework::Result<framework::HttpResponse>(const framework::HttpRequest&)>;

    FakeHttpClient() : client_(std::make_shared<Impl>()) { previous_ = framework::SetHttpClient(client_); }
    ~FakeHttpClient() { framework::SetHttpClient(previous_); }
    FakeHttpClient(const FakeHttpClient&) = delete;
    FakeHttpClient& operator=(const FakeHttpClient&) = delete;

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
    std::shared_ptr<framework::HttpClient> previous_;
};

}  // namespace testing_support
