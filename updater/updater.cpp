/*
 * Starts the update framework only for an application bundle path, and logs one line on refusal or
 * failure; success logs nothing.
 */
#include "updater.h"

#include <string>

namespace updater {

bool is_app_bundle_path(std::string_view bundle_path) { return bundle_path.ends_with(".app"); }

void run_bootstrap(std::string_view bundle_path, void (*write_system_log)(const char* line),
                   const char* (*start_framework)()) {
    const std::string prefix = std::string(log_tag) + ": ";
    if (!is_app_bundle_path(bundle_path)) {
        write_system_log((prefix + "Not running from .app bundle, updater disabled").c_str());
        return;
    }
    const char* error = start_framework();
    // Null counts as success, like an empty text, and must be ruled out before error[0] is read.
    if (error != nullptr && error[0] != '\0') {
        write_system_log((prefix + "Failed to start updater: " + error).c_str());
    }
}

}  // namespace updater
