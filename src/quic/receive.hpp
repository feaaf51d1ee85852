#pragma once
// What the session's receive loop does with an envelope datagram.

#include <cstdint>
#include <span>

#include "app/core/live_state.hpp"
#include "quic/ltc_timeline.hpp"

namespace quic {

enum class EnvelopeOutcome { anchored, other_type, envelope_error, timecode_error };

// Decodes the envelope after the kind byte; a "timecode" envelope anchors `state` at `now_us` and, given
// a tracker, adds the payload to the LTC's timeline. A decode failure is logged as a warning on the
// live-link target and leaves `state` untouched; any other type is ignored without a message.
EnvelopeOutcome handle_envelope(std::span<const std::uint8_t> body, app::LiveTimecodeState& state,
                                std::uint64_t now_us, LtcTimelineTracker* ltc_timeline = nullptr);

}  // namespace quic
