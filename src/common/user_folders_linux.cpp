/*
 * Looks each folder up afresh on every call, keeping no result between calls; an empty variable
 * counts as unset.
 */
#include "common/user_folders.hpp"

#include <cstdlib>

#include <pwd.h>
#include <unistd.h>

namespace common {

std::optional<std::filesystem::path> home_directory() {
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] != '/') {
        // The entry lives in storage a later getpwuid may overwrite, hence the copy into a path
        // before returning.
        const passwd* entry = ::getpwuid(::getuid());
        home = entry != nullptr ? entry->pw_dir : nullptr;
    }
    if (home == nullptr || home[0] != '/') {
        return std::nullopt;
    }
    return std::filesystem::path(home);
}

std::optional<std::filesystem::path> xdg_directory(const char* variable, const std::filesystem::path& under_home) {
    if (const char* xdg = std::getenv(variable); xdg != nullptr && xdg[0] == '/') {
        return std::filesystem::path(xdg);
    }
    const auto home = home_directory();
    if (!home) {
        return std::nullopt;
    }
    // under_home must be relative: an absolute one would replace the home folder.
    return *home / under_home;
}

}  // namespace common
