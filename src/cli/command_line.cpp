#include "cli/command_line.hpp"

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

int answer(const CommandLine& line) {
    const bool failed = line.request == Request::usage_error;
    std::fputs(line.text.c_str(), failed ? stderr : stdout);
    return failed ? usage_error_status : 0;
}

}  // namespace cli
