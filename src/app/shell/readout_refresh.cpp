/*
 * On each timer tick, compares three live values with those it last wrote to the window and passes
 * on the ones that differ. The cache belongs to the timer's closure, so the comparison carries
 * over from tick to tick.
 */
#include "app/shell/readout_refresh.hpp"

#include <atomic>

namespace app {

void refresh_readouts(const ui::WindowHandle& handle, const live::LiveTimecodeState& state, ReadoutCache& cache) {
    const std::shared_ptr<ui::Window> window = handle.lock();
    if (!window) {
        return;
    }
    // Each value is read on its own; the read-outs need no consistent snapshot of the three.
    const std::uint8_t status = state.link_status.load(std::memory_order_relaxed);
    if (status != cache.link_status) {
        window->set_connection_status(status);
        cache.link_status = status;
    }
    const std::uint64_t timecode = state.display_timecode.load(std::memory_order_relaxed);
    if (timecode != cache.timecode) {
        window->set_timecode_text(live::format_timecode(live::unpack_timecode(timecode)));
        // The cache knows only the writes made here: a timecode text set by other code stays until
        // the live value changes.
        cache.timecode = timecode;
    }
    const std::uint8_t fps = state.readout_fps.load(std::memory_order_relaxed);
    if (fps != cache.fps) {
        window->set_frame_rate(fps);
        cache.fps = fps;
    }
}

std::unique_ptr<ui::RepeatingTimer> start_readout_refresh(ui::WindowHandle window,
                                                          std::shared_ptr<const live::LiveTimecodeState> state) {
    // `mutable` lets each call update the closure's own cache; a new timer starts with a fresh
    // one.
    return std::make_unique<ui::RepeatingTimer>(
        readout_refresh_period, [window = std::move(window), state = std::move(state),
                                 cache = ReadoutCache{}]() mutable { refresh_readouts(window, *state, cache); });
}

}  // namespace app
