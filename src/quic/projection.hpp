#pragma once
// Turns received timecode payloads into an anchor (position and local arrival time) and projects the
// anchor forward on the process clock, so the read-out and the LTC run smoothly between datagrams.

#include <cstdint>
#include <optional>

#include "app/core/live_state.hpp"
#include "quic/wire.hpp"

namespace quic {

inline constexpr std::uint64_t render_period_us = 4'000;
inline constexpr std::uint64_t us_per_second = 1'000'000;
inline constexpr std::uint64_t us_per_minute = 60 * us_per_second;
inline constexpr std::uint64_t us_per_hour = 60 * us_per_minute;

// The whole frame rate a payload announces: nullopt when it announces none (not above 0, or NaN);
// otherwise rounded half away from zero and limited to 255 (0.3 gives 0).
std::optional<std::uint8_t> whole_frame_rate(double fps);

// Microseconds since 00:00:00:00; the frame counts only when the rate is known.
std::uint64_t position_us(const TimecodePayload& payload, std::uint8_t fps);

// Anchors `state` on a payload that arrived at `now_us`. Stores fps (when announced), last_tc_us,
// last_update_us, then the payload's own values, unnormalised, into display_timecode.
// Called from a session task; wait-free.
void apply_anchor(app::LiveTimecodeState& state, const TimecodePayload& payload, std::uint64_t now_us);

// The packed timecode of an anchor at `base_us` taken at `update_us`, seen at `now_us`: extrapolated
// while the anchor is fresh, the anchor itself once stale; hours wrap at 24.
std::uint64_t project(std::uint64_t base_us, std::uint64_t update_us, std::uint8_t fps, std::uint64_t now_us);

// One tick of the render task: nothing before the first payload, else stores the projection.
// Wait-free, no allocation.
void render_tick(app::LiveTimecodeState& state, std::uint64_t now_us);

}  // namespace quic
