#pragma once
// Runs the stand-in cloud service (tests/support/cloud_standin.py) for one
// test and points the cloud client at it: base URL https://127.0.0.1:<port>/,
// the stand-in's test CA as the CA bundle, the given client id and secret.
// The stand-in is stopped and the client settings are cleared on destruction.
// Http() is an HTTP client as the program makes it, for the calls under test.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "conf/configuration.hpp"
#include "crv_api_sdk/client.hpp"
#include "framework/http_client.hpp"
#include "test_support.hpp"

namespace testing_support {

class CloudStandin {
public:
    static std::filesystem::path Script() {
        return std::filesystem::path(CORVANE_SOURCE_DIR) / "tests" / "support" / "cloud_standin.py";
    }
    static bool Available() { return std::filesystem::exists(Script()); }

    struct Options {
        bool other_ca = false;
        std::string client_id = "test-client-id";
        std::string client_secret = "test-client-secret";
    };

    CloudStandin() : CloudStandin(Options{}) {}
    explicit CloudStandin(Options options) : options_(std::move(options)) {
        std::vector<std::string> args{
            "/usr/bin/python3", Script().string(),  "--cert-dir",      dir_.path().string(),  "--port", "0",
            "--client-id",      options_.client_id, "--client-secret", options_.client_secret};
        if (options_.other_ca) args.push_back("--other-ca");
        process_ = std::make_unique<StandinProcess>(args);
        if (!process_->Ready()) return;

        conf::Configuration.TLS.CaFile = (dir_.path() / "ca.pem").string();
        crv_api_sdk::ApiBaseUrl = BaseUrl();
        crv_api_sdk::ApiClientId = options_.client_id;
        crv_api_sdk::ApiClientSecret = options_.client_secret;
    }

    ~CloudStandin() {
        process_.reset();
        conf::Configuration.TLS.CaFile.clear();
        crv_api_sdk::ApiBaseUrl.clear();
        crv_api_sdk::ApiClientId.clear();
        crv_api_sdk::ApiClientSecret.clear();
    }
    CloudStandin(const CloudStandin&) = delete;
    CloudStandin& operator=(const CloudStandin&) = delete;

    bool Ready() const { return process_->Ready(); }
    int Port() const { return process_->Port(); }
    std::string BaseUrl() const { return "https://127.0.0.1:" + std::to_string(Port()) + "/"; }
    const Options& options() const { return options_; }
    // libcurl verifying against TLS.CaFile of the configuration as it stands
    // at each request, as the program's client does.
    framework::HttpClient& Http() { return http_; }

    // The control endpoints under /__standin/.
    nlohmann::json Requests() { return Control("GET", "requests", ""); }
    nlohmann::json LastRequest() {
        auto all = Requests();
        return all.is_array() && !all.empty() ? all.back() : nlohmann::json::object();
    }
    void Reset() { Control("POST", "reset", "{}"); }
    void Force(const nlohmann::json& force) { Control("POST", "force", force.dump()); }
    nlohmann::json Seed(const nlohmann::json& seed) { return Control("POST", "seed", seed.dump()); }
    nlohmann::json State() { return Control("GET", "state", ""); }

private:
    nlohmann::json Control(const std::string& method, const std::string& what, const std::string& body) {
        auto answer = control_.Send(framework::JsonRequest(method, BaseUrl() + "__standin/" + what, body));
        if (!answer) return nullptr;
        return nlohmann::json::parse(answer->Body, nullptr, false);
    }

    Options options_;
    TempDir dir_;
    std::unique_ptr<StandinProcess> process_;
    framework::CurlHttpClient http_{[] { return conf::Configuration.TLS.CaFile; }};
    // The control endpoints trust the stand-in's own CA whatever a test sets.
    framework::CurlHttpClient control_{[this] { return (dir_.path() / "ca.pem").string(); }};
};

}  // namespace testing_support
