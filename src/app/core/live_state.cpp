/*
 * Formats a timecode as two-digit, zero-padded fields: 1, 2, 3, 4 gives "01:02:03:04".
 */
#include "app/core/live_state.hpp"

#include <cstdio>

namespace app {

std::string format_timecode(Timecode tc) {
    // Fits three digits per field: 12 + 3 colons + terminator = 16.
    char text[16];
    const int n = std::snprintf(text, sizeof text, "%02u:%02u:%02u:%02u", unsigned{tc.hours},
                                unsigned{tc.minutes}, unsigned{tc.seconds}, unsigned{tc.frames});
    return std::string(text, static_cast<std::size_t>(n));
}

}  // namespace app
