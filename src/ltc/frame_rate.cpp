/*
 * Turns an announced rate into real frames and whole labels a second, and converts between labels
 * and frame counts. frames_of takes the skipped labels out and label_of puts them back; both rely
 * on dropped_labels_per_minute, so a change to that rule reaches both directions. The functions
 * keep no state.
 */
#include "ltc/frame_rate.hpp"

#include <cmath>

namespace ltc {

std::optional<FrameRate> frame_rate_of(double fps) {
    // Above 0.5 rounds to at least 1, and 255 still fits the byte, so labels is neither 0 nor
    // truncated.
    if (!(fps > 0.5) || fps > 255.0) {  // also NaN
        return std::nullopt;
    }
    const double whole = std::round(fps);
    const double slowed = whole * 1000.0 / 1001.0;
    const auto labels = static_cast<std::uint8_t>(whole);
    // 29.97 is about 0.00003 from 30000/1001 but 0.03 from 30, so it stays fractional. The second
    // test decides low rates, where both lie within 0.005: 1.0 stays whole.
    if (std::fabs(fps - slowed) < 0.005 && std::fabs(fps - slowed) < std::fabs(fps - whole)) {
        return FrameRate{whole * 1000.0 / 1001.0, labels};
    }
    return FrameRate{whole, labels};
}

int dropped_labels_per_minute(std::uint8_t labels_per_second) {
    return labels_per_second == 30 ? 2 : labels_per_second == 60 ? 4 : 0;
}

bool is_dropped_label(Label label, std::uint8_t labels_per_second) {
    const int dropped = dropped_labels_per_minute(labels_per_second);
    return dropped > 0 && label.seconds == 0 && label.frames < dropped && label.minutes % 10 != 0;
}

std::int64_t frames_of(Label label, std::uint8_t labels_per_second, bool drop_frame) {
    const std::int64_t minutes = std::int64_t{label.hours} * 60 + label.minutes;
    std::int64_t frames = (minutes * 60 + label.seconds) * labels_per_second + label.frames;
    if (drop_frame) {
        // Every tenth minute skips nothing: 00:10:00:00 at 30 has 10 - 1 = 9 skips, so 18000 - 18
        // = 17982.
        frames -= dropped_labels_per_minute(labels_per_second) * (minutes - minutes / 10);
    }
    return frames;
}

std::int64_t frames_per_day(std::uint8_t labels_per_second, bool drop_frame) {
    // Hour 24 counts on past the last label, which gives the day's length: 2589408 at 30
    // drop-frame.
    return frames_of(Label{24, 0, 0, 0}, labels_per_second, drop_frame);
}

Label label_of(std::int64_t frames, std::uint8_t labels_per_second, bool drop_frame) {
    // A rate of 0 would make the day 0 and the remainder below undefined.
    const std::int64_t n = labels_per_second > 0 ? labels_per_second : 1;
    const std::int64_t day = frames_per_day(static_cast<std::uint8_t>(n), drop_frame);
    frames %= day;
    // The remainder keeps the sign of frames: -1 becomes the day's last frame.
    if (frames < 0) {
        frames += day;
    }
    const std::int64_t dropped = drop_frame ? dropped_labels_per_minute(static_cast<std::uint8_t>(n)) : 0;
    if (dropped > 0) {
        // Put the skipped labels back: nine skips in every ten minutes, none in the tenth's first minute.
        const std::int64_t per_ten_minutes = n * 600 - 9 * dropped;
        const std::int64_t per_minute = n * 60 - dropped;
        const std::int64_t tens = frames / per_ten_minutes;
        const std::int64_t rest = frames % per_ten_minutes;
        frames += 9 * dropped * tens;
        if (rest >= dropped) {
            // The first minute is longer by the dropped labels, hence the subtraction. At 30, rest
            // 1799 adds nothing (00:00:59:29), while 1800 adds 2 and becomes 00:01:00:02.
            frames += dropped * ((rest - dropped) / per_minute);
        }
    }
    const std::int64_t seconds = frames / n;
    return Label{static_cast<std::uint8_t>(seconds / 3600), static_cast<std::uint8_t>(seconds / 60 % 60),
                 static_cast<std::uint8_t>(seconds % 60), static_cast<std::uint8_t>(frames % n)};
}

std::optional<std::uint8_t> timecode_rate_code(std::uint8_t labels_per_second, bool drop_frame) {
    switch (labels_per_second) {
    case 24: return drop_frame ? std::nullopt : std::optional<std::uint8_t>(0);
    case 25: return drop_frame ? std::nullopt : std::optional<std::uint8_t>(1);
    case 30: return std::optional<std::uint8_t>(drop_frame ? 2 : 3);
    default: return std::nullopt;
    }
}

}  // namespace ltc
