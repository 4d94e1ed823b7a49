#pragma once
// How the controllers read numbers from request values.
#include <charconv>
#include <cstdint>
#include <string_view>

namespace controllers {

// A whole decimal integer (an optional sign, then digits) as its value; 0 for
// any other text, an empty one included.
inline int64_t FormInteger(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return 0;
    return value;
}

}  // namespace controllers
