/*
 * Turns one snapshot of the stream, timeline and link into the status line, and the link's
 * measured figures into a detail text. describe_output settles what the LTC does, then appends
 * user bits, other outputs and reconnection to two strings in step: the text to show, and a state
 * key without the figures that move by themselves. link_details_inputs copies the live record's
 * atomics into a plain struct, so that describe_link_details works on values alone.
 */
#include "app/core/output_status.hpp"

#include <cmath>
#include <cstdio>

#include "live/timeline_play.hpp"
#include "ltc/frame_rate.hpp"

namespace app {

namespace {

std::string seconds_text(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, seconds < 10.0 ? "%.1f s" : "%.0f s", seconds);
    return text;
}

// "12 ms", "0.8 ms": the bound a user compares with a frame.
std::string agreement_text(std::uint32_t us) {
    char text[32];
    // The limit is 9950, not 10000, because one decimal would round from there up to 10.0: 9949
    // prints as 9.9 ms and 9950 as 10 ms.
    std::snprintf(text, sizeof text, us < 9950 ? "%.1f ms" : "%.0f ms", us * 1e-3);
    return text;
}

}  // namespace

std::string describe_rate(const live::SourceTimeline& timeline) {
    char text[32];
    const double fps = timeline.frames_per_second;
    // Near-whole rates count as whole, so 25 shows no decimals. Otherwise the rate times 100
    // decides: 30000/1001 gives about 2997.003, close enough to whole for two decimals, while
    // 24000/1001 gives about 2397.602 and needs three.
    if (std::fabs(fps - std::round(fps)) < 1e-6) {
        std::snprintf(text, sizeof text, "%.0f fps", fps);
    } else {
        // 29.97 and 23.976 as they are named: two or three decimals, no trailing zeros.
        std::snprintf(text, sizeof text,
                      std::fabs(fps * 100.0 - std::round(fps * 100.0)) < 0.05 ? "%.2f fps" : "%.3f fps", fps);
    }
    return std::string(text) + (timeline.drop_frame ? " DF" : "");
}

live::Timecode timecode_of(const live::SourceTimeline& timeline, double position) {
    if (timeline.labels_per_second == 0) {
        return {};
    }
    const std::int64_t day = ltc::frames_per_day(timeline.labels_per_second, timeline.drop_frame);
    // Tested before the cast below, since converting NaN or infinity to an integer is undefined; a
    // day of zero frames would make fmod return NaN as well.
    if (!std::isfinite(position) || day <= 0) {
        return {};
    }
    // Wrapping in floating point first keeps the cast in range for huge positions. fmod keeps the
    // sign and floor rounds down, so with a day of 2,160,000 frames a position of -0.5 becomes -1,
    // then 2,159,999, the last frame of the previous day.
    std::int64_t frames = static_cast<std::int64_t>(std::floor(std::fmod(position, static_cast<double>(day))));
    if (frames < 0) {
        frames += day;
    }
    const ltc::Label label = ltc::label_of(frames, timeline.labels_per_second, timeline.drop_frame);
    return live::Timecode{label.hours, label.minutes, label.seconds, label.frames};
}

OutputStatus describe_output(const OutputStatusInputs& in) {
    OutputStatus status;
    // Leaves kind at its default, silent, and uses one text for both strings because it holds no
    // running figure.
    const auto silent = [&](const char* why) {
        status.text = std::string("Silent · ") + why;
        status.state_key = status.text;
        status.silent_reason = why;
    };
    // The stream is judged before the render state: without a running, error-free stream the state
    // does not tell what is heard, so it is not consulted.
    if (!in.stream_running) {
        silent("no device");
    } else if (in.stream_error == live::OutputStreamError::device_gone) {
        silent("device lost");
    } else if (in.stream_error == live::OutputStreamError::failed) {
        silent("audio stream error");
    } else {
        switch (in.state) {
        case live::OutputState::no_timecode: silent("no timecode"); break;
        case live::OutputState::stale: silent(in.link_lost ? "link lost" : "timecode stopped"); break;
        case live::OutputState::muted: silent("muted"); break;
        case live::OutputState::no_channel: silent("no channel selected"); break;
        case live::OutputState::still:
            status.text = "Stopped · LTC repeats its last frame";
            status.silent_reason = "still frame";  // what the status endpoint names; the text says the rest
            status.state_key = status.text;
            break;
        case live::OutputState::locked:
            status.kind = OutputStatus::Kind::locked;
            status.text = "Locked · " + (in.timeline ? describe_rate(*in.timeline) : std::string("LTC"));
            status.state_key = status.text;
            // Added after state_key is taken, so a drifting bound changes the text without
            // counting as a new state; 0 means there is none to show.
            if (in.agreement_us > 0) {
                status.text += " · ±" + agreement_text(in.agreement_us);
            }
            break;
        case live::OutputState::holding_over: {
            status.kind = OutputStatus::Kind::holding_over;
            status.state_key = "Holding over";
            // Counted, like the hold-over itself, from the moment the timecode went stale.
            const std::uint64_t stale_at = in.timeline ? live::stale_from_us(*in.timeline) : in.now_us;
            // The times are unsigned, so the subtraction runs only when now is later; with no
            // timeline both are equal and the count stays at 0.0 s.
            const double held_s = in.now_us > stale_at ? static_cast<double>(in.now_us - stale_at) * 1e-6 : 0.0;
            status.text = "Holding over · " + seconds_text(held_s) + " of " +
                          seconds_text(static_cast<double>(in.hold_over_us) * 1e-6);
            if (in.link_lost) {
                status.text += " · link lost";
                status.state_key += " · link lost";
            }
            break;
        }
        }
    }
    // What the user bits carry, while the LTC plays; a new date is a new state, one log line at midnight.
    const bool plays = in.stream_running && in.stream_error == live::OutputStreamError::none &&
                       (in.state == live::OutputState::locked || in.state == live::OutputState::holding_over);
    if (plays && in.user_bits) {
        status.text += " · UB " + *in.user_bits;
        status.state_key += " · UB " + *in.user_bits;
    }
    // What the decoder on the output reads, while the LTC should be heard: a warning before all else when
    // it is not what the timeline says, a mark when it is.
    const bool should_be_heard = in.stream_running && in.stream_error == live::OutputStreamError::none &&
                                 (in.state == live::OutputState::locked || in.state == live::OutputState::holding_over);
    // Put in front of both strings, so the warning's coming and going is a change of state; kind
    // still says locked or holding over.
    if (should_be_heard && (in.verdict == verify::Verdict::no_ltc || in.verdict == verify::Verdict::wrong_label)) {
        const std::string warning = verify::verdict_warning(in.verdict);
        status.text = warning + " · " + status.text;
        status.state_key = warning + " · " + status.state_key;
    }
    status.verified = should_be_heard && in.verdict == verify::Verdict::verified;
    // The other outputs that play, each by name and destination.
    for (const auto& [name, to] : {std::pair{" · Art-Net to ", &in.artnet_to}, std::pair{" · MTC to ", &in.mtc_to}}) {
        if (*to) {
            status.text += name + **to;
            status.state_key += name + **to;
        }
    }
    if (in.reconnect_attempt > 0) {
        std::string link = " · reconnecting, attempt " + std::to_string(in.reconnect_attempt);
        // The key takes the attempt number but not the countdown added next, so each attempt is
        // one change of state and the passing seconds are none.
        status.state_key += link;
        if (in.reconnect_at_us > in.now_us) {
            link += ", next try in " + seconds_text(static_cast<double>(in.reconnect_at_us - in.now_us) * 1e-6);
        }
        status.text += link;
    }
    return status;
}

// Each figure is loaded on its own with relaxed order, so the set may mix two updates; use it for
// display only.
LinkDetailsInputs link_details_inputs(const live::LiveTimecodeState& state) {
    LinkDetailsInputs in;
    in.connected =
        state.link_status.load(std::memory_order_relaxed) == static_cast<std::uint8_t>(live::LinkStatus::Connected);
    in.link_lost = state.link_lost.load(std::memory_order_relaxed);
    in.round_trip_us = state.round_trip_us.load(std::memory_order_relaxed);
    in.jitter_us = state.jitter_us.load(std::memory_order_relaxed);
    in.probes_lost_permille = state.probes_lost_permille.load(std::memory_order_relaxed);
    in.payloads_late = state.payloads_late.load(std::memory_order_relaxed);
    in.grade = static_cast<timesync::LinkGrade>(state.link_grade.load(std::memory_order_relaxed));
    in.delay_taken_out = state.compensate_network_delay.load(std::memory_order_relaxed);
    in.delay_taken_out_us = state.delay_taken_out_us.load(std::memory_order_relaxed);
    return in;
}

std::string describe_link_details(const LinkDetailsInputs& in) {
    if (!in.connected) {
        return "No link";
    }
    if (in.link_lost) {
        return "Link lost: nothing heard from the service";
    }
    if (in.round_trip_us == 0) {
        return "Measuring the link";
    }
    char lost[32];
    const double percent = in.probes_lost_permille * 0.1;
    // One decimal only for a fraction under ten percent: 25 permille gives 2.5 %, 20 gives 2 % and
    // 123 gives 12 %.
    std::snprintf(lost, sizeof lost, in.probes_lost_permille % 10 != 0 && percent < 10.0 ? "%.1f %%" : "%.0f %%",
                  percent);
    std::string text = "Round trip " + agreement_text(in.round_trip_us) + " · jitter ±" + agreement_text(in.jitter_us) +
                       " · " + lost + " lost, " + std::to_string(in.payloads_late) + " late";
    if (in.grade != timesync::LinkGrade::unknown) {
        text += std::string(" · ") + timesync::grade_name(in.grade) + " link";
    }
    if (in.delay_taken_out) {
        text += "\nDelay taken out " + agreement_text(in.delay_taken_out_us) + " · sites agree within ±" +
                agreement_text(in.round_trip_us / 2);
    }
    return text;
}

}  // namespace app
