#pragma once
// One named logger per target, made through spdlog's registry so that the SPDLOG_LEVEL filter applies.

#include <memory>
#include <string_view>

#include <spdlog/spdlog.h>

namespace common {

inline constexpr std::string_view target_app = "TessalineConnector";
inline constexpr std::string_view target_quic = "TessalineConnector::quic";
inline constexpr std::string_view target_settings = "TessalineConnector::settings";

// Returns the logger of `target`, creating it (standard output, default line format) on first use.
// Safe to call from any thread.
std::shared_ptr<spdlog::logger> logger(std::string_view target);

}  // namespace common
