#pragma once
// Whole numbers that a request or a stored row can make as large as their type
// holds (pages, limits, intervals, time spans): reading them and the sums and
// products made of them stay within the 64-bit range. A value past either end
// is held at that end, never wrapped and never read as another number: a far
// page stays far, a long interval stays long.
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

namespace framework {

inline constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();
inline constexpr int64_t kInt64Min = std::numeric_limits<int64_t>::min();

// a + b, held at the end of the range it passes.
inline int64_t SaturatingAdd(int64_t a, int64_t b) {
    int64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum)) return b > 0 ? kInt64Max : kInt64Min;
    return sum;
}

// a × b, held at the end of the range it passes.
inline int64_t SaturatingMul(int64_t a, int64_t b) {
    int64_t product = 0;
    if (__builtin_mul_overflow(a, b, &product)) return (a < 0) == (b < 0) ? kInt64Max : kInt64Min;
    return product;
}

// A whole text that is a decimal integer (an optional "+" or "-", then as
// many digits as given) as its value, held at the nearest end of the 64-bit
// range when it lies beyond; none for any other text, an empty one included.
inline std::optional<int64_t> SaturatedDecimal(std::string_view text) {
    if (text.starts_with('+')) {
        text.remove_prefix(1);
        if (text.starts_with('-')) return std::nullopt;
    }
    if (text.empty()) return std::nullopt;
    int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (end != text.data() + text.size()) return std::nullopt;
    if (ec == std::errc::result_out_of_range) return text.starts_with('-') ? kInt64Min : kInt64Max;
    if (ec != std::errc()) return std::nullopt;
    return value;
}

// As SaturatedDecimal; 0 for any other text.
inline int64_t SaturatedDecimalOrZero(std::string_view text) { return SaturatedDecimal(text).value_or(0); }

}  // namespace framework
