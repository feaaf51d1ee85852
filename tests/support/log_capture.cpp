/*
 * Hooks a storing sink into a target's logger and lowers that logger to trace, so the level
 * filters out nothing while the capture lives. Reads return copies taken under the sink's mutex,
 * so a test can walk them while logging goes on. Destruction removes the sink and restores the
 * level saved at construction.
 */
#include "support/log_capture.hpp"

#include <algorithm>

#include "common/logging.hpp"

namespace test_support {

class LogCapture::Sink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<LogLine> snapshot() {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        lines_.clear();
    }

protected:
    // base_sink already holds mutex_ here, so locking it again would deadlock. The payload is only
    // a view, hence the copy.
    void sink_it_(const spdlog::details::log_msg& msg) override {
        lines_.push_back({msg.level, std::string(msg.payload.begin(), msg.payload.end())});
    }
    void flush_() override {}

private:
    std::vector<LogLine> lines_;
};

LogCapture::LogCapture(std::string_view target)
    : logger_(common::logger(target)), sink_(std::make_shared<Sink>()), previous_level_(logger_->level()) {
    logger_->sinks().push_back(sink_);
    logger_->set_level(spdlog::level::trace);
}

LogCapture::~LogCapture() {
    auto& sinks = logger_->sinks();
    // Matches by pointer, so the logger's other sinks stay.
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    logger_->set_level(previous_level_);
}

std::vector<LogLine> LogCapture::lines() const { return sink_->snapshot(); }

std::vector<std::string> LogCapture::messages() const {
    std::vector<std::string> out;
    for (auto& line : sink_->snapshot()) {
        out.push_back(line.message);
    }
    return out;
}

void LogCapture::clear() { sink_->clear(); }

}  // namespace test_support
