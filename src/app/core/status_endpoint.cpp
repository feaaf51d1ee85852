/*
 * Runs the optional status server and turns the program's live state into what that server hands
 * out. A settings change goes through apply_status_listen, which replaces the server but keeps the
 * endpoint's snapshot cell and event source. Separately, the peak is drained by take_output_level
 * and its result passed to make_status_snapshot, which gathers settings, atomic cells and counters
 * into one plain record. Values that have no meaning at the moment stay unset there, so a missing
 * level or round trip is not mistaken for zero.
 */
#include "app/core/status_endpoint.hpp"

#include <cmath>
#include <utility>

#include "cli/command_line.hpp"
#include "common/logging.hpp"
#include "common/untrusted_text.hpp"
#include "live/timeline_play.hpp"
#include "timesync/link_quality.hpp"

namespace app {

// Stops the old server before it judges the new address, so a refused change ends with the
// endpoint off rather than still on the former address.
common::Status apply_status_listen(StatusEndpoint& endpoint, std::string_view listen, std::string_view token) {
    // A running server is required as well as equal strings: after a failed start the same
    // settings are tried again on the next call.
    if (endpoint.server && endpoint.listen == listen && endpoint.token == token) {
        return common::success();
    }
    const auto log = common::logger(common::target_app);
    if (endpoint.server) {
        // The old server goes before the new one starts, so that a change of the token alone can
        // take the same address again.
        endpoint.server.reset();
        log->info("status endpoint stopped");
    }
    // Cleared ahead of the early returns below, so that `listen` and `token` describe a running
    // server or are empty.
    endpoint.listen.clear();
    endpoint.token.clear();
    if (listen.empty()) {
        return common::success();
    }
    auto address = status::check_listen(listen, token);
    if (!address) {
        log->error("{}", common::printable_ascii(address.error_text(), 200));
        return address.error();
    }
    status::ServerOptions options;
    options.address = std::move(*address);
    options.token = std::string(token);
    // The cell and the event source stay with the endpoint, so a restarted server gets the same
    // ones as the server before it.
    options.snapshots = endpoint.snapshots;
    options.events = endpoint.events;
    auto server = status::Server::start(std::move(options));
    if (!server) {
        log->error("{}", common::printable_ascii(server.error_text(), 200));
        return server.error();
    }
    endpoint.server = std::move(*server);
    // Recorded only after a successful start, since the comparison at the top takes these as what
    // the server runs with.
    endpoint.listen = std::string(listen);
    endpoint.token = std::string(token);
    // Never the token: only whether one is asked for.
    log->info("status endpoint on {}{}", endpoint.server->where(), token.empty() ? "" : ", token required");
    return common::success();
}

namespace {

// Bit 0 is channel 1: a mask of 5 (bits 0 and 2) gives channels 1 and 3, in rising order, and a
// mask of 0 gives an empty list.
std::vector<unsigned> channel_list(std::uint64_t mask) {
    std::vector<unsigned> channels;
    for (unsigned c = 0; c < 64; ++c) {
        if (((mask >> c) & 1u) != 0) {
            channels.push_back(c + 1);
        }
    }
    return channels;
}

const char* link_state_name(std::uint8_t value) {
    switch (static_cast<live::LinkStatus>(value)) {
    case live::LinkStatus::Idle: return "idle";
    case live::LinkStatus::Connecting: return "connecting";
    case live::LinkStatus::Connected: return "connected";
    case live::LinkStatus::Failed: return "failed";
    }
    // Reached when the raw byte matches no enumerator. The switch has no default, so a compiler
    // can still warn when a new state is not handled.
    return "unknown";
}

}  // namespace

std::optional<double> take_output_level(const AudioControls& cells, const OutputStatusInputs& in) {
    // Taken before the playing check, so a peak left from before a stop is used up here and does
    // not show as the level when play resumes.
    const float peak = cells.status->take_peak();
    const bool playing =
        in.stream_running && (in.state == live::OutputState::locked || in.state == live::OutputState::holding_over ||
                              in.state == live::OutputState::still);
    // Written as a negated comparison so that NaN is turned away along with zero, whose logarithm
    // would be minus infinity.
    if (!playing || !(peak > 0.0f)) {
        return std::nullopt;
    }
    // Full scale 1.0 gives 0 dBFS and a peak of 0.5 gives about -6.02.
    return 20.0 * std::log10(static_cast<double>(peak));
}

// Each atomic is read on its own with relaxed order, so neighbouring values may stem from slightly
// different moments: good for display, not for decisions that need them to agree. The level comes
// in as an argument because taking the peak uses it up.
status::Snapshot make_status_snapshot(const settings::Settings& record, const AudioControls& cells,
                                      const OutputStatusInputs& in, const OutputStatus& output,
                                      std::optional<double> level_dbfs, const verify::Counts* counts) {
    status::Snapshot s;
    s.version = std::string(cli::version());
    s.uptime_s = static_cast<double>(in.now_us) * 1e-6;  // the process clock starts with the program
    s.status_line = output.text;
    const bool playing = output.kind != OutputStatus::Kind::silent;
    s.state = output.kind == OutputStatus::Kind::locked         ? "locked"
              : output.kind == OutputStatus::Kind::holding_over ? "holding_over"
                                                                : "silent";
    s.silent_reason = output.silent_reason;
    if (output.kind == OutputStatus::Kind::holding_over && in.timeline) {
        const std::uint64_t stale_at = live::stale_from_us(*in.timeline);
        // The times are unsigned, so the comparison must come first or the difference would wrap
        // to a huge value. Stale from 5,000,000 us and now 7,500,000 us gives 2.5 s held.
        s.held_s = in.now_us > stale_at ? static_cast<double>(in.now_us - stale_at) * 1e-6 : 0.0;
    }
    s.hold_over_s = static_cast<double>(in.hold_over_us) * 1e-6;
    s.offset_ms = record.ltc_offset_ms;
    s.reconnect_attempt = in.reconnect_attempt;
    // A retry time that is zero or already past leaves the countdown unset, and the unsigned
    // subtraction cannot wrap.
    if (in.reconnect_at_us > in.now_us) {
        s.next_try_in_s = static_cast<double>(in.reconnect_at_us - in.now_us) * 1e-6;
    }
    if (in.timeline && in.timeline->labels_per_second > 0) {
        s.frame_rate = in.timeline->frames_per_second;
        s.drop_frame = in.timeline->drop_frame;
        s.rate_text = describe_rate(*in.timeline);
        // The rate is reported for a silent output too, but a timecode only while one is being
        // played.
        if (playing) {
            const live::PlayNow now = live::play_now(*in.timeline, static_cast<double>(in.now_us), *cells.options);
            s.timecode = live::format_timecode(timecode_of(*in.timeline, now.source_position));
        }
    }
    const auto& live_state = *cells.live;
    s.link_state = link_state_name(live_state.link_status.load(std::memory_order_relaxed));
    s.live_code = record.tc_live_code;
    // Zero counts as no measurement yet, and the jitter is then left out as well. A round trip of
    // 23,500 us becomes 23.5 ms.
    if (const std::uint32_t rtt_us = live_state.round_trip_us.load(std::memory_order_relaxed); rtt_us > 0) {
        s.round_trip_ms = rtt_us * 1e-3;
        s.jitter_ms = live_state.jitter_us.load(std::memory_order_relaxed) * 1e-3;
    }
    s.link_grade =
        timesync::grade_name(static_cast<timesync::LinkGrade>(live_state.link_grade.load(std::memory_order_relaxed)));
    s.link_lost = in.link_lost;
    s.delay_compensated = live_state.compensate_network_delay.load(std::memory_order_relaxed);
    // Depends on the round trip set above, so this must stay below that block.
    if (s.delay_compensated && s.round_trip_ms) {
        s.delay_taken_out_ms = live_state.delay_taken_out_us.load(std::memory_order_relaxed) * 1e-3;
        s.agreement_ms = in.agreement_us * 1e-3;
    }
    s.ltc.device = record.device_name;
    s.ltc.device_open = in.stream_running && in.stream_error == live::OutputStreamError::none;
    s.ltc.channels = channel_list(cells.channel_mask->load(std::memory_order_relaxed));
    s.ltc.playing = playing;
    s.ltc.muted = cells.mute->load(std::memory_order_relaxed);
    const float gain = cells.gain->load();
    // A gain of zero has no finite value in decibels and stays unset.
    if (gain > 0.0f) {
        s.ltc.gain_dbfs = 20.0 * std::log10(static_cast<double>(gain));
    }
    s.ltc.level_dbfs = level_dbfs;
    if (!record.artnet_target.empty()) {
        s.artnet.to = record.artnet_target;
    }
    // The configured target and the playing flag are independent: a target that was refused still
    // shows in `to` with `playing` false.
    s.artnet.playing = in.artnet_to.has_value();
    if (!record.mtc_port.empty()) {
        s.mtc.to = record.mtc_port;
    }
    s.mtc.playing = in.mtc_to.has_value();
    s.verified = output.verified;
    s.counters.push_back({"reconnections", "Reconnection attempts the live link started by itself.",
                          live_state.reconnections.load(std::memory_order_relaxed)});
    // Without the output check only the reconnection counter is listed, rather than a row of zeros
    // that would read as measured.
    if (counts) {
        // Rounds to the nearest whole number, with negatives raised to zero first because the
        // result is unsigned: 12.6 becomes 13.
        const auto whole = [](double value) { return static_cast<std::uint64_t>(std::llround(std::max(value, 0.0))); };
        const auto add = [&](const char* name, const char* help, std::uint64_t value) {
            s.counters.push_back({name, help, value});
        };
        add("frames_played", "Frames the decoder on the output read.", counts->frames_played);
        add("frames_skipped", "Labels the output skipped against the timeline.", counts->frames_skipped);
        add("frames_repeated", "Labels the output repeated against the timeline.", counts->frames_repeated);
        add("frames_mislabelled", "Frames with a label the counting never gives.", counts->frames_mislabelled);
        add("discontinuities", "Runs of skipped or repeated labels of the program's own.", counts->discontinuities);
        add("source_discontinuities", "Moves of the source's own timeline.", counts->source_discontinuities);
        add("frames_cut", "Frames cut short to follow the source.", counts->frames_cut);
        add("resyncs_first_lock", "Starts of the LTC at a first lock.", counts->resyncs_first_lock);
        add("resyncs_output_broke", "Starts of the LTC afresh after the output broke.", counts->resyncs_output_broke);
        add("resyncs_source_moved", "Starts of the LTC afresh after the source moved.", counts->resyncs_source_moved);
        add("underruns", "Stalls of the output (one stall, one count).", counts->underrun_episodes);
        add("underrun_lost_ms", "Milliseconds the output lost in stalls.", whole(counts->underrun_lost_ms));
        add("not_verified", "Times the decoder lost the output while it should play.", counts->not_verified_episodes);
        add("holdovers", "Hold-overs begun.", counts->holdover_episodes);
        // Kept in seconds and published in milliseconds: 1.25 s is reported as 1250.
        add("held_ms", "Milliseconds held over.", whole(counts->held_s * 1e3));
    }
    return s;
}

status::EventSource event_source(std::shared_ptr<const verify::EventLog> events) {
    if (!events) {
        return {};
    }
    // The returned function shares ownership of the log, so the log lives at least as long as any
    // copy of that function.
    return [events = std::move(events)](std::uint64_t after, std::size_t max) {
        std::vector<status::Event> out;
        for (auto& numbered : events->after(after, max)) {
            out.push_back({numbered.number, std::move(numbered.line)});
        }
        return out;
    };
}

}  // namespace app
