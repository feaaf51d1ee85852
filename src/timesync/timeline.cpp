#include "timesync/timeline.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace timesync {

namespace {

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

// The slope through the earliest arrival of each quarter second of the window, by least squares: every
// point lies below the source's own line, since delay only makes what we see older (and a label rounds
// down), so each stretch's highest point stands near it; a fit over many stretches averages out how
// near.
double upper_hull_slope(const Detrended& d) {
    constexpr double bin_us = 250'000.0;
    constexpr std::size_t max_bins = static_cast<std::size_t>(TimelineFit::window_us / 250'000) + 1;
    std::array<double, max_bins> best_x{};
    std::array<double, max_bins> best_y{};
    std::array<bool, max_bins> used{};
    for (std::size_t i = 0; i < d.count; ++i) {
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
        return 0.0;
    }
    // Believe a slope only as far as the points tell it from their own scatter: a fit over a short or
    // jittery window leans towards the nominal rate (a shrinkage by its standard error), a source whose
    // clock is really off shows it within a second or two.
    const double slope = sxy / sxx;
    double scatter = 0;
    for (std::size_t b = 0; b < max_bins; ++b) {
        if (used[b]) {
            const double residual = best_y[b] - sy / n - slope * (best_x[b] - sx / n);
            scatter += residual * residual;
        }
    }
    const double variance = scatter / (n - 2) / sxx;
    const double trust = slope * slope > 0.0 ? std::max(0.0, 1.0 - 9.0 * variance / (slope * slope)) : 0.0;
    return slope * trust;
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
}

void add_point(TimelineFit& fit, TimelinePoint point) {
    if (fit.count == TimelineFit::capacity) {
        fit.first = (fit.first + 1) % TimelineFit::capacity;
        --fit.count;
    }
    fit.points[(fit.first + fit.count) % TimelineFit::capacity] = point;
    ++fit.count;
    while (fit.count > 1 && point.arrival_us - point_at(fit, 0).arrival_us > TimelineFit::window_us) {
        fit.first = (fit.first + 1) % TimelineFit::capacity;
        --fit.count;
    }

    const Detrended d = detrend(fit);
    // A short window holds too little to tell its slope from the jitter: the nominal rate until then.
    const bool sloped = point.arrival_us - point_at(fit, 0).arrival_us >= TimelineFit::min_span_for_slope_us;
    const double limit = TimelineFit::max_slope_deviation * fit.nominal_per_us;
    const double slope = std::clamp(sloped ? upper_hull_slope(d) : fit.prior_per_us - fit.nominal_per_us, -limit, limit);
    const double span = std::min(0.5 * static_cast<double>(point.arrival_us - point_at(fit, 0).arrival_us),
                                 static_cast<double>(TimelineFit::offset_span_us));
    fit.line = TimelineLine{point.arrival_us, point.position + floor_offset(d, slope, span), fit.nominal_per_us + slope};
}

}  // namespace timesync
