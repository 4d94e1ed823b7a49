#pragma once
// Shared pieces of the mail-module tests: fixed render inputs, CRLF texts and
// Python's reading of a rendering.
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/base64.hpp"
#include "smtp/message.hpp"
#include "test_support.hpp"

namespace testing_support {

// The text with every "\n" written as "\r\n".
inline std::string Crlf(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

// Fri, 09 Mar 2018 14:05:07 +0100; boundaries handed out in order.
inline smtp::RenderInputs FixedInputs(std::vector<std::string> boundaries) {
    smtp::RenderInputs in;
    in.Now = std::chrono::system_clock::from_time_t(1520600707);  // 2018-03-09 13:05:07 UTC
    in.UtcOffsetSeconds = 3600;
    auto queue = std::make_shared<std::vector<std::string>>(std::move(boundaries));
    auto next = std::make_shared<size_t>(0);
    in.NextBoundary = [queue, next] { return (*queue)[(*next)++ % queue->size()]; };
    in.MessageId = "fixed-id-1@example.org";
    return in;
}

inline std::filesystem::path SupportScript(const std::string& name) {
    return std::filesystem::path(CORVANE_SOURCE_DIR) / "tests" / "support" / name;
}

inline bool HavePythonEmail() { return std::filesystem::exists("/usr/bin/python3"); }

// What Python's email package reads in each message (tests/support/mime_check.py);
// null when the script fails.
inline nlohmann::json ReadWithPython(const std::vector<std::string>& messages) {
    TempDir dir;
    std::vector<std::string> argv{"/usr/bin/python3", SupportScript("mime_check.py").string()};
    for (size_t i = 0; i < messages.size(); ++i) {
        std::string name = std::to_string(i);
        name += ".eml";
        auto path = dir.path() / name;
        std::ofstream(path, std::ios::binary) << messages[i];
        argv.push_back(path.string());
    }
    auto run = RunCommand(argv);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    return nlohmann::json::parse(run.out, nullptr, false);
}

// The decoded bytes of a part that mime_check.py reported.
inline std::string PartData(const nlohmann::json& part) {
    std::string b64 = part.value("data_b64", "");
    std::string out;
    auto decoded = lib::Base64Decode(b64);
    return decoded.value_or("<not base64>");
}

}  // namespace testing_support
