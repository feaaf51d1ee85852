/*
 * Turns a snapshot or a list of events into the text the endpoint sends: indented JSON for status
 * and events, and a line-based exposition format for metrics. Small helpers first make each value
 * fit its format by repairing UTF-8, rounding, escaping, or replacing what is absent or not
 * finite; the public functions then assemble the document. The functions work on their arguments
 * alone and keep no state between calls. The comparison that checks a client's token is here too.
 */
#include "status/snapshot.hpp"

#include <cmath>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "common/untrusted_text.hpp"

namespace status {

namespace {

using nlohmann::ordered_json;

// Device names and targets come from the audio server and the user: any bytes; JSON wants UTF-8.
ordered_json text(const std::string& value) { return common::valid_utf8(value); }

// An absent value is written as null and its key stays, so the document has the same shape
// whatever is known.
ordered_json optional_text(const std::optional<std::string>& value) {
    return value ? text(*value) : ordered_json(nullptr);
}

// JSON has no NaN or infinity, so these become null as well; a gain of minus infinity reads null
// here and -Inf in the metrics.
ordered_json optional_number(const std::optional<double>& value) {
    return value && std::isfinite(*value) ? ordered_json(*value) : ordered_json(nullptr);
}

// Figures to a hundredth of a millisecond or of a dB are all a reader can use. Dividing by the power of
// ten (rather than multiplying by its inverse) gives the double that prints as the short decimal.
double rounded(double value, double per_unit) { return std::round(value * per_unit) / per_unit; }

// Absent stays absent. With per_unit 100, 12.3456 becomes 1234.56, then 1235, then 12.35.
std::optional<double> rounded(const std::optional<double>& value, double per_unit) {
    return value ? std::optional<double>(rounded(*value, per_unit)) : std::nullopt;
}

}  // namespace

std::string status_json(const Snapshot& s, bool reveal_live_code) {
    ordered_json link = {
        {"state", s.link_state},
        {"round_trip_ms", optional_number(rounded(s.round_trip_ms, 100))},
        {"jitter_ms", optional_number(rounded(s.jitter_ms, 100))},
        {"grade", s.link_grade},
        {"lost", s.link_lost},
        {"delay_compensated", s.delay_compensated},
        {"delay_taken_out_ms", optional_number(rounded(s.delay_taken_out_ms, 100))},
        {"agreement_ms", optional_number(rounded(s.agreement_ms, 100))},
        {"reconnecting", s.reconnect_attempt > 0},
        {"reconnect_attempt", s.reconnect_attempt},
        {"next_try_in_s", optional_number(rounded(s.next_try_in_s, 10))},
    };
    // Without permission the key is left out altogether rather than set to null. The caller
    // decides; nothing here checks a token.
    if (reveal_live_code) {
        link["live_code"] = text(s.live_code);
    }
    const ordered_json channels = s.ltc.channels;
    // Made an object explicitly, because a default JSON value is null and that is what would be
    // printed with no counters. If two counters share a name, the later value replaces the
    // earlier.
    ordered_json counters = ordered_json::object();
    for (const Counter& counter : s.counters) {
        counters[counter.name] = counter.value;
    }
    // The JSON library takes a braced list as an object when each item is a pair starting with a
    // string, and ordered_json prints the keys in the order written here. The factors set the
    // decimals: 1000 turns a frame rate of 30000/1001 into 29.97, and 10 keeps tenths of a second.
    const ordered_json document = {
        {"version", s.version},
        {"uptime_s", rounded(s.uptime_s, 1000)},
        {"status_line", text(s.status_line)},
        {"state", s.state},
        {"silent_reason", s.state == "silent" ? ordered_json(s.silent_reason) : ordered_json(nullptr)},
        {"verified", s.verified},
        {"held_s", rounded(s.held_s, 10)},
        {"hold_over_s", s.hold_over_s},
        {"offset_ms", s.offset_ms},
        {"timecode", optional_text(s.timecode)},
        {"frame_rate", optional_number(rounded(s.frame_rate, 1000))},
        {"drop_frame", s.drop_frame},
        {"rate_text", s.rate_text},
        {"link", std::move(link)},
        {"outputs",
         {
             {"ltc",
              {
                  {"device", optional_text(s.ltc.device)},
                  {"device_open", s.ltc.device_open},
                  {"channels", channels},
                  {"playing", s.ltc.playing},
                  {"muted", s.ltc.muted},
                  {"gain_dbfs", optional_number(rounded(s.ltc.gain_dbfs, 100))},
                  {"level_dbfs", optional_number(rounded(s.ltc.level_dbfs, 100))},
              }},
             {"artnet", {{"target", optional_text(s.artnet.to)}, {"playing", s.artnet.playing}}},
             {"mtc", {{"port", optional_text(s.mtc.to)}, {"playing", s.mtc.playing}}},
         }},
        {"counters", std::move(counters)},
    };
    // dump throws on a string that is not valid UTF-8, so a field that can hold outside text has
    // to pass through text() or optional_text() above.
    return document.dump(2) + "\n";
}

namespace {

// A label value in the exposition format: backslash, double quote and line feed escaped.
std::string label_value(std::string_view value) {
    std::string out;
    // UTF-8 is repaired first and escaped byte by byte after. That cannot split a character, since
    // the bytes of a multi-byte one are all 0x80 or above and match none of the three.
    for (const char c : common::valid_utf8(std::string(value))) {
        if (c == '\\' || c == '"') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out;
}

std::string number(double value) {
    // printf would write "nan" and "inf", while the format spells them NaN, +Inf and -Inf.
    if (std::isnan(value)) {
        return "NaN";
    }
    if (std::isinf(value)) {
        return value > 0 ? "+Inf" : "-Inf";
    }
    // The longest result is 17 characters: a sign, ten digits, a point and an exponent such as
    // e-308. 30000/1001 comes out as 29.97002997.
    char text[40];
    std::snprintf(text, sizeof text, "%.10g", value);  // ten digits: what a reading can hold
    return text;
}

// Writes the two header lines of a metric. They must come once per name and before its samples.
// The help text goes out unescaped, so it must be a single line without backslashes.
void family(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
    out += "# HELP tessaline_";
    out += name;
    out += ' ';
    out += help;
    out += "\n# TYPE tessaline_";
    out += name;
    out += ' ';
    out += type;
    out += '\n';
}

// `labels` is finished text that the caller has already quoted and escaped: state="idle" with the
// value 1 gives tessaline_link_state{state="idle"} 1 after the name link_state.
void sample(std::string& out, std::string_view name, std::string_view labels, double value) {
    out += "tessaline_";
    out += name;
    if (!labels.empty()) {
        out += '{';
        out += labels;
        out += '}';
    }
    out += ' ';
    out += number(value);
    out += '\n';
}

void gauge(std::string& out, std::string_view name, std::string_view help, double value) {
    family(out, name, "gauge", help);
    sample(out, name, {}, value);
}

}  // namespace

// Metrics carry base units, so milliseconds are divided by 1000: a round trip of 12.5 ms is
// written as 0.0125. Unlike the JSON, nothing is rounded to hundredths first.
std::string metrics_text(const Snapshot& s) {
    std::string out;
    family(out, "info", "gauge", "The program's version (always 1).");
    sample(out, "info", "version=\"" + label_value(s.version) + "\"", 1);
    gauge(out, "uptime_seconds", "Seconds since the program started.", s.uptime_s);
    family(out, "output_state", "gauge", "1 for the state the LTC output is in, 0 for the others.");
    // One sample per state, with 1 for the match. A state missing from this list would show as 0
    // on all three lines, so a new one has to be added here; the same goes for the link states
    // below.
    for (const char* state : {"locked", "holding_over", "silent"}) {
        sample(out, "output_state", std::string("state=\"") + state + "\"", s.state == state ? 1 : 0);
    }
    gauge(out, "output_verified", "1 while the decoder on the output reads what the timeline says.",
          s.verified ? 1 : 0);
    gauge(out, "holding_over_seconds", "Seconds the LTC has held over in the current gap.", s.held_s);
    family(out, "link_state", "gauge", "1 for the state the live link is in, 0 for the others.");
    for (const char* state : {"idle", "connecting", "connected", "failed"}) {
        sample(out, "link_state", std::string("state=\"") + state + "\"", s.link_state == state ? 1 : 0);
    }
    gauge(out, "reconnect_attempt", "The reconnection attempt under way or waited for, 0 when not reconnecting.",
          s.reconnect_attempt);
    // An unknown reading leaves the whole metric out, since a 0 would look like a measured round
    // trip of no time.
    if (s.round_trip_ms) {
        gauge(out, "round_trip_seconds", "The live link's round trip to the service.", *s.round_trip_ms / 1000.0);
    }
    if (s.jitter_ms) {
        gauge(out, "jitter_seconds", "The spread of the link's round trips, each way.", *s.jitter_ms / 1000.0);
    }
    gauge(out, "link_lost", "1 while nothing is heard from the service on a connected path.", s.link_lost ? 1 : 0);
    if (s.delay_taken_out_ms) {
        gauge(out, "delay_taken_out_seconds", "The network delay taken out of the timeline now.",
              *s.delay_taken_out_ms / 1000.0);
    }
    if (s.frame_rate) {
        gauge(out, "frame_rate", "The frame rate the LTC plays (29.97 as 30000/1001).", *s.frame_rate);
    }
    gauge(out, "output_playing", "1 while LTC goes out on the selected channels.", s.ltc.playing ? 1 : 0);
    gauge(out, "output_muted", "1 while the output is muted.", s.ltc.muted ? 1 : 0);
    // An absent gain is reported as -Inf, the value for silence, so this metric and the level
    // below are present in each answer.
    gauge(out, "output_gain_dbfs", "The level set for the LTC, in dBFS (-Inf for silence).",
          s.ltc.gain_dbfs ? *s.ltc.gain_dbfs : -INFINITY);
    gauge(out, "output_level_dbfs", "The peak level played on the selected channels lately, in dBFS.",
          s.ltc.level_dbfs ? *s.ltc.level_dbfs : -INFINITY);
    gauge(out, "artnet_playing", "1 while Art-Net timecode goes out.", s.artnet.playing ? 1 : 0);
    gauge(out, "mtc_playing", "1 while MIDI timecode goes out.", s.mtc.playing ? 1 : 0);
    // A counter named x is published as tessaline_x_total. Name and help are used as they are, so
    // they must already suit the format, and a repeated name would write its headers twice.
    for (const Counter& counter : s.counters) {
        const std::string name = counter.name + "_total";
        family(out, name, "counter", counter.help);
        sample(out, name, {}, static_cast<double>(counter.value));
    }
    return out;
}

// `next` is the number a client passes as `after` in its following request. It starts at `after`
// and only grows: after 7, events 8 and 9 give 9, and an empty list gives 7 again.
std::string events_json(const std::vector<Event>& events, std::uint64_t after) {
    ordered_json list = ordered_json::array();
    std::uint64_t next = after;
    for (const Event& event : events) {
        // With exceptions off, a broken line yields a discarded value, which is not an object and
        // so is replaced by an empty one below. One bad line therefore cannot fail the whole
        // answer.
        ordered_json object = ordered_json::parse(event.json, nullptr, false);
        if (!object.is_object()) {
            object = ordered_json::object();  // a line the log could not keep whole still holds its place
        }
        // Set after parsing, so the event's own number wins over a "number" key in the stored
        // line.
        object["number"] = event.number;
        list.push_back(std::move(object));
        next = std::max(next, event.number);
    }
    return ordered_json{{"events", std::move(list)}, {"next", next}}.dump(2) + "\n";
}

// Goes through all of `expected` whatever was presented, so the time taken does not show how many
// leading characters were right. Differences pile up in one value: 'c' against 'd' adds 0x63 ^
// 0x64 = 0x07, and no later match clears it. Two empty texts compare equal, so the caller must
// first make sure a token is set, as answer does.
bool same_secret(std::string_view presented, std::string_view expected) {
    unsigned difference = presented.size() == expected.size() ? 0u : 1u;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        // Past the end of a short input a zero stands in, which keeps the read in bounds. The
        // length test above is still needed: it rejects a longer text that begins with the token,
        // whose extra characters are not looked at.
        const unsigned char given = i < presented.size() ? static_cast<unsigned char>(presented[i]) : 0u;
        difference |= given ^ static_cast<unsigned char>(expected[i]);
    }
    // The compiler may not turn the loop into an early exit: the result is read through a volatile.
    volatile unsigned result = difference;
    return result == 0;
}

}  // namespace status
