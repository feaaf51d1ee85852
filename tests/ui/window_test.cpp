// The window facade on a real (offscreen) window: change watch, handlers, models, weak handle.
#include <QDeadlineTimer>
#include <QGuiApplication>
#include <QIcon>
#include <QImage>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <thread>
#include <vector>

#include "settings/settings.hpp"
#include "support/window_steps.hpp"
#include "ui/text_rules.hpp"
#include "ui/window.hpp"

namespace {

// Defined first: the toolkit can only be started once per process, and these must fail before it starts.
TEST(StartToolkit, ReportsAMissingOrUnreachableDisplayInsteadOfAborting) {
    struct Case {
        const char* display;
        const char* error;
    };
    // The first row leaves no display name to try; the second gives one that cannot be reached,
    // and its error has to quote that name so the user can see which display was meant.
    for (const Case& c : {Case{nullptr, "no display"}, Case{":9876", "cannot connect to the X display \":9876\""}}) {
        // All three are cleared in each round, so neither the session the tests run in nor the row
        // before decides the outcome. An inherited QT_QPA_PLATFORM=offscreen, for one, would let
        // the toolkit start without a display.
        for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"}) {
            unsetenv(name);
        }
        if (c.display != nullptr) {
            setenv("DISPLAY", c.display, 1);
        }
        auto toolkit = ui::start_toolkit();
        // Fatal rather than EXPECT: an ok result has no error text to compare, and the next row
        // would then meet a toolkit that is already running.
        ASSERT_FALSE(toolkit.ok());
        EXPECT_NE(toolkit.error_text().find(c.error), std::string::npos) << toolkit.error_text();
    }
    // Leaves the environment that the window tests after this one start their toolkit in: no
    // display, and the offscreen platform, which needs none.
    unsetenv("DISPLAY");
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
}

// Adds step running and item lookup to the shared fixture, which supplies the `toolkit` and
// `window` that the tests use.
class WindowTest : public test_support::OffscreenWindowTest {
protected:
    // The tests rely on the event loop turning between two steps: what one step writes or clicks
    // has been handled when the next one looks. They also read their captured locals as soon as
    // this returns, so all steps must have run by then.
    void run_steps(std::vector<std::function<void()>> steps) {
        test_support::run_window_steps(*window, std::move(steps));
    }

    // Finds an item by its objectName anywhere below the window. It returns a reference, so there
    // is nothing to hand back for a missing name, and ADD_FAILURE alone would carry on; the abort
    // ends the whole test process, after the message that names the item.
    QQuickItem& item(const char* name) {
        auto* found = window->quick_window().findChild<QQuickItem*>(name);
        if (found == nullptr) {
            ADD_FAILURE() << "no item " << name;
            std::abort();
        }
        return *found;
    }

    // Gives a point in window coordinates, as QTest::mouseClick expects. A negative x in `at`
    // stands for "no point given" and selects the centre: an 80 by 20 item gives the local point
    // (40, 10), which is then mapped to the scene and rounded to whole pixels.
    QPoint centre_of(QQuickItem& target, QPointF at = {-1, -1}) {
        const QPointF local = at.x() < 0 ? QPointF(target.width() / 2, target.height() / 2) : at;
        return target.mapToScene(local).toPoint();
    }
};

// One row per watched property: how to install its handler and give it a first and a second value.
struct WatchedProperty {
    const char* name;
    std::function<void(ui::Window&, std::function<void()>)> install;
    // The two values of a row must differ. With equal ones no write would be a change, and the
    // counts of 1 and 2 that the test expects could not come about.
    std::function<void(ui::Window&)> set_a;
    std::function<void(ui::Window&)> set_b;
};

// The same sequence of writes runs over each row, so another watched property needs only another
// row. The rows hide the different setter types (bool and text) behind one signature.
std::vector<WatchedProperty> watched_properties() {
    return {
        {"muted", [](ui::Window& w, auto h) { w.on_mute_changed(std::move(h)); },
         [](ui::Window& w) { w.set_muted(false); }, [](ui::Window& w) { w.set_muted(true); }},
        {"tc_live_code", [](ui::Window& w, auto h) { w.on_tc_live_code_changed(std::move(h)); },
         [](ui::Window& w) { w.set_tc_live_code("abc"); }, [](ui::Window& w) { w.set_tc_live_code("xyz"); }},
        {"current_device", [](ui::Window& w, auto h) { w.on_device_changed(std::move(h)); },
         [](ui::Window& w) { w.set_current_device("Speakers"); },
         [](ui::Window& w) { w.set_current_device("USB Interface"); }},
    };
}

TEST_F(WindowTest, MarkupWithoutTheWholeContractIsRefusedByName) {
    struct Case {
        const char* markup;
        const char* error;
    };
    // Declares properties only and no signal, so that its markup gets past the property check and
    // fails at the signals. A property added to the window contract has to be added here too, or
    // the third case would fail with a property error instead.
    const std::string full_contract =
        "property string tc_live_code; property int current_device_index; property string current_device;"
        "property real gain; property bool muted; property string timecode_text; property int connection_status;"
        "property int frame_rate; property var device_names; property var channel_toggles;"
        "property string status_text; property real output_level; property real hold_over_s;"
        "property bool auto_reconnect; property real ltc_offset_ms; property string artnet_target;"
        "property string artnet_note; property var mtc_ports; property string mtc_port; property string mtc_note;"
        "property string status_listen; property string status_note;"
        "property string user_bits; property string user_bits_note;"
        "property bool stopped_output_still; property string drop_frame;"
        "property bool output_verified; property string report_text;"
        "property bool compensate_network_delay; property string link_details;";
    // This is valid QML; only the name differs from tc_live_code by a missing underscore. The
    // mistake therefore has to be caught by comparing the markup with the contract, not by the QML
    // parser.
    const std::string misspelt = "import QtQuick.Window\nWindow { property string tc_livecode }\n";
    // Here the name is right but the property cannot be written. The program sets it from outside,
    // so it must be refused with the same error as a missing one.
    const std::string read_only = "import QtQuick.Window\nWindow { readonly property string tc_live_code: \"\" }\n";
    const std::string no_signals = "import QtQuick.Window\nWindow { " + full_contract + " }\n";
    // The cases only borrow the characters of the strings above, which is why those are named
    // locals that outlive the loop; c_str() of a temporary would dangle.
    for (const Case& c : {Case{misspelt.c_str(), "lacks the writable property tc_live_code"},
                          Case{read_only.c_str(), "lacks the writable property tc_live_code"},
                          Case{no_signals.c_str(), "lacks a signal of the window contract"}}) {
        auto created = ui::create_window(*toolkit, c.markup);
        ASSERT_FALSE(created.ok()) << c.markup;
        EXPECT_NE(created.error_text().find(c.error), std::string::npos) << created.error_text();
    }
}

// Wayland shells match the window to its desktop entry by this name; the icon is the program's own (the
// built-in copies when no icon theme has it), drawn at every size, not scaled from one.
TEST_F(WindowTest, CarriesItsDesktopEntryNameAndItsIcon) {
    EXPECT_EQ(QGuiApplication::desktopFileName().toStdString(), ui::application_id);
    const QIcon icon = window->quick_window().icon();
    ASSERT_FALSE(icon.isNull());
    for (const int size : {16, 24, 32, 48, 64, 128, 256}) {
        EXPECT_TRUE(icon.availableSizes().contains(QSize(size, size))) << size;
        const QImage image = icon.pixmap(QSize(size, size)).toImage();
        // Fatal because the pixel read below needs the full size: in a smaller image the computed
        // position could lie outside, where pixelColor gives no valid colour.
        ASSERT_EQ(image.size(), QSize(size, size));
        // The left segment of the first digit (column 1 of 16, rows 3 to 5) is green at every size.
        const QColor segment = image.pixelColor(size * 3 / 32, size * 9 / 32);
        // The sampled point is the middle of column 1 and row 4 on a 16-cell grid, since 3/32 of
        // the size is 1.5 cells and 9/32 is 4.5 cells. Integer division gives pixel (1, 4) at 16,
        // (2, 6) at 24 and (24, 72) at 256.
        EXPECT_GT(segment.green(), 200) << size;
        EXPECT_LT(segment.red(), 100) << size;
    }
}

TEST_F(WindowTest, ChangeWatchCallsOncePerChangeAfterTheWriterReturns) {
    for (const auto& property : watched_properties()) {
        SCOPED_TRACE(property.name);
        // The fixture's set-up is run again for each row, because the check on initial values
        // needs a window whose event loop has not yet turned.
        SetUp();
        int calls = 0;
        // Installed before the first writes, so that a call caused by them would be counted.
        // Installed later, the first check could not fail.
        property.install(*window, [&] { ++calls; });
        property.set_b(*window);  // values assigned before the loop runs are initial values
        property.set_a(*window);
        // What counts is the value at the end of a turn against the last recorded one. With a
        // recorded, writing b, a, b gives one call and records b; writing a, b in the next turn
        // ends on b again and gives none; the final a gives the second call.
        run_steps({
            [&] { EXPECT_EQ(calls, 0) << "initial values gave a call"; },
            [&] { property.set_a(*window); },  // the value it already has
            [&] {
                EXPECT_EQ(calls, 0) << "an unchanged write gave a call";
                property.set_b(*window);
                property.set_a(*window);
                property.set_b(*window);
                EXPECT_EQ(calls, 0) << "called inside the writer";
            },
            [&] {
                EXPECT_EQ(calls, 1) << "several changes in one turn";
                property.set_a(*window);
                property.set_b(*window);  // back to the recorded value
            },
            [&] { EXPECT_EQ(calls, 1) << "a change back gave a call"; },
            [&] { property.set_a(*window); },
            [&] { EXPECT_EQ(calls, 2); },
        });
    }
}

TEST_F(WindowTest, UserActionsReachTheHandlers) {
    int connects = 0;
    std::vector<int> toggled;
    std::vector<float> gains;
    int mute_changes = 0;
    bool muted_in_handler = false;
    int code_changes = 0;
    auto toggles = std::make_shared<ui::ToggleListModel>();
    // Row 1 starts off, so the later check that it is still off shows that the click was only
    // reported and not applied.
    toggles->replace_all({true, false, false});
    window->set_channel_toggles(toggles);
    window->set_gain(0.5f);
    // A text must be there first: deleting from an already empty field would be no change, and the
    // handler would not be called.
    window->set_tc_live_code("ABC");
    window->on_try_connect([&] { ++connects; });
    window->on_channel_toggled([&](int index) { toggled.push_back(index); });
    window->on_gain_changed([&](float value) { gains.push_back(value); });
    // This handler gets no value, so it asks the window. Reading muted() inside the call shows
    // that the new state is already stored when the handler runs.
    window->on_mute_changed([&] {
        ++mute_changes;
        muted_in_handler = window->muted();
    });
    window->on_tc_live_code_changed([&] { ++code_changes; });
    auto& quick = window->quick_window();
    run_steps({
        [&] { QTest::mouseClick(&quick, Qt::LeftButton, {}, centre_of(item("connect_button"))); },
        [&] {
            auto& grid = item("channel_grid");
            // Half the width of a row of three cells falls in the middle one, index 1. The y of 12
            // stays near the top of the grid instead of using its middle.
            QTest::mouseClick(&quick, Qt::LeftButton, {}, centre_of(grid, {grid.width() / 2, 12}));
        },
        [&] {
            auto& slider = item("gain_slider");
            // Key events go to the item with active focus, so without this line the Right key
            // would not reach the slider. One press moves the gain by 0.01, from 0.50 to 0.51.
            slider.forceActiveFocus();
            QTest::keyClick(&quick, Qt::Key_Right);
        },
        [&] { QTest::mouseClick(&quick, Qt::LeftButton, {}, centre_of(item("mute_button"))); },
        [&] {
            // Emptying the field in one edit: select all, delete.
            QTest::mouseClick(&quick, Qt::LeftButton, {}, centre_of(item("code_field")));
            QTest::keyClick(&quick, Qt::Key_A, Qt::ControlModifier);
            QTest::keyClick(&quick, Qt::Key_Backspace);
        },
        [] {},
    });
    // The empty last step above gives the loop one more turn. Without it the watch could still owe
    // the call for the text deleted in the step before.
    EXPECT_EQ(connects, 1);
    EXPECT_EQ(toggled, std::vector<int>{1});
    EXPECT_FALSE(toggles->is_on(1)) << "the window must not change the model itself";
    ASSERT_EQ(gains.size(), 1u);
    EXPECT_NEAR(gains[0], 0.51f, 1e-6);
    EXPECT_NEAR(window->gain(), 0.51f, 1e-6);
    EXPECT_EQ(mute_changes, 1);
    EXPECT_TRUE(muted_in_handler);
    // Select-all and one deletion go from "ABC" straight to "", so there is a single change to
    // report, and the empty text counts as a value like any other.
    EXPECT_EQ(code_changes, 1);
    EXPECT_EQ(window->tc_live_code(), "");
}

// The report: a click on the status line opens it and asks for a fresh text, its button asks for a reset.
TEST_F(WindowTest, TheStatusLineOpensTheReportAndItsResetReachesTheHandler) {
    int wanted = 0;
    int resets = 0;
    // The handler writes to the window while the window is calling it. The report opens with the
    // fresh text only because this write is accepted during the call.
    window->on_report_wanted([&] {
        ++wanted;
        window->set_report_text("Since the start (09:40:00 UTC): 250 frames played; 0 faults of ours");
    });
    window->on_report_reset_requested([&] { ++resets; });
    window->set_status_text("Locked · 25 fps");
    // Looked up as a plain QObject, which asks nothing of the panel's type; item() would demand a
    // QQuickItem and abort. Its label and button are then reached through the panel's own
    // properties.
    auto* panel = window->quick_window().findChild<QObject*>("report_panel");
    ASSERT_NE(panel, nullptr);
    auto& quick = window->quick_window();
    run_steps({
        [&] { QTest::mouseClick(&quick, Qt::LeftButton, {}, centre_of(item("status_area"))); },
        [&] {
            // A failed ASSERT inside a lambda returns from that lambda only, so it protects the
            // rest of this step but does not by itself end the test.
            ASSERT_TRUE(panel->property("visible").toBool()) << "a click on the status line opens the report";
            EXPECT_EQ(wanted, 1);
            auto* text = panel->property("report_label").value<QQuickItem*>();
            EXPECT_TRUE(text->property("text").toString().contains("250 frames played"));
            auto* reset = panel->property("reset_button").value<QQuickItem*>();
            QTest::mouseClick(&quick, Qt::LeftButton, {}, centre_of(*reset));
        },
        [&] { QTest::keyClick(&quick, Qt::Key_Escape); },
        [] {},
    });
    EXPECT_EQ(resets, 1);
    EXPECT_FALSE(panel->property("visible").toBool());
}

// What goes out and the options: the program's writes reach the window's items and call no handler; the
// user's changes in the options panel reach the handlers once each, with the new value.
TEST_F(WindowTest, StatusLevelAndOptionsRoundTrip) {
    std::vector<double> hold_overs;
    std::vector<bool> reconnects;
    std::vector<double> offsets;
    std::vector<std::string> artnet_targets;
    std::vector<std::string> status_listens;
    std::vector<bool> delays_taken_out;
    int disconnects = 0;
    int ports_wanted = 0;
    // The handlers are all installed before the program writes anything. A write that wrongly
    // reached one would leave an extra entry in its list, and the exact comparisons at the end
    // would fail.
    window->on_mtc_ports_wanted([&] { ++ports_wanted; });
    window->on_artnet_target_changed([&](std::string target) { artnet_targets.push_back(std::move(target)); });
    window->on_status_listen_changed([&](std::string listen) { status_listens.push_back(std::move(listen)); });
    window->on_compensate_network_delay_changed([&](bool enabled) { delays_taken_out.push_back(enabled); });
    std::vector<std::string> user_bits_edits;
    window->on_user_bits_changed([&](std::string text) { user_bits_edits.push_back(std::move(text)); });
    window->on_hold_over_changed([&](double seconds) { hold_overs.push_back(seconds); });
    window->on_auto_reconnect_changed([&](bool enabled) { reconnects.push_back(enabled); });
    window->on_ltc_offset_changed([&](double milliseconds) { offsets.push_back(milliseconds); });
    window->on_disconnect_requested([&] { ++disconnects; });
    std::vector<bool> stills;
    window->on_stopped_output_changed([&](bool still) { stills.push_back(still); });
    std::vector<std::string> drop_frames;
    window->on_drop_frame_changed([&](std::string choice) { drop_frames.push_back(std::move(choice)); });

    window->set_status_text("Holding over 3.2 s of 10 s");
    window->set_link_details("Round trip 2.1 ms · jitter ±0.1 ms · 0 % lost, 0 late · good link");
    window->set_output_level(-30.0);
    window->set_hold_over_s(10.0);
    window->set_auto_reconnect(true);
    window->set_ltc_offset_ms(-2.5);
    window->set_stopped_output_still(true);
    EXPECT_TRUE(window->stopped_output_still());
    window->set_drop_frame("no");
    EXPECT_EQ(window->drop_frame(), "no");
    window->set_artnet_target("2.255.255.255");
    window->set_artnet_note("Art-Net target \"x\" is not an IPv4 address");
    EXPECT_EQ(window->artnet_target(), "2.255.255.255");
    EXPECT_EQ(window->artnet_note(), "Art-Net target \"x\" is not an IPv4 address");
    const std::vector<std::string> ports{"system:midi_playback_1", "daw:midi_in"};
    window->set_mtc_ports(ports);
    window->set_mtc_port("daw:midi_in");
    window->set_mtc_note("MIDI timecode: cannot send to \"daw:midi_in\"");
    EXPECT_EQ(window->mtc_ports(), ports);
    EXPECT_EQ(window->mtc_port(), "daw:midi_in");
    EXPECT_EQ(window->mtc_note(), "MIDI timecode: cannot send to \"daw:midi_in\"");
    window->set_status_note("status endpoint on 0.0.0.0:8750 needs `status_token`");
    EXPECT_EQ(window->status_note(), "status endpoint on 0.0.0.0:8750 needs `status_token`");
    window->set_user_bits("date");
    window->set_user_bits_note("user bits \"x\": expected off; the user bits stay date");
    EXPECT_EQ(window->user_bits(), "date");
    EXPECT_EQ(window->user_bits_note(), "user bits \"x\": expected off; the user bits stay date");
    EXPECT_EQ(window->status_text(), "Holding over 3.2 s of 10 s");
    EXPECT_DOUBLE_EQ(window->output_level(), -30.0);
    EXPECT_DOUBLE_EQ(window->hold_over_s(), 10.0);
    EXPECT_TRUE(window->auto_reconnect());
    EXPECT_DOUBLE_EQ(window->ltc_offset_ms(), -2.5);
    // The checks on the window's getters show only that a value was kept. Reading the item's own
    // text shows that it also arrives in what is drawn.
    EXPECT_EQ(item("status_line").property("text").toString(), "Holding over 3.2 s of 10 s");
    EXPECT_EQ(window->link_details(), "Round trip 2.1 ms · jitter ±0.1 ms · 0 % lost, 0 late · good link");
    EXPECT_EQ(window->quick_window().findChild<QObject*>("link_details_tip")->property("text").toString(),
              QString::fromStdString(window->link_details()));
    EXPECT_DOUBLE_EQ(item("level_meter").property("fraction").toDouble(), 0.5);
    // The verified mark is there only while the output is verified, and the status line makes room for it.
    EXPECT_FALSE(item("verified_mark").property("visible").toBool());
    // Taken while the mark is hidden, to show that the line moves right with the mark and later
    // returns to the same place. No loop turn lies between the writes and the reads, so visibility
    // and position have to follow at once.
    const double line_x = item("status_line").x();
    window->set_output_verified(true);
    EXPECT_TRUE(window->output_verified());
    EXPECT_TRUE(item("verified_mark").property("visible").toBool());
    EXPECT_GT(item("status_line").x(), line_x);
    window->set_output_verified(false);
    EXPECT_FALSE(item("verified_mark").property("visible").toBool());
    EXPECT_DOUBLE_EQ(item("status_line").x(), line_x);

    auto* panel = window->quick_window().findChild<QObject*>("options_panel");
    ASSERT_NE(panel, nullptr);
    // The panel publishes each control as a property of its own. The name must be one of these:
    // any other gives a null pointer, which the steps below would dereference.
    auto control = [&](const char* name) { return panel->property(name).value<QQuickItem*>(); };
    auto& quick = window->quick_window();
    run_steps({
        [&] { QTest::mouseClick(&quick, Qt::LeftButton, {}, centre_of(item("options_button"))); },
        [&] {
            ASSERT_TRUE(panel->property("visible").toBool()) << "a click on the button opens the panel";
            EXPECT_EQ(control("hold_over_box")->property("displayText").toString(), "10.0");
            EXPECT_TRUE(control("reconnect_switch")->property("checked").toBool());
            EXPECT_EQ(control("offset_box")->property("displayText").toString(), "-2.5");
            EXPECT_TRUE(control("still_switch")->property("checked").toBool());
            EXPECT_EQ(control("drop_frame_drop_down")->property("shown_text").toString(), "No");
            // Choosing entry 0 stands in for a click in the list and must be reported as "auto".
            // The argument is wrapped in a QVariant because that is how an untyped parameter of a
            // QML function is seen from C++.
            QMetaObject::invokeMethod(control("drop_frame_drop_down"), "pick", Q_ARG(QVariant, 0));
            // From here the keys walk the panel by Tab: hold-over, reconnect, offset, user bits,
            // Art-Net target, status address, network delay, Disconnect. Each key acts on whatever
            // has the focus, so a control inserted in this order shifts all the keys after it.
            control("hold_over_box")->forceActiveFocus();
            // One press takes the hold-over from 10.0 to 9.0; the Up further down takes the offset
            // from -2.5 to -2.4.
            QTest::keyClick(&quick, Qt::Key_Down);
            QTest::keyClick(&quick, Qt::Key_Tab);
            QTest::keyClick(&quick, Qt::Key_Space);
            QTest::keyClick(&quick, Qt::Key_Tab);
            QTest::keyClick(&quick, Qt::Key_Up);
            QTest::keyClick(&quick, Qt::Key_Tab);
            EXPECT_EQ(control("user_bits_field")->property("text").toString(), "date");
            EXPECT_TRUE(control("user_bits_note_label")->property("visible").toBool());
            // Selecting all makes the first typed character replace "date"; otherwise the typed
            // text would be joined to the old one.
            QTest::keyClick(&quick, Qt::Key_A, Qt::ControlModifier);
            for (const char c : std::string_view("hex:0000abcd")) {
                QTest::keyClick(&quick, c);
            }
            QTest::keyClick(&quick, Qt::Key_Tab);  // leaving the field ends the edit
            EXPECT_EQ(control("artnet_field")->property("text").toString(), "2.255.255.255");
            QTest::keyClick(&quick, Qt::Key_End);
            QTest::keyClick(&quick, Qt::Key_Backspace);
            for (const char c : std::string_view("0:6455")) {
                QTest::keyClick(&quick, c);
            }
            QTest::keyClick(&quick, Qt::Key_Tab);  // leaving the field ends the edit
            EXPECT_EQ(control("status_note_label")->property("text").toString(),
                      "status endpoint on 0.0.0.0:8750 needs `status_token`");
            for (const char c : std::string_view("127.0.0.1:8750")) {
                QTest::keyClick(&quick, c);
            }
            QTest::keyClick(&quick, Qt::Key_Tab);
            QTest::keyClick(&quick, Qt::Key_Return);  // the network delay taken out
            QTest::keyClick(&quick, Qt::Key_Tab);
            QTest::keyClick(&quick, Qt::Key_Return);  // Disconnect
            // Program writes while the panel is open call nothing.
            window->set_hold_over_s(0.0);
            // These writes differ from what the keys have just set (9.0, off, -2.4 and the typed
            // target). They are real changes, so a handler that answered program writes would show
            // a second entry.
            window->set_auto_reconnect(true);
            window->set_ltc_offset_ms(500.0);
            window->set_artnet_target("");
        },
        [&] {
            // The boxes must still follow the program after the user has edited them. In QML a
            // plain assignment during an edit would replace the binding, and the boxes would stay
            // at 9.0 and -2.4.
            EXPECT_EQ(control("hold_over_box")->property("displayText").toString(), "0.0");
            EXPECT_EQ(control("offset_box")->property("displayText").toString(), "500.0");
            QTest::keyClick(&quick, Qt::Key_Escape);
        },
        [&] { EXPECT_FALSE(panel->property("visible").toBool()) << "Escape closes the panel"; },
    });
    EXPECT_EQ(hold_overs, std::vector<double>{9.0});
    EXPECT_EQ(reconnects, std::vector<bool>{false});
    ASSERT_EQ(offsets.size(), 1u);
    // Compared with a tolerance because -2.5 plus a step of 0.1 has no exact binary form.
    EXPECT_NEAR(offsets[0], -2.4, 1e-9);
    EXPECT_EQ(disconnects, 1);
    EXPECT_TRUE(stills.empty()) << "a program write calls nothing";
    EXPECT_EQ(delays_taken_out, std::vector<bool>{true});
    EXPECT_TRUE(window->compensate_network_delay());
    EXPECT_EQ(drop_frames, std::vector<std::string>{"auto"});
    EXPECT_EQ(window->drop_frame(), "auto");
    EXPECT_EQ(ports_wanted, 1) << "opening the panel asks for the MIDI ports once";
    EXPECT_EQ(artnet_targets, std::vector<std::string>{"2.255.255.250:6455"});
    EXPECT_EQ(status_listens, std::vector<std::string>{"127.0.0.1:8750"});
    EXPECT_EQ(window->status_listen(), "127.0.0.1:8750");
    EXPECT_EQ(user_bits_edits, std::vector<std::string>{"hex:0000abcd"}) << "the program judges the text";
    // The program's write came after the user's edit, so the window ends with the empty target
    // although the handler was given the typed one. The hold-over and offset below follow the same
    // rule.
    EXPECT_EQ(window->artnet_target(), "");
    EXPECT_DOUBLE_EQ(window->hold_over_s(), 0.0);
    EXPECT_DOUBLE_EQ(window->ltc_offset_ms(), 500.0);
}

// The panel shows and clamps what the settings file and the command line accept, and a window nobody
// has written to shows a default-made record's options.
TEST_F(WindowTest, TheOptionsTakeTheirRangesAndDefaultsFromTheSettings) {
    const settings::Settings defaults{};
    EXPECT_DOUBLE_EQ(window->hold_over_s(), defaults.hold_over_s);
    EXPECT_EQ(window->auto_reconnect(), defaults.auto_reconnect);
    EXPECT_DOUBLE_EQ(window->ltc_offset_ms(), defaults.ltc_offset_ms);
    EXPECT_EQ(window->user_bits(), defaults.user_bits);
    // The window keeps this option as a bool and the settings as an enum; `still` is the one value
    // that corresponds to true.
    EXPECT_EQ(window->stopped_output_still(), defaults.stopped_output == settings::StoppedOutput::still);
    EXPECT_EQ(window->drop_frame(), "auto");
    EXPECT_EQ(window->compensate_network_delay(), defaults.compensate_network_delay);

    auto* panel = window->quick_window().findChild<QObject*>("options_panel");
    ASSERT_NE(panel, nullptr);
    auto control = [&](const char* name) { return panel->property(name).value<QQuickItem*>(); };
    struct Range {
        const char* box;
        settings::NumberRange range;
    };
    for (const Range& r :
         {Range{"hold_over_box", settings::hold_over_range}, Range{"offset_box", settings::ltc_offset_range}}) {
        // Compared with the constants of the settings and not with written-out numbers, so a range
        // changed there without the panel following is noticed here.
        EXPECT_DOUBLE_EQ(control(r.box)->property("real_from").toDouble(), r.range.low) << r.box;
        EXPECT_DOUBLE_EQ(control(r.box)->property("real_to").toDouble(), r.range.high) << r.box;
    }
    struct Length {
        const char* field;
        std::size_t max_chars;
    };
    for (const Length& l : {Length{"artnet_field", settings::max_artnet_target_chars},
                            Length{"status_field", settings::max_status_listen_chars},
                            Length{"user_bits_field", settings::max_user_bits_chars}}) {
        EXPECT_EQ(control(l.field)->property("maximumLength").toULongLong(), l.max_chars) << l.field;
    }
    // The limit of the live code is read from the window itself, since its field is not part of
    // the options panel.
    EXPECT_EQ(window->quick_window().property("live_code_max_characters").toULongLong(), settings::max_live_code_chars);
}

TEST_F(WindowTest, DrawnListsFollowTheirModels) {
    auto devices = std::make_shared<ui::TextListModel>();
    devices->append("Built-in Output");
    devices->append("USB Interface");
    auto toggles = std::make_shared<ui::ToggleListModel>();
    toggles->replace_all({true, false});
    window->set_device_names(devices);
    window->set_channel_toggles(toggles);
    // Index and name are set separately, and the window does not derive one from the other: the
    // drop-down shows the row at the index, while current_device keeps the text it was given.
    window->set_current_device_index(1);
    window->set_current_device("USB Interface");
    auto& drop_down = item("device_drop_down");
    auto& grid = item("channel_grid");
    EXPECT_EQ(drop_down.property("shown_text").toString(), "USB Interface");
    EXPECT_EQ(grid.property("count").toInt(), 2);

    // A scan replaces every row (same count): the shown text follows the row, current_device keeps its name.
    devices->replace_all({"Speakers", "Headphones"});
    EXPECT_EQ(drop_down.property("shown_text").toString(), "Headphones");
    EXPECT_EQ(window->current_device(), "USB Interface");
    // The next scan finds the same devices: no reset, so nothing is drawn again.
    QSignalSpy device_resets(devices.get(), &QAbstractItemModel::modelReset);
    // Replacing rows with equal ones must be recognised by content. The spy was attached after the
    // previous replacement, so its count covers only what happens from here on.
    devices->replace_all({"Speakers", "Headphones"});
    EXPECT_EQ(device_resets.count(), 0);
    // The popup's rows come from the same model.
    window->quick_window().show();
    QMetaObject::invokeMethod(&drop_down, "open_popup");
    auto* popup = drop_down.property("openPopup").value<QObject*>();
    ASSERT_NE(popup, nullptr);
    auto* list = popup->property("list").value<QQuickItem*>();
    ASSERT_NE(list, nullptr);
    // A list view creates its row items only when it is laid out, so itemAtIndex gives null until
    // then. That is why the window is shown first and the loop below keeps asking.
    auto row_at = [&](int i) {
        QQuickItem* row = nullptr;
        QMetaObject::invokeMethod(list, "itemAtIndex", Q_RETURN_ARG(QQuickItem*, row), Q_ARG(int, i));
        return row;
    };
    // This test does not use run_steps, so it turns the event loop itself, for at most 50 ms at a
    // time. The deadline of 10 s keeps a popup that never fills from hanging the test.
    QDeadlineTimer deadline(10000);
    while (row_at(1) == nullptr && !deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    ASSERT_NE(row_at(1), nullptr);
    EXPECT_EQ(row_at(0)->property("text").toString(), "Speakers");
    EXPECT_EQ(row_at(1)->property("text").toString(), "Headphones");
    // The mark follows current_device_index, which is 1, and not the name: current_device is still
    // "USB Interface", which is in neither row.
    EXPECT_TRUE(row_at(1)->property("checked").toBool());
    EXPECT_FALSE(row_at(0)->property("checked").toBool());
    QMetaObject::invokeMethod(popup, "close");

    devices->replace_all({"Speakers"});
    EXPECT_EQ(device_resets.count(), 1);
    // With one row left, index 1 points past the end. The drop-down then falls back to its "no
    // device" text, and the index is left as the program set it instead of being moved to a valid
    // row.
    EXPECT_EQ(drop_down.property("shown_text").toString(), "No interface");
    EXPECT_EQ(window->current_device_index(), 1);

    toggles->replace_all({false, false, false, false});
    EXPECT_EQ(grid.property("count").toInt(), 4);
    QSignalSpy toggle_resets(toggles.get(), &QAbstractItemModel::modelReset);
    toggles->replace_all({false, false, false, false});
    // As with the devices, the same four values again must cause no reset, so the grid keeps its
    // cells.
    EXPECT_EQ(toggle_resets.count(), 0);
    toggles->flip(2);
    QVariant cell;
    // The cell is fetched right after the flip, without a turn of the loop, so its state and
    // colour have to follow the model immediately.
    QMetaObject::invokeMethod(&grid, "cell", Q_RETURN_ARG(QVariant, cell), Q_ARG(QVariant, 2));
    auto* cell_item = cell.value<QQuickItem*>();
    ASSERT_NE(cell_item, nullptr);
    EXPECT_TRUE(cell_item->property("on").toBool());
    EXPECT_EQ(cell_item->property("color").value<QColor>(), QColor("#32c832"));
}

TEST_F(WindowTest, WeakHandleFailsOffTheUiThreadAndOnceTheWindowIsGone) {
    const ui::WindowHandle handle = window->handle();
    EXPECT_EQ(handle.lock(), window);
    // Starts as a valid pointer on purpose: only a lock() that really returned null can clear it,
    // so a thread that did nothing would not pass for a refusal.
    std::shared_ptr<ui::Window> from_other_thread = window;
    // Joined before the result is read, so the two threads never touch the pointer at the same
    // time. Refusing the lock there also keeps another thread from holding the last reference and
    // destroying the window away from the UI thread.
    std::thread([&] { from_other_thread = handle.lock(); }).join();
    EXPECT_EQ(from_other_thread, nullptr);
    // Must be the last strong reference for the next check to mean anything. It is, as
    // from_other_thread is null by now and the pointer from the first lock() was a temporary.
    window.reset();
    EXPECT_EQ(handle.lock(), nullptr);
}

TEST(GraphemeCount, CountsUserPerceivedCharacters) {
    struct Case {
        const char* name;
        QString text;
        int count;
    };
    // Two UTF-16 units that are seen as one character, so the text of 11 repeats below has a
    // size() of 22 but must count as 11.
    const QString e_acute = QString::fromUtf8("e\xCC\x81");  // e + combining acute accent
    // The rows cover the ways in which several code points join into one character: the flag is
    // two regional indicators (4 UTF-16 units), the family is two emoji with a joiner between them
    // (5 units), and a carriage return with its line feed also counts as one.
    const std::vector<Case> cases = {
        {"empty", "", 0},
        {"ascii", "ABC-123", 7},
        {"combining accents", e_acute.repeated(11), 11},
        {"two combining marks", QString::fromUtf8("a\xCC\x81\xCC\xA3"), 1},
        {"flag", QString::fromUtf8("\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA"), 1},
        {"zwj family", QString::fromUtf8("\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7"), 1},
        {"crlf", "\r\n", 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ui::grapheme_count(c.text), c.count) << c.name;
    }
}

}  // namespace
