#pragma once
// The one error type of the program. Every operation that can fail returns
// Result<T> (or Status when it has no value). The Error carries:
//  - text: the exact words callers show, e.g. "<QuerySeter> no row found";
//    they are part of the API and never change for the sake of code;
//  - kind: what code branches on. Never compare or search an error's text to
//    decide what to do; ask its kind;
//  - for a failure that is a peer's answer (the cloud client's), the HTTP
//    status it answered with and the second text of its error record. A
//    handler that forwards a peer's refusal answers with that very status and
//    passes {"error": text, "error_description": description} on unchanged,
//    so both travel with the error; every other error leaves them empty.
#include <expected>
#include <string>
#include <utility>

namespace framework {

enum class ErrorKind {
    Other,         // nothing a caller branches on
    NotFound,      // the row, file, key or record asked for does not exist
    Invalid,       // the input was refused (validation, out of range, malformed)
    Conflict,      // already exists or already done
    Unauthorized,  // a login, passphrase, token or proof was refused
    Unavailable,   // a peer or resource did not answer (connection, time-out, busy)
    TooLarge,      // a size bound was passed
};

struct Error {
    std::string text;
    ErrorKind kind = ErrorKind::Other;
    // The peer's HTTP status; 0 when no status belongs to the failure.
    int status = 0;
    // The peer's explanation of `text` ("error_description"), possibly empty.
    std::string description;

    Error() = default;
    explicit Error(std::string message, ErrorKind k = ErrorKind::Other) : text(std::move(message)), kind(k) {}
    const std::string& message() const { return text; }
    bool Is(ErrorKind k) const { return kind == k; }
    bool operator==(const Error&) const = default;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string message, ErrorKind kind = ErrorKind::Other) {
    return std::unexpected<Error>(Error(std::move(message), kind));
}
inline std::unexpected<Error> Fail(Error error) { return std::unexpected<Error>(std::move(error)); }
// The "no row" error of the data-access layer, with its kind.
inline std::unexpected<Error> FailNotFound(std::string message) {
    return Fail(std::move(message), ErrorKind::NotFound);
}

}  // namespace framework
