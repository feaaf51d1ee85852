/*
 * Keeps the record of a run: builds the decoder's parts, turns successive looks at the output into
 * events and counted time, and writes the counters out as text. note_output compares each look
 * with what the story remembers from the last one, posts events for changes, then overwrites that
 * memory, so the caller must pass the same story each time. The two decoders share one event log
 * but count in separate tallies, which the report, the summary and the reset handle side by side.
 */
#include "app/core/output_story.hpp"

#include <utility>

namespace app {

OutputProof make_output_proof(std::optional<std::filesystem::path> event_log_folder, bool verify_monitor) {
    OutputProof proof;
    proof.tap = std::make_shared<verify::OutputTap>();
    proof.tally = std::make_shared<verify::Tally>();
    proof.events = std::make_shared<verify::EventLog>(verify::EventLogOptions{.folder = std::move(event_log_folder)});
    proof.checker =
        std::make_shared<verify::OutputChecker>(proof.tap, proof.tally, proof.events, verify::OutputChecker::Options{});
    // The monitor's checker gets its own tap and tally but the same event log, with a source
    // option of its own; without verify_monitor the three pointers stay null, so users of
    // monitor_tally test it first.
    if (verify_monitor) {
        proof.monitor_tap = std::make_shared<verify::OutputTap>();
        proof.monitor_tally = std::make_shared<verify::Tally>();
        proof.monitor_checker = std::make_shared<verify::OutputChecker>(
            proof.monitor_tap, proof.monitor_tally, proof.events, verify::OutputChecker::Options{.source = "monitor"});
    }
    return proof;
}

namespace {

// Why the outputs are silent, in the event log's words; nothing while they play.
std::optional<verify::SilentReason> silent_reason(const OutputStatusInputs& in) {
    // Same order as in describe_output, so the logged reason matches the status line: a missing or
    // failed stream outranks the render state.
    if (!in.stream_running) {
        return verify::SilentReason::no_device;
    }
    if (in.stream_error == live::OutputStreamError::device_gone) {
        return verify::SilentReason::device_lost;
    }
    if (in.stream_error == live::OutputStreamError::failed) {
        return verify::SilentReason::stream_error;
    }
    switch (in.state) {
    case live::OutputState::no_timecode: return verify::SilentReason::no_timecode;
    case live::OutputState::stale:
    // A still frame repeats the last label: no timecode goes out any more, as when silent.
    case live::OutputState::still: return verify::SilentReason::timecode_stopped;
    case live::OutputState::muted: return verify::SilentReason::muted;
    case live::OutputState::no_channel: return verify::SilentReason::no_channel;
    case live::OutputState::locked:
    case live::OutputState::holding_over: break;
    }
    return std::nullopt;
}

}  // namespace

void note_output(OutputStory& story, const OutputProof& proof, const OutputStatusInputs& in, std::uint8_t link_status,
                 std::uint32_t reconnect_attempt) {
    if (!proof.tally || !proof.events) {
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    // Zero on the first look, as no earlier state exists to charge the time to.
    const double elapsed_s = story.last_look ? std::chrono::duration<double>(now - *story.last_look).count() : 0.0;
    story.last_look = now;
    // The time since the last look belongs to the state seen then.
    proof.tally->update([&](verify::Counts& c) {
        // The story still holds the previous look's state here. Locked at 10.0 s and silent at
        // 10.5 s, the half second counts as neither held nor silent; silent time starts with the
        // next look.
        if (story.holding_over) {
            c.held_s += elapsed_s;
        }
        if (story.silent_reason) {
            c.silent_s[static_cast<std::size_t>(*story.silent_reason)] += elapsed_s;
        }
    });

    auto& events = *proof.events;
    const auto connected = static_cast<std::uint8_t>(live::LinkStatus::Connected);
    if (link_status != story.link_status) {
        if (link_status == connected) {
            // The first connection is not a reconnection; the count goes up from the second on.
            if (++story.connections > 1) {
                proof.tally->update([](verify::Counts& c) { ++c.reconnections; });
            }
            events.post("connected", nullptr);
        }
        story.link_status = link_status;
    }
    if (reconnect_attempt != story.reconnect_attempt) {
        if (reconnect_attempt > 0) {
            events.post("reconnecting", {{"attempt", reconnect_attempt}});
        }
        // Remembered at 0 as well, though that posts nothing: the next outage, starting again at
        // attempt 1, is then seen as a change.
        story.reconnect_attempt = reconnect_attempt;
    }

    const bool device_lost = in.stream_running && in.stream_error == live::OutputStreamError::device_gone;
    if (device_lost && !story.device_lost) {
        events.post("device_lost", nullptr);
    }
    const bool plays_again = in.stream_running && in.stream_error == live::OutputStreamError::none;
    if (story.device_lost && !device_lost && plays_again) {
        events.post("device_back", nullptr);
    }
    // With no stream, or one that failed otherwise, the flag is kept: a device lost, closed and
    // then opened again still gets its device_back event once a stream runs without error.
    if (device_lost || plays_again) {
        story.device_lost = device_lost;
    }

    const auto reason = silent_reason(in);
    const bool locked = !reason && in.state == live::OutputState::locked;
    const bool holding = !reason && in.state == live::OutputState::holding_over;
    if (locked && !story.locked) {
        events.post("locked", in.timeline ? nlohmann::json{{"rate", describe_rate(*in.timeline)}} : nullptr);
    }
    if (holding && !story.holding_over) {
        proof.tally->update([](verify::Counts& c) { ++c.holdover_episodes; });
        events.post("holding_over", {{"hold_over_s", static_cast<double>(in.hold_over_us) * 1e-6}});
    }
    // Fires on entering silence and on a change from one reason to another; stale turning into
    // still gives the same reason and no second event.
    if (reason && reason != story.silent_reason) {
        events.post("silent", {{"reason", verify::silent_reason_name(*reason)}});
    }
    story.locked = locked;
    story.holding_over = holding;
    story.silent_reason = reason;
}

std::string report_text(const OutputProof& proof, std::size_t events) {
    if (!proof.tally || !proof.events) {
        return "";
    }
    const auto clock_of = [](std::chrono::system_clock::time_point at) {
        // In 2027-01-03T21:14:03.125Z the time starts at index 11, and eight characters give
        // 21:14:03.
        return verify::utc_iso8601_ms(at).substr(11, 8) + " UTC";  // the time of day
    };
    std::string text = "Since the start (" + clock_of(proof.tally->started()) +
                       "): " + verify::describe_counts(proof.tally->since_start()) + "\n";
    // Equal times are taken as no reset since the start, when a second line would only repeat the
    // first.
    if (proof.tally->reset_at() != proof.tally->started()) {
        text += "Since the reset (" + clock_of(proof.tally->reset_at()) +
                "): " + verify::describe_counts(proof.tally->since_reset()) + "\n";
    }
    if (proof.monitor_tally) {
        text +=
            "What the card played (its monitor): " + verify::describe_counts(proof.monitor_tally->since_reset()) + "\n";
    }
    text += "\nLast events:\n";
    for (const std::string& line : proof.events->recent(events)) {
        // With exceptions turned off, a line that does not parse comes back as a discarded value,
        // fails the object test and is skipped.
        const auto event = nlohmann::json::parse(line, nullptr, false);
        if (!event.is_object()) {
            continue;
        }
        std::string row = event.value("time", std::string()).substr(11, 12) + " " + event.value("event", std::string());
        for (const auto& [key, value] : event.items()) {
            if (key != "time" && key != "event") {
                // Strings are taken as they are, because dump would put quotes round them; other
                // values print as JSON.
                row += " " + key + "=" + (value.is_string() ? value.get<std::string>() : value.dump());
            }
        }
        text += row + "\n";
    }
    return text;
}

void reset_counters(const OutputProof& proof) {
    if (proof.tally && proof.events) {
        proof.tally->reset();
        if (proof.monitor_tally) {
            proof.monitor_tally->reset();
        }
        proof.events->post("counters_reset", nullptr);
    }
}

std::string summary_line(const OutputProof& proof) {
    if (!proof.tally) {
        return "";
    }
    std::string line = "summary since the start: " + verify::describe_counts(proof.tally->since_start());
    if (proof.monitor_tally) {
        line += "; what the card played (its monitor): " + verify::describe_counts(proof.monitor_tally->since_start());
    }
    return line;
}

}  // namespace app
