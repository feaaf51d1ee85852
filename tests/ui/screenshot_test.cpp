// The real window on an X server (run under xvfb-run): what the server shows, saved as a PNG, and a
// click delivered through the server.
#include <QGuiApplication>
#include <QImage>
#include <QProcess>
#include <QQuickItem>
#include <QQuickWindow>
#include <QScreen>
#include <QTimer>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "ui/window.hpp"

namespace {

// Rounds to the nearest pixel. Scene coordinates serve as image coordinates here, which holds
// while the picture has one pixel per scene unit.
QColor pixel(const QImage& image, QPointF at) { return image.pixelColor(at.toPoint()); }

// Colour within a small tolerance per channel (the server's visual may round).
::testing::AssertionResult near_colour(const QColor& actual, const char* expected_name) {
    const QColor expected(expected_name);
    // For "#32c832" green may lie between 198 and 202. Alpha is not compared.
    const bool close = std::abs(actual.red() - expected.red()) <= 2 &&
                       std::abs(actual.green() - expected.green()) <= 2 &&
                       std::abs(actual.blue() - expected.blue()) <= 2;
    if (close) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "colour " << actual.name().toStdString() << ", expected " << expected_name;
}

// The window is filled with fixed values first, then run() drives a chain of timers that click,
// wait and take four pictures; the pixel checks come after the loop has ended and work on those
// pictures, while the window still exists to give the items' positions.
TEST(WindowOnXServer, ShowsTheLayoutAndTakesAClick) {
    // Checked before the toolkit starts, because a Qt application that finds no display aborts the
    // whole process instead of failing one test.
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under xvfb-run";
    auto toolkit = ui::start_toolkit();
    ASSERT_TRUE(toolkit.ok()) << toolkit.error_text();
    // Falling back to software rendering is no failure: the outcome is printed and the same checks
    // apply.
    const auto renderer = ui::select_renderer(**toolkit);
    std::printf("renderer: %s\n", renderer.ok() ? "OpenGL" : ("software (" + renderer.error_text() + ")").c_str());
    auto created = ui::create_window(**toolkit);
    ASSERT_TRUE(created.ok()) << created.error_text();
    auto window = created.value();

    auto devices = std::make_shared<ui::TextListModel>();
    devices->replace_all({"Built-in Output", "USB Audio Interface"});
    auto toggles = std::make_shared<ui::ToggleListModel>();
    // Channels 1 and 2 are on and the rest off; the grid check below samples channel 1 as lit and
    // channel 3 as unlit.
    toggles->replace_all({true, true, false, false, false, false, false, false});
    window->set_device_names(devices);
    window->set_channel_toggles(toggles);
    window->set_current_device_index(1);
    window->set_current_device("USB Audio Interface");
    window->set_tc_live_code("STAGE-7");
    window->set_gain(0.8f);
    window->set_timecode_text("08:24:36:20");
    window->set_connection_status(2);
    window->set_frame_rate(25);
    window->set_status_text("Locked \u00b7 25 fps");
    window->set_output_verified(true);
    window->set_report_text(
        "Since the start (21:02:11 UTC): 89964 frames played; 0 faults of ours (skipped 0, repeated 0, "
        "mislabelled 0, not verified 0); the source moved 1 times (1 frames cut); resyncs: first lock 2, output "
        "broke 1, source moved 1; underruns 1 (152 ms lost); hold-overs 1 (2.4 s); silent 3.1 s; reconnections 1\n"
        "\nLast events:\n21:02:12.031 connected\n21:02:13.118 resync cause=first_lock\n"
        "21:02:13.140 locked rate=25 fps\n21:40:57.402 underrun lost_ms=152.4\n"
        "21:40:57.402 resync cause=output_broke\n22:15:03.770 holding_over hold_over_s=10\n"
        "22:15:06.171 connected\n22:15:06.208 locked rate=25 fps\n"
        "22:31:44.016 resync cause=source_moved\n"
        "22:31:44.016 discontinuity expected=01:31:44:00 heard=02:31:44:00 cause=source\n");
    window->set_link_details("Round trip 24 ms \u00b7 jitter \u00b11.2 ms \u00b7 0 % lost, 3 late \u00b7 good link");
    // The report text is already set above, so there is nothing to supply when the panel asks for
    // it.
    window->on_report_wanted([] {});
    window->set_output_level(-6.0);
    window->set_hold_over_s(10.0);
    window->set_auto_reconnect(true);
    window->set_ltc_offset_ms(-2.5);
    int connects = 0;
    // The count is the proof that a click went through the server: the poll waits for it to leave
    // zero, and after the loop it must be exactly one.
    window->on_try_connect([&] { ++connects; });

    QQuickWindow& quick = window->quick_window();
    auto item = [&](const char* name) { return quick.findChild<QQuickItem*>(name); };
    QImage shot;
    QImage options_shot;
    QImage report_shot;
    QImage link_shot;
    // The popups are looked up as plain objects, not items, and their state is read through
    // properties by name.
    auto* report = quick.findChild<QObject*>("report_panel");
    ASSERT_NE(report, nullptr);
    auto* panel = quick.findChild<QObject*>("options_panel");
    ASSERT_NE(panel, nullptr);
    auto* link_tip = quick.findChild<QObject*>("link_details_tip");
    ASSERT_NE(link_tip, nullptr);
    auto grab = [&] {
        // Window 0 stands for the whole screen, cut to this window's rectangle, so the picture is
        // what the server shows and not a render of the scene by Qt itself.
        return quick.screen()->grabWindow(0, quick.x(), quick.y(), quick.width(), quick.height()).toImage();
    };
    auto click_at = [&](const char* name, QPointF offset) {
        // xdotool takes screen coordinates, hence the window's position on top of the scene
        // position. The call blocks the event loop until xdotool ends, so the click's effect can
        // be seen at a later poll at the earliest.
        const QPointF at = item(name)->mapToScene(offset) + quick.position();
        const int code =
            QProcess::execute("xdotool", {"mousemove", QString::number(at.x()), QString::number(at.y()), "click", "1"});
        EXPECT_EQ(code, 0) << "xdotool failed";
    };
    // After the click on Connect: the options button opens the panel, the picture is taken, Escape closes it.
    // Then a click on the status line opens the report, its picture is taken, Escape closes it. Last, the
    // pointer rests on the status line: the link's details show, their picture is taken.
    enum class Stage {
        // A stage names what the poll is waiting for. It is set before the action that brings it
        // about, so a tick after that action already tests the new condition.
        connect,
        panel_opening,
        panel_closing,
        report_opening,
        report_closing,
        details_showing,
        done
    } stage = Stage::connect;
    QTimer poll;
    // A popup that has opened: its picture once it has settled, then Escape, and the next stage.
    auto shoot_and_close = [&](QImage& into, Stage next) {
        // The stage changes only when the picture is taken, so a poll left running would find the
        // same condition true again and schedule a second picture and a second Escape.
        poll.stop();
        // `next` is copied because the parameter is gone when the timer fires; `into` refers to
        // one of the test's own images, which outlive the loop.
        QTimer::singleShot(300, [&, next] {
            into = grab();
            stage = next;
            EXPECT_EQ(QProcess::execute("xdotool", {"key", "Escape"}), 0);
            poll.start(50);
        });
    };
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (stage == Stage::connect && connects > 0) {
            stage = Stage::panel_opening;
            click_at("options_button", {9, 7});
        } else if (stage == Stage::panel_opening && panel->property("opened").toBool()) {
            shoot_and_close(options_shot, Stage::panel_closing);
        } else if (stage == Stage::panel_closing && !panel->property("visible").toBool()) {
            // The wait is for `visible` to turn false, so the panel is fully gone before the click
            // on the status line and cannot take that click itself.
            stage = Stage::report_opening;
            click_at("status_line", {20, 6});
        } else if (stage == Stage::report_opening && report->property("opened").toBool()) {
            shoot_and_close(report_shot, Stage::report_closing);
        } else if (stage == Stage::report_closing && !report->property("visible").toBool()) {
            stage = Stage::details_showing;
            // Both texts change before the pointer moves, so the tip opens with the two-line
            // details that its height is checked against below.
            window->set_status_text("Locked \u00b7 25 fps \u00b7 \u00b112 ms");
            window->set_link_details(
                "Round trip 24 ms \u00b7 jitter \u00b11.2 ms \u00b7 0 % lost, 3 late \u00b7 good link\n"
                "Delay taken out 12 ms \u00b7 sites agree within \u00b112 ms");
            const QPointF at = item("status_line")->mapToScene({20, 6}) + quick.position();
            // A move without a click: hovering alone has to open the tip.
            EXPECT_EQ(QProcess::execute("xdotool", {"mousemove", QString::number(at.x()), QString::number(at.y())}), 0);
        } else if (stage == Stage::details_showing && link_tip->property("opened").toBool()) {
            poll.stop();
            QTimer::singleShot(300, [&] {
                link_shot = grab();
                // Marked done before the window closes, so that a close by the watchdog, which
                // leaves an earlier stage standing, can be told apart after the loop.
                stage = Stage::done;
                quick.close();
            });
        }
    });
    QTimer watchdog;
    watchdog.setSingleShot(true);
    // Closing the window lets run() return, so a click that got lost ends in the failed
    // expectations below and not in a test that hangs.
    QObject::connect(&watchdog, &QTimer::timeout, [&] { quick.close(); });
    watchdog.start(60000);

    // Once the first frame is on the server, grab what the server shows, then click Connect through it.
    auto grab_and_click = [&] {
        // Taken before the pointer goes to Connect, so the colours checked later are from before
        // the click.
        shot = grab();
        click_at("connect_button", {50, 15});
        poll.start(50);
    };
    // The signal comes with every frame and may be emitted on the render thread. Naming the window
    // as context brings the call to the window's own thread, where the timer has an event loop,
    // and `done` lets the first frame alone start the sequence.
    QObject::connect(&quick, &QQuickWindow::frameSwapped, &quick, [&, done = false]() mutable {
        if (!done) {
            done = true;
            QTimer::singleShot(500, grab_and_click);
        }
    });
    // Blocks until the window closes; the timers and callbacks above all fire in here.
    const auto status = window->run();
    ASSERT_TRUE(status.ok()) << status.error_text();
    EXPECT_EQ(connects, 1) << "the click did not reach try_connect";
    EXPECT_EQ(stage, Stage::done) << "the options panel or the report did not open with a click, or the link's "
                                     "details on a hover";
    EXPECT_FALSE(panel->property("visible").toBool()) << "Escape did not close the options panel";
    EXPECT_FALSE(report->property("visible").toBool()) << "Escape did not close the report";

    // The four pictures are saved before any pixel is checked, so a wrong colour still leaves them
    // to look at.
    ASSERT_FALSE(shot.isNull());
    ASSERT_TRUE(shot.save(QStringLiteral(SCREENSHOT_PATH))) << SCREENSHOT_PATH;
    std::printf("screenshot: %s\n", SCREENSHOT_PATH);
    ASSERT_FALSE(options_shot.isNull());
    ASSERT_TRUE(options_shot.save(QStringLiteral(OPTIONS_SCREENSHOT_PATH))) << OPTIONS_SCREENSHOT_PATH;
    std::printf("screenshot: %s\n", OPTIONS_SCREENSHOT_PATH);
    ASSERT_FALSE(report_shot.isNull());
    ASSERT_TRUE(report_shot.save(QStringLiteral(REPORT_SCREENSHOT_PATH))) << REPORT_SCREENSHOT_PATH;
    std::printf("screenshot: %s\n", REPORT_SCREENSHOT_PATH);
    ASSERT_FALSE(link_shot.isNull());
    ASSERT_TRUE(link_shot.save(QStringLiteral(LINK_SCREENSHOT_PATH))) << LINK_SCREENSHOT_PATH;
    std::printf("screenshot: %s\n", LINK_SCREENSHOT_PATH);
    // This size is what makes a scene position usable as a pixel position in all the checks below.
    EXPECT_EQ(shot.size(), QSize(400, 280));

    auto inside = [&](const char* name, QPointF offset) { return item(name)->mapToScene(offset); };
    EXPECT_TRUE(near_colour(pixel(shot, {200, 3}), "#1c1c1c")) << "window background";
    EXPECT_TRUE(near_colour(pixel(shot, inside("connect_button", {5, 5})), "#00c800")) << "Connect, connected";
    // The item's very corner is its border, while the fill is sampled 5 pixels in.
    EXPECT_TRUE(near_colour(pixel(shot, inside("connect_button", {0, 0})), "#646464")) << "Connect border";
    EXPECT_TRUE(near_colour(pixel(shot, inside("code_box", {2, 2})), "#313131")) << "live-code box";
    EXPECT_TRUE(near_colour(pixel(shot, inside("device_drop_down", {2, 2})), "#141414")) << "drop-down";
    // Channels repeat every cell width plus a gap of 4, so channel 3 starts at 2 * (cell + 4);
    // with a cell of 20 the sample would be at x = 51.
    const double cell = item("channel_grid")->property("cell_width").toDouble();
    EXPECT_TRUE(near_colour(pixel(shot, inside("channel_grid", {3, 3})), "#32c832")) << "channel 1 on";
    EXPECT_TRUE(near_colour(pixel(shot, inside("channel_grid", {2 * (cell + 4) + 3, 3})), "#323232"))
        << "channel 3 off";
    EXPECT_TRUE(near_colour(pixel(shot, inside("mute_button", {5, 5})), "#320000")) << "mute fill";
    EXPECT_TRUE(near_colour(pixel(shot, inside("mute_button", {0, 0})), "#c80000")) << "mute border";
    // -6 dBFS fills nine tenths of the meter's -60..0 scale.
    const double meter = item("level_meter")->width();
    EXPECT_TRUE(near_colour(pixel(shot, inside("level_meter", {meter * 0.1 + 2, 2})), "#32c832")) << "meter, lit";
    // 95 % of the width stands for -3 dBFS, beyond the -6 set above.
    EXPECT_TRUE(near_colour(pixel(shot, inside("level_meter", {meter * 0.95, 2})), "#323232")) << "meter, unlit";
    // The status line and the dB label are drawn (text pixels brighter than the background).
    for (const char* name : {"status_line", "gain_db_label", "options_button"}) {
        const QRect area = item(name)->mapRectToScene(QRectF(0, 0, item(name)->width(), item(name)->height())).toRect();
        int text_pixels = 0;
        for (int y = area.top(); y <= area.bottom() && y < shot.height(); ++y) {
            for (int x = area.left(); x <= area.right(); ++x) {
                // The background #1c1c1c has a lightness of 28, so it stays well under the limit,
                // as do the faintest edges of the letters.
                text_pixels += shot.pixelColor(x, y).lightness() > 100 ? 1 : 0;
            }
        }
        EXPECT_GT(text_pixels, 20) << name << " is not drawn";
    }
    // The verified mark: green text before the status line.
    const QRect mark =
        item("verified_mark")
            ->mapRectToScene(QRectF(0, 0, item("verified_mark")->width(), item("verified_mark")->height()))
            .toRect();
    int green = 0;
    for (int y = mark.top(); y <= mark.bottom(); ++y) {
        for (int x = mark.left(); x <= mark.right(); ++x) {
            const QColor c = shot.pixelColor(x, y);
            // Low red and blue are required as well, so grey or white text does not count: #c8c8c8
            // has enough green but fails on red.
            green += c.green() > 120 && c.red() < 80 && c.blue() < 80 ? 1 : 0;
        }
    }
    EXPECT_GT(green, 10) << "the verified mark is not drawn";
    // The open options panel: its dark fill and border inside the window.
    const QRectF panel_area(panel->property("x").toDouble(), panel->property("y").toDouble(),
                            panel->property("width").toDouble(), panel->property("height").toDouble());
    // Also guarantees that the two samples at the panel's corner fall inside the picture.
    EXPECT_TRUE(QRectF(0, 0, 400, 280).contains(panel_area));
    EXPECT_TRUE(near_colour(pixel(options_shot, panel_area.topLeft() + QPointF(4, 4)), "#262626")) << "panel fill";
    EXPECT_TRUE(near_colour(pixel(options_shot, panel_area.topLeft()), "#646464")) << "panel border";
    // The link's details over the status line: the tip's fill, inside the window, its two lines drawn.
    const QPointF tip_at =
        item("status_area")->mapToScene({link_tip->property("x").toDouble(), link_tip->property("y").toDouble()});
    // The tip's position is relative to the status area and had to be mapped to the scene, while
    // the panel's is used as it stands.
    const QRectF tip_area(tip_at,
                          QSizeF(link_tip->property("width").toDouble(), link_tip->property("height").toDouble()));
    EXPECT_TRUE(QRectF(0, 0, 400, 280).contains(tip_area));
    EXPECT_TRUE(near_colour(pixel(link_shot, tip_at + QPointF(tip_area.width() - 3, 3)), "#2c2c2c")) << "tip fill";
    EXPECT_GT(tip_area.height(), 2 * 11) << "two lines";

    // The read-out's segments: light grey pixels, horizontally centred in the window.
    const QRectF section =
        item("readout_section")->mapRectToScene(QRectF(0, 0, 400, item("readout_section")->height()));
    int lit = 0;
    // Starting from the opposite ends, the first lit pixel sets both. With none lit they stay at
    // 400 and -1, whose middle, 199.5, would pass as centred; the count and the width are what
    // catch an empty read-out.
    int left = shot.width();
    int right = -1;
    for (int y = static_cast<int>(section.top()); y < shot.height(); ++y) {
        for (int x = 0; x < shot.width(); ++x) {
            if (near_colour(shot.pixelColor(x, y), "#c8c8c8")) {
                ++lit;
                left = std::min(left, x);
                right = std::max(right, x);
            }
        }
    }
    EXPECT_GT(lit, 2000) << "the read-out is not drawn";
    // Half the sum of the outermost lit columns: 40 and 360 would give 200, the middle of a
    // 400-pixel window.
    EXPECT_NEAR((left + right) / 2.0, 200.0, 6.0) << "the read-out is not centred";
    EXPECT_GT(right - left, 300) << "the read-out is narrower than eleven seven-segment characters";
}

}  // namespace
