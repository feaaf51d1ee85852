#pragma once
// What the 33 ms refresh timer copies from the live record into the window: only values that changed
// since its last tick, so an idle read-out costs no property writes and no text formatting.

#include <cstdint>
#include <optional>
#include <string>

#include "main/live_state.hpp"

namespace app {

struct RefreshCache {
    // Values that never occur in the record, so the first tick writes the timecode text.
    std::uint64_t timecode = ~std::uint64_t{0};
    std::uint8_t link_status = 255;
    std::uint8_t fps = 255;
};

struct RefreshChanges {
    std::optional<int> connection_status;
    std::optional<std::string> timecode_text;
    std::optional<int> frame_rate;
};

// Three atomic loads compared with the cache; the changes to write, in the order status, text, rate.
RefreshChanges refresh_tick(const LiveTimecodeState& state, RefreshCache& cache);

}  // namespace app
