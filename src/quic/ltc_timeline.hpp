#pragma once
// The source's timeline for the LTC: from each timecode payload, the position in frames and the real
// frame rate the payload announces (fractional rates kept), fitted over many payloads on the process
// clock and published for the render callback. The read-out keeps its own whole-rate projection.

#include <cstdint>
#include <optional>

#include "app/core/live_state.hpp"
#include "ltc/frame_rate.hpp"
#include "quic/wire.hpp"
#include "timesync/timeline.hpp"

namespace quic {

// A new position this far (in seconds) from the fitted line is a jump of the source: the fit restarts.
inline constexpr double timeline_jump_s = 0.5;

// One session's estimate; touched only by that session's receive loop.
struct LtcTimelineTracker {
    timesync::TimelineFit fit;
    std::optional<ltc::FrameRate> rate;
    bool drop_frame = false;
    std::optional<ltc::Label> last_label;
    // How often the fit restarted (a jump, a new rate, a change of counting).
    std::uint32_t restarts = 0;
};

// Adds one payload that arrived at `now_us` and publishes the refitted timeline. A payload that
// announces no usable rate keeps the previous one; before any rate there is no timeline.
void track_ltc_timeline(LtcTimelineTracker& tracker, app::SharedTimeline& timeline, const TimecodePayload& payload,
                        std::uint64_t now_us);

}  // namespace quic
