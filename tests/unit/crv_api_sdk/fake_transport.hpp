/*
 * Swaps a scripted transport into the cloud client through SetTransport and puts the earlier one
 * back on destruction. Send records the request and returns the one stored exchange, which stays
 * in force until Answer or NoAnswer replaces it. Impl's mutex guards both, so client calls may run
 * on other threads than the test's.
 */
#pragma once
// A scripted HttpTransport for the cloud client's unit tests: records every
// request and answers with the exchange set by the test. Installed for the
// lifetime of the object.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "crv_api_sdk/client.hpp"

namespace testing_support {

class FakeCloudTransport {
public:
    FakeCloudTransport() : transport_(std::make_shared<Impl>()) {
        previous_ = crv_api_sdk::SetTransport(transport_);
    }
    // Nested fakes must end in reverse order of creation, since each puts back the transport it
    // found.
    ~FakeCloudTransport() { crv_api_sdk::SetTransport(previous_); }
    FakeCloudTransport(const FakeCloudTransport&) = delete;
    FakeCloudTransport& operator=(const FakeCloudTransport&) = delete;

    void Answer(int status, std::string body = {}) {
        std::lock_guard lock(transport_->mutex);
        transport_->next = {true, {}, status, std::move(body)};
    }
    void NoAnswer(std::string failure) {
        std::lock_guard lock(transport_->mutex);
        transport_->next = {false, std::move(failure), 0, {}};
    }
    std::vector<crv_api_sdk::HttpRequest> Requests() {
        std::lock_guard lock(transport_->mutex);
        return transport_->requests;
    }
    crv_api_sdk::HttpRequest Last() {
        std::lock_guard lock(transport_->mutex);
        // With nothing recorded yet this gives a default request, because back() on an empty
        // vector is undefined behaviour.
        return transport_->requests.empty() ? crv_api_sdk::HttpRequest{} : transport_->requests.back();
    }

private:
    struct Impl : crv_api_sdk::HttpTransport {
        crv_api_sdk::HttpExchange Send(const crv_api_sdk::HttpRequest& request) override {
            std::lock_guard lock(mutex);
            requests.push_back(request);
            return next;
        }
        std::mutex mutex;
        std::vector<crv_api_sdk::HttpRequest> requests;
        crv_api_sdk::HttpExchange next{true, {}, 200, {}};
    };
    std::shared_ptr<Impl> transport_;
    std::shared_ptr<crv_api_sdk::HttpTransport> previous_;
};

}  // namespace testing_support
