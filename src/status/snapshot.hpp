#pragma once
// What the status endpoint answers: one plain record of the program's state, made on the window's (or the
// headless run's) event loop and handed whole to the endpoint's thread, and the texts it is served as.
// Counters are a list, so that an output check can add its own without a change of the record.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace status {

// One counter since the program started: `name` in the JSON's "counters" object, `tessaline_<name>_total`
// in the metrics.
struct Counter {
    std::string name;
    std::string help;
    std::uint64_t value = 0;
    friend bool operator==(const Counter&, const Counter&) = default;
};

struct LtcOutput {
    std::optional<std::string> device;  // the chosen device's display text
    bool device_open = false;           // a stream runs on it
    std::vector<unsigned> channels;     // counted from 1
    bool playing = false;               // LTC goes out (locked or holding over)
    bool muted = false;
    std::optional<double> gain_dbfs;   // the level set; nullopt = silence (-inf)
    std::optional<double> level_dbfs;  // the peak played on the selected channels lately; nullopt = nothing
    friend bool operator==(const LtcOutput&, const LtcOutput&) = default;
};

struct OtherOutput {
    std::optional<std::string> to;  // the target or port chosen; nullopt = off
    bool playing = false;
    friend bool operator==(const OtherOutput&, const OtherOutput&) = default;
};

struct Snapshot {
    std::string version;
    double uptime_s = 0.0;
    // The status line's words and its state: "locked", "holding_over" or "silent" (with `silent_reason`,
    // the status line's reason: "no device", "timecode stopped" ...).
    std::string status_line;
    std::string state = "silent";
    std::string silent_reason;
    // The decoder on the output reads what the timeline says (the status line's mark).
    bool verified = false;
    double held_s = 0.0;  // while holding over
    double hold_over_s = 0.0;
    double offset_ms = 0.0;
    // The live link reconnecting by itself: the attempt (0 = not reconnecting) and the next try.
    std::uint32_t reconnect_attempt = 0;
    std::optional<double> next_try_in_s;
    // What the LTC plays now, and at which rate.
    std::optional<std::string> timecode;
    std::optional<double> frame_rate;
    bool drop_frame = false;
    std::string rate_text;  // "29.97 fps DF"
    // The live link: "idle", "connecting", "connected" or "failed"; its round trip once the link
    // measures one; the live code, which names the session (served only to a client with the token).
    std::string link_state = "idle";
    std::optional<double> round_trip_ms;
    // The link's figures over the last seconds: the jitter each way, the grade ("good", "fair", "poor" or
    // "unknown"), a path found lost; with the network delay taken out, the delay taken out now and the bound
    // of the agreement with other sites (half the round trip).
    std::optional<double> jitter_ms;
    std::string link_grade = "unknown";
    bool link_lost = false;
    bool delay_compensated = false;
    std::optional<double> delay_taken_out_ms;
    std::optional<double> agreement_ms;
    std::string live_code;
    LtcOutput ltc;
    OtherOutput artnet;
    OtherOutput mtc;
    std::vector<Counter> counters;
    friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

// GET /status: a JSON object (see the user's guide for every field); the live code only when
// `reveal_live_code`.
std::string status_json(const Snapshot& snapshot, bool reveal_live_code);

// GET /metrics: Prometheus text exposition (version 0.0.4), every name prefixed "tessaline_".
std::string metrics_text(const Snapshot& snapshot);

// One line of an event log: its number (counting from 1, in order) and its JSON object's text.
struct Event {
    std::uint64_t number = 0;
    std::string json;
};

// GET /events?after=N: {"events": [...], "next": M}, the events given (each object as it is, with its
// "number" added), M the number to ask after next time.
std::string events_json(const std::vector<Event>& events, std::uint64_t after);

// Constant in the length of `expected` whatever `presented` holds: how long a comparison takes tells
// nothing about how much of a guess was right.
bool same_secret(std::string_view presented, std::string_view expected);

}  // namespace status
