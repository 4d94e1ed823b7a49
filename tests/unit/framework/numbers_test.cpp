/*
 * Checks the 64-bit helpers that clamp at the ends of the range instead of wrapping. Decimal text
 * is read from a table of inputs, while sums and products are compared one by one.
 */
#include "framework/numbers.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace {

using framework::kInt64Max;
using framework::kInt64Min;

TEST(Numbers, DecimalsPastThe64BitRangeAreHeldAtItsEnd) {
    struct Case {
        const char* text;
        std::optional<int64_t> value;
    };
    // Text that isn't a complete decimal gives nullopt, and an overflow doesn't hide that: twenty
    // nines followed by x is refused, not clamped.
    const Case cases[] = {
        {"0", 0},
        {"+17", 17},
        {"-17", -17},
        {"9223372036854775807", kInt64Max},
        {"9223372036854775808", kInt64Max},
        {"99999999999999999999999999", kInt64Max},
        {"-9223372036854775808", kInt64Min},
        {"-99999999999999999999999999", kInt64Min},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"+-5", std::nullopt},
        {"12x", std::nullopt},
        {" 12", std::nullopt},
        {"99999999999999999999x", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(framework::SaturatedDecimal(c.text), c.value) << '"' << c.text << '"';
}

TEST(Numbers, SumsAndProductsStopAtTheEndOfTheRange) {
    EXPECT_EQ(framework::SaturatingAdd(kInt64Max, 1), kInt64Max);
    EXPECT_EQ(framework::SaturatingAdd(kInt64Min, -1), kInt64Min);
    EXPECT_EQ(framework::SaturatingAdd(40, 2), 42);
    EXPECT_EQ(framework::SaturatingMul(kInt64Max, 2), kInt64Max);
    EXPECT_EQ(framework::SaturatingMul(kInt64Max, -2), kInt64Min);
    // The true product is 2^63, one more than kInt64Max, so the result is held there.
    EXPECT_EQ(framework::SaturatingMul(kInt64Min, -1), kInt64Max);
    EXPECT_EQ(framework::SaturatingMul(-6, 7), -42);
}

}  // namespace
