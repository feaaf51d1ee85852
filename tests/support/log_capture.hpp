#pragma once
// Records what one target logs while the capture lives, for tests that assert on log lines.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

namespace test_support {

struct LogLine {
    spdlog::level::level_enum level;
    std::string message;
};

class LogCapture {
public:
    explicit LogCapture(std::string_view target);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LogLine> lines() const;
    // Messages only, in order.
    std::vector<std::string> messages() const;
    void clear();

private:
    class Sink;
    std::shared_ptr<spdlog::logger> logger_;
    std::shared_ptr<Sink> sink_;
    spdlog::level::level_enum previous_level_;
};

}  // namespace test_support
