// The anchor update and the read-out tick over injected clock readings, the anchor read as one snapshot
// against a writer on another thread, and the read-out task on the run time that start-up builds.
#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <thread>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "live/live_state.hpp"
#include "quic/projection.hpp"
#include "quic/readout_task.hpp"
#include "runtime/runtime.hpp"
#include "timesync/clock.hpp"

namespace {

using live::Timecode;
using quic::TimecodePayload;

constexpr std::uint64_t arrival = 5'000'000;  // an arbitrary process-clock reading

Timecode shown(const live::LiveTimecodeState& state) { return live::unpack_timecode(state.display_timecode.load()); }

TimecodePayload tc(int h, int m, int s, int f, double fps) {
    TimecodePayload p;
    p.hour = static_cast<std::uint8_t>(h);
    p.minute = static_cast<std::uint8_t>(m);
    p.second = static_cast<std::uint8_t>(s);
    p.frame = static_cast<std::uint8_t>(f);
    p.fps = fps;
    return p;
}

TEST(FrameRate, RoundsHalfAwayFromZeroAndLimits) {
    struct Row {
        double announced;
        std::optional<std::uint8_t> stored;
    };
    const Row rows[] = {
        {25.0, 25},
        {29.97, 30},
        {23.976, 24},
        {0.3, 0},
        {0.5, 1},
        {24.5, 25},
        {1000.0, 255},
        {254.5, 255},
        {std::numeric_limits<double>::infinity(), 255},
        {0.0, std::nullopt},
        {-25.0, std::nullopt},
        {std::nan(""), std::nullopt},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(quic::whole_frame_rate(row.announced), row.stored) << row.announced;
    }
}

TEST(Anchor, StoresPositionArrivalAndTheValuesAsReceived) {
    live::LiveTimecodeState state;
    quic::apply_anchor(state, tc(10, 0, 0, 12, 25.0), arrival);
    EXPECT_EQ(state.readout_fps.load(), 25);
    EXPECT_EQ(state.last_tc_us.load(), 10 * quic::us_per_hour + 480'000);
    EXPECT_EQ(state.last_update_us.load(), arrival);
    EXPECT_EQ(shown(state), (Timecode{10, 0, 0, 12}));

    // Unnormalised values are shown as received until the next tick.
    quic::apply_anchor(state, tc(1, 75, 0, 0, 25.0), arrival);
    EXPECT_EQ(shown(state), (Timecode{1, 75, 0, 0}));
    quic::readout_tick(state, arrival);
    EXPECT_EQ(shown(state), (Timecode{2, 15, 0, 0}));
}

TEST(Anchor, PayloadWithoutRateKeepsThePreviousRate) {
    live::LiveTimecodeState state;
    quic::apply_anchor(state, tc(0, 0, 0, 10, 0.0), arrival);
    EXPECT_EQ(state.readout_fps.load(), 0);
    EXPECT_EQ(state.last_tc_us.load(), 0u) << "frames count for nothing while the rate is unknown";
    quic::readout_tick(state, arrival + 150'000);
    EXPECT_EQ(shown(state), (Timecode{0, 0, 0, 0}));

    quic::apply_anchor(state, tc(0, 0, 0, 0, 30.0), arrival);
    quic::apply_anchor(state, tc(0, 0, 1, 15, std::nan("")), arrival);
    EXPECT_EQ(state.readout_fps.load(), 30);
    EXPECT_EQ(state.last_tc_us.load(), 1'500'000u);

    // A rate that rounds to 0 is a rate: from then on frames are ignored.
    quic::apply_anchor(state, tc(0, 0, 1, 15, 0.3), arrival);
    EXPECT_EQ(state.readout_fps.load(), 0);
    EXPECT_EQ(state.last_tc_us.load(), 1'000'000u);
}

struct ProjectionRow {
    const char* name;
    TimecodePayload payload;
    std::uint64_t elapsed_us;
    Timecode want;
};

void PrintTo(const ProjectionRow& row, std::ostream* os) { *os << row.name; }

class Projection : public ::testing::TestWithParam<ProjectionRow> {};

TEST_P(Projection, TickShows) {
    const auto& row = GetParam();
    live::LiveTimecodeState state;
    quic::apply_anchor(state, row.payload, arrival);
    quic::readout_tick(state, arrival + row.elapsed_us);
    EXPECT_EQ(shown(state), row.want);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, Projection,
    ::testing::Values(ProjectionRow{"at_once", tc(10, 0, 0, 12, 25.0), 0, {10, 0, 0, 12}},
                      ProjectionRow{"after_100ms", tc(10, 0, 0, 12, 25.0), 100'000, {10, 0, 0, 14}},
                      ProjectionRow{"at_the_limit", tc(10, 0, 0, 12, 25.0), 200'000, {10, 0, 0, 17}},
                      ProjectionRow{"one_past_the_limit", tc(10, 0, 0, 12, 25.0), 200'001, {10, 0, 0, 12}},
                      ProjectionRow{"after_300ms", tc(10, 0, 0, 12, 25.0), 300'000, {10, 0, 0, 12}},
                      ProjectionRow{"wraps_at_24_hours", tc(23, 59, 59, 24, 25.0), 40'000, {0, 0, 0, 0}},
                      ProjectionRow{"hour_30_shows_06", tc(30, 0, 0, 0, 25.0), 0, {6, 0, 0, 0}},
                      ProjectionRow{"frame_30_at_25fps", tc(0, 0, 0, 30, 25.0), 0, {0, 0, 1, 5}},
                      ProjectionRow{"ntsc_frame_1_no_elapsed_time", tc(0, 0, 0, 1, 29.97), 0, {0, 0, 0, 0}},
                      ProjectionRow{"ntsc_frame_1_one_microsecond", tc(0, 0, 0, 1, 29.97), 1, {0, 0, 0, 1}},
                      ProjectionRow{"rate_unknown_shows_frame_0", tc(0, 0, 5, 20, 0.0), 100'000, {0, 0, 5, 0}},
                      ProjectionRow{"clock_behind_the_anchor", tc(1, 0, 0, 0, 25.0), std::uint64_t(-1), {1, 0, 0, 0}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Projection, SaturatesInsteadOfWrapping) {
    const auto max = std::numeric_limits<std::uint64_t>::max();
    const auto packed = quic::project(max - 10, 0, 25, 100);
    EXPECT_EQ(live::unpack_timecode(packed), live::unpack_timecode(quic::project(max, 0, 25, 0)));
}

TEST(RenderTick, IdlesBeforeTheFirstPayload) {
    live::LiveTimecodeState state;
    state.last_tc_us = 3'600'000'000;
    EXPECT_FALSE(quic::readout_tick(state, arrival));
    EXPECT_EQ(state.display_timecode.load(), 0u);
}

TEST(RenderTick, SaysWhetherTheAnchorIsStillFresh) {
    live::LiveTimecodeState state;
    quic::apply_anchor(state, tc(10, 0, 0, 12, 25.0), arrival);
    EXPECT_TRUE(quic::readout_tick(state, arrival + 200'000));
    // The first stale tick shows the received position; later ones would change nothing.
    EXPECT_FALSE(quic::readout_tick(state, arrival + 200'001));
    EXPECT_EQ(shown(state), (Timecode{10, 0, 0, 12}));
}

// A session stores anchors while the read-out task reads them on another thread. Every anchor of the
// writer arrives exactly 1'000'005 us after its position and carries a rate tied to its second, so a
// reader that mixed the fields of two anchors sees it. Loading the fields one by one does mix them
// (position of one payload, arrival of the previous); the snapshot never does.
TEST(AnchorSnapshot, NeverMixesTwoAnchors) {
    live::LiveTimecodeState state;
    std::atomic<bool> stop{false};
    std::thread session([&] {
        for (std::uint64_t i = 0; !stop.load(std::memory_order_relaxed); ++i) {
            const auto second = static_cast<int>(i % 60);
            const std::uint64_t at = 1'000'005 + static_cast<std::uint64_t>(second) * 1'000'000;
            quic::apply_anchor(state, tc(0, 0, second, 0, second % 2 ? 25.0 : 50.0), at);
        }
    });
    std::uint64_t snapshots = 0;
    std::uint64_t mixed = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    while (std::chrono::steady_clock::now() < until || snapshots < 1000) {
        const auto anchor = live::load_anchor(state);
        if (!anchor || anchor->update_us == 0) {
            continue;
        }
        ++snapshots;
        const auto second = anchor->tc_us / quic::us_per_second;
        const bool consistent = anchor->update_us - anchor->tc_us == 1'000'005 &&
                                anchor->tc_us % quic::us_per_second == 0 && anchor->fps == (second % 2 ? 25 : 50);
        mixed += consistent ? 0 : 1;
    }
    stop = true;
    session.join();
    EXPECT_EQ(mixed, 0u) << "of " << snapshots << " snapshots";
}

// Polls `predicate` for up to `limit`.
template <class Predicate>
bool eventually(Predicate predicate, std::chrono::milliseconds limit = std::chrono::milliseconds(2000)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (predicate()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return predicate();
}

TEST(RenderTask, AdvancesThenFallsBackToTheAnchor) {
    auto runtime = runtime::Runtime::create();
    ASSERT_TRUE(runtime.ok()) << runtime.error_text();
    EXPECT_EQ((*runtime)->worker_count(), 2u);
    auto state = std::make_shared<live::LiveTimecodeState>();
    asio::co_spawn((*runtime)->executor(), quic::run_readout_task(state), asio::detached);

    const auto anchor = live::pack_timecode({10, 0, 0, 12});
    quic::apply_anchor(*state, tc(10, 0, 0, 12, 25.0), timesync::now_us());
    // 25 fps: the next frame is 40 ms away; the task must show it while the anchor is fresh.
    EXPECT_TRUE(eventually([&] { return state->display_timecode.load() > anchor; }, std::chrono::milliseconds(180)));
    // Past 200 ms without data the projection returns to the anchor and stays.
    EXPECT_TRUE(eventually([&] { return state->display_timecode.load() == anchor; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(state->display_timecode.load(), anchor);
}

// A value no tick would store: while it stays, the task is not ticking.
constexpr std::uint64_t untouched = live::pack_timecode({99, 99, 99, 99});

TEST(RenderTask, SleepsWhileNothingIsFreshAndWakesOnTheNextAnchor) {
    auto runtime = runtime::Runtime::create();
    ASSERT_TRUE(runtime.ok()) << runtime.error_text();
    auto state = std::make_shared<live::LiveTimecodeState>();
    asio::co_spawn((*runtime)->executor(), quic::run_readout_task(state), asio::detached);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));  // asleep: nothing received yet

    const auto first = live::pack_timecode({1, 0, 0, 0});
    quic::apply_anchor(*state, tc(1, 0, 0, 0, 25.0), timesync::now_us());
    EXPECT_TRUE(eventually([&] { return state->display_timecode.load() > first; }, std::chrono::milliseconds(180)))
        << "the first anchor wakes the task";
    ASSERT_TRUE(eventually([&] { return state->display_timecode.load() == first; }));

    // Stale: the task shows the received position and sleeps; a ticking task would overwrite this.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    state->display_timecode = untouched;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(state->display_timecode.load(), untouched);

    const auto second = live::pack_timecode({2, 0, 0, 0});
    quic::apply_anchor(*state, tc(2, 0, 0, 0, 25.0), timesync::now_us());
    EXPECT_TRUE(eventually([&] { return state->display_timecode.load() > second; }, std::chrono::milliseconds(180)))
        << "the next anchor wakes it again";
}

// Anchors that go stale within a tick or two, so that they land while the task is deciding to sleep;
// after each, a fresh anchor must still wake it: no wake-up is lost in between.
TEST(RenderTask, NoWakeUpLostWhileFallingAsleep) {
    auto runtime = runtime::Runtime::create();
    ASSERT_TRUE(runtime.ok()) << runtime.error_text();
    auto state = std::make_shared<live::LiveTimecodeState>();
    asio::co_spawn((*runtime)->executor(), quic::run_readout_task(state), asio::detached);
    for (int round = 0; round < 15; ++round) {
        const std::uint64_t about_to_go_stale = timesync::now_us() - 196'000 - 500 * static_cast<std::uint64_t>(round);
        quic::apply_anchor(*state, tc(3, 0, 0, 0, 25.0), about_to_go_stale);
        std::this_thread::sleep_for(std::chrono::microseconds(300 * round));
        const auto fresh = live::pack_timecode({4, 0, static_cast<std::uint8_t>(round), 0});
        quic::apply_anchor(*state, tc(4, 0, round, 0, 25.0), timesync::now_us());
        ASSERT_TRUE(eventually([&] { return state->display_timecode.load() > fresh; }, std::chrono::milliseconds(180)))
            << "round " << round;
        ASSERT_TRUE(eventually([&] { return state->display_timecode.load() == fresh; }));
    }
}

}  // namespace
