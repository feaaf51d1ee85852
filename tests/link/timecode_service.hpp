#pragma once
// Runs the Python QUIC timecode service (timecode_service.py) as a child process for one test: it
// listens on a loopback port, takes commands on its standard input, and records what it received.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <sys/types.h>
#include <nlohmann/json.hpp>

namespace link_test {

class TimecodeService {
public:
    // Extra command-line options of "serve" (e.g. {"--rate", "25"}). Throws if it does not start.
    explicit TimecodeService(std::vector<std::string> options = {});
    ~TimecodeService();
    TimecodeService(const TimecodeService&) = delete;
    TimecodeService& operator=(const TimecodeService&) = delete;

    std::uint16_t port() const { return port_; }
    // Sends one command line and waits until the service has carried it out; false if it did not.
    [[nodiscard]] bool command(const std::string& line);
    // The recorded events named `name`, oldest first.
    std::vector<nlohmann::json> events(const std::string& name) const;

private:
    std::string read_line(std::chrono::milliseconds timeout);

    pid_t pid_ = -1;
    int to_service_ = -1;
    int from_service_ = -1;
    std::string pending_;
    std::string record_path_;
    std::uint16_t port_ = 0;
};

// A UDP port on loopback where nothing listens (bound, then released).
std::uint16_t unused_udp_port();

}  // namespace link_test
