// What the outputs play at an instant, as every output asks it: whether, where (with the offset), and
// since when the timecode is stale.
#include <cmath>
#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

#include "live/live_state.hpp"
#include "live/timeline_play.hpp"
#include "timesync/clock.hpp"

namespace {

TEST(PlayNow, AnswersWhetherWhereAndSinceWhen) {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    // 25 fps from frame 1000 at 1 s, the newest payload at 2 s: fresh until 2.200001 s. Each line is stored
    // as the writers store it, with the time the machine had slept then.
    const live::SourceTimeline line{1'000'000, 1000.0, 25e-6, 25.0, 25, false, 2'000'000, false, timesync::asleep_us()};
    struct Row {
        const char* name;
        double at_us;
        std::uint64_t hold_over_us;
        double offset_us;
        live::TimelinePlay play;
        double position;
    };
    const Row rows[] = {
        {"fresh", 2'100'000, 0, 0.0, live::TimelinePlay::fresh, 1027.5},
        {"fresh, 40 ms ahead", 2'100'000, 0, 40'000.0, live::TimelinePlay::fresh, 1028.5},
        {"an offset that is not a number plays as none", 2'100'000, 0, nan, live::TimelinePlay::fresh, 1027.5},
        {"stale at the limit", 2'200'001, 0, 0.0, live::TimelinePlay::stale, 1030.000025},
        {"held within the hold-over", 2'200'001, 1'000'000, 0.0, live::TimelinePlay::held, 1030.000025},
        {"stale once it ran out", 3'200'001, 1'000'000, 0.0, live::TimelinePlay::stale, 1055.000025},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        live::OutputOptionsCell options;
        options.hold_over_us.store(row.hold_over_us);
        options.offset_us.store(row.offset_us);
        const live::PlayNow now = live::play_now(line, row.at_us, options);
        EXPECT_EQ(now.play, row.play);
        EXPECT_NEAR(now.position, row.position, 1e-9);
        EXPECT_EQ(now.offset_us, std::isfinite(row.offset_us) ? row.offset_us : 0.0);
        EXPECT_EQ(now.stale_from_us, 2'200'001u);
    }
}

TEST(PlayNow, NothingPlaysWithoutAUsableLine) {
    const live::OutputOptionsCell options;
    EXPECT_EQ(live::play_now(live::SourceTimeline{}, 1'000'000, options).play, live::TimelinePlay::none);
    EXPECT_EQ(live::play_now(live::SourceTimeline{}, 1'000'000, options).stale_from_us, 0u) << "nothing learnt";
    // A line whose position is not a number is no line to play, however fresh.
    const live::SourceTimeline broken{1'000'000,
                                      std::numeric_limits<double>::infinity(),
                                      25e-6,
                                      25.0,
                                      25,
                                      false,
                                      1'000'000,
                                      false,
                                      timesync::asleep_us()};
    EXPECT_FALSE(live::plays(live::play_now(broken, 1'050'000, options)));
    // An instant that is not a number plays nothing (and is no undefined conversion).
    const live::SourceTimeline line{1'000'000, 1000.0, 25e-6, 25.0, 25, false, 1'000'000, false, timesync::asleep_us()};
    EXPECT_FALSE(live::plays(live::play_now(line, std::numeric_limits<double>::quiet_NaN(), options)));
}

}  // namespace
