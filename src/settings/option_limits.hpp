#pragma once
// The settings' ranges and defaults, in one place: the settings file, the command line and the window
// (through its OptionLimits singleton) judge and show a value by these.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <string_view>

namespace settings {

// A closed range of a number option.
struct NumberRange {
    double low;
    double high;

    // Neither NaN nor an infinity is held.
    constexpr bool holds(double value) const { return value >= low && value <= high; }
    // The nearest value in the range; `otherwise` for NaN or an infinity.
    double clamped(double value, double otherwise) const {
        return std::isfinite(value) ? std::clamp(value, low, high) : otherwise;
    }
};

// A day of hold-over at most, an offset of up to a second either way.
inline constexpr NumberRange hold_over_range{0.0, 86400.0};
inline constexpr NumberRange ltc_offset_range{-1000.0, 1000.0};
// The command line's level in dBFS (and -inf); the record keeps the linear gain.
inline constexpr NumberRange gain_db_range{-120.0, 0.0};
inline constexpr double max_hold_over_s = hold_over_range.high;
inline constexpr double max_ltc_offset_ms = ltc_offset_range.high;

// The live code's length (user-perceived characters in the window, bytes on the command line) and the
// highest channel number.
inline constexpr std::size_t max_live_code_chars = 11;
inline constexpr unsigned max_channel_number = 64;
// Longer than any address with a port; a longer text is not one.
inline constexpr std::size_t max_artnet_target_chars = 64;
// JACK's limit on a full port name (client:port).
inline constexpr std::size_t max_mtc_port_chars = 320;
// An IPv6 address in brackets with a port; the token's own limit.
inline constexpr std::size_t max_status_listen_chars = 64;
inline constexpr std::size_t max_status_token_chars = 256;
// The window's field for the user bits; a longer text names no form.
inline constexpr std::size_t max_user_bits_chars = 40;

// The defaults of the options the window and the command line show; the record starts from these.
namespace defaults {
inline constexpr float gain = 1.0f;
inline constexpr double hold_over_s = 0.0;  // off
inline constexpr bool auto_reconnect = false;
inline constexpr double ltc_offset_ms = 0.0;
inline constexpr std::string_view user_bits = "off";
inline constexpr bool stopped_output_still = false;  // silence
inline constexpr std::string_view drop_frame = "auto";
inline constexpr bool verify_monitor = false;
inline constexpr bool compensate_network_delay = false;
}  // namespace defaults

}  // namespace settings
