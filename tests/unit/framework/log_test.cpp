#include "framework/log.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "test_support.hpp"

namespace {

TEST(Log, RecordHasDateLevelTagAndBlankAfterEveryPart) {
    testing_support::LogCapture capture;
    logs::Info("api success", "POST", "/account", 200);
    logs::Debug("hasAccessToken", false);
    logs::Warning("Password.Required", ":", "Can not be empty");
    logs::Error("db error", framework::Error("no such table"));
    auto lines = capture.Lines();
    ASSERT_EQ(lines.size(), 4u);
    std::regex stamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
    for (const auto& line : lines) EXPECT_TRUE(std::regex_search(line, stamp)) << line;
    EXPECT_EQ(lines[0].substr(20), "[I] api success POST /account 200 ");
    EXPECT_EQ(lines[1].substr(20), "[D] hasAccessToken false ");
    EXPECT_EQ(lines[2].substr(20), "[W] Password.Required : Can not be empty ");
    EXPECT_EQ(lines[3].substr(20), "[E] db error no such table ");
}

}  // namespace
