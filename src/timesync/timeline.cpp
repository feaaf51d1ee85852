#include "timesync/timeline.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

namespace timesync {

namespace {

// In standard errors of the binned slope: below the first a slope is taken for jitter, from the second on
// it is the source's own.
constexpr double doubtful_slope_errors = 2.5;
constexpr double shown_slope_errors = 5.0;
// Each half of the window's slope may stand this many of its standard errors from the whole one's.
constexpr double consistent_slope_errors = 3.0;
// The network's jitter on top of a frame's worth of phase.
constexpr double phase_drift_margin_frames = 0.2;

const TimelinePoint& point_at(const TimelineFit& fit, std::size_t i) {
    return fit.points[(fit.first + i) % TimelineFit::capacity];
}

double signed_us(std::uint64_t a, std::uint64_t b) { return static_cast<double>(static_cast<std::int64_t>(a - b)); }

// The window in coordinates relative to the newest point, detrended by the nominal slope so the
// numbers stay small: x in microseconds (at most 0), y in quanta.
struct Detrended {
    std::array<double, TimelineFit::capacity> x{};
    std::array<double, TimelineFit::capacity> y{};
    std::size_t count = 0;
    double mean_x = 0.0;
};

Detrended detrend(const TimelineFit& fit) {
    Detrended d;
    const TimelinePoint& newest = point_at(fit, fit.count - 1);
    for (std::size_t i = 0; i < fit.count; ++i) {
        const TimelinePoint& p = point_at(fit, i);
        d.x[i] = signed_us(p.arrival_us, newest.arrival_us);
        d.y[i] = (p.position - newest.position) - fit.nominal_per_us * d.x[i];
        d.mean_x += d.x[i];
    }
    d.count = fit.count;
    d.mean_x /= static_cast<double>(fit.count);
    return d;
}

// The slope of the upper convex hull's edge above the window's mean time: of all lines that no point
// lies above, the one that passes nearest the points on average (the least total delay). Every point
// lies below the source's own line, since delay only makes what we see older (and a label rounds
// down), so the hull's top is made of the payloads that came by the quickest path; unlike a fit
// through averages, its error shrinks with each such payload rather than with the square root of
// their count.
double upper_hull_slope(const Detrended& d) {
    std::array<std::uint16_t, TimelineFit::capacity> hull{};
    std::size_t size = 0;
    const auto cross = [&](std::size_t o, std::size_t a, std::size_t b) {
        return (d.x[a] - d.x[o]) * (d.y[b] - d.y[o]) - (d.y[a] - d.y[o]) * (d.x[b] - d.x[o]);
    };
    for (std::size_t i = 0; i < d.count; ++i) {  // arrivals come in time order
        if (size > 0 && d.x[i] == d.x[hull[size - 1]]) {
            if (d.y[i] <= d.y[hull[size - 1]]) {
                continue;
            }
            --size;  // of two arrivals at one instant only the higher can be on the hull
        }
        while (size >= 2 && cross(hull[size - 2], hull[size - 1], i) >= 0.0) {
            --size;
        }
        hull[size++] = static_cast<std::uint16_t>(i);
    }
    if (size < 2) {
        return 0.0;
    }
    std::size_t edge = 1;
    while (edge + 1 < size && d.x[hull[edge]] < d.mean_x) {
        ++edge;
    }
    const std::size_t a = hull[edge - 1];
    const std::size_t b = hull[edge];
    return (d.y[b] - d.y[a]) / (d.x[b] - d.x[a]);
}

// A least-squares slope through the earliest arrival of each quarter second, and its variance from the
// scatter of those arrivals about it: a second opinion on the hull's slope, and the measure of how far
// the window can tell a slope from its jitter.
struct BinnedSlope {
    double slope;
    double variance;
};

// Only the points from `from_us` up to `until_us` (µs relative to the newest, at most 0).
BinnedSlope binned_slope(const Detrended& d, double from_us = -std::numeric_limits<double>::infinity(),
                         double until_us = 0.0) {
    constexpr double bin_us = 250'000.0;
    constexpr std::size_t max_bins = static_cast<std::size_t>(TimelineFit::window_us / 250'000) + 1;
    std::array<double, max_bins> best_x{};
    std::array<double, max_bins> best_y{};
    std::array<bool, max_bins> used{};
    for (std::size_t i = 0; i < d.count; ++i) {
        if (d.x[i] < from_us || d.x[i] > until_us) {
            continue;
        }
        const auto bin = std::min(static_cast<std::size_t>(-d.x[i] / bin_us), max_bins - 1);
        if (!used[bin] || d.y[i] > best_y[bin]) {
            used[bin] = true;
            best_x[bin] = d.x[i];
            best_y[bin] = d.y[i];
        }
    }
    double n = 0, sx = 0, sy = 0;
    for (std::size_t b = 0; b < max_bins; ++b) {
        if (used[b]) {
            n += 1;
            sx += best_x[b];
            sy += best_y[b];
        }
    }
    double sxx = 0, sxy = 0;
    for (std::size_t b = 0; b < max_bins; ++b) {
        if (used[b]) {
            sxx += (best_x[b] - sx / n) * (best_x[b] - sx / n);
            sxy += (best_x[b] - sx / n) * (best_y[b] - sy / n);
        }
    }
    if (!(sxx > 0.0) || n < 3) {
        return {0.0, std::numeric_limits<double>::infinity()};
    }
    const double slope = sxy / sxx;
    double scatter = 0;
    for (std::size_t b = 0; b < max_bins; ++b) {
        if (used[b]) {
            const double residual = best_y[b] - sy / n - slope * (best_x[b] - sx / n);
            scatter += residual * residual;
        }
    }
    return {slope, scatter / (n - 2) / sxx};
}

// The slope the line takes: the nominal rate until the window shows a slope of its own beyond its
// jitter (the binned slope some standard errors away from it, believed in proportion between
// `doubtful_slope_errors` and `shown_slope_errors` standard errors), then, once shown, the mean of the
// hull's slope and the binned one, which err in different ways. A window whose slope was shown keeps it
// believed: a source whose clock is off stays off, while a shrinking belief would tilt the line back and
// forth.
// A source that publishes fewer payloads than it has frames sends them at a phase of its own, which may
// drift slowly through the frame (ten a second at 29.97 fps: a tenth of a millisecond a payload). Such a
// drift looks exactly like a clock running fast or slow until the phases have gone round the frame: the
// window shows a slope of its own only once the points stand further apart, about the slope held so far,
// than a frame's worth of phase allows.
bool phase_drift_can_explain(const TimelineFit& fit, const Detrended& d) {
    const double span_us = -d.x[0];
    if (!(span_us > 0.0) || !publishes_at_own_pace(d.count, fit.nominal_per_us, span_us)) {
        return false;  // a payload for (nearly) every frame: each at its frame's start
    }
    const double prior = fit.prior_per_us - fit.nominal_per_us;
    double lowest = std::numeric_limits<double>::infinity();
    double highest = -lowest;
    for (std::size_t i = 0; i < d.count; ++i) {
        const double y = d.y[i] - prior * d.x[i];
        lowest = std::min(lowest, y);
        highest = std::max(highest, y);
    }
    return highest - lowest < 1.0 + phase_drift_margin_frames;
}

// A clock that runs off runs off all through the window; a path that became slower or quicker (a new
// route) steps the floor once, which tilts the whole window's slope but neither half's as much: a step in
// one half tilts that half alone, one near the middle neither. The older half is judged once each half
// spans a few seconds: a half of a second or two holds too few bins to tell its slope's error.
bool halves_agree(const Detrended& d, const BinnedSlope& whole) {
    constexpr double older_half_judged_from_us = 4'000'000.0;
    const double middle_us = d.x[0] / 2;
    const auto agrees = [&](const BinnedSlope& half) {
        return std::fabs(half.slope - whole.slope) <= consistent_slope_errors * std::sqrt(half.variance);
    };
    return agrees(binned_slope(d, middle_us)) &&
           (-d.x[0] < older_half_judged_from_us ||
            agrees(binned_slope(d, -std::numeric_limits<double>::infinity(), middle_us)));
}

double believed_slope(TimelineFit& fit, const Detrended& d) {
    if (!fit.slope_shown && phase_drift_can_explain(fit, d)) {
        return fit.prior_per_us - fit.nominal_per_us;
    }
    const double hull = upper_hull_slope(d);
    const BinnedSlope binned = binned_slope(d);
    if (fit.slope_shown) {
        // A window that a route's step tilts keeps the slope it had.
        return halves_agree(d, binned) ? 0.5 * (hull + binned.slope) : fit.line.per_us - fit.nominal_per_us;
    }
    // Doubt is measured against the slope held so far: the nominal rate, or what an earlier window of the
    // same source showed.
    const double prior = fit.prior_per_us - fit.nominal_per_us;
    const double errors = binned.variance > 0.0 ? std::fabs(binned.slope - prior) / std::sqrt(binned.variance) : 0.0;
    double trust =
        std::clamp((errors - doubtful_slope_errors) / (shown_slope_errors - doubtful_slope_errors), 0.0, 1.0);
    if (trust > 0.0 && !halves_agree(d, binned)) {
        trust = 0.0;
    }
    if (trust >= 1.0) {
        fit.slope_shown = true;
        return 0.5 * (hull + binned.slope);
    }
    return prior + (hull - prior) * trust;
}

// The offset (at the newest point) of the lowest line with this (detrended) slope that none of the
// points of the last `span_us` lies above. Recent points only: an error of the slope then moves the
// line by little.
double floor_offset(const Detrended& d, double slope, double span_us) {
    double offset = -std::numeric_limits<double>::infinity();
    for (std::size_t i = 0; i < d.count; ++i) {
        if (d.x[i] >= -span_us) {
            offset = std::max(offset, d.y[i] - slope * d.x[i]);
        }
    }
    return offset;
}

}  // namespace

double position_at(const TimelineLine& line, std::uint64_t at_us) {
    return line.position + signed_us(at_us, line.reference_us) * line.per_us;
}

void restart_fit(TimelineFit& fit, double nominal_per_us, double prior_per_us) {
    fit.nominal_per_us = nominal_per_us;
    fit.prior_per_us = prior_per_us > 0.0 ? prior_per_us : nominal_per_us;
    fit.first = 0;
    fit.count = 0;
    fit.line = TimelineLine{};
    fit.slope_shown = false;
}

void add_point(TimelineFit& fit, TimelinePoint point) {
    if (fit.count == TimelineFit::capacity) {
        fit.first = (fit.first + 1) % TimelineFit::capacity;
        --fit.count;
    }
    fit.points[(fit.first + fit.count) % TimelineFit::capacity] = point;
    ++fit.count;
    const double learnt_per_us = fit.line.per_us;
    while (fit.count > 1 && point.arrival_us - point_at(fit, 0).arrival_us > TimelineFit::window_us) {
        fit.first = (fit.first + 1) % TimelineFit::capacity;
        --fit.count;
        // Payloads after a long gap: the window starts again, from the source's pace learnt before it.
        if (point.arrival_us - point_at(fit, 0).arrival_us < TimelineFit::min_span_for_slope_us &&
            learnt_per_us > 0.0) {
            fit.prior_per_us = learnt_per_us;
            fit.slope_shown = false;
        }
    }

    const Detrended d = detrend(fit);
    // A short window holds too little to tell its slope from the jitter: the nominal rate until then.
    const bool sloped = point.arrival_us - point_at(fit, 0).arrival_us >= TimelineFit::min_span_for_slope_us;
    const double limit = TimelineFit::max_slope_deviation * fit.nominal_per_us;
    const double slope =
        std::clamp(sloped ? believed_slope(fit, d) : fit.prior_per_us - fit.nominal_per_us, -limit, limit);
    const double span =
        std::min(TimelineFit::offset_share * static_cast<double>(point.arrival_us - point_at(fit, 0).arrival_us),
                 static_cast<double>(TimelineFit::offset_span_us));
    fit.line =
        TimelineLine{point.arrival_us, point.position + floor_offset(d, slope, span), fit.nominal_per_us + slope};
}

double floor_uncertainty_us(const TimelineFit& fit) {
    constexpr std::size_t ranks = 5;
    if (fit.count < ranks || !(fit.line.per_us > 0.0)) {
        return std::numeric_limits<double>::infinity();
    }
    const TimelinePoint& newest = point_at(fit, fit.count - 1);
    const double span =
        std::min(TimelineFit::offset_share * static_cast<double>(newest.arrival_us - point_at(fit, 0).arrival_us),
                 static_cast<double>(TimelineFit::offset_span_us));
    std::array<double, ranks> best{};
    best.fill(-std::numeric_limits<double>::infinity());
    for (std::size_t i = 0; i < fit.count; ++i) {
        const TimelinePoint& p = point_at(fit, i);
        if (signed_us(p.arrival_us, newest.arrival_us) < -span) {
            continue;
        }
        const double above = p.position - position_at(fit.line, p.arrival_us);
        if (above > best[ranks - 1]) {
            best[ranks - 1] = above;
            std::sort(best.begin(), best.end(), std::greater<>());
        }
    }
    return (best[0] - best[ranks - 1]) / static_cast<double>(ranks - 1) / fit.line.per_us;
}

bool publishes_at_own_pace(std::size_t payloads, double frames_per_us, double span_us) {
    constexpr double paced_share = 0.8;
    return static_cast<double>(payloads) < paced_share * frames_per_us * span_us;
}

double phase_spread(const TimelineFit& fit) {
    if (fit.count == 0) {
        return 0.0;
    }
    double lowest = std::numeric_limits<double>::infinity();
    double highest = -lowest;
    for (std::size_t i = 0; i < fit.count; ++i) {
        const TimelinePoint& p = point_at(fit, i);
        const double below = p.position - position_at(fit.line, p.arrival_us);
        lowest = std::min(lowest, below);
        highest = std::max(highest, below);
    }
    return highest - lowest;
}

}  // namespace timesync
