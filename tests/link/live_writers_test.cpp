// Which session writes the live state when several run: the newest started speaks for the link, the
// newest that delivered feeds the anchor, and nothing of an older one lands after a newer one's payload.
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "live/live_state.hpp"
#include "live/timeline_play.hpp"
#include "quic/live_writers.hpp"

namespace {

using live::LinkStatus;
using Delivery = quic::LiveWriters::Delivery;

LinkStatus status(const live::LiveTimecodeState& state) { return static_cast<LinkStatus>(state.link_status.load()); }

TEST(LiveWriters, TheNewestStartedSpeaksForTheLinkUntilSilenced) {
    auto state = std::make_shared<live::LiveTimecodeState>();
    quic::LiveWriters writers(state);
    const auto first = writers.open();
    writers.set_status(first, LinkStatus::Connected);
    EXPECT_EQ(status(*state), LinkStatus::Connected);

    const auto second = writers.open();
    EXPECT_GT(second, first);
    writers.set_status(second, LinkStatus::Connecting);
    writers.set_status(first, LinkStatus::Idle);  // the older one ends: no news for the window
    EXPECT_EQ(status(*state), LinkStatus::Connecting);
    writers.set_status(second, LinkStatus::Failed);
    EXPECT_EQ(status(*state), LinkStatus::Failed);

    writers.set_status(second, LinkStatus::Connected);
    writers.silence();
    EXPECT_EQ(status(*state), LinkStatus::Idle);
    writers.set_status(second, LinkStatus::Failed);
    writers.set_status(first, LinkStatus::Connected);
    EXPECT_EQ(status(*state), LinkStatus::Idle);
}

// Disconnect (or a stop) ends the outputs on purpose: the timeline is marked ended, so that none of them
// holds over, and what the closing sessions still deliver does not make it play again. A session opened
// after it plays as before.
TEST(LiveWriters, SilenceEndsTheTimelineAndDropsTheClosingSessions) {
    auto state = std::make_shared<live::LiveTimecodeState>();
    quic::LiveWriters writers(state);
    const auto closing = writers.open();
    const live::SourceTimeline line{1'000, 90'000.0, 25e-6, 25.0, 25, false, 5'000};
    const auto store = [&](std::uint64_t updated_us) {
        return [&, updated_us] {
            auto fresh = line;
            fresh.updated_us = updated_us;
            state->ltc_timeline.store(fresh);
            return true;
        };
    };
    ASSERT_EQ(writers.deliver(closing, store(5'000)), Delivery::first);
    writers.silence();
    const auto ended = state->ltc_timeline.load();
    ASSERT_TRUE(ended);
    EXPECT_TRUE(ended->ended);
    EXPECT_EQ(ended->position, line.position) << "the line is kept for what it was";
    EXPECT_EQ(live::timeline_play(*ended, 5'100, 86'400'000'000), live::TimelinePlay::stale)
        << "fresh and with a day of hold-over, an ended line does not play";
    EXPECT_EQ(writers.deliver(closing, store(6'000)), Delivery::dropped);
    EXPECT_TRUE(state->ltc_timeline.load()->ended);

    const auto next = writers.open();
    EXPECT_EQ(writers.deliver(next, store(7'000)), Delivery::first);
    EXPECT_FALSE(state->ltc_timeline.load()->ended);
    EXPECT_EQ(live::timeline_play(*state->ltc_timeline.load(), 7'100, 0), live::TimelinePlay::fresh);
}

TEST(LiveWriters, AnOlderSessionWritesUntilANewerOneDeliversItsFirstPayload) {
    quic::LiveWriters writers(std::make_shared<live::LiveTimecodeState>());
    const auto old_session = writers.open();
    const auto new_session = writers.open();
    int writes = 0;
    const auto payload = [&] { return ++writes, true; };
    const auto not_a_payload = [&] { return ++writes, false; };

    EXPECT_EQ(writers.deliver(old_session, payload), Delivery::first);
    EXPECT_EQ(writers.deliver(old_session, payload), Delivery::delivered);
    // The newer one is connected but has sent nothing that anchors: the older one goes on.
    EXPECT_EQ(writers.deliver(new_session, not_a_payload), Delivery::other);
    EXPECT_EQ(writers.deliver(old_session, payload), Delivery::delivered);
    EXPECT_EQ(writes, 4);

    EXPECT_EQ(writers.deliver(new_session, payload), Delivery::first);
    EXPECT_EQ(writers.deliver(old_session, payload), Delivery::dropped);
    EXPECT_EQ(writers.deliver(old_session, not_a_payload), Delivery::dropped);
    EXPECT_EQ(writes, 5) << "a dropped session's datagram is not even decoded";
    EXPECT_EQ(writers.deliver(new_session, payload), Delivery::delivered);
}

TEST(LiveWriters, NoOlderPayloadLandsAfterTheNewerFirstOneWhileBothRun) {
    // Two sessions on two threads, as on the run time's two workers.
    for (int round = 0; round < 20; ++round) {
        quic::LiveWriters writers(std::make_shared<live::LiveTimecodeState>());
        const auto old_session = writers.open();
        const auto new_session = writers.open();
        std::vector<std::uint64_t> written;  // appended under the writers' lock only
        std::atomic<bool> old_running{false};
        std::atomic<bool> stop{false};

        std::thread old_thread([&] {
            while (!stop.load()) {
                (void)writers.deliver(old_session, [&] { return written.push_back(old_session), true; });
                old_running.store(true);
            }
        });
        while (!old_running.load()) {
            std::this_thread::yield();
        }
        std::thread new_thread([&] {
            for (int i = 0; i < 200; ++i) {
                (void)writers.deliver(new_session, [&] { return written.push_back(new_session), true; });
            }
        });
        new_thread.join();
        stop.store(true);
        old_thread.join();

        std::size_t first_new = 0;
        while (first_new < written.size() && written[first_new] != new_session) {
            ++first_new;
        }
        ASSERT_GT(first_new, 0u);
        ASSERT_EQ(written.size() - first_new, 200u) << "round " << round;
        for (std::size_t i = first_new; i < written.size(); ++i) {
            ASSERT_EQ(written[i], new_session) << "round " << round << ", write " << i;
        }
    }
}

}  // namespace
