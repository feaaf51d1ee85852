#pragma once
// What the session's receive loop does with an envelope datagram.

#include <cstdint>
#include <span>

#include "live/live_state.hpp"
#include "quic/ltc_timeline.hpp"
#include "quic/wire.hpp"

namespace quic {

enum class EnvelopeOutcome { anchored, other_type, envelope_error, timecode_error };

// The warnings of one receive loop about datagrams that fail to decode. The first is logged at once;
// later ones are counted, and a line (one a second at most) reports the latest with the count, so a
// flood of bad datagrams costs neither log volume nor memory. What is still counted when the loop
// ends (this goes) is logged then. Used by one task at a time.
class DecodeWarnings {
public:
    DecodeWarnings() = default;
    ~DecodeWarnings();
    DecodeWarnings(const DecodeWarnings&) = delete;
    DecodeWarnings& operator=(const DecodeWarnings&) = delete;

    void failed(EnvelopeDecode::Kind kind, const WireError& error, std::uint64_t now_us);
    // A datagram that decoded: reports what was counted once a second has passed since the last line.
    void decoded(std::uint64_t now_us);

private:
    void report(std::uint64_t now_us);

    bool reported_any_ = false;
    std::uint64_t last_line_us_ = 0;
    std::uint64_t counted_ = 0;  // failures not reported yet
    EnvelopeDecode::Kind latest_kind_ = EnvelopeDecode::envelope_error;
    WireError latest_;
};

inline constexpr std::uint64_t decode_warning_interval_us = 1'000'000;

// Decodes the envelope after the kind byte; a "timecode" envelope anchors `state` at `now_us` and adds
// the payload to the LTC's timeline through the session's `ltc_timeline` (taking out `delay` as it says). A
// decode failure goes to `warnings` (logged on the live-link target) and leaves `state` untouched; any other
// type is ignored without a message. Decoding allocates nothing; only a logged line does.
EnvelopeOutcome handle_envelope(std::span<const std::uint8_t> body, live::LiveTimecodeState& state,
                                std::uint64_t now_us, DecodeWarnings& warnings, LtcTimelineTracker& ltc_timeline,
                                const NetworkDelay& delay = {});

}  // namespace quic
