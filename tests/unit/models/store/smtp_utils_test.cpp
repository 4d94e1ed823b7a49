// The outgoing-server check against a real server (aiosmtpd).
#include "models/store/smtp_utils.hpp"

#include <gtest/gtest.h>

#include "smtp/smtp_standin.hpp"

namespace {

using testing_support::SmtpStandin;

// Looks for the text anywhere in a line, so whatever the logger puts in front of it does not
// matter.
bool Logged(const std::vector<std::string>& lines, const std::string& text) {
    for (const auto& l : lines)
        if (l.find(text) != std::string::npos) return true;
    return false;
}

TEST(ValidateSMTPServer, TriesThePasswordAndLogsTheOutcome) {
    CORVANE_REQUIRE_PEER(SmtpStandin::Available(), "python3-aiosmtpd");
    SmtpStandin server({"--user", "ann@example.org:right horse"});
    ASSERT_TRUE(server.Ready());
    smtp::SendOptions options;
    // The client is given the test server's CA file so that it can verify the certificate offered
    // during STARTTLS.
    options.CaFile = server.CaFile();

    {
        testing_support::LogCapture log;
        auto ok = models::ValidateSMTPServer(server.Port(), "127.0.0.1", "starttls", "ann@example.org", "right horse",
                                             options);
        EXPECT_TRUE(ok.has_value()) << ok.error().text;
        EXPECT_TRUE(Logged(log.Lines(), "[D] smtp authenticated"));
    }
    // A successful check ends its session with QUIT instead of just dropping the connection.
    EXPECT_EQ(server.ClientLines(1).back(), "C: QUIT");

    // A new capture, opened after the first has gone out of scope, so the success line cannot
    // satisfy the checks on the refusal.
    testing_support::LogCapture log;
    auto refused =
        models::ValidateSMTPServer(server.Port(), "127.0.0.1", "starttls", "ann@example.org", "wrong horse", options);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().text, "535 5.7.8 Authentication credentials invalid");
    EXPECT_TRUE(Logged(log.Lines(), "[D] smtp authentication error 535 5.7.8 Authentication credentials invalid"));
    // The word occurs in both passwords, so one search catches either of them appearing in plain
    // text in the log.
    for (const auto& line : log.Lines()) EXPECT_EQ(line.find("horse"), std::string::npos) << line;
}

}  // namespace
