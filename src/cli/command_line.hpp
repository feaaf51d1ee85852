#pragma once
// The program's own command-line options. The toolkit's options (-platform offscreen, -display :1 ...)
// are the toolkit's: it takes them out of the argument list before the rest is read here.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace cli {

enum class Request {
    run,           // no options of ours: start the program
    help,          // print `text` on standard output, exit 0
    version,       // print `text` on standard output, exit 0
    usage_error,   // print `text` on standard error, exit 2
    headless,      // run without a window with `headless`
    list_devices,  // print the output devices, exit 0
};

// A run without a window: what the command line sets for this run over settings.json (empty: the
// file's value).
struct HeadlessOptions {
    std::optional<std::string> live_code;
    std::optional<std::string> device;          // the device's display text
    std::optional<std::uint64_t> channel_mask;  // bit c = channel c + 1 on the command line
    std::optional<double> gain_db;              // -infinity .. 0
    std::optional<double> hold_over_s;
    std::optional<bool> auto_reconnect;
    std::optional<double> ltc_offset_ms;
    // The other outputs; an empty text turns one off for this run. The run judges the Art-Net address
    // (the same check as the options panel's) and the MIDI port (on the JACK server).
    std::optional<std::string> artnet_target;
    std::optional<std::string> mtc_port;
    // The status endpoint's ADDRESS:PORT ("" = off); the run judges it with settings.json's token.
    std::optional<std::string> status_listen;
    // What the LTC's user bits carry, in the settings file's form ("date:+0100").
    std::optional<std::string> user_bits;
    // --stopped-output: "still" (true) repeats the last LTC frame when the timecode stops, "silence" (false)
    // does not.
    std::optional<bool> stopped_output_still;
    // --drop-frame: how a 29.97 source counts, "auto" (learnt and remembered), "yes" or "no".
    std::optional<std::string> drop_frame;
    std::optional<bool> compensate_network_delay;
    bool save = false;  // write the overrides back to settings.json
};

struct CommandLine {
    Request request = Request::run;
    std::string text;
    // --headless or --list-devices was given: no window, and the whole command line is ours.
    bool without_window = false;
    HeadlessOptions headless;
};

// The limits of the options, as the settings file keeps them.
inline constexpr std::size_t max_live_code_chars = 11;
inline constexpr unsigned max_channel_number = 64;

inline constexpr int usage_error_status = 2;

// The project's version, e.g. "0.1.0".
std::string_view version();

// Reads the arguments after the program name: the first help or version option answers, wherever it
// stands. With --headless or --list-devices the rest are the run's options, each checked (a malformed or
// out-of-range value, an unknown option: a usage error). Otherwise the first other argument (an unknown
// option, a stray word) is a usage error naming it.
CommandLine read_command_line(std::span<const std::string> arguments);

// The arguments without the toolkit's own options and their values (-platform xcb, -display :1, -reverse
// ...), for judging ours when the toolkit could not start and so took none out.
std::vector<std::string> without_toolkit_options(std::span<const std::string> arguments);

// Prints the answer to a help, version or usage-error request where it belongs and returns the exit
// status (0, or `usage_error_status`).
int answer(const CommandLine& line);

// The usage error of a run without a window that only the run can find (a device that is not there, a
// channel the device lacks): `message`, then a pointer to --help; status `usage_error_status`.
int refuse(const std::string& message);

// "1,2,5" for the mask's channels, counted from 1.
std::string channel_numbers(std::uint64_t mask);

}  // namespace cli
