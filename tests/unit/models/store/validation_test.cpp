/*
 * Checks the validation of request records, from single rules up to the combined error a caller
 * receives. A record states its rules in a static ValidationRules function; IsValid runs them
 * field by field and returns nothing when they pass, or an error joining the failed messages, each
 * of which is also logged. The record tests fix the order and wording of those messages, while the
 * table tests call Satisfies directly to settle what a single rule accepts.
 */
#include "models/store/validation.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace {

struct PasswordRequest {
    std::string Password;
    static models::Rules<PasswordRequest> ValidationRules() {
        namespace rule = models::rule;
        // An empty password breaks both rules, which lets the test show that checking does not
        // stop at the first failure.
        return {{"Password", &PasswordRequest::Password, {rule::Required, rule::MinSize(8)}}};
    }
};

struct SignUpRequest {
    std::string Email;
    std::string FirstName;
    int64_t IncomingServerPort = 0;
    bool IsPrimary = false;
    static models::Rules<SignUpRequest> ValidationRules() {
        namespace rule = models::rule;
        // Email is listed ahead of Required here, so an empty address must report the format
        // message first: the order in this list decides, not a fixed rank of the rules.
        return {{"Email", &SignUpRequest::Email, {rule::Email, rule::Required}},
                {"FirstName", &SignUpRequest::FirstName, {rule::Required}},
                {"IncomingServerPort", &SignUpRequest::IncomingServerPort, {rule::Required}},
                {"IsPrimary", &SignUpRequest::IsPrimary, {rule::Required}}};
    }
};

// Has no ValidationRules function, so there is nothing to check and it passes.
struct NoRules {
    std::string Anything;
};

TEST(IsValid, EmptyPasswordListsEveryFailedRuleInOrderAndLogsEach) {
    testing_support::LogCapture capture;
    auto invalid = models::IsValid(PasswordRequest{""});
    ASSERT_TRUE(invalid.has_value());
    EXPECT_EQ(invalid->Error, "validation_error");
    EXPECT_EQ(invalid->ErrorDescription, "Password Can not be empty, Password Minimum size is 8");
    EXPECT_EQ(
        invalid->ToJson().dump(),
        R"({"error":"validation_error","error_description":"Password Can not be empty, Password Minimum size is 8"})");
    auto lines = capture.Lines();
    ASSERT_EQ(lines.size(), 2u);
    // Skips the first 20 characters, which precede the level mark. The space at the end of the
    // message is part of the expected line.
    EXPECT_EQ(lines[0].substr(20), "[W] Password.Required : Can not be empty ");
    EXPECT_EQ(lines[1].substr(20), "[W] Password.MinSize : Minimum size is 8 ");
}

TEST(IsValid, FieldsInDeclarationOrderRulesInTheirOrder) {
    // The default record has an empty name and port 0, which both fail Required. IsPrimary is
    // false and also marked Required, yet adds no message, because a flag counts as present
    // whatever its value.
    auto invalid = models::IsValid(SignUpRequest{});
    ASSERT_TRUE(invalid.has_value());
    EXPECT_EQ(invalid->ErrorDescription,
              "Email Must be a valid email address, Email Can not be empty, FirstName Can not be empty, "
              "IncomingServerPort Can not be empty");
    EXPECT_FALSE(models::IsValid(SignUpRequest{"ann@example.org", "Ann", 993, false}).has_value());
}

TEST(IsValid, RecordWithoutRulesPasses) {
    testing_support::LogCapture capture;
    EXPECT_FALSE(models::IsValid(NoRules{}).has_value());
    // Types that are not records are accepted as well, so the search for rules must not assume a
    // class.
    EXPECT_FALSE(models::IsValid(42).has_value());
    EXPECT_TRUE(capture.Lines().empty());
}

TEST(Rules, TextCases) {
    using namespace models::rule;
    struct Case {
        const char* name;
        models::Rule rule;
        std::string text;
        bool ok;
    };
    // MinSize counts characters, not bytes: seven accented letters take 14 bytes in UTF-8 and
    // still fall short of 8. Required treats Unicode spaces as blank, but a byte that is not valid
    // UTF-8 counts as content. Email rejects empty text by itself, without Required.
    const Case cases[] = {
        {"required word", Required, "x", true},
        {"required blanks", Required, " \t\r\n ", false},
        {"required no-break and ideographic spaces", Required, "\u00A0\u3000\u2003", false},
        {"required invalid byte is content", Required, "\xff", true},
        {"minsize 8 non-ascii letters", MinSize(8), "\u00e4\u00f6\u00fc\u00df\u00e9\u00e8\u00ea\u00eb", true},
        {"minsize 7 non-ascii letters in 14 bytes", MinSize(8), "\u00e4\u00f6\u00fc\u00df\u00e9\u00e8\u00ea", false},
        {"minsize exact ascii", MinSize(3), "abc", true},
        {"email plain", Email, "ann.lee@mail.example.com", true},
        {"email atom characters", Email, "a!#$%&'*+/=?^_`{|}~-z@x.io", true},
        {"email underscore and hyphen labels", Email, "a@my_host.ex-ample.org", true},
        {"email digit last label", Email, "a@b.1c", true},
        {"email empty", Email, "", false},
        {"email no at", Email, "ann.example.com", false},
        {"email two at", Email, "a@b@c.com", false},
        {"email no dot in domain", Email, "ann@localhost", false},
        {"email leading dot", Email, ".ann@x.com", false},
        {"email double dot", Email, "a..b@x.com", false},
        {"email trailing dot", Email, "a@x.com.", false},
        {"email label starts with hyphen", Email, "a@-x.com", false},
        {"email label ends with hyphen", Email, "a@x-.com", false},
        {"email last label starts with underscore", Email, "a@x._com", false},
        {"email blank inside", Email, "a b@x.com", false},
        {"email non-ascii local part", Email, "\u00e4@x.com", false},
        {"email surrounded by text", Email, "<a@x.com>", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(models::Satisfies(c.rule, std::string_view(c.text)), c.ok) << c.name;
    }
}

TEST(Rules, IntegerAndFlagCases) {
    using namespace models::rule;
    // Zero counts as empty for an integer, while any sign will do: -1 passes.
    EXPECT_FALSE(models::Satisfies(Required, int64_t{0}));
    EXPECT_TRUE(models::Satisfies(Required, int64_t{-1}));
    EXPECT_TRUE(models::Satisfies(Required, false));
    // MinSize does not measure an integer's digits or value; even 12345 fails a minimum of 1.
    // Email likewise fails on a number instead of being skipped.
    EXPECT_FALSE(models::Satisfies(MinSize(1), int64_t{12345}));
    EXPECT_FALSE(models::Satisfies(Email, int64_t{7}));
}

}  // namespace
