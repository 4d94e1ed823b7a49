/*
 * Checks version parsing and ordering with two tables of texts. The first parses a text and writes
 * it back, so one expected string covers padding, leading zeros, the "v" prefix and the suffixes.
 * The second compares raw texts through VersionLess, which has to cope with text that is no
 * version.
 */
#include "lib/semver.hpp"

#include <gtest/gtest.h>

TEST(SemVerTest, ParsesAndWritesTheNormalForm) {
    struct Case {
        const char* text;
        const char* normal;  // nullptr: not a version
    };
    const Case cases[] = {
        {"1.2", "1.2.0"},
        {"v1.2", "1.2.0"},
        {"1", "1.0.0"},
        {"01.002.3", "1.2.3"},
        {"2.0.0-beta", "2.0.0-beta"},
        {"v2.0.0-beta.1+b.7", "2.0.0-beta.1+b.7"},
        {"1.0beta", "1.0.0-beta"},
        {"1.2.3.4", "1.2.3.4"},
        {"", nullptr},
        {"v", nullptr},
        {"x1.0", nullptr},
        {"1..2", nullptr},
        {"1.0-", nullptr},
        {"1.0+", nullptr},
        {" 1.0", nullptr},
        {"1.0 ", nullptr},
        {"V1.0", nullptr},
    };
    for (const auto& c : cases) {
        auto v = lib::ParseSemVer(c.text);
        if (c.normal == nullptr) {
            EXPECT_FALSE(v.has_value()) << c.text;
        } else {
            // Stops the test here on a failed parse, since the next line dereferences the result.
            ASSERT_TRUE(v.has_value()) << c.text;
            EXPECT_EQ(v->String(), c.normal) << c.text;
        }
    }
}

TEST(SemVerTest, ComparesNumbersPaddedAndPrereleasesBelowReleases) {
    struct Case {
        const char* a;
        const char* b;
        bool less;
    };
    // Text order would put "1.10.0" before "1.9.0" and "-10" before "-2"; both must compare as
    // numbers. Pairs listed in both directions as false, such as "1.2" and "1.2.0", are equal.
    const Case cases[] = {
        {"1.0.1", "1.2.0", true},       {"1.2.0", "1.1.5", false},
        {"1.9.0", "1.10.0", true},      {"1.2", "1.2.0", false},
        {"1.2.0", "1.2", false},        {"v2.0.0-beta", "2.0.0", true},
        {"2.0.0", "2.0.0-beta", false}, {"2.0.0-alpha", "2.0.0-beta", true},
        {"2.0.0-2", "2.0.0-10", true},  {"2.0.0-9", "2.0.0-a", true},
        {"2.0.0-a", "2.0.0-a.1", true}, {"1.0.0+b1", "1.0.0+b2", false},
        {"1.2.3", "1.2.3.1", true},     {"garbage", "1.0.0", false},
        {"1.0.0", "garbage", false},
    };
    for (const auto& c : cases) EXPECT_EQ(lib::VersionLess(c.a, c.b), c.less) << c.a << " < " << c.b;
}
