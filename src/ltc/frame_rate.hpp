#pragma once
// Frame rates and labels of LTC: how many frames a second really pass, how many labels a second counts,
// and the frame count behind a label, with or without drop-frame counting.

#include <cstdint>
#include <optional>

namespace ltc {

struct Label {
    std::uint8_t hours = 0;
    std::uint8_t minutes = 0;
    std::uint8_t seconds = 0;
    std::uint8_t frames = 0;
    friend bool operator==(const Label&, const Label&) = default;
};

struct FrameRate {
    // Frames a second of real time: 30000/1001 for a source that announces 29.97.
    double frames_per_second = 0.0;
    // Labels a second counts (the frame field runs 0 .. labels_per_second - 1): 30 for 29.97.
    std::uint8_t labels_per_second = 0;
    friend bool operator==(const FrameRate&, const FrameRate&) = default;
};

// The rate a source announces as `fps`: whole rates as they are (rounded to the nearest whole number);
// 23.976, 29.97, 47.952, 59.94 (a whole rate slowed by 1000/1001, within 0.005) kept fractional with the
// whole number of labels. Nothing for rates that are not above 0.5, NaN, or above 255.
std::optional<FrameRate> frame_rate_of(double fps);

// Drop-frame counting skips these labels at the start of every minute but each tenth (2 at 30 labels a
// second, 4 at 60); 0 where the rate has no drop-frame counting.
int dropped_labels_per_minute(std::uint8_t labels_per_second);

// A label drop-frame counting never produces.
bool is_dropped_label(Label label, std::uint8_t labels_per_second);

// Frames since 00:00:00:00 of a label; fields beyond their range count on (minute 75 is 1 h 15 min).
std::int64_t frames_of(Label label, std::uint8_t labels_per_second, bool drop_frame);

// The label of a frame count; counts wrap at 24 hours, either way.
Label label_of(std::int64_t frames, std::uint8_t labels_per_second, bool drop_frame);

// The two-bit rate code that MIDI timecode and Art-Net timecode share: 0 = 24, 1 = 25, 2 = 29.97
// drop-frame, 3 = 30. A rate is coded by how its labels count, which is what a receiver shows: 23.976 as
// 24 (0), 29.97 without drop-frame as 30 (3). Nothing for rates the code cannot name (48, 50, 60 and their
// slowed forms): no messages are sent for them.
std::optional<std::uint8_t> timecode_rate_code(std::uint8_t labels_per_second, bool drop_frame);

// Frames in 24 hours of labels.
std::int64_t frames_per_day(std::uint8_t labels_per_second, bool drop_frame);

}  // namespace ltc
