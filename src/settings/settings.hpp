#pragma once
// The user's four choices across runs, and the options, in one JSON file in the per-user configuration
// folder.
// UI thread only: load and save block while the file is read or written.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "settings/option_limits.hpp"

namespace settings {

// What the LTC does when it stops (the hold-over ran out, Disconnect, no fresh timecode): falls silent, or
// repeats its last whole frame as desks and players do when stopped.
enum class StoppedOutput : std::uint8_t { silence, still };

// How a 29.97 (or 59.94) source counts its labels: learnt from the labels and remembered per live code,
// or the user's choice.
enum class DropFrame : std::uint8_t { automatic, yes, no };

// The choices in the settings file's (and the command line's) words: "silence" or "still", "auto", "yes"
// or "no"; nullopt for any other text.
std::optional<StoppedOutput> stopped_output_from_text(std::string_view text);
std::string_view stopped_output_text(StoppedOutput choice);
std::optional<DropFrame> drop_frame_from_text(std::string_view text);
std::string_view drop_frame_text(DropFrame choice);

struct Settings {
    std::optional<std::string> device_name;  // display text of the chosen output device
    std::uint64_t channel_mask = 0;          // bit c = LTC on output channel c
    std::string tc_live_code;
    float gain = defaults::gain;
    // Options: in the file only when not at their default, after "gain", so that a file of defaults is
    // the four-member text older builds write.
    double hold_over_s = defaults::hold_over_s;  // seconds of hold-over, 0 = off; in hold_over_range
    bool auto_reconnect = defaults::auto_reconnect;
    double ltc_offset_ms = defaults::ltc_offset_ms;  // in ltc_offset_range
    // Where Art-Net timecode goes ("2.255.255.255", "192.168.1.20:6454"); empty = off. Checked where it is
    // used, so that a target this build cannot reach is still kept for the user to correct.
    std::string artnet_target{};
    // The MIDI input MIDI timecode goes to, as JACK names it ("system:midi_playback_1"); empty = off.
    std::string mtc_port{};
    // Where the status endpoint listens ("127.0.0.1:8750"); empty = off. A token lets it answer beyond
    // loopback, to a client that presents it; a file that holds one is kept readable by its owner only.
    std::string status_listen{};
    std::string status_token{};
    // What the LTC's user bits carry, as ltc/user_bits.hpp names the forms ("off", "hex:0000ABCD", "date",
    // "date:+0100", "text:CAM1"); kept in its written form. A text that names no form reads as "off".
    std::string user_bits{defaults::user_bits};
    // "stopped_output": "silence" or "still"
    StoppedOutput stopped_output = defaults::stopped_output_still ? StoppedOutput::still : StoppedOutput::silence;
    DropFrame drop_frame = DropFrame::automatic;  // "drop_frame": "auto", "yes" or "no"
    // "drop_frame_learnt": the counting learnt for each live code (true: drop-frame), so that the next
    // connect counts right from its first frame.
    std::map<std::string, bool> drop_frame_learnt{};
    // Record the audio server's monitor of the device (where it has one) and decode what the card played too.
    bool verify_monitor = defaults::verify_monitor;
    // Play the timeline as the service sent it: the network's one-way delay (half the round trip) taken
    // out, so that sites on different paths agree.
    bool compensate_network_delay = defaults::compensate_network_delay;

    friend bool operator==(const Settings&, const Settings&) = default;
};

// The record's fields one by one, for code that treats them all alike (a run's overrides, the edits of a
// re-read file, the names of what changed; settings/fields.hpp): a field's key in the settings file and
// where it is in the record.
template <typename Value>
struct Field {
    std::string_view key;
    Value Settings::*member;

    constexpr Value& of(Settings& record) const { return record.*member; }
    constexpr const Value& of(const Settings& record) const { return record.*member; }
    bool same(const Settings& a, const Settings& b) const { return a.*member == b.*member; }
};

// Calls visit(field) for each member of the record, in the record's order.
template <typename Visit>
constexpr void for_each_field(Visit&& visit) {
    visit(Field<std::optional<std::string>>{"device_name", &Settings::device_name});
    visit(Field<std::uint64_t>{"channel_mask", &Settings::channel_mask});
    visit(Field<std::string>{"tc_live_code", &Settings::tc_live_code});
    visit(Field<float>{"gain", &Settings::gain});
    visit(Field<double>{"hold_over_s", &Settings::hold_over_s});
    visit(Field<bool>{"auto_reconnect", &Settings::auto_reconnect});
    visit(Field<double>{"ltc_offset_ms", &Settings::ltc_offset_ms});
    visit(Field<std::string>{"artnet_target", &Settings::artnet_target});
    visit(Field<std::string>{"mtc_port", &Settings::mtc_port});
    visit(Field<std::string>{"status_listen", &Settings::status_listen});
    visit(Field<std::string>{"status_token", &Settings::status_token});
    visit(Field<std::string>{"user_bits", &Settings::user_bits});
    visit(Field<StoppedOutput>{"stopped_output", &Settings::stopped_output});
    visit(Field<DropFrame>{"drop_frame", &Settings::drop_frame});
    visit(Field<std::map<std::string, bool>>{"drop_frame_learnt", &Settings::drop_frame_learnt});
    visit(Field<bool>{"verify_monitor", &Settings::verify_monitor});
    visit(Field<bool>{"compensate_network_delay", &Settings::compensate_network_delay});
}

inline constexpr std::size_t field_count = [] {
    std::size_t count = 0;
    for_each_field([&count](const auto&) { ++count; });
    return count;
}();

// A member added to the record without its line in for_each_field stops the build here.
inline void every_member_is_a_field(const Settings& record) {
    [[maybe_unused]] const auto& [device_name, channel_mask, tc_live_code, gain, hold_over_s, auto_reconnect,
                                  ltc_offset_ms, artnet_target, mtc_port, status_listen, status_token, user_bits,
                                  stopped_output, drop_frame, drop_frame_learnt, verify_monitor,
                                  compensate_network_delay] = record;
    static_assert(field_count == 17);
}

// What the saves of one settings file carry from the load before them and from each other. Whoever saves
// keeps it: the load's, handed to every save after it.
struct FileState {
    // The load found a file it could not read: the first save keeps it aside as settings.json.bad.
    bool keep_aside = false;
    // What the last failed save logged: a save that keeps failing the same way says so once.
    std::string logged_failure;
};

struct Loaded {
    Settings settings;
    FileState file;
    // Why the settings are the defaults rather than the file's: no file, one that could not be read, or
    // one that is not a settings text; empty when the file was read. A re-read applies only a file read.
    std::string unread{};
};

// The saved record, or the defaults when there is no readable, valid file. Logs only the options it gave
// their default (one line each).
Loaded load();
// Replaces the whole file; problems are logged on the settings target.
void save(const Settings& record, FileState& file);

// Live codes whose counting is remembered; the oldest learnt is not told apart, so a full table takes no more.
inline constexpr std::size_t max_learnt_codes = 64;
inline constexpr std::size_t max_learnt_code_chars = 64;

// A settings file is a few hundred bytes; anything larger than this is not one.
inline constexpr std::size_t max_file_bytes = 64 * 1024;

// The per-user configuration folder ($XDG_CONFIG_HOME, else ~/.config); nullopt when there is none.
std::optional<std::filesystem::path> user_config_directory();
// <config>/TessalineConnector/settings.json
std::filesystem::path settings_file(const std::filesystem::path& config_directory);

// The reading rules: an object (any key order, unknown keys skipped, no key twice) or an array of up to
// four elements; anything else, or any text after the value, is an error. An option of the wrong type or
// out of range takes its default and adds one line to `ignored` (when given); the rest still reads.
common::Result<Settings> parse_settings(std::string_view text, std::vector<std::string>* ignored = nullptr);
// The written form: six lines, one more per option not at its default, no line break after the closing
// brace.
common::Result<std::string> serialize_settings(const Settings& record);

// load and save against a given configuration folder. load_from reads only a regular file of at most
// max_file_bytes and never blocks on what it finds there, and logs the options it ignored; save_to writes through a
// symbolic link to the file it leads to.
Loaded load_from(const std::filesystem::path& config_directory);
void save_to(const std::filesystem::path& config_directory, const Settings& record, FileState& file);

}  // namespace settings
