/*
 * Turns a message identifier and an attachment name into paths under the configured mail folder,
 * without touching the disk. An unsafe identifier is refused by Checked, through which the path
 * functions for messages pass, while an attachment name is never refused but reduced to a usable
 * one.
 */
#include "models/store/message_files.hpp"

#include <cstdint>
#include <cstdio>

#include "framework/app_settings.hpp"

namespace models {

namespace fs = std::filesystem;

namespace {
constexpr std::string_view kNoName = "noname";
// Bytes of an extension (with its dot) that a shortened name keeps.
constexpr size_t kMaxExtension = 32;
const std::string kInvalidIdentifier = "Invalid message identifier";

// NUL counts because C file calls end a path there: "a\0b" would open "a".
bool IsSeparator(char c) { return c == '/' || c == '\\' || c == ':' || c == '\0'; }

framework::Result<fs::path> Checked(std::string_view identifier) {
    if (!IsSafeMessageIdentifier(identifier)) return framework::Fail(kInvalidIdentifier);
    return MailDir();
}
}  // namespace

framework::Result<fs::path> MailDir() {
    std::string dir = framework::AppSettings::Get("crv_mail_dir");
    if (dir.empty()) return framework::Fail("crv_mail_dir is not set");
    return fs::path(dir);
}

bool IsSafeMessageIdentifier(std::string_view identifier) {
    if (identifier.empty() || identifier == "." || identifier == "..") return false;
    for (char c : identifier)
        if (IsSeparator(c)) return false;
    return true;
}

std::string AttachmentBaseName(std::string_view name) {
    size_t start = 0;
    // Ends just past the last separator: "a/b\c.txt" leaves "c.txt", and "dir/" leaves nothing,
    // which becomes "noname".
    for (size_t i = 0; i < name.size(); ++i)
        if (IsSeparator(name[i])) start = i + 1;
    std::string_view last = name.substr(start);
    if (last.empty() || last == "." || last == "..") return std::string(kNoName);
    return std::string(last);
}

std::string AttachmentFileName(std::string_view name) {
    std::string base = AttachmentBaseName(name);
    if (base.size() <= kAttachmentFileNameBytes) return base;
    // FNV-1a: a fixed digest, the same in every build and run.
    uint64_t digest = 14695981039346656037ull;
    for (unsigned char c : base) digest = (digest ^ c) * 1099511628211ull;
    // "~", eight digits and the closing NUL make ten bytes.
    char marker[10];
    std::snprintf(marker, sizeof marker, "~%08x", static_cast<unsigned>(digest & 0xffffffffu));
    std::string_view extension;
    // A dot in first place starts no extension, so a long ".name" is shortened as plain text.
    if (const size_t dot = base.rfind('.'); dot != std::string::npos && dot > 0 && base.size() - dot <= kMaxExtension)
        extension = std::string_view(base).substr(dot);
    // With ".pdf" this is 200 - 4 - 9 = 187 bytes. The longest extension, 32 bytes, still leaves
    // 159, so the subtraction cannot wrap.
    size_t keep = kAttachmentFileNameBytes - extension.size() - (sizeof marker - 1);
    // Back to the first byte of a character (UTF-8 continuation bytes are 10xxxxxx).
    while (keep > 0 && (static_cast<unsigned char>(base[keep]) & 0xC0) == 0x80) --keep;
    return base.substr(0, keep) + marker + std::string(extension);
}

framework::Result<fs::path> MessageTextFilePath(std::string_view identifier) {
    auto dir = Checked(identifier);
    if (!dir) return dir;
    return *dir / (std::string(identifier) + ".text.txt");
}

framework::Result<fs::path> MessageHtmlFilePath(std::string_view identifier) {
    auto dir = Checked(identifier);
    if (!dir) return dir;
    return *dir / (std::string(identifier) + ".html.txt");
}

framework::Result<fs::path> MessageAttachmentDir(std::string_view identifier) {
    auto dir = Checked(identifier);
    if (!dir) return dir;
    return *dir / "attachment" / std::string(identifier);
}

// Names that reduce alike, such as "a/x.txt" and "b/x.txt", give the same path; telling them apart
// is left to the caller.
framework::Result<fs::path> MessageAttachmentFilePath(std::string_view identifier, std::string_view name) {
    auto dir = MessageAttachmentDir(identifier);
    if (!dir) return dir;
    return *dir / AttachmentFileName(name);
}

}  // namespace models
