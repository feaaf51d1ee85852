/*
 * Keeps recent probe replies in a fixed ring and turns them into round trip, jitter, loss and a
 * grade. Each reply goes in through add_reply, which drops old entries; link_figures only reads
 * the ring, so it applies the window again at its own time. Nothing here locks, so calls sharing
 * one LinkQuality must be serialised by the caller.
 */
#include "timesync/link_quality.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace timesync {

namespace {

const LinkQuality::Reply& reply_at(const LinkQuality& quality, std::size_t i) {
    return quality.replies[(quality.first + i) % LinkQuality::capacity];
}

// Tested from best to worst with inclusive bounds, so the worst figure decides: 30 ms round trip
// with 6 ms jitter and no loss is fair.
LinkGrade grade_of(const LinkFigures& f) {
    if (f.round_trip_ms <= 50.0 && f.jitter_ms <= 5.0 && f.lost_share <= 0.02) {
        return LinkGrade::good;
    }
    if (f.round_trip_ms <= 200.0 && f.jitter_ms <= 20.0 && f.lost_share <= 0.10) {
        return LinkGrade::fair;
    }
    return LinkGrade::poor;
}

}  // namespace

void add_reply(LinkQuality& quality, std::uint64_t at_us, std::uint32_t rtt_us) {
    if (quality.count == LinkQuality::capacity) {
        quality.first = (quality.first + 1) % LinkQuality::capacity;
        --quality.count;
    }
    quality.replies[(quality.first + quality.count) % LinkQuality::capacity] = {at_us, rtt_us};
    ++quality.count;
    // Ages are unsigned differences, hence the need for time order. The newest reply stays, so the
    // count never returns to zero after the first one.
    while (quality.count > 1 && at_us - reply_at(quality, 0).at_us > LinkQuality::window_us) {
        quality.first = (quality.first + 1) % LinkQuality::capacity;
        --quality.count;
    }
}

LinkFigures link_figures(const LinkQuality& quality, std::uint64_t now_us, std::uint64_t probe_period_us) {
    std::array<std::uint32_t, LinkQuality::capacity> rtts{};
    std::size_t n = 0;
    for (std::size_t i = 0; i < quality.count; ++i) {
        const auto& reply = reply_at(quality, i);
        if (now_us - reply.at_us <= LinkQuality::window_us) {
            rtts[n++] = reply.rtt_us;
        }
    }
    LinkFigures figures;
    // Replies held but all too old mean the path went silent: all lost, poor. An empty ring means
    // unknown.
    if (n == 0 || probe_period_us == 0) {
        figures.lost_share = quality.count > 0 ? 1.0 : 0.0;
        figures.grade = quality.count > 0 ? LinkGrade::poor : LinkGrade::unknown;
        return figures;
    }
    // Sorted, the minimum comes first and the percentiles are plain indices: 100 replies give
    // entries 90 and 10, a single one gives zero jitter.
    std::sort(rtts.begin(), rtts.begin() + static_cast<std::ptrdiff_t>(n));
    figures.round_trip_ms = rtts[0] * 1e-3;
    // The middle 80 % of the replies, so that a single late one is no jitter of the path; each way, half.
    figures.jitter_ms = (rtts[std::min(n - 1, n * 9 / 10)] - rtts[n / 10]) * 0.5e-3;
    // A probe sent within the last round trip cannot have been answered yet.
    const std::uint64_t span_us = std::min<std::uint64_t>(LinkQuality::window_us, now_us - quality.started_us);
    // With a 50 ms period, a full window and a 40 ms minimum, 4,960,000 / 50,000 gives 99 due; 97
    // replies are then about 2.02 % lost, just past good.
    const double due = std::floor(static_cast<double>(span_us > rtts[0] ? span_us - rtts[0] : 0) /
                                  static_cast<double>(probe_period_us));
    figures.lost_share = due > 0.0 ? std::clamp(1.0 - static_cast<double>(n) / due, 0.0, 1.0) : 0.0;
    figures.grade = grade_of(figures);
    return figures;
}

const char* grade_name(LinkGrade grade) {
    switch (grade) {
    case LinkGrade::good: return "good";
    case LinkGrade::fair: return "fair";
    case LinkGrade::poor: return "poor";
    case LinkGrade::unknown: break;
    }
    return "unknown";
}

std::string describe_link(const LinkFigures& figures) {
    return fmt::format("round trip {:.1f} ms, jitter ±{:.1f} ms, {:.0f} % of probes lost", figures.round_trip_ms,
                       figures.jitter_ms, figures.lost_share * 100.0);
}

}  // namespace timesync
