#pragma once
// Temporary files through which texts pass to and from the OpenPGP tool.
//
// A file is named by a fixed prefix followed by a unique decimal number, lies
// in the system temporary folder, is created empty and exclusively with mode
// 0600, holds no open handle between calls, and is removed when the object
// goes away, on every way out of the operation that made it.
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "framework/error.hpp"

namespace netpgp {

class TempFile {
public:
    static framework::Result<TempFile> Create(std::string_view prefix);
    // The same in the given folder instead of the system temporary folder (a
    // private folder for texts that must not reach a shared one).
    static framework::Result<TempFile> CreateIn(const std::filesystem::path& dir, std::string_view prefix);

    TempFile(TempFile&& other) noexcept;
    TempFile& operator=(TempFile&& other) noexcept;
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile();

    const std::filesystem::path& path() const { return path_; }
    // Gives the file up: it is no longer removed with the object.
    std::filesystem::path Release() { return std::exchange(path_, {}); }
    std::string PathText() const { return path_.string(); }

    // Replaces the file's content with text.
    framework::Status Write(std::string_view text) const;
    // The file's whole content.
    framework::Result<std::string> Read() const;

private:
    explicit TempFile(std::filesystem::path path) : path_(std::move(path)) {}
    std::filesystem::path path_;
};

}  // namespace netpgp
