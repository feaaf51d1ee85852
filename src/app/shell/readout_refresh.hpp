#pragma once
// The periodic copy of link status, timecode and frame rate from the live state into the window. The
// read-out is the timecode's only writer: the received timecode projected, or while the outputs hold over
// the timeline they play (the source's timecode, without the offset).

#include <chrono>
#include <cstdint>
#include <memory>

#include "live/live_state.hpp"
#include "ui/repeating_timer.hpp"
#include "ui/window.hpp"

namespace app {

inline constexpr std::chrono::milliseconds readout_refresh_period{33};

// The values last written to the window, and the received timecode last seen. The initial values never
// occur in the live state (every lane is below 256 and 255 is no status), so the first refresh writes the
// timecode text.
struct ReadoutCache {
    std::uint64_t timecode = ~std::uint64_t{0};
    std::uint64_t received = ~std::uint64_t{0};
    std::uint8_t link_status = 255;
    std::uint8_t fps = 255;
};

// One refresh at process-clock time `now_us`: a few loads, what plays asked of live::play_now, and a window
// write (with text formatting for the timecode) only for a value that differs from the cache. Once a
// hold-over ends the read-out keeps the last label held, as the LTC fell silent on it, until new timecode
// arrives. Does nothing when the window is gone or off the UI thread.
void refresh_readouts(const ui::WindowHandle& window, const live::LiveTimecodeState& state,
                      const live::OutputOptionsCell& options, std::uint64_t now_us, ReadoutCache& cache);

// The 33 ms refresh of the read-outs, holding the window weakly and the live state and options strongly.
std::unique_ptr<ui::RepeatingTimer> start_readout_refresh(ui::WindowHandle window,
                                                          std::shared_ptr<const live::LiveTimecodeState> state,
                                                          std::shared_ptr<const live::OutputOptionsCell> options);

}  // namespace app
