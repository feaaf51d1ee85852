#include "cli/command_line.hpp"

#include <algorithm>
#include <array>
#include <cstdio>

namespace cli {

namespace {

constexpr std::string_view program_name = "tessaline-connector";

std::string usage() {
    return std::string("Usage: ") + std::string(program_name) +
           " [options]\n"
           "Plays the timecode of a live session as LTC audio on the chosen channels of an audio interface.\n"
           "\n"
           "Options:\n"
           "  -h, --help     show this help and exit\n"
           "  -v, --version  show the version and exit\n"
           "\n"
           "The toolkit's own options work too, e.g. -platform xcb (X11 or XWayland) or -platform offscreen.\n"
           "Environment: SPDLOG_LEVEL sets the log filter (\"info\" when unset); QT_QPA_PLATFORM the platform.\n";
}

// The options the toolkit (a Qt Quick application on any platform) takes out of the command line.
constexpr std::array<std::string_view, 13> toolkit_options_with_value{
    "platform", "platformpluginpath", "platformtheme", "plugin", "qwindowgeometry", "geometry", "qwindowicon",
    "icon", "qwindowtitle", "title", "display", "name", "session"};
constexpr std::array<std::string_view, 7> toolkit_flags{"reverse", "nograb", "dograb", "sync", "widgetcount",
                                                        "testability", "qmljsdebugger"};

// "-platform" and "--platform" are the same option to the toolkit; "-qmljsdebugger=..." carries its value.
std::string_view option_name(std::string_view argument) {
    if (argument.starts_with("--")) {
        argument.remove_prefix(2);
    } else if (argument.starts_with("-")) {
        argument.remove_prefix(1);
    } else {
        return {};
    }
    return argument.substr(0, argument.find('='));
}

}  // namespace

std::string_view version() { return TESSALINE_VERSION; }

CommandLine read_command_line(std::span<const std::string> arguments) {
    // Help and version are looked for first, wherever they stand: the toolkit's options before them
    // (-platform xcb --version) are not ours to judge, and the answer needs no display.
    for (const std::string& argument : arguments) {
        if (argument == "-h" || argument == "--help") {
            return {Request::help, usage()};
        }
        if (argument == "-v" || argument == "--version") {
            return {Request::version, std::string(program_name) + " " + std::string(version()) + "\n"};
        }
    }
    for (const std::string& argument : arguments) {
        const char* what = !argument.empty() && argument.front() == '-' ? "unknown option" : "unexpected argument";
        return {Request::usage_error,
                std::string(program_name) + ": " + what + " \"" + argument + "\"\n" + usage()};
    }
    return {};
}

std::vector<std::string> without_toolkit_options(std::span<const std::string> arguments) {
    std::vector<std::string> ours;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const auto name = option_name(arguments[i]);
        const bool joined = arguments[i].find('=') != std::string::npos;
        if (std::find(toolkit_options_with_value.begin(), toolkit_options_with_value.end(), name) !=
            toolkit_options_with_value.end()) {
            i += joined ? 0 : 1;  // its value goes with it
        } else if (std::find(toolkit_flags.begin(), toolkit_flags.end(), name) == toolkit_flags.end()) {
            ours.push_back(arguments[i]);
        }
    }
    return ours;
}

int answer(const CommandLine& line) {
    const bool failed = line.request == Request::usage_error;
    std::fputs(line.text.c_str(), failed ? stderr : stdout);
    return failed ? usage_error_status : 0;
}

}  // namespace cli
