// The receive loop of a session over a run of datagrams: classification, probe replies into the clock
// synchronisation, envelope decoding, the anchor update, the LTC's timeline (the session's tracker and
// the line it publishes for the outputs) and the decode warnings. Nothing may crash or allocate without
// bound (scripts/fuzz.sh sets a malloc limit); an input that does not anchor leaves the live record and
// the published line exactly as they were; a published line is finite, moves at the announced rate
// within the fit's bound, and was fitted to a payload that has arrived; the first failure is logged at
// once and then at most one line a second; the receive path's decoder agrees with the owning decoders.
//
// Input: datagrams, each a 2-byte big-endian length and that many bytes (the last may be cut short).
// The process clock is simulated: 250 ms pass per datagram.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <span>
#include <variant>

#include <spdlog/sinks/base_sink.h>

#include "common/logging.hpp"
#include "live/live_state.hpp"
#include "quic/ltc_timeline.hpp"
#include "quic/receive.hpp"
#include "quic/wire.hpp"
#include "quic/wire_copying.hpp"
#include "timesync/sync.hpp"
#include "timesync/timeline.hpp"

namespace {

class CountingSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::atomic<int> warnings{0};
    std::atomic<int> others{0};

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        (msg.level == spdlog::level::warn ? warnings : others)++;
    }
    void flush_() override {}
};

CountingSink& counting_sink() {
    static auto sink = [] {
        auto s = std::make_shared<CountingSink>();
        auto log = common::logger(common::target_quic);
        log->sinks().clear();
        log->sinks().push_back(s);
        log->set_level(spdlog::level::trace);
        return s;
    }();
    return *sink;
}

void require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

struct Fields {
    std::uint64_t display = 0, tc = 0, update = 0;
    std::uint8_t fps = 0;
    friend bool operator==(const Fields&, const Fields&) = default;
};

Fields fields_of(const live::LiveTimecodeState& s) {
    return {s.display_timecode.load(), s.last_tc_us.load(), s.last_update_us.load(), s.readout_fps.load()};
}

// The owning decoders must reach the same verdict and the same payload as the receive path.
void require_same_as_owning_decoders(std::span<const std::uint8_t> body) {
    const auto decoded = quic::decode_envelope_datagram(body);
    const auto envelope = quic::decode_envelope(body);
    require(envelope.ok() == (decoded.kind != quic::EnvelopeDecode::envelope_error));
    if (!envelope.ok()) {
        require(envelope.error_text() == quic::describe(decoded.error));
        return;
    }
    require((envelope->type == "timecode") == (decoded.kind != quic::EnvelopeDecode::other_type));
    if (envelope->type != "timecode") {
        return;
    }
    const auto payload = quic::decode_timecode_payload(envelope->data);
    require(payload.ok() == (decoded.kind == quic::EnvelopeDecode::timecode));
    if (payload.ok()) {
        const auto& p = decoded.payload;
        require(payload->hour == p.hour && payload->minute == p.minute && payload->second == p.second &&
                payload->frame == p.frame && payload->ts23 == p.ts23 &&
                (payload->fps == p.fps || (std::isnan(payload->fps) && std::isnan(p.fps))));
    } else {
        require(payload.error_text() == quic::describe(decoded.error));
    }
}

// What the outputs would play from: finite numbers, a pace within the fit's bound of the announced real
// rate, a rate the frame-rate table knows, and no payload from the future.
void require_playable(const live::SourceTimeline& line, std::uint64_t now_us) {
    require(std::isfinite(line.position) && std::isfinite(line.frames_per_us) && std::isfinite(line.frames_per_second));
    require(line.labels_per_second > 0 && line.frames_per_second > 0.0);
    const double nominal_per_us = line.frames_per_second * 1e-6;
    require(std::fabs(line.frames_per_us - nominal_per_us) <=
            timesync::TimelineFit::max_slope_deviation * nominal_per_us * (1.0 + 1e-9));
    require(line.reference_us <= now_us && line.updated_us <= now_us);
    const double now_position = line.position + static_cast<double>(now_us - line.reference_us) * line.frames_per_us;
    require(std::isfinite(now_position));
}

constexpr std::uint64_t step_us = 250'000;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto& sink = counting_sink();
    sink.warnings = 0;
    sink.others = 0;

    live::LiveTimecodeState state;
    const std::uint64_t sentinel = 0x0102'0304'0506'0708;
    state.display_timecode = sentinel;
    state.last_tc_us = sentinel;
    state.last_update_us = sentinel;
    state.readout_fps = 77;
    timesync::TimeSyncState sync;

    std::uint64_t now = 1'000'000;
    std::optional<std::uint64_t> last_line_at;
    {
        quic::DecodeWarnings warnings;
        quic::LtcTimelineTracker ltc_timeline;
        std::span<const std::uint8_t> input(data, size);
        while (input.size() >= 2) {
            const std::size_t length = std::min<std::size_t>((std::size_t{input[0]} << 8) | input[1], input.size() - 2);
            const auto datagram = input.subspan(2, length);
            input = input.subspan(2 + length);
            now += step_us;

            const Fields before = fields_of(state);
            const auto line_before = state.ltc_timeline.load();
            const int lines_before = sink.warnings;
            const auto received = quic::classify_datagram(datagram);
            if (const auto* probe = std::get_if<quic::ProbeReply>(&received)) {
                sync.on_probe(probe->echo_ticks, now);
                require(sync.min_rtt_ticks() <= timesync::tick_mask);
            }
            const auto* envelope = std::get_if<quic::EnvelopeBytes>(&received);
            if (envelope == nullptr) {
                require(fields_of(state) == before && state.ltc_timeline.load() == line_before &&
                        sink.warnings == lines_before);
                continue;
            }
            require_same_as_owning_decoders(envelope->body);
            const auto outcome = quic::handle_envelope(envelope->body, state, now, warnings, ltc_timeline);
            require(sink.others == 0);
            const auto line = state.ltc_timeline.load();
            if (outcome == quic::EnvelopeOutcome::anchored) {
                require(state.last_update_us == now);
            } else {
                require(fields_of(state) == before && line == line_before);
            }
            if (line) {
                require_playable(*line, now);
            }
            const int new_lines = sink.warnings - lines_before;
            require(new_lines <= 1);
            if (new_lines == 1) {
                require(!last_line_at || now - *last_line_at >= quic::decode_warning_interval_us);
                last_line_at = now;
            }
            const bool failed =
                outcome == quic::EnvelopeOutcome::envelope_error || outcome == quic::EnvelopeOutcome::timecode_error;
            require(!failed || last_line_at);  // the first failure is logged at once
        }
    }
    require(sink.others == 0);
    return 0;
}
