// Where per-user configuration lives on Linux: $XDG_CONFIG_HOME, else ~/.config.
#include <cstdlib>

#include <pwd.h>
#include <unistd.h>

#include "settings/settings.hpp"

namespace settings {

std::optional<std::filesystem::path> user_config_directory() {
    // Only an absolute path counts, so an empty or relative XDG_CONFIG_HOME falls through to the
    // home directory.
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/') {
        return std::filesystem::path(xdg);
    }
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] != '/') {
        // The password database stands in for a HOME that is unset or relative; its answer must
        // pass the same check.
        const passwd* entry = ::getpwuid(::getuid());
        home = entry != nullptr ? entry->pw_dir : nullptr;
    }
    if (home == nullptr || home[0] != '/') {
        return std::nullopt;
    }
    return std::filesystem::path(home) / ".config";
}

}  // namespace settings
