#pragma once
// Shared pieces of the benchmark programs: call timing and set-up checks.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace bench {

// Call times in microseconds.
struct Stats {
    double median, p99;
};

// Times `calls` calls of call(i) after `warmup` untimed calls that warm up
// caches and prepared statements.
template <class F>
Stats Measure(int warmup, int calls, F&& call) {
    for (int i = 0; i < warmup; ++i) call(i);
    std::vector<double> us;
    us.reserve(calls);
    for (int i = 0; i < calls; ++i) {
        auto start = std::chrono::steady_clock::now();
        call(i);
        auto end = std::chrono::steady_clock::now();
        us.push_back(std::chrono::duration<double, std::micro>(end - start).count());
    }
    std::sort(us.begin(), us.end());
    return {us[us.size() / 2], us[us.size() * 99 / 100]};
}

// Ends the program when a set-up step failed.
inline void Check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "bench setup failed: %s\n", what);
        std::exit(1);
    }
}

// A fresh temporary folder whose name starts with `prefix`.
inline std::filesystem::path MakeTempDir(const std::string& prefix) {
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    Check(mkdtemp(pattern.data()) != nullptr, "temp dir");
    return pattern;
}

}  // namespace bench
