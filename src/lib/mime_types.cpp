#include "lib/mime_types.hpp"

#include <fstream>
#include <map>
#include <sstream>

#include "framework/text.hpp"

namespace lib {

namespace {

using Table = std::map<std::string, std::string, std::less<>>;

const Table& BuiltIn() {
    static const Table table = {
        {".avif", "image/avif"},
        {".css", "text/css; charset=utf-8"},
        {".csv", "text/csv; charset=utf-8"},
        {".doc", "application/msword"},
        {".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
        {".gif", "image/gif"},
        {".gz", "application/gzip"},
        {".htm", "text/html; charset=utf-8"},
        {".html", "text/html; charset=utf-8"},
        {".ics", "text/calendar; charset=utf-8"},
        {".jpeg", "image/jpeg"},
        {".jpg", "image/jpeg"},
        {".js", "text/javascript; charset=utf-8"},
        {".json", "application/json"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".mp3", "audio/mpeg"},
        {".mp4", "video/mp4"},
        {".odt", "application/vnd.oasis.opendocument.text"},
        {".pdf", "application/pdf"},
        {".png", "image/png"},
        {".pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
        {".svg", "image/svg+xml"},
        {".txt", "text/plain; charset=utf-8"},
        {".wasm", "application/wasm"},
        {".webp", "image/webp"},
        {".xls", "application/vnd.ms-excel"},
        {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
        {".xml", "text/xml; charset=utf-8"},
        {".zip", "application/zip"},
    };
    return table;
}

// "type ext ext ..." lines; "#" starts a comment line.
Table ReadSystemTable(const char* path) {
    Table table;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        std::string type, ext;
        if (!(fields >> type)) continue;
        if (type.starts_with("text/") && type.find(';') == std::string::npos) type += "; charset=utf-8";
        while (fields >> ext) table.emplace("." + ext, type);
    }
    return table;
}

const Table& System() {
    static const Table table = ReadSystemTable("/etc/mime.types");
    return table;
}

std::string Find(std::string_view extension) {
    for (const Table* table : {&BuiltIn(), &System()}) {
        auto it = table->find(extension);
        if (it != table->end()) return it->second;
    }
    return {};
}

}  // namespace

std::string TypeByExtension(std::string_view extension) {
    if (extension.empty()) return {};
    std::string found = Find(extension);
    if (found.empty()) found = Find(framework::AsciiLower(extension));
    return found;
}

std::string_view ExtensionOf(std::string_view fileName) {
    size_t dot = fileName.rfind('.');
    return dot == std::string_view::npos ? std::string_view() : fileName.substr(dot);
}

}  // namespace lib
