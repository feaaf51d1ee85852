#pragma once
// The program's own command-line options. The toolkit's options (-platform offscreen, -display :1 ...)
// are the toolkit's: it takes them out of the argument list before the rest is read here.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "settings/fields.hpp"

namespace cli {

enum class Request {
    run,           // no options of ours: start the program
    help,          // print `text` on standard output, exit 0
    version,       // print `text` on standard output, exit 0
    usage_error,   // print `text` on standard error, exit 2
    headless,      // run without a window with `headless`
    list_devices,  // print the output devices, exit 0
};

// A run without a window: what the command line sets for this run over settings.json, in the record's
// own form (--gain-db as the linear gain, --channels as the mask, --stopped-output as the choice). Only the
// fields it names in `given` are set; the others keep the file's value. The run judges the Art-Net address
// (the same check as the options panel's), the MIDI port (on the JACK server) and the status endpoint's
// address (with settings.json's token); an empty text turns one of these outputs off for this run.
struct HeadlessOptions {
    settings::Settings values;
    std::vector<std::string_view> given;  // the keys of the fields set (settings/fields.hpp)
    bool save = false;                    // write the overrides back to settings.json

    template <typename Value, typename Given>
    void set(Value settings::Settings::*member, Given&& value) {
        values.*member = std::forward<Given>(value);
        const std::string_view key = settings::field_key(member);
        if (std::find(given.begin(), given.end(), key) == given.end()) {
            given.push_back(key);
        }
    }
    bool sets(std::string_view key) const { return std::find(given.begin(), given.end(), key) != given.end(); }
    // The value set for the field at `member`, or nullptr.
    template <typename Value>
    const Value* find(Value settings::Settings::*member) const {
        return sets(settings::field_key(member)) ? &(values.*member) : nullptr;
    }
};

struct CommandLine {
    Request request = Request::run;
    std::string text;
    // --headless or --list-devices was given: no window, and the whole command line is ours.
    bool without_window = false;
    HeadlessOptions headless;
};

// The limits of the options, as the settings file keeps them.
inline constexpr std::size_t max_live_code_chars = settings::max_live_code_chars;
inline constexpr unsigned max_channel_number = settings::max_channel_number;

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
