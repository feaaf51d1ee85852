#pragma once
// The periodic copy of link status, timecode and frame rate from the live state into the window.

#include <chrono>
#include <cstdint>
#include <memory>

#include "live/live_state.hpp"
#include "ui/repeating_timer.hpp"
#include "ui/window.hpp"

namespace app {

inline constexpr std::chrono::milliseconds readout_refresh_period{33};

// The values last written to the window. The initial values never occur in the live state (every lane
// is below 256 and 255 is no status), so the first refresh writes the timecode text.
struct ReadoutCache {
    std::uint64_t timecode = ~std::uint64_t{0};
    std::uint8_t link_status = 255;
    std::uint8_t fps = 255;
};

// One refresh: three atomic loads, and a window write (with text formatting for the timecode) only for a
// value that differs from the cache. Does nothing when the window is gone or off the UI thread.
void refresh_readouts(const ui::WindowHandle& window, const live::LiveTimecodeState& state, ReadoutCache& cache);

// The 33 ms refresh of the read-outs, holding the window weakly and the live state strongly.
std::unique_ptr<ui::RepeatingTimer> start_readout_refresh(ui::WindowHandle window,
                                                          std::shared_ptr<const live::LiveTimecodeState> state);

}  // namespace app
