/*
 * Starts a child with pipes on its standard input and output and speaks to it in lines. The
 * constructor returns only once a ready line has given the port. After that command() writes a
 * line and blocks in read_line() for the answer, while events() bypasses the pipes and rereads the
 * record file. The destructor waits for the child before it removes that file.
 */
#include "timecode_service.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace link_test {

TimecodeService::TimecodeService(std::vector<std::string> options) {
    // mkstemp replaces the X's in place, so this must be a writable array; afterwards it holds the
    // real path.
    char record_template[] = LINK_WORK_DIR "/record-XXXXXX";
    const int record_fd = mkstemp(record_template);
    if (record_fd < 0) {
        throw std::runtime_error("cannot create the record file");
    }
    close(record_fd);
    record_path_ = record_template;

    std::vector<std::string> args = {LINK_SERVICE_PYTHON, LINK_SERVICE_SCRIPT, "serve",     "--pki",
                                     LINK_PKI_DIR,        "--record",          record_path_};
    args.insert(args.end(), options.begin(), options.end());
    // These pointers lead into the strings of args, so args must stay unchanged until the spawn.
    // The list has to end in a null pointer.
    std::vector<char*> argv;
    for (auto& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);

    int in_pipe[2];
    int out_pipe[2];
    // The copies made by dup2 lose the close-on-exec flag, so the child keeps just descriptors 0
    // and 1. If it inherited the write end of its own input, it would never see end of input.
    if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    const int rv = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // With the parent's copy of the child's output end closed, read() returns 0 when the child
    // exits instead of waiting on.
    close(in_pipe[0]);
    close(out_pipe[1]);
    to_service_ = in_pipe[1];
    from_service_ = out_pipe[0];
    if (rv != 0) {
        throw std::runtime_error("cannot start the timecode service");
    }
    const auto ready = read_line(std::chrono::seconds(30));
    // "ready 40123" gives port 40123. The parenthesised texts read_line() returns on failure don't
    // match the prefix and end up in the exception.
    if (ready.rfind("ready ", 0) != 0) {
        throw std::runtime_error("timecode service did not start: " + ready);
    }
    port_ = static_cast<std::uint16_t>(std::stoi(ready.substr(6)));
}

TimecodeService::~TimecodeService() {
    if (to_service_ >= 0) {
        close(to_service_);  // end of input: the service stops by itself
    }
    if (pid_ > 0) {
        // Up to 100 polls 20 ms apart, about two seconds, before the child is killed.
        for (int i = 0; i < 100; ++i) {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                // Marks the child as reaped, so the kill below can't hit a reused process id.
                pid_ = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    if (from_service_ >= 0) {
        close(from_service_);
    }
    std::remove(record_path_.c_str());
}

std::string TimecodeService::read_line(std::chrono::milliseconds timeout) {
    // One deadline covers the whole line; partial chunks don't extend it.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (const auto end = pending_.find('\n'); end != std::string::npos) {
            auto line = pending_.substr(0, end);
            // Bytes after the newline stay for the next call: "done a\ndo" returns "done a" and
            // keeps "do".
            pending_.erase(0, end + 1);
            return line;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return "(timed out)";
        }
        pollfd fd{from_service_, POLLIN, 0};
        if (poll(&fd, 1, static_cast<int>(left.count())) <= 0) {
            continue;
        }
        char buffer[512];
        const auto n = read(from_service_, buffer, sizeof buffer);
        if (n <= 0) {
            return "(service ended)";
        }
        pending_.append(buffer, static_cast<std::size_t>(n));
    }
}

bool TimecodeService::command(const std::string& line) {
    const std::string text = line + "\n";
    if (write(to_service_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        return false;
    }
    const auto verb = line.substr(0, line.find(' '));
    // Just the first word is echoed: "x 1" expects "done x". Without a space, find() gives npos
    // and the whole line is the verb.
    return read_line(std::chrono::seconds(30)) == "done " + verb;
}

std::vector<nlohmann::json> TimecodeService::events(const std::string& name) const {
    std::vector<nlohmann::json> out;
    std::ifstream in(record_path_);
    std::string line;
    while (std::getline(in, line)) {
        // Parsing without exceptions lets a line that is only half written be skipped.
        auto event = nlohmann::json::parse(line, nullptr, false);
        if (!event.is_discarded() && event.value("event", "") == name) {
            out.push_back(std::move(event));
        }
    }
    return out;
}

std::uint16_t unused_udp_port() {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 in the zeroed address makes the kernel choose a free port, which getsockname then
    // reads back.
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

}  // namespace link_test
