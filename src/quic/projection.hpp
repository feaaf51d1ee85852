#pragma once
// The read-out's projection: turns received timecode payloads into an anchor (position and local arrival
// time) and projects the anchor forward on the process clock at the whole frame rate, so the read-out runs
// smoothly between datagrams. The LTC does not use it: it plays the fitted timeline of ltc_timeline.hpp.

#include <cstdint>
#include <optional>

#include "live/live_state.hpp"
#include "quic/wire.hpp"

namespace quic {

inline constexpr std::uint64_t readout_period_us = 4'000;
inline constexpr std::uint64_t us_per_second = 1'000'000;
inline constexpr std::uint64_t us_per_minute = 60 * us_per_second;
inline constexpr std::uint64_t us_per_hour = 60 * us_per_minute;

// The whole frame rate a payload announces: nullopt when it announces none (not above 0, or NaN);
// otherwise rounded half away from zero and limited to 255 (0.3 gives 0).
std::optional<std::uint8_t> whole_frame_rate(double fps);

// Microseconds since 00:00:00:00; the frame counts only when the rate is known.
std::uint64_t position_us(const TimecodePayload& payload, std::uint8_t fps);

// Anchors `state` on a payload that arrived at `now_us`. Stores fps (when announced), last_tc_us,
// last_update_us, then the payload's own values, unnormalised, into display_timecode, all as one
// update of the anchor sequence; then wakes the read-out task if it sleeps (posting one small handler to
// its strand, the only allocation here). Called from a session task; waits only for another anchor
// update in progress. `ahead_us` (the network delay taken out) puts the anchor that much further on.
void apply_anchor(live::LiveTimecodeState& state, const TimecodePayload& payload, std::uint64_t now_us,
                  std::uint64_t ahead_us = 0);

// The packed timecode of an anchor at `base_us` taken at `update_us`, seen at `now_us`: extrapolated
// while the anchor is fresh, the anchor itself once stale; hours wrap at 24.
std::uint64_t project(std::uint64_t base_us, std::uint64_t update_us, std::uint8_t fps, std::uint64_t now_us);

// Whether the anchor has something to extrapolate at `now_us`: received, and not yet stale.
bool anchor_fresh(const live::Anchor& anchor, std::uint64_t now_us);

// One tick of the read-out task: nothing before the first payload, else stores the projection of one
// consistent anchor (a tick that cannot read one stores nothing). Returns whether the anchor is fresh:
// once it is not, the shown position is the anchor's own and further ticks would change nothing.
// Wait-free, no allocation.
bool readout_tick(live::LiveTimecodeState& state, std::uint64_t now_us);

}  // namespace quic
