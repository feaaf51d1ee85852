/*
 * Copies the link status, the timecode and the frame rate from the live state into the window,
 * writing only what differs from the previous tick. start_readout_refresh makes the timer, whose
 * callback owns the cache; each tick runs refresh_readouts, and that asks shown_timecode which of
 * two timecodes to show, the held timeline's or the received one.
 */
#include "app/shell/readout_refresh.hpp"

#include <atomic>

#include "app/core/output_status.hpp"
#include "live/timeline_play.hpp"
#include "timesync/clock.hpp"

namespace app {

namespace {

// The packed timecode the read-out shows: the held timeline's label through a hold-over, the received
// timecode when it changed, else what it already shows.
std::uint64_t shown_timecode(const live::LiveTimecodeState& state, const live::OutputOptionsCell& options,
                             std::uint64_t now_us, std::uint64_t received, const ReadoutCache& cache) {
    if (const std::optional<live::SourceTimeline> line = state.ltc_timeline.load()) {
        const live::PlayNow now = live::play_now(*line, static_cast<double>(now_us), options);
        if (now.play == live::TimelinePlay::held) {
            return live::pack_timecode(timecode_of(*line, now.source_position));
        }
    }
    // The test is against the value last received, not the one shown: after a hold-over those two
    // differ, and comparing with the shown label would bring the old received timecode back.
    return received != cache.received ? received : cache.timecode;
}

}  // namespace

void refresh_readouts(const ui::WindowHandle& handle, const live::LiveTimecodeState& state,
                      const live::OutputOptionsCell& options, std::uint64_t now_us, ReadoutCache& cache) {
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
    const std::uint64_t received = state.display_timecode.load(std::memory_order_relaxed);
    const std::uint64_t timecode = shown_timecode(state, options, now_us, received, cache);
    // Updated on every tick, also while a held label is shown, so a timecode that came in during
    // the hold-over does not pass for a new one afterwards. It has to follow shown_timecode, which
    // still needs the previous value.
    cache.received = received;
    if (timecode != cache.timecode) {
        window->set_timecode_text(live::format_timecode(live::unpack_timecode(timecode)));
        cache.timecode = timecode;
    }
    const std::uint8_t fps = state.readout_fps.load(std::memory_order_relaxed);
    if (fps != cache.fps) {
        window->set_frame_rate(fps);
        cache.fps = fps;
    }
}

std::unique_ptr<ui::RepeatingTimer> start_readout_refresh(ui::WindowHandle window,
                                                          std::shared_ptr<const live::LiveTimecodeState> state,
                                                          std::shared_ptr<const live::OutputOptionsCell> options) {
    return std::make_unique<ui::RepeatingTimer>(
        readout_refresh_period,
        [window = std::move(window), state = std::move(state), options = std::move(options),
         cache = ReadoutCache{}]() mutable { refresh_readouts(window, *state, *options, timesync::now_us(), cache); });
}

}  // namespace app
