#pragma once
// Process-wide settings of the HTTP framework and the application's text store
// of settings (e.g. "user_home_dir", "crv_mail_dir"). Written during start-up on
// the main thread; read afterwards from any thread.
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace framework {

struct FrameworkSettings {
    std::string AppName;
    std::string RunMode;
    std::string ServerName;
    int64_t HTTPPort = 0;
    bool SessionOn = false;
    std::string SessionProvider;
    std::string SessionName;
    int64_t SessionGCMaxLifetime = 0;
    bool EnableSetCookie = false;
    bool CopyRequestBody = false;
};

FrameworkSettings& Settings();

// The application settings store: key to text.
class AppSettings {
public:
    static void Set(const std::string& key, const std::string& value);
    // The empty text for a key that was never set.
    static std::string Get(const std::string& key);

private:
    static std::mutex& Mutex();
    static std::map<std::string, std::string>& Store();
};

}  // namespace framework
