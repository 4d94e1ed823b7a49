#pragma once
// A ToolRunner that starts nothing: it records every call and answers with
// what the test's handler returns. A test hands it to the engine it builds
// (Engine::Peers::toolRunner), to a fixture's ToolRoute, or to a driver
// operation directly.
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lib/netpgp/runner.hpp"

namespace testing_support {

class FakeToolRunner : public netpgp::ToolRunner {
public:
    struct Call {
        std::vector<std::string> args;
        netpgp::Streams streams;
    };
    using Handler = std::function<netpgp::RunOutcome(const std::vector<std::string>& args)>;

    explicit FakeToolRunner(Handler handler = {}) : handler_(std::move(handler)) {}

    netpgp::RunOutcome Run(const std::vector<std::string>& args, netpgp::Streams streams) override {
        {
            std::lock_guard lock(mutex_);
            calls_.push_back({args, streams});
        }
        if (!handler_) return Exited(0);
        return handler_(args);
    }

    std::vector<Call> Calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }

    // An outcome of a tool that ran and ended with code; with merged streams
    // the caller sees out + err.
    static netpgp::RunOutcome Exited(int code, std::string out = {}, std::string err = {}) {
        netpgp::RunOutcome r;
        r.started = true;
        r.exit_code = code;
        r.out = std::move(out);
        r.err = std::move(err);
        return r;
    }

    // The value after option in args, or empty.
    static std::string ValueOf(const std::vector<std::string>& args, const std::string& option) {
        for (size_t i = 0; i + 1 < args.size(); ++i) {
            if (args[i] == option) return args[i + 1];
        }
        return {};
    }

    // The name of the file a path on the command line stands for: a memory
    // file's own name for its "/dev/fd/N" path, else the path's last part.
    static std::string FileName(const std::string& path) {
        const std::string prefix = "/dev/fd/", head = "/memfd:", tail = " (deleted)";
        if (path.starts_with(prefix)) {
            std::error_code ec;
            std::string link = std::filesystem::read_symlink("/proc/self/fd/" + path.substr(prefix.size()), ec);
            if (link.starts_with(head) && link.ends_with(tail))
                return link.substr(head.size(), link.size() - head.size() - tail.size());
        }
        return std::filesystem::path(path).filename().string();
    }

    // Writes text into the file named after "--output", as the tool would.
    static void WriteOutput(const std::vector<std::string>& args, const std::string& text) {
        std::ofstream(ValueOf(args, "--output"), std::ios::binary) << text;
    }

private:
    Handler handler_;
    std::mutex mutex_;
    std::vector<Call> calls_;
};

// A runner that hands every run to the runner it points at (the real tool
// until a test points it elsewhere): a fixture gives one to each engine it
// builds, and a test points it at a fake for a while (RoutedTool).
class ToolRoute : public netpgp::ToolRunner {
public:
    netpgp::RunOutcome Run(const std::vector<std::string>& args, netpgp::Streams streams) override {
        return Target()->Run(args, streams);
    }
    // Points the route at runner (none: the real tool); the previous target.
    std::shared_ptr<netpgp::ToolRunner> Use(std::shared_ptr<netpgp::ToolRunner> runner) {
        if (!runner) runner = std::make_shared<netpgp::ProcessToolRunner>();
        std::lock_guard lock(mutex_);
        std::swap(target_, runner);
        return runner;
    }

private:
    std::shared_ptr<netpgp::ToolRunner> Target() {
        std::lock_guard lock(mutex_);
        return target_;
    }
    std::mutex mutex_;
    std::shared_ptr<netpgp::ToolRunner> target_ = std::make_shared<netpgp::ProcessToolRunner>();
};

// Points a route at a runner for the lifetime of the object.
class RoutedTool {
public:
    RoutedTool(ToolRoute& route, std::shared_ptr<netpgp::ToolRunner> runner)
        : route_(route), previous_(route.Use(std::move(runner))) {}
    ~RoutedTool() { route_.Use(previous_); }
    RoutedTool(const RoutedTool&) = delete;
    RoutedTool& operator=(const RoutedTool&) = delete;

private:
    ToolRoute& route_;
    std::shared_ptr<netpgp::ToolRunner> previous_;
};

}  // namespace testing_support
