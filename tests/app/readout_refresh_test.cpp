// The read-out refresh on a real (offscreen) window: only what changed in the live state is written.
#include <QQuickItem>
#include <QQuickWindow>

#include <gtest/gtest.h>

#include <memory>

#include "app/shell/readout_refresh.hpp"
#include "live/live_state.hpp"
#include "live/timeline_play.hpp"
#include "support/window_steps.hpp"
#include "ui/window.hpp"

namespace {

// Calls app::refresh_readouts with one live state and one cache, changes the state between calls,
// and reads back what the window shows. The steps build on each other, because the cache carries
// the last written values from one call to the next.
class ReadoutRefreshTest : public test_support::OffscreenWindowTest {
protected:
    // A missing label yields a visible text instead of a null dereference, so the comparison fails
    // with a readable message.
    QString frame_rate_label() {
        auto* label = window->quick_window().findChild<QQuickItem*>("frame_rate_label");
        return label == nullptr ? QString("(no label)") : label->property("text").toString();
    }
};

TEST_F(ReadoutRefreshTest, RefreshWritesOnlyWhatChanged) {
    live::LiveTimecodeState state;
    live::OutputOptionsCell options;
    app::ReadoutCache cache;

    window->set_timecode_text("junk");
    const auto handle = window->handle();
    app::refresh_readouts(handle, state, options, 0, cache);  // the first refresh writes the text even for timecode 0
    EXPECT_EQ(window->timecode_text(), "00:00:00:00");
    EXPECT_EQ(frame_rate_label(), "-- fps");
    EXPECT_EQ(window->connection_status(), 0);

    state.display_timecode = live::pack_timecode({1, 2, 3, 7});
    state.readout_fps = 25;
    state.link_status = 2;
    app::refresh_readouts(handle, state, options, 0, cache);
    EXPECT_EQ(window->timecode_text(), "01:02:03:07");
    EXPECT_EQ(window->frame_rate(), 25);
    EXPECT_EQ(window->connection_status(), 2);

    window->set_timecode_text("written elsewhere");
    app::refresh_readouts(handle, state, options, 0, cache);
    EXPECT_EQ(window->timecode_text(), "written elsewhere") << "an unchanged timecode was written again";

    state.display_timecode = live::pack_timecode({255, 0, 0, 0});
    app::refresh_readouts(handle, state, options, 0, cache);
    EXPECT_EQ(window->timecode_text(), "255:00:00:00");

    window.reset();
    state.display_timecode = 0;
    app::refresh_readouts(handle, state, options, 0, cache);  // the window is gone: nothing happens
    EXPECT_EQ(cache.timecode, live::pack_timecode({255, 0, 0, 0}));
}

TEST_F(ReadoutRefreshTest, AHoldOverShowsTheTimelineTheOutputsPlayAndKeepsItsLastLabel) {
    // The last payload, 10:00:00:00 at 25 fps, arrived at 1 s; the outputs hold over for 5 s with a 2 s offset.
    live::LiveTimecodeState state;
    live::OutputOptionsCell options;
    options.hold_over_us.store(5'000'000);
    options.offset_us.store(2'000'000.0);
    state.display_timecode = live::pack_timecode({10, 0, 0, 0});
    state.ltc_timeline.store(live::SourceTimeline{1'000'000, 10.0 * 3600 * 25, 25e-6, 25, 25, false, 1'000'000});
    app::ReadoutCache cache;
    const auto handle = window->handle();
    const auto shown_at = [&](std::uint64_t now_us) {
        app::refresh_readouts(handle, state, options, now_us, cache);
        return window->timecode_text();
    };

    EXPECT_EQ(shown_at(1'100'000), "10:00:00:00") << "fresh: the received timecode, as the projection shows it";
    // Stale at 1.2 s: 3 s on, the held timeline's label, without the offset, which only the outputs play.
    EXPECT_EQ(shown_at(4'000'000), "10:00:03:00");
    window->set_timecode_text("written elsewhere");
    EXPECT_EQ(shown_at(4'000'000), "written elsewhere") << "an unchanged label was written again";
    EXPECT_EQ(shown_at(6'100'000), "10:00:05:02");
    // The hold-over ended at 6.2 s: the LTC fell silent on its last label, and the read-out stays there
    // rather than jump back to the stale payload.
    EXPECT_EQ(shown_at(7'000'000), "10:00:05:02");
    // New timecode arrives: the read-out follows it.
    state.display_timecode = live::pack_timecode({11, 0, 0, 0});
    EXPECT_EQ(shown_at(7'100'000), "11:00:00:00");
    // A link the user ended is not held over: the read-out keeps the received timecode.
    state.ltc_timeline.store(live::SourceTimeline{1'000'000, 0.0, 25e-6, 25, 25, false, 7'000'000, true});
    EXPECT_EQ(shown_at(7'500'000), "11:00:00:00");
}

}  // namespace
