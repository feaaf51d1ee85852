// The link's figures from the probes' replies: round trip, jitter, loss and the grade they make.
#include <gtest/gtest.h>

#include "timesync/link_quality.hpp"

namespace {

using timesync::LinkGrade;

// Every row plays 200 probes sent 50 ms apart and compares the figures at the last probe's time
// with its own expectations. The round trip expected is the quickest reply, not the mean: on the
// wireless path replies take 20 to 38 ms and 20 is wanted.
TEST(LinkQuality, FiguresAndGradeFromTheReplies) {
    struct Row {
        const char* name;
        std::uint32_t base_rtt_us;
        std::uint32_t jitter_step_us;  // reply i comes (i % 10) steps late
        int answered_of_ten;
        double round_trip_ms;
        double jitter_ms;
        double lost_share;
        LinkGrade grade;
    };
    const Row rows[] = {
        {"a wire", 2'000, 0, 10, 2.0, 0.0, 0.0, LinkGrade::good},
        {"a busy wireless path", 20'000, 2'000, 10, 20.0, 8.0, 0.0, LinkGrade::fair},
        {"across the world", 250'000, 0, 10, 250.0, 0.0, 0.0, LinkGrade::poor},
        {"one probe in ten lost", 10'000, 0, 9, 10.0, 0.0, 0.1, LinkGrade::fair},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        timesync::LinkQuality quality{.started_us = 0};
        std::uint64_t now = 0;
        for (int i = 0; i < 200; ++i) {
            // The clock moves on for unanswered probes too, so the last probe of the lossy row (i
            // = 199, 199 % 10 = 9) still counts as time passed.
            now = static_cast<std::uint64_t>(i) * 50'000 + row.base_rtt_us;
            if (i % 10 < row.answered_of_ten) {
                timesync::add_reply(quality, now, row.base_rtt_us + (i % 10) * row.jitter_step_us);
            }
        }
        const auto figures = timesync::link_figures(quality, now, 50'000);
        EXPECT_NEAR(figures.round_trip_ms, row.round_trip_ms, 0.01);
        EXPECT_NEAR(figures.jitter_ms, row.jitter_ms, 0.01);
        EXPECT_NEAR(figures.lost_share, row.lost_share, 0.015);
        EXPECT_EQ(figures.grade, row.grade);
    }
}

// The grade is unknown until a first reply; after one, silence counts as loss.
TEST(LinkQuality, NothingHeardForAWindowIsAPoorLinkAndNoRepliesYetNoneAtAll) {
    timesync::LinkQuality quality{.started_us = 0};
    EXPECT_EQ(timesync::link_figures(quality, 1'000'000, 50'000).grade, LinkGrade::unknown);
    timesync::add_reply(quality, 1'000'000, 2'000);
    EXPECT_EQ(timesync::link_figures(quality, 1'050'000, 50'000).grade, LinkGrade::poor) << "one reply of 21 due";
    // The one reply is now 6 s old and no longer counts, yet the grade stays poor and does not go
    // back to unknown.
    const auto silent = timesync::link_figures(quality, 7'000'000, 50'000);
    EXPECT_EQ(silent.grade, LinkGrade::poor);
    EXPECT_DOUBLE_EQ(silent.lost_share, 1.0);
    // The probe left at 1'000'000 - 2'000 = 998'000, the very start, so no earlier probe can count
    // as lost.
    timesync::LinkQuality first_reply{.started_us = 998'000};
    timesync::add_reply(first_reply, 1'000'000, 2'000);
    EXPECT_EQ(timesync::describe_link(timesync::link_figures(first_reply, 1'000'000, 50'000)),
              "round trip 2.0 ms, jitter ±0.0 ms, 0 % of probes lost");
}

}  // namespace
