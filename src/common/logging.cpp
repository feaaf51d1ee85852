#include "common/logging.hpp"

#include <mutex>
#include <string>

#include <spdlog/sinks/stdout_sinks.h>

namespace common {

std::shared_ptr<spdlog::logger> logger(std::string_view target) {
    const std::string name(target);
    if (auto existing = spdlog::get(name)) {
        return existing;
    }
    // Two threads may ask for a new target at once; the registry refuses a second registration.
    static std::mutex creation;
    std::lock_guard lock(creation);
    if (auto existing = spdlog::get(name)) {
        return existing;
    }
    return spdlog::stdout_logger_mt(name);
}

}  // namespace common
