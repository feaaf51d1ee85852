// Where per-user state (logs kept across runs) lives on Linux: $XDG_STATE_HOME, else ~/.local/state.
#include "common/user_folders.hpp"
#include "verify/event_log.hpp"

namespace verify {

std::optional<std::filesystem::path> user_state_directory() {
    return common::xdg_directory("XDG_STATE_HOME", std::filesystem::path(".local") / "state");
}

std::filesystem::path event_log_folder(const std::filesystem::path& state_directory) {
    return state_directory / "TessalineConnector";
}

}  // namespace verify
