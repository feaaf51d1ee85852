#pragma once
// How good the path to the service is, as the probes see it over the last five seconds: the round trip
// (its minimum), the jitter (half the spread of the middle 80 % of the round trips: about the ± of each
// way), and the share of probes that got no reply. A grade (good, fair, poor) sums it up for the status and the log.
//
// Thresholds: good is a round trip up to 50 ms, jitter up to 5 ms and up to 2 % of probes lost (a wired
// or a good wireless path: the timeline then settles within a millisecond); fair up to 200 ms, 20 ms and
// 10 % (a mobile uplink, a path across continents: the LTC plays steadily but settles more slowly); poor
// beyond any of those.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace timesync {

struct LinkQuality {
    static constexpr std::uint64_t window_us = 5'000'000;
    // More than the window holds at 20 probes a second.
    static constexpr std::size_t capacity = 128;
    struct Reply {
        std::uint64_t at_us = 0;
        std::uint32_t rtt_us = 0;
    };
    std::array<Reply, capacity> replies{};
    std::size_t first = 0;
    std::size_t count = 0;
    std::uint64_t started_us = 0;  // the session's start: fewer probes were due before a full window
};

enum class LinkGrade : std::uint8_t { unknown = 0, good = 1, fair = 2, poor = 3 };

struct LinkFigures {
    double round_trip_ms = 0.0;
    double jitter_ms = 0.0;
    double lost_share = 0.0;  // 0..1
    LinkGrade grade = LinkGrade::unknown;
};

// A probe's reply, `rtt_us` after it went out; replies come in time order.
void add_reply(LinkQuality& quality, std::uint64_t at_us, std::uint32_t rtt_us);

// The figures at `now_us` with a probe due every `probe_period_us`; unknown before the first reply.
LinkFigures link_figures(const LinkQuality& quality, std::uint64_t now_us, std::uint64_t probe_period_us);

const char* grade_name(LinkGrade grade);

// "round trip 12.3 ms, jitter ±0.4 ms, 0 % of probes lost"
std::string describe_link(const LinkFigures& figures);

}  // namespace timesync
