/*
 * Decodes envelope datagrams and passes a good timecode first to the LTC's timeline and then to
 * the read-out's anchor, in that order because the anchor takes the delay the timeline has just
 * applied. Outcomes also go to DecodeWarnings, where a failure, a good decode or the destructor
 * can bring out the pending line through report.
 */
#include "quic/receive.hpp"

#include <cmath>

#include "common/logging.hpp"
#include "quic/projection.hpp"

namespace quic {

DecodeWarnings::~DecodeWarnings() {
    // No current time is at hand here; the old one will do, since no later line is paced by it.
    if (counted_ > 0) {
        report(last_line_us_);
    }
}

void DecodeWarnings::failed(EnvelopeDecode::Kind kind, const WireError& error, std::uint64_t now_us) {
    ++counted_;
    latest_kind_ = kind;
    latest_ = error;
    // The flag lets the first failure through even when the clock itself still reads under one
    // interval. Failures at 5.0, 5.3 and 5.6 s log one line at 5.0 and leave two counted.
    if (!reported_any_ || now_us - last_line_us_ >= decode_warning_interval_us) {
        report(now_us);
    }
}

void DecodeWarnings::decoded(std::uint64_t now_us) {
    // Lets a burst that has stopped be reported without waiting for another failure or the end of
    // the loop.
    if (counted_ > 0 && now_us - last_line_us_ >= decode_warning_interval_us) {
        report(now_us);
    }
}

void DecodeWarnings::report(std::uint64_t now_us) {
    std::string text = describe(latest_);
    if (counted_ > 1) {
        text +=
            " (the latest of " + std::to_string(counted_) + " datagrams that failed to decode since the last warning)";
    }
    const auto log = common::logger(common::target_quic);
    if (latest_kind_ == EnvelopeDecode::timecode_error) {
        log->warn("timecode decode: {}", text);
    } else {
        log->warn("envelope decode: {}", text);
    }
    reported_any_ = true;
    last_line_us_ = now_us;
    // Cleared so that the next line counts only newer failures and the destructor does not repeat
    // this one.
    counted_ = 0;
}

EnvelopeOutcome handle_envelope(std::span<const std::uint8_t> body, live::LiveTimecodeState& state,
                                std::uint64_t now_us, DecodeWarnings& warnings, LtcTimelineTracker& ltc_timeline,
                                const NetworkDelay& delay) {
    const auto decoded = decode_envelope_datagram(body);
    switch (decoded.kind) {
    case EnvelopeDecode::timecode:
        if (!ltc_timeline.rate) {  // the program's word on the counting, until the session has a rate
            ltc_timeline.drop_frame_hint = static_cast<live::DropFrameHint>(state.drop_frame_hint.load());
        }
        track_ltc_timeline(ltc_timeline, state.ltc_timeline, decoded.payload, now_us, delay);
        // While nothing has been learnt, the value already in the shared state is left alone.
        if (ltc_timeline.learnt != live::LearntCounting::none) {
            state.drop_frame_learnt.store(static_cast<std::uint8_t>(ltc_timeline.learnt));
        }
        // The read-out takes out the same delay as the LTC, once the LTC does.
        apply_anchor(
            state, decoded.payload, now_us,
            ltc_timeline.published ? static_cast<std::uint64_t>(std::llround(ltc_timeline.applied_delay_us)) : 0);
        warnings.decoded(now_us);
        return EnvelopeOutcome::anchored;
    case EnvelopeDecode::other_type: warnings.decoded(now_us); return EnvelopeOutcome::other_type;
    case EnvelopeDecode::envelope_error:
        warnings.failed(decoded.kind, decoded.error, now_us);
        return EnvelopeOutcome::envelope_error;
    case EnvelopeDecode::timecode_error: break;
    }
    // Only a timecode_error reaches this point; the other kinds returned inside the switch.
    warnings.failed(decoded.kind, decoded.error, now_us);
    return EnvelopeOutcome::timecode_error;
}

}  // namespace quic
