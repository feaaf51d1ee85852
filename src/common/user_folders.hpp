#pragma once
// The user's folders as the XDG rules name them on Linux: the variable when it holds an absolute path,
// else a folder under the home folder.

#include <filesystem>
#include <optional>

namespace common {

// The home folder: $HOME when absolute, else the password database's; nothing when neither has one.
std::optional<std::filesystem::path> home_directory();

// `variable` when it holds an absolute path, else the home folder followed by `under_home`.
std::optional<std::filesystem::path> xdg_directory(const char* variable, const std::filesystem::path& under_home);

}  // namespace common
