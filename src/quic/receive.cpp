#include "quic/receive.hpp"


#include "common/logging.hpp"
#include "quic/projection.hpp"
#include "quic/wire.hpp"

namespace quic {

EnvelopeOutcome handle_envelope(std::span<const std::uint8_t> body, app::LiveTimecodeState& state,
                                std::uint64_t now_us, LtcTimelineTracker* ltc_timeline) {
    const auto decoded = decode_envelope_datagram(body);
    if (decoded.kind == EnvelopeDecode::timecode) {
        apply_anchor(state, decoded.payload, now_us);
        if (ltc_timeline != nullptr) {
            track_ltc_timeline(*ltc_timeline, state.ltc_timeline, decoded.payload, now_us);
        }
        return EnvelopeOutcome::anchored;
    }
    if (decoded.kind == EnvelopeDecode::other_type) {
        return EnvelopeOutcome::other_type;
    }
    const auto log = common::logger(common::target_quic);
    if (decoded.kind == EnvelopeDecode::envelope_error) {
        log->warn("envelope decode: {}", decoded.error);
        return EnvelopeOutcome::envelope_error;
    }
    log->warn("timecode decode: {}", decoded.error);
    return EnvelopeOutcome::timecode_error;
}

}  // namespace quic
