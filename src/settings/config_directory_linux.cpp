// Where per-user configuration lives on Linux: $XDG_CONFIG_HOME, else ~/.config.
#include "common/user_folders.hpp"
#include "settings/settings.hpp"

namespace settings {

std::optional<std::filesystem::path> user_config_directory() {
    return common::xdg_directory("XDG_CONFIG_HOME", ".config");
}

}  // namespace settings
