#pragma once
// A stand-in for the OpenPGP tool: a small script in a temporary folder that
// records how it was started (argv, the contents of the passphrase
// descriptors, its open descriptors, the files named on its command line and
// what each "/dev/fd/N" path on it leads to) and answers with canned output.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/netpgp/runner.hpp"
#include "test_support.hpp"

namespace testing_support {

inline constexpr const char* kStandInScript = R"py(#!/usr/bin/python3
import json, os, sys
here = os.path.dirname(os.path.abspath(__file__))
args = sys.argv[1:]
fds = []
for name in os.listdir('/proc/self/fd'):
    try:
        os.fstat(int(name))
        fds.append(int(name))
    except OSError:
        pass
rec = {"argv": args, "fds": {}, "files": {}, "links": {}, "open_fds": sorted(fds)}
for i, a in enumerate(args):
    if a.startswith("/dev/fd/"):
        try:
            rec["links"][a] = os.readlink(a)
        except OSError:
            pass
    if a in ("--passphrase-fd", "--change-passphrase-to-fd") and i + 1 < len(args):
        n = int(args[i + 1])
        data = b""
        while True:
            chunk = os.read(n, 65536)
            if not chunk:
                break
            data += chunk
        rec["fds"][args[i + 1]] = data.decode("utf-8", "replace")
    elif os.path.isfile(a):
        st = os.stat(a)
        with open(a, "rb") as f:
            rec["files"][a] = {"content": f.read().decode("utf-8", "replace"), "mode": st.st_mode & 0o777}
os.makedirs(os.path.join(here, "calls"), exist_ok=True)
with open(os.path.join(here, "calls", "%d.json" % os.getpid()), "w") as f:
    json.dump(rec, f)
canned = {}
try:
    with open(os.path.join(here, "canned.json")) as f:
        canned = json.load(f)
except FileNotFoundError:
    pass
if "output" in canned and "--output" in args:
    with open(args[args.index("--output") + 1], "w") as f:
        f.write(canned["output"])
for stream, text in canned.get("steps", []):
    target = sys.stdout if stream == "out" else sys.stderr
    target.write(text)
    target.flush()
sys.stdout.write(canned.get("stdout", "") + "x" * canned.get("big", 0))
sys.stdout.flush()
sys.stderr.write(canned.get("stderr", "") + "y" * canned.get("big", 0))
sys.stderr.flush()
if "signal" in canned:
    os.kill(os.getpid(), canned["signal"])
sys.exit(canned.get("exit", 0))
)py";

class StandInTool {
public:
    StandInTool() : script_(dir_.path() / netpgp::getNetPGPCommand()) {
        std::ofstream(script_) << kStandInScript;
        std::filesystem::permissions(script_, std::filesystem::perms::owner_all);
        runner_ = std::make_shared<netpgp::ProcessToolRunner>(script_);
    }
    const std::filesystem::path& dir() const { return dir_.path(); }
    const std::filesystem::path& script() const { return script_; }
    std::shared_ptr<netpgp::ProcessToolRunner> runner() const { return runner_; }

    // Keys: "stdout", "stderr", "exit", "output" (written to the --output
    // file), "steps" ([["out"|"err", text]...] printed first), "big" (that many
    // more bytes on each stream), "signal" (kill itself with it).
    void Canned(const nlohmann::json& canned) {
        std::ofstream(dir_.path() / "canned.json") << (canned.is_null() ? nlohmann::json::object() : canned).dump();
        std::filesystem::remove_all(dir_.path() / "calls");
    }

    std::vector<nlohmann::json> Calls() const {
        std::vector<nlohmann::json> calls;
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(dir_.path() / "calls", ec)) {
            std::ifstream in(entry.path());
            calls.push_back(nlohmann::json::parse(in));
        }
        return calls;
    }

    nlohmann::json OnlyCall() const {
        auto calls = Calls();
        EXPECT_EQ(calls.size(), 1u);
        return calls.empty() ? nlohmann::json::object() : calls.front();
    }

private:
    TempDir dir_;
    std::filesystem::path script_;
    std::shared_ptr<netpgp::ProcessToolRunner> runner_;
};

// Points TMPDIR at a fresh folder for the lifetime of the object.
class TempTmpDir {
public:
    TempTmpDir() {
        if (const char* t = std::getenv("TMPDIR")) old_ = t, had_ = true;
        setenv("TMPDIR", dir_.path().c_str(), 1);
    }
    ~TempTmpDir() {
        if (had_) setenv("TMPDIR", old_.c_str(), 1);
        else unsetenv("TMPDIR");
    }
    const std::filesystem::path& path() const { return dir_.path(); }
    std::vector<std::string> Entries() const {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
            names.push_back(e.path().filename().string());
        }
        return names;
    }

private:
    TempDir dir_;
    std::string old_;
    bool had_ = false;
};

// Captures what the process writes to one of its descriptors (standard error
// unless told otherwise) while alive.
class StreamCapture {
public:
    explicit StreamCapture(int fd = 2) : fd_(fd) {
        Flush();
        file_ = dir_.path() / "captured.txt";
        saved_ = ::dup(fd_);
        int out = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(out, fd_);
        ::close(out);
    }
    ~StreamCapture() { Restore(); }
    std::string Text() {
        Restore();
        std::ifstream in(file_);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

private:
    static void Flush() {
        std::cout.flush();
        std::cerr.flush();
        std::fflush(nullptr);
    }
    void Restore() {
        if (saved_ >= 0) {
            Flush();
            ::dup2(saved_, fd_);
            ::close(saved_);
            saved_ = -1;
        }
    }
    TempDir dir_;
    std::filesystem::path file_;
    int fd_;
    int saved_ = -1;
};

}  // namespace testing_support
