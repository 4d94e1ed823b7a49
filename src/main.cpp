// Corvane: the background process that serves the browser application.
#include <iostream>

#include "conf/configuration.hpp"
#include "framework/log.hpp"

int main() {
    auto loaded = conf::LoadConfiguration(false);
    if (!loaded) {
        std::cerr << loaded.error().text << "\n";
        return 1;
    }
    logs::Info("Corvane", conf::Configuration.Version, "configuration loaded");
    std::cout << "Corvane " << conf::Configuration.Version
              << ": configuration loaded; the local server is not part of this build yet.\n";
    return 0;
}
