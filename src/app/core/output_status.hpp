#pragma once
// The status line: what the outputs do right now and why (the LTC first, then the others that play), in a few words,
// from what the render callback reports, the stream slot, the timeline it plays and the live link's reconnection.

#include <cstdint>
#include <optional>
#include <string>

#include "live/live_state.hpp"
#include "timesync/link_quality.hpp"
#include "verify/output_check.hpp"

namespace app {

struct OutputStatusInputs {
    bool stream_running = false;  // a stream is in the slot
    live::OutputState state = live::OutputState::no_timecode;
    live::OutputStreamError stream_error = live::OutputStreamError::none;
    std::optional<live::SourceTimeline> timeline = std::nullopt;
    std::uint64_t now_us = 0;
    std::uint64_t hold_over_us = 0;
    // The live link's reconnection: the attempt under way or waited for (0 = none), and when the next try
    // starts on the process clock (0 = not waiting).
    std::uint32_t reconnect_attempt = 0;
    std::uint64_t reconnect_at_us = 0;
    // The target Art-Net timecode goes to, while it does.
    std::optional<std::string> artnet_to = std::nullopt;
    // The MIDI port MIDI timecode goes to, while it does.
    std::optional<std::string> mtc_to = std::nullopt;
    // What the LTC's user bits carry ("date 2027-01-03 +0100"), while they are on.
    std::optional<std::string> user_bits = std::nullopt;
    // What the decoder on the output reads now.
    verify::Verdict verdict = verify::Verdict::idle;
    // The path to the service is down (nothing heard for seconds while connected).
    bool link_lost = false;
    // With the network delay taken out: how far this site may stand from another (half the round trip,
    // what a path slower one way than the other can leave), in µs; 0 when not taken out.
    std::uint32_t agreement_us = 0;
};

struct OutputStatus {
    std::string text;
    // The same without the figures that count on (seconds held, seconds to the next try): a change of
    // this is a change of state, worth one log line.
    std::string state_key;
    // The state alone, for programs that ask: what the LTC does, and why it is silent ("no device" ...).
    enum class Kind { silent, locked, holding_over } kind = Kind::silent;
    std::string silent_reason;
    // The LTC plays and the decoder on the output reads what the timeline says: the status line's mark.
    bool verified = false;
};

OutputStatus describe_output(const OutputStatusInputs& in);

// "29.97 fps DF", "25 fps", "23.976 fps": the rate the LTC plays, as a user names it.
std::string describe_rate(const live::SourceTimeline& timeline);

// The label of a timeline's position in frames (as live::play_now answers it), wrapped at 24 hours; none
// for a position that is not finite or a timeline without labels.
live::Timecode timecode_of(const live::SourceTimeline& timeline, double position);

// The link's figures behind the status line, as the session that speaks for the link last wrote them.
struct LinkDetailsInputs {
    bool connected = false;
    bool link_lost = false;
    std::uint32_t round_trip_us = 0;  // the minimum of the window; 0 = not measured yet
    std::uint32_t jitter_us = 0;
    std::uint32_t probes_lost_permille = 0;
    std::uint32_t payloads_late = 0;
    timesync::LinkGrade grade = timesync::LinkGrade::unknown;
    bool delay_taken_out = false;  // the option is on
    std::uint32_t delay_taken_out_us = 0;
};

LinkDetailsInputs link_details_inputs(const live::LiveTimecodeState& state);

// The details the window shows over the status line, one or two short lines:
// "Round trip 80 ms · jitter ±1.2 ms · 0 % lost, 3 late · good link", then with the delay taken out
// "Delay taken out 40 ms · sites agree within ±40 ms"; "No link" while no session is connected.
std::string describe_link_details(const LinkDetailsInputs& in);

}  // namespace app
