#pragma once
// The program's own command-line options. The toolkit's options (-platform offscreen, -display :1 ...)
// are the toolkit's: it takes them out of the argument list before the rest is read here.

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace cli {

enum class Request {
    run,          // no options of ours: start the program
    help,         // print `text` on standard output, exit 0
    version,      // print `text` on standard output, exit 0
    usage_error,  // print `text` on standard error, exit 2
};

struct CommandLine {
    Request request = Request::run;
    std::string text;
};

inline constexpr int usage_error_status = 2;

// The project's version, e.g. "0.1.0".
std::string_view version();

// Reads the arguments after the program name: the first help or version option answers, wherever it
// stands; otherwise the first other argument (an unknown option, a stray word) is a usage error naming it.
CommandLine read_command_line(std::span<const std::string> arguments);

// The arguments without the toolkit's own options and their values (-platform xcb, -display :1, -reverse
// ...), for judging ours when the toolkit could not start and so took none out.
std::vector<std::string> without_toolkit_options(std::span<const std::string> arguments);

// Prints the answer to a help, version or usage-error request where it belongs and returns the exit
// status (0, or `usage_error_status`).
int answer(const CommandLine& line);

}  // namespace cli
