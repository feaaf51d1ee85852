#pragma once
// A source's timeline on the process clock, estimated from many timestamped positions: which position
// the source is at, at any local instant, and how fast it moves.
//
// Network delay only ever adds to an arrival, so the line runs through the earliest arrivals (a minimum
// filter over a sliding window, as clock synchronisation protocols use), not through their average:
// jittery arrivals leave it steady. The line's slope is a chord of the points' upper convex hull, so it
// follows a source whose clock runs fast or slow against ours.
//
// A position is a whole label, so the line is exact for a source that publishes each label as it begins;
// one that publishes at a pace of its own is placed as well as the window's earliest label after an edge
// allows, which improves as its publishing drifts across the frames.

#include <array>
#include <cstddef>
#include <cstdint>

namespace timesync {

struct TimelinePoint {
    std::uint64_t arrival_us = 0;
    double position = 0.0;
};

// position(t) = position + (t - reference_us) × per_us
struct TimelineLine {
    std::uint64_t reference_us = 0;
    double position = 0.0;
    double per_us = 0.0;
};

double position_at(const TimelineLine& line, std::uint64_t at_us);

struct TimelineFit {
    static constexpr std::size_t capacity = 1024;
    // Older points leave the window.
    static constexpr std::uint64_t window_us = 20'000'000;
    // The slope is fitted once the window spans this long; the nominal rate before.
    static constexpr std::uint64_t min_span_for_slope_us = 1'000'000;
    // The offset comes from the points of the last 60 % of the window, up to this long: long enough that
    // some payload came by the quickest path, short enough that a small error of the slope moves the line
    // by little.
    static constexpr double offset_share = 0.6;
    static constexpr std::uint64_t offset_span_us = 5'000'000;
    // The slope is believed within this much of the nominal rate.
    static constexpr double max_slope_deviation = 0.002;

    double nominal_per_us = 0.0;
    // The slope while the window is too short to show its own.
    double prior_per_us = 0.0;
    std::array<TimelinePoint, capacity> points{};
    std::size_t first = 0;  // oldest point, ring index
    std::size_t count = 0;
    TimelineLine line{};
    // The window has shown a slope of its own beyond doubt; it is believed from then on.
    bool slope_shown = false;
};

// Forgets every point and sets the rate a source of this kind nominally moves at, and the slope to use
// until the window shows one (the nominal rate when not given).
void restart_fit(TimelineFit& fit, double nominal_per_us, double prior_per_us = 0.0);

// Adds a point and refits the line. A point should arrive no earlier than the newest one.
void add_point(TimelineFit& fit, TimelinePoint point);

// How far apart (in frames) the window's points stand below the line: 0 when every payload came at the
// same phase of its frame, towards 1 as their phases cover the frame. Each payload's frame began at most
// a frame before it arrived, so the source's own line lies no more than 1 - spread above the fitted one.
double phase_spread(const TimelineFit& fit);

// How far the line's offset may still be from where more payloads will put it (µs): the mean gap between
// the five earliest arrivals of the offset's span, against the line. Each payload's delay is a draw above
// the quickest path; the gap between the earliest draws is about how far the earliest stands from that
// path. Infinite with fewer than five points.
double floor_uncertainty_us(const TimelineFit& fit);

// Whether a source that sent `payloads` over `span_us` publishes at a pace of its own: for fewer than 80 %
// of the frames it moved through at `frames_per_us`, rather than each label as it begins.
bool publishes_at_own_pace(std::size_t payloads, double frames_per_us, double span_us);

}  // namespace timesync
