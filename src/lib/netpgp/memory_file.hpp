#pragma once
// Files in memory through which texts pass to and from the OpenPGP tool: a
// mail server's password, the remembered passphrase, a secret key exported
// without protection, the clear text of a message and its attachments. Such
// a text never touches a file system, so no copy of it is left in a folder
// (not even after a kill of the program) or in freed disk blocks.
//
// A MemoryFile is an anonymous memory file of this process (memfd, named by
// the caller's prefix, closed on exec). The tool reaches it through its path
// "/dev/fd/N" like any file it reads or writes. The process runner hands
// descriptor N to the one child whose arguments name that path, by the same
// means it hands over passphrase pipes, and to no other process; a path
// "/dev/fd/N" that names no live MemoryFile is passed on as it is and gives the
// child nothing. The content is dropped when the object goes away.
#include <string>
#include <string_view>
#include <utility>

#include "framework/error.hpp"

namespace netpgp {

class MemoryFile {
public:
    // An empty file; name shows in the process's descriptor list
    // ("memfd:<name>"). Failures carry the platform's description.
    static framework::Result<MemoryFile> Create(std::string_view name);

    MemoryFile(MemoryFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)), name_(std::move(other.name_)) {}
    MemoryFile& operator=(MemoryFile&& other) noexcept;
    MemoryFile(const MemoryFile&) = delete;
    MemoryFile& operator=(const MemoryFile&) = delete;
    ~MemoryFile();

    // "/dev/fd/N": the path by which the tool opens this file.
    std::string PathText() const;
    int fd() const { return fd_; }

    // Replaces the file's content with text.
    framework::Status Write(std::string_view text) const;
    // The file's whole content, as this process or the tool left it.
    framework::Result<std::string> Read() const;

private:
    MemoryFile(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
    void Close();
    int fd_ = -1;
    std::string name_;  // for error texts
};

// The descriptor of the live MemoryFile that path ("/dev/fd/N") names, or -1
// for any other text: the process runner passes only these descriptors on.
int MemoryFileDescriptor(std::string_view path);

}  // namespace netpgp
