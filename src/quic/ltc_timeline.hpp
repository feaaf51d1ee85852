#pragma once
// The LTC's timeline: from each timecode payload, the position in frames and the real frame rate the
// payload announces (fractional rates kept), fitted over many payloads on the process clock and published
// for the render callback on the audio thread (and the other outputs). The read-out keeps its own
// whole-rate projection (projection.hpp).

#include <cstdint>
#include <optional>

#include "live/live_state.hpp"
#include "ltc/frame_rate.hpp"
#include "quic/wire.hpp"
#include "timesync/link_quality.hpp"
#include "timesync/sync.hpp"
#include "timesync/timeline.hpp"

namespace quic {

// A new position this far (in seconds) from the fitted line is a jump of the source: the fit restarts.
inline constexpr double timeline_jump_s = 0.5;
// A session's timeline is handed to the LTC once its phase is known to within this much (the source's line
// lies at most that far above the fitted one), or once it has been learnt for `timeline_settle_wait_us`,
// whichever comes first: the LTC never starts on a first guess and then slews for seconds, and a session
// that follows another does not move the LTC off the timeline it held.
inline constexpr double timeline_settled_window_us = 1000.0;
inline constexpr std::uint64_t timeline_settle_wait_us = 1'000'000;
// On a jittery path the earliest arrivals of the first second may still stand well after the quickest path:
// the timeline waits (up to `timeline_longest_settle_wait_us`) until its offset is pinned to this much
// (timesync::floor_uncertainty_us), so that the LTC does not start off and move. On a real path the first
// two or three seconds of a session are often the slowest (the floor of 20 ± 10 ms each way 1 to 3 ms above
// where it settles): a line published at 2 s took that for its offset and the LTC stepped later on.
inline constexpr double timeline_floor_pinned_us = 150.0;
inline constexpr std::uint64_t timeline_longest_settle_wait_us = 4'000'000;
// A source that publishes at a pace of its own (fewer payloads than frames) leaves its phase in the frame
// unknown for far longer than any wait, so its floor is not waited for beyond this.
inline constexpr std::uint64_t timeline_paced_settle_wait_us = 2'000'000;
// A change of the network delay taken out of the timeline moves it at most this fast (0.1 % of speed, a
// millisecond a second), so that the LTC follows a new route by steering, never by a cut.
inline constexpr double delay_slew_per_us = 1e-3;

// A refit that moves a settled line at once by at least this much, but by less than a frame, is the path's
// doing (a new route, a queue that filled, the earliest arrival leaving the window), not the source's: a
// source moves by whole labels. Such a move is followed at the slew rate instead of at once, and one of a
// couple of milliseconds or more is logged.
inline constexpr double glide_from_us = 500.0;
inline constexpr double glide_logged_from_us = 2000.0;
// A line is settled for gliding once its window spans this long.
inline constexpr std::uint64_t glide_after_span_us = 5'000'000;

// The network's one-way delay as the timeline takes it out of each arrival: when `compensate` is on, the
// timeline plays as the source sent it, `one_way_us` earlier than it arrived (half the round trip of the
// session's probes; nullopt before the first reply).
struct NetworkDelay {
    bool compensate = false;
    std::optional<double> one_way_us;
};

// The one-way delay to take out at `now_us`: half the least round trip of the probes answered over the last
// `timesync::LinkQuality::window_us`, the span the timeline's offset is taken from, so that a new route moves
// the delay and the arrivals' floor at about the same moment and the two moves cancel; before any reply in
// that span, half the session's ten-second minimum; nullopt before any reply.
std::optional<double> one_way_delay_us(const timesync::LinkQuality& quality, const timesync::TimeSyncState& sync,
                                       std::uint64_t now_us);

// One session's estimate; touched only by that session's receive loop.
struct LtcTimelineTracker {
    timesync::TimelineFit fit;
    std::optional<ltc::FrameRate> rate;
    bool drop_frame = false;
    std::optional<ltc::Label> last_label;
    // Arrival of the session's first payload with a rate, and whether its timeline reaches the LTC yet.
    std::uint64_t first_arrival_us = 0;
    bool settled = false;
    // The counting to start a rate with drop-frame counting on, and what a minute boundary showed since.
    live::DropFrameHint drop_frame_hint = live::DropFrameHint::guess;
    live::LearntCounting learnt = live::LearntCounting::none;
    // The delay taken out of the published timeline now, on its way to the estimate at the slew rate,
    // and the arrival it was last moved at.
    double applied_delay_us = 0.0;
    std::uint64_t delay_moved_us = 0;
    bool published = false;
    // The newest position taken, and how many payloads came after a later one (overtaken on the way): an
    // older payload is no news and is not fitted.
    std::optional<double> newest_position;
    std::uint64_t late_payloads = 0;
    // The line last published before any glide and the delay it took out, the glide on it (frames), when
    // the glide last moved, and whether the fit restarted (a jump, a new rate) since: a restart is news at
    // once.
    timesync::TimelineLine last_target{};
    double glided_delay_us = 0.0;
    double glide_frames = 0.0;
    std::uint64_t glide_moved_us = 0;
    bool restarted = false;
};

// Adds one payload that arrived at `now_us` and, once the session's timeline has settled, publishes the
// refitted timeline. A payload that announces no usable rate keeps the previous one, or takes the rate of
// the timeline the LTC plays; before any rate there is no timeline. After a jump or a new rate the
// timeline is published at once: what the LTC played is no longer the source's. While a session settles,
// its payloads that agree with the timeline the LTC plays keep that timeline fresh. With the network delay
// taken out, a session's timeline also waits (up to `timeline_settle_wait_us`) for its first round trip.
void track_ltc_timeline(LtcTimelineTracker& tracker, live::SharedTimeline& timeline, const TimecodePayload& payload,
                        std::uint64_t now_us, const NetworkDelay& delay = {});

}  // namespace quic
