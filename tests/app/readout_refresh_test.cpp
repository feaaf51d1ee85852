// The read-out refresh on a real (offscreen) window: only what changed in the live state is written.
#include <QQuickItem>
#include <QQuickWindow>

#include <gtest/gtest.h>

#include <memory>

#include "app/shell/readout_refresh.hpp"
#include "live/live_state.hpp"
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
    app::ReadoutCache cache;

    // No timecode reads like this, so the zeros expected below can only come from the refresh.
    window->set_timecode_text("junk");
    const auto handle = window->handle();
    app::refresh_readouts(handle, state, cache);  // the first refresh writes the text even for timecode 0
    EXPECT_EQ(window->timecode_text(), "00:00:00:00");
    EXPECT_EQ(frame_rate_label(), "-- fps");
    EXPECT_EQ(window->connection_status(), 0);

    state.display_timecode = live::pack_timecode({1, 2, 3, 7});
    state.readout_fps = 25;
    state.link_status = 2;
    app::refresh_readouts(handle, state, cache);
    EXPECT_EQ(window->timecode_text(), "01:02:03:07");
    EXPECT_EQ(window->frame_rate(), 25);
    EXPECT_EQ(window->connection_status(), 2);

    window->set_timecode_text("written elsewhere");
    app::refresh_readouts(handle, state, cache);
    EXPECT_EQ(window->timecode_text(), "written elsewhere") << "an unchanged timecode was written again";

    // An hour of 255 is shown in full, neither wrapped at 24 nor cut to two digits.
    state.display_timecode = live::pack_timecode({255, 0, 0, 0});
    app::refresh_readouts(handle, state, cache);
    EXPECT_EQ(window->timecode_text(), "255:00:00:00");

    // The handle is still held after the window has gone. The state changes too, so a cache still
    // at 255 shows that the refresh stopped before recording anything.
    window.reset();
    state.display_timecode = 0;
    app::refresh_readouts(handle, state, cache);  // the window is gone: nothing happens
    EXPECT_EQ(cache.timecode, live::pack_timecode({255, 0, 0, 0}));
}

}  // namespace
