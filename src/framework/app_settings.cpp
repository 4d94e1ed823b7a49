/*
 * Holds the framework settings and a mutex-guarded text map in function-local statics, built on
 * first use; the reference from Settings() is handed out without a lock.
 */
#include "framework/app_settings.hpp"

namespace framework {

FrameworkSettings& Settings() {
    static FrameworkSettings settings;
    return settings;
}

std::mutex& AppSettings::Mutex() {
    static std::mutex m;
    return m;
}

std::map<std::string, std::string>& AppSettings::Store() {
    static std::map<std::string, std::string> store;
    return store;
}

void AppSettings::Set(const std::string& key, const std::string& value) {
    std::lock_guard lock(Mutex());
    Store()[key] = value;
}

std::string AppSettings::Get(const std::string& key) {
    std::lock_guard lock(Mutex());
    // Unlike operator[], find adds no entry for an unknown key.
    auto it = Store().find(key);
    return it == Store().end() ? std::string() : it->second;
}

}  // namespace framework
