/*
 * Turns the program's arguments into a CommandLine: a request, the text to print for it, and the
 * settings chosen for a run without a window. read_command_line looks for help and version first,
 * then for --headless or --list-devices, which hand the whole list to read_without_window; there
 * take_value checks and stores each option that has a value. Whatever is left is refused, so a
 * windowed start passes only with an empty list, and without_toolkit_options can take the
 * toolkit's own options out beforehand. Errors travel as text in the CommandLine until answer
 * prints them and gives the exit status.
 */
#include "cli/command_line.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <system_error>
#include <utility>

#include "common/untrusted_text.hpp"
#include "ltc/user_bits.hpp"

namespace cli {

namespace {

constexpr std::string_view program_name = "tessaline-connector";

// A whole number of a range as the help text shows it.
std::string whole(double value) { return std::to_string(static_cast<long>(value)); }

// Fractions are cut off by whole, so the shown bounds are exact only while the ranges in settings
// have whole-number limits.
std::string range_text(settings::NumberRange range) { return whole(range.low) + " to " + whole(range.high); }

// The limits in the text are built from the same constants take_value checks against, so changing
// a range changes the help with it. The option names are plain text here and must be kept in step
// by hand.
std::string usage() {
    return std::string("Usage: ") + std::string(program_name) +
           " [options]\n"
           "       " +
           std::string(program_name) +
           " --headless [run options]\n"
           "       " +
           std::string(program_name) +
           " --list-devices\n"
           "Plays the timecode of a live session as LTC audio on the chosen channels of an audio interface.\n"
           "Without options it opens its window.\n"
           "\n"
           "Options:\n"
           "  -h, --help            show this help and exit\n"
           "  -v, --version         show the version and exit\n"
           "  --list-devices        list the output devices (display text, tab, channel count) and exit\n"
           "  --headless            run without a window: play on the device and connect at once; ends on\n"
           "                        SIGTERM or SIGINT, re-reads settings.json on SIGHUP\n"
           "\n"
           "Run options (with --headless; each overrides settings.json for this run):\n"
           "  --live-code CODE      the session's live code (at most " +
           std::to_string(max_live_code_chars) +
           " characters)\n"
           "  --device TEXT         the output device's display text, as --list-devices prints it\n"
           "  --channels LIST       the output channels that carry LTC, from 1, e.g. 1,2\n"
           "  --gain-db DB          the level in dBFS, -inf or " +
           range_text(settings::gain_db_range) +
           "\n"
           "  --hold-over SECONDS   keep playing this long after the timecode stops, " +
           range_text(settings::hold_over_range) +
           "\n"
           "  --auto-reconnect      start the session again by itself when it fails or ends\n"
           "  --no-auto-reconnect   do not\n"
           "  --offset-ms MS        play the LTC this far ahead (earlier), later when negative, " +
           range_text(settings::ltc_offset_range) +
           "\n"
           "  --artnet TARGET       send Art-Net timecode to this IPv4 address[:port] (\"\" for none)\n"
           "  --mtc PORT            send MIDI timecode to this JACK MIDI input (\"\" for none)\n"
           "  --status-listen ADDR:PORT  answer status and metrics requests there, e.g. 127.0.0.1:8750\n"
           "                        (\"\" for none; beyond loopback only with status_token in settings.json)\n"
           "  --user-bits FORM      what the LTC's user bits carry: off, hex:XXXXXXXX, date (this machine's\n"
           "                        date and time zone), date:+HHMM or text:ABCD\n"
           "  --stopped-output silence|still\n"
           "                        when the timecode stops (or on Disconnect), fall silent or repeat\n"
           "                        the last LTC frame\n"
           "  --drop-frame auto|yes|no\n"
           "                        how a 29.97 fps source counts: learnt and remembered per live code\n"
           "                        (auto), or always drop-frame, or never\n"
           "  --compensate-network-delay\n"
           "                        play the timeline as the service sent it, the network's one-way delay\n"
           "                        (half the round trip) taken out: sites on different paths agree\n"
           "  --no-compensate-network-delay\n"
           "                        play it as it arrives\n"
           "  --save                write these choices to settings.json\n"
           "Options take their value as the next argument or after \"=\" (--channels=1,2).\n"
           "\n"
           "The toolkit's own options work too with the window, e.g. -platform xcb (X11 or XWayland).\n"
           "Environment: SPDLOG_LEVEL sets the log filter (\"info\" when unset); QT_QPA_PLATFORM the platform.\n";
}

// The options the toolkit (a Qt Quick application on any platform) takes out of the command line.
constexpr std::array<std::string_view, 13> toolkit_options_with_value{"platform",        "platformpluginpath",
                                                                      "platformtheme",   "plugin",
                                                                      "qwindowgeometry", "geometry",
                                                                      "qwindowicon",     "icon",
                                                                      "qwindowtitle",    "title",
                                                                      "display",         "name",
                                                                      "session"};
// These stand alone: without_toolkit_options drops one argument for each. A name that takes a
// separate value belongs in the table above, or its value would be left behind among the program's
// own arguments.
constexpr std::array<std::string_view, 7> toolkit_flags{"reverse",     "nograb",      "dograb",       "sync",
                                                        "widgetcount", "testability", "qmljsdebugger"};

// "-platform" and "--platform" are the same option to the toolkit; "-qmljsdebugger=..." carries its value.
std::string_view option_name(std::string_view argument) {
    // The double dash is tested first, because "--platform" also starts with a single one and
    // would come out as "-platform", which is in neither table.
    if (argument.starts_with("--")) {
        argument.remove_prefix(2);
    } else if (argument.starts_with("-")) {
        argument.remove_prefix(1);
    } else {
        // A plain argument gets an empty name, which matches no toolkit option, so it is kept.
        return {};
    }
    return argument.substr(0, argument.find('='));
}

CommandLine reply(Request request, std::string text) {
    CommandLine line;
    line.request = request;
    line.text = std::move(text);
    return line;
}

std::string usage_error_text(const std::string& message) {
    return std::string(program_name) + ": " + message + "\n" + "Try \"" + std::string(program_name) + " --help\".\n";
}

// A whole decimal number (no blanks, no infinity or NaN), or nothing.
std::optional<double> read_number(std::string_view text) {
    double value = 0.0;
    const char* const end = text.data() + text.size();
    // from_chars ignores the locale and skips no blanks, so the decimal sign is a point
    // everywhere. It does read "inf" and "nan", hence the isfinite test, and it stops at the first
    // character it cannot use, so "12dB" is caught by stop != end.
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    if (text.empty() || error != std::errc{} || stop != end || !std::isfinite(value)) {
        return std::nullopt;
    }
    return value;
}

// "1,2,5": channel numbers from 1, each at most once; the error says what is wrong.
std::optional<std::uint64_t> read_channels(std::string_view text, std::string& error) {
    std::uint64_t mask = 0;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = text.find(',', start);
        // A trailing comma leaves an empty item, since start may equal the text's length; "1,",
        // "1,,2" and "" are all refused below, and a returned mask therefore has at least one bit
        // set.
        const std::string_view item = text.substr(start, comma == std::string_view::npos ? text.npos : comma - start);
        unsigned number = 0;
        // Reading into an unsigned refuses a minus sign, and a number too large for the type is
        // reported as malformed rather than out of range.
        const auto [stop, failed] = std::from_chars(item.data(), item.data() + item.size(), number);
        if (item.empty() || failed != std::errc{} || stop != item.data() + item.size()) {
            error = "malformed channel list \"" + std::string(text) + "\" (numbers from 1, e.g. 1,2)";
            return std::nullopt;
        }
        // This check has to come before the shift: 0 would wrap to a huge shift count, and
        // max_channel_number must not exceed the 64 bits of the mask.
        if (number < 1 || number > max_channel_number) {
            error =
                "channel " + std::string(item) + " is out of range (1 to " + std::to_string(max_channel_number) + ")";
            return std::nullopt;
        }
        // Channel n is bit n - 1: "1,2,5" gives 1 + 2 + 16 = 19. A number given twice sets the
        // same bit again.
        mask |= std::uint64_t{1} << (number - 1);
        if (comma == std::string_view::npos) {
            return mask;
        }
        start = comma + 1;
    }
}

// The linear gain of a level in dBFS; -inf is silence.
float linear_gain(double db) { return std::isfinite(db) ? static_cast<float>(std::pow(10.0, db / 20.0)) : 0.0f; }

// One run option with its value: stores it, or says what is wrong with it.
std::optional<std::string> take_value(HeadlessOptions& options, std::string_view name, const std::string& value) {
    using settings::Settings;
    // Shared by the numeric options: reads value, then tests it against the range, and names the
    // option in either error.
    const auto number = [&](settings::NumberRange range) -> common::Result<double> {
        const auto read = read_number(value);
        if (!read) {
            return common::Error{"malformed number \"" + value + "\" for --" + std::string(name)};
        }
        if (!range.holds(*read)) {
            return common::Error{"--" + std::string(name) + " " + value + " is out of range (" + range_text(range) +
                                 ")"};
        }
        return *read;
    };
    // A name that matches no branch falls through to the success return at the end, so each entry
    // of run_options_with_value needs its branch here.
    if (name == "live-code") {
        // The limit counts bytes, so a letter that takes two bytes in UTF-8 counts twice.
        if (value.empty() || value.size() > max_live_code_chars) {
            return "the live code must have 1 to " + std::to_string(max_live_code_chars) + " characters";
        }
        // The settings file is JSON, which holds only UTF-8: a code that is not would never be saved.
        if (common::valid_utf8(value) != value) {
            return "the live code \"" + common::printable_ascii(value, max_live_code_chars) + "\" is not UTF-8 text";
        }
        options.set(&Settings::tc_live_code, value);
    } else if (name == "device") {
        if (value.empty()) {
            return std::string("--device needs the device's display text (see --list-devices)");
        }
        options.set(&Settings::device_name, value);
    } else if (name == "channels") {
        std::string error;
        const auto mask = read_channels(value, error);
        if (!mask) {
            return error;
        }
        options.set(&Settings::channel_mask, *mask);
    } else if (name == "gain-db") {
        // Silence is handled before number is called, because read_number refuses infinities; the
        // stored gain is 0.
        if (value == "-inf") {
            options.set(&Settings::gain, linear_gain(-std::numeric_limits<double>::infinity()));
            return std::nullopt;
        }
        const auto db = number(settings::gain_db_range);
        if (!db) {
            return db.error_text();
        }
        // The setting holds a linear factor, not decibels: -20 gives 10^(-20/20) = 0.1, and 0
        // gives 1.
        options.set(&Settings::gain, linear_gain(*db));
    } else if (name == "hold-over" || name == "offset-ms") {
        const bool hold = name == "hold-over";
        const auto read = number(hold ? settings::hold_over_range : settings::ltc_offset_range);
        if (!read) {
            return read.error_text();
        }
        // One branch serves both options because the two fields have the same type; the value is
        // stored in the option's own unit, seconds or milliseconds.
        options.set(hold ? &Settings::hold_over_s : &Settings::ltc_offset_ms, *read);
    } else if (name == "artnet") {
        // Stored as given, like the next two: a malformed address or an unknown port passes here,
        // and an empty text is accepted as the choice of none.
        options.set(&Settings::artnet_target, value);
    } else if (name == "mtc") {
        options.set(&Settings::mtc_port, value);
    } else if (name == "status-listen") {
        options.set(&Settings::status_listen, value);
    } else if (name == "user-bits") {
        const auto choice = ltc::parse_user_bits(value);
        if (!choice) {
            return "--user-bits: " + choice.error_text();
        }
        options.set(&Settings::user_bits, ltc::user_bits_text(*choice));
    } else if (name == "stopped-output") {
        const auto choice = settings::stopped_output_from_text(value);
        if (!choice) {
            return "--stopped-output takes \"silence\" or \"still\", not \"" + common::printable_ascii(value, 32) +
                   "\"";
        }
        options.set(&Settings::stopped_output, *choice);
    } else if (name == "drop-frame") {
        const auto choice = settings::drop_frame_from_text(value);
        if (!choice) {
            return "--drop-frame takes \"auto\", \"yes\" or \"no\", not \"" + common::printable_ascii(value, 32) + "\"";
        }
        options.set(&Settings::drop_frame, *choice);
    }
    return std::nullopt;
}

constexpr auto run_options_with_value =
    std::to_array<std::string_view>({"live-code", "device", "channels", "gain-db", "hold-over", "offset-ms", "artnet",
                                     "mtc", "status-listen", "user-bits", "stopped-output", "drop-frame"});

// The whole command line of a run without a window.
CommandLine read_without_window(std::span<const std::string> arguments, bool list_only) {
    CommandLine line;
    line.without_window = true;
    line.request = list_only ? Request::list_devices : Request::headless;
    // Overwrites request and text in line and returns a copy. Options already stored stay in
    // line.headless, so request has to be looked at before them.
    const auto refuse_with = [&line](const std::string& message) {
        line.request = Request::usage_error;
        line.text = usage_error_text(message);
        return line;
    };
    // list_only tells only which of the two stood first; both are noted here so that giving them
    // together is caught after the loop.
    bool headless = false;
    bool listing = false;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (!argument.starts_with("--")) {
            return refuse_with(std::string(argument.starts_with("-") ? "unknown option" : "unexpected argument") +
                               " \"" + argument + "\"");
        }
        const std::size_t equals = argument.find('=');
        // For "--channels=1,2" the equals sign stands at 10, so 8 characters from position 2 give
        // "channels".
        const std::string_view name =
            std::string_view(argument).substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
        if (std::find(run_options_with_value.begin(), run_options_with_value.end(), name) !=
            run_options_with_value.end()) {
            std::string value;
            if (equals != std::string::npos) {
                // Only the first equals sign splits, so a value may contain more of them, and
                // "--artnet=" gives an empty value rather than a missing one.
                value = argument.substr(equals + 1);
            } else if (i + 1 < arguments.size()) {
                // The next argument is taken whatever it looks like, which lets "--gain-db -6"
                // work; it also means "--device --save" names a device called "--save".
                value = arguments[++i];
            } else {
                return refuse_with("--" + std::string(name) + " needs a value");
            }
            if (auto wrong = take_value(line.headless, name, value)) {
                return refuse_with(*wrong);
            }
            continue;
        }
        // From here on the names are flags, and a flag with a value, such as "--save=yes", is
        // refused whole.
        if (equals != std::string::npos) {
            return refuse_with("unknown option \"" + argument + "\"");
        }
        if (name == "headless") {
            headless = true;
        } else if (name == "list-devices") {
            listing = true;
        } else if (name == "auto-reconnect" || name == "no-auto-reconnect") {
            line.headless.set(&settings::Settings::auto_reconnect, name == "auto-reconnect");
        } else if (name == "compensate-network-delay" || name == "no-compensate-network-delay") {
            line.headless.set(&settings::Settings::compensate_network_delay, name == "compensate-network-delay");
        } else if (name == "save") {
            line.headless.save = true;
        } else {
            return refuse_with("unknown option \"" + argument + "\"");
        }
    }
    if (headless && listing) {
        return refuse_with("--headless and --list-devices do not go together");
    }
    if (listing && arguments.size() > 1) {
        return refuse_with("--list-devices takes no other options");
    }
    return line;
}

}  // namespace

std::string_view version() { return TESSALINE_VERSION; }

CommandLine read_command_line(std::span<const std::string> arguments) {
    // Help and version are looked for first, wherever they stand: the toolkit's options before them
    // (-platform xcb --version) are not ours to judge, and the answer needs no display.
    for (const std::string& argument : arguments) {
        if (argument == "-h" || argument == "--help") {
            return reply(Request::help, usage());
        }
        if (argument == "-v" || argument == "--version") {
            return reply(Request::version, std::string(program_name) + " " + std::string(version()) + "\n");
        }
    }
    for (const std::string& argument : arguments) {
        if (argument == "--headless" || argument == "--list-devices") {
            return read_without_window(arguments, argument == "--list-devices");
        }
    }
    // The loop body returns on its first pass, so just the first leftover argument is reported;
    // with no arguments control reaches the default CommandLine below.
    for (const std::string& argument : arguments) {
        const char* what = !argument.empty() && argument.front() == '-' ? "unknown option" : "unexpected argument";
        return reply(Request::usage_error,
                     std::string(program_name) + ": " + what + " \"" + argument + "\"\n" + usage());
    }
    return {};
}

// Keeps the order of what remains: "-platform", "xcb", "--help" becomes "--help" alone. An option
// of the program that passes through here must not share a name with the two tables, since one and
// two dashes count the same.
std::vector<std::string> without_toolkit_options(std::span<const std::string> arguments) {
    std::vector<std::string> ours;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const auto name = option_name(arguments[i]);
        const bool joined = arguments[i].find('=') != std::string::npos;
        if (std::find(toolkit_options_with_value.begin(), toolkit_options_with_value.end(), name) !=
            toolkit_options_with_value.end()) {
            // When the name is the last argument this steps past the end, and the loop condition
            // ends the walk.
            i += joined ? 0 : 1;  // its value goes with it
        } else if (std::find(toolkit_flags.begin(), toolkit_flags.end(), name) == toolkit_flags.end()) {
            ours.push_back(arguments[i]);
        }
    }
    return ours;
}

// Errors go to stderr, so a script that reads stdout gets only text it asked for; they return
// usage_error_status and the other requests 0.
int answer(const CommandLine& line) {
    const bool failed = line.request == Request::usage_error;
    std::fputs(line.text.c_str(), failed ? stderr : stdout);
    return failed ? usage_error_status : 0;
}

int refuse(const std::string& message) { return answer(reply(Request::usage_error, usage_error_text(message))); }

// The reverse of read_channels, in ascending order: "5,1" is read as mask 17 and comes back as
// "1,5". A mask of 0 gives an empty text, which read_channels would not accept.
std::string channel_numbers(std::uint64_t mask) {
    std::string text;
    for (unsigned c = 0; c < max_channel_number; ++c) {
        if (((mask >> c) & 1u) != 0) {
            text += (text.empty() ? "" : ",") + std::to_string(c + 1);
        }
    }
    return text;
}

}  // namespace cli
