#pragma once
// Waiting and looking in the live-link tests.

#include <chrono>
#include <functional>
#include <thread>

#include "live/live_state.hpp"

namespace link_test {

// Generous: the machine is shared and runs under sanitizers.
inline constexpr std::chrono::seconds patience{20};

inline bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = patience) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return condition();
}

inline live::LinkStatus status(const live::LiveTimecodeState& state) {
    return static_cast<live::LinkStatus>(state.link_status.load());
}

}  // namespace link_test
