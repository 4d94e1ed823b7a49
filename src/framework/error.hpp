#pragma once
// The one error type of the program. Every operation that can fail returns
// Result<T> (or Status when it has no value); the Error carries the exact text
// that callers show or compare, e.g. "<QuerySeter> no row found".
#include <expected>
#include <string>
#include <utility>

namespace framework {

struct Error {
    std::string text;

    Error() = default;
    explicit Error(std::string message) : text(std::move(message)) {}
    const std::string& message() const { return text; }
    bool operator==(const Error&) const = default;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string message) {
    return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> Fail(Error error) {
    return std::unexpected<Error>(std::move(error));
}

}  // namespace framework
