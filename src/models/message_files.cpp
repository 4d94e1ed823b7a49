#include "models/message_files.hpp"

#include "framework/app_settings.hpp"

namespace models {

namespace fs = std::filesystem;

namespace {
constexpr std::string_view kNoName = "noname";
const std::string kInvalidIdentifier = "Invalid message identifier";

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

std::string AttachmentFileName(std::string_view name) {
    size_t start = 0;
    for (size_t i = 0; i < name.size(); ++i)
        if (IsSeparator(name[i])) start = i + 1;
    std::string_view last = name.substr(start);
    if (last.empty() || last == "." || last == "..") return std::string(kNoName);
    return std::string(last);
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

framework::Result<fs::path> MessageAttachmentFilePath(std::string_view identifier, std::string_view name) {
    auto dir = MessageAttachmentDir(identifier);
    if (!dir) return dir;
    return *dir / AttachmentFileName(name);
}

}  // namespace models
