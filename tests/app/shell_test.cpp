// The restore and the window's handlers on a real (offscreen) window and the test PulseAudio's null
// sinks; only the settings file and the live session are recorded instead of reached.
#include <QEventLoop>
#include <QGuiApplication>
#include <QQuickWindow>
#include <QTimer>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <jack/jack.h>
#include <jack/midiport.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/shell/shell.hpp"
#include "common/logging.hpp"
#include "live/live_state.hpp"
#include "ltc/user_bits.hpp"
#include "support/log_capture.hpp"
#include "support/private_pulse.hpp"
#include "support/window_steps.hpp"
#include "timesync/clock.hpp"
#include "timesync/link_quality.hpp"
#include "verify/output_tap.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Both sinks must exist on the server PULSE_SERVER names, since the tests look them up by these
// exact names. The channel counts decide what a saved mask can keep: 0b0110 fits the 8-channel
// sink, while 0b1100 has no bit on the 2-channel one.
const char* const stereo = "Tessaline Test Stereo";  // 2 channels
const char* const eight = "Tessaline Test 8ch";      // 8 channels

// The position in the result is the channel index, so one comparison covers both the states and
// the channel count. A model without rows gives an empty vector, which is what the tests expect
// while no device has started.
std::vector<bool> toggles_of(const ui::ToggleListModel& model) {
    std::vector<bool> toggles;
    for (int row = 0; row < model.row_count(); ++row) {
        toggles.push_back(model.is_on(row));
    }
    return toggles;
}

// The model's order is kept, because callers turn a position in this vector into the window's row
// index.
std::vector<std::string> rows_of(const ui::TextListModel& model) {
    std::vector<std::string> rows;
    for (int row = 0; row < model.row_count(); ++row) {
        rows.push_back(model.text(row));
    }
    return rows;
}

// The fixture runs the real shell on a real window and replaces the outward ports with recorders
// that append to its own vectors. SetUp makes the window, ports and live state; start_up then
// builds the shell from a record the test supplies. Stream starts and JACK work finish on workers
// and report back through the event loop, so a test calls settle() before it looks at their
// results.
class ShellTest : public ::testing::Test {
protected:
    // One toolkit serves the whole suite: it is started before the first test's window and reset
    // after the last test, so no test may reset it.
    static void SetUpTestSuite() { test_support::start_offscreen_toolkit(toolkit); }
    static void TearDownTestSuite() { toolkit.reset(); }

    // A skip here keeps the test body from running. The restore test also calls this by hand for
    // each of its rows, so it must build a fresh window, ports and live state every time; the
    // recording vectors are not cleared here, which is left to that caller.
    void SetUp() override {
        if (std::getenv("PULSE_SERVER") == nullptr) {
            GTEST_SKIP() << "no test PulseAudio: source scripts/test-services/pulseaudio.sh first";
        }
        auto created = ui::create_window(*toolkit);
        ASSERT_TRUE(created.ok()) << created.error_text();
        window = created.value();
        // The first callback stands where a live session would be started and just notes the code
        // it was given. A test that needs another link callback fills it in before start_up.
        ports = app::system_ports({}, {[this](std::string code) { sessions.push_back(std::move(code)); }, {}, {}});
        ports.save_settings = [this](const settings::Settings& record) { saved.push_back(record); };
        // The original port is copied out before it is replaced: a wrapper that called
        // ports.start_audio_stream would call itself without end.
        const auto real_start = ports.start_audio_stream;
        ports.start_audio_stream = [this, real_start](
                                       const app::OutputDevice& device,
                                       app::AudioControls controls) -> common::Result<app::StartedStream> {
            // The name is noted before the refusal below, so started_devices counts attempts, the
            // refused ones included.
            started_devices.push_back(device.display_text);
            if (!stream_error.empty()) {
                return common::Error{stream_error};
            }
            return real_start(device, std::move(controls));
        };
        live_state = std::make_shared<live::LiveTimecodeState>();
    }

    // Start-up as the program runs it: cells from the saved record, the window seeded, the saved device.
    void start_up(settings::Settings record, bool with_jack = true) {
        // The order matters. The window is seeded from the shell before the handlers exist, so the
        // seeded values cannot be taken for the user's changes and saved again. The saved device
        // is restarted before the handlers too, and settle() comes last to bring in what all these
        // steps asked of the workers.
        shell = app::make_shell(std::move(record), live_state, ports);
        app::seed_window(shell, *window);
        scan = app::start_device_scan(shell.scan);
        app::restart_saved_device(shell, *window);
        app::install_handlers(shell, *window);
        settle(with_jack);
    }

    // Lets the audio worker (and the JACK worker, unless the test holds its server) finish what it was given
    // and its results reach the UI thread.
    void settle(bool with_jack = true) {
        // The 20 s limit turns a stuck worker into a failure instead of an endless wait. The
        // ASSERT at the end leaves just this function: the failure is recorded, but the calling
        // test carries on with its next line.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // With with_jack false the JACK worker is left out of the condition. A test that has
        // stopped its JACK server needs that, because the worker cannot become idle while it waits
        // for the server.
        const auto idle = [&] {
            return shell.audio_worker->idle() && (!with_jack || shell.outputs.jack_worker->idle());
        };
        while (!idle() && std::chrono::steady_clock::now() < deadline) {
            // Waiting has to keep the event loop turning in slices of up to 10 ms, since the
            // workers' results are delivered to this thread as events; a plain sleep would leave
            // them queued.
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        }
        ASSERT_TRUE(idle()) << "the workers did not finish";
    }

    // A MIDI port applied as the program does, its outcome awaited.
    common::Status apply_mtc_port(std::string_view port) {
        // The outcome is held by a shared pointer because the callback may still run after this
        // function has returned, if settle() gave up first. In that case the caller gets the "no
        // outcome" error rather than a status that was never set.
        auto outcome = std::make_shared<std::optional<common::Status>>();
        app::apply_mtc_port(shell.outputs, port, [outcome](const common::Status& status) { *outcome = status; });
        settle();
        return outcome->value_or(common::Error{"no outcome"});
    }

    // Each step runs in its own later turn of the window's event loop. A property set in one step,
    // such as the device or mute, has therefore reached its handler by the time the next step
    // looks at the effect.
    void run_steps(std::vector<std::function<void()>> steps) {
        test_support::run_window_steps(*window, std::move(steps), 2);
    }

    // What the user's actions emit from the window markup.
    void press_connect() { QMetaObject::invokeMethod(&window->quick_window(), "try_connect"); }
    // Qt finds the signal by name and argument type at run time, so a signal renamed in the markup
    // must be renamed here too; the compiler will not notice. The index is passed on unchecked,
    // which lets a test send a row that does not exist.
    void click_channel(int index) {
        QMetaObject::invokeMethod(&window->quick_window(), "channel_toggled", Q_ARG(int, index));
    }
    void move_gain(double value) {
        QMetaObject::invokeMethod(&window->quick_window(), "gain_changed", Q_ARG(double, value));
    }
    // The markup's signal takes a QString, and the argument type must match exactly for Qt to find
    // it, hence the conversion from UTF-8 before the call.
    void edit_artnet_target(const std::string& text) {
        QMetaObject::invokeMethod(&window->quick_window(), "artnet_target_changed",
                                  Q_ARG(QString, QString::fromStdString(text)));
    }
    void edit_user_bits(const std::string& text) {
        QMetaObject::invokeMethod(&window->quick_window(), "user_bits_changed",
                                  Q_ARG(QString, QString::fromStdString(text)));
    }
    void choose_drop_frame(const std::string& choice) {
        QMetaObject::invokeMethod(&window->quick_window(), "drop_frame_changed",
                                  Q_ARG(QString, QString::fromStdString(choice)));
    }
    // The choice is made on the JACK worker: awaited, unless the test holds the JACK server.
    void choose_mtc_port(const std::string& port, bool awaited = true) {
        QMetaObject::invokeMethod(&window->quick_window(), "mtc_port_changed",
                                  Q_ARG(QString, QString::fromStdString(port)));
        // With awaited false the choice is merely handed over, and the caller can watch the window
        // while the JACK worker is still held up.
        if (awaited) {
            settle();
        }
    }
    // Sets the row and then the name, as a choice in the list does. A name that is not listed
    // gives row -1 but is still set, which is how the tests choose a device that has gone. Setting
    // the name already shown is no change, so no handler runs.
    void pick_device(const std::string& name) {
        const auto rows = rows_of(*shell.scan.model);
        const auto it = std::find(rows.begin(), rows.end(), name);
        window->set_current_device_index(it == rows.end() ? -1 : static_cast<int>(it - rows.begin()));
        window->set_current_device(name);
    }

    // Runs the event loop (nested, from inside a step) for `span`.
    static void keep_running(std::chrono::milliseconds span) {
        // The nested loop lets timers, handlers and worker results run while the step itself
        // stands still. The precise timer keeps the span to about a millisecond, where a coarse
        // one may be off by some percent.
        QEventLoop loop;
        QTimer::singleShot(span, Qt::PreciseTimer, &loop, &QEventLoop::quit);
        loop.exec();
    }

    // A click on channel 0 every 10 ms while it lives, noting the longest wait between two.
    struct ClickEvery10ms {
        // The timer's callback holds this object's address and the fixture's, so the object must
        // stay where it was built and end before the fixture does. The timer is a member and stops
        // with it.
        explicit ClickEvery10ms(ShellTest& test) {
            QObject::connect(&ticks, &QTimer::timeout, [this, &test] {
                const auto now = std::chrono::steady_clock::now();
                // A blocked UI thread delivers no ticks, so the block shows up as one long gap:
                // 700 ms without events makes `longest` at least 700. The first gap counts from
                // the object's construction.
                longest = std::max(longest, std::chrono::duration_cast<std::chrono::milliseconds>(now - last));
                last = now;
                test.click_channel(0);
                // Counted after the click so that the total can be compared with the number of
                // saves, one for each click.
                ++clicks;
            });
            ticks.start(10);
        }
        QTimer ticks;
        std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now();
        std::chrono::milliseconds longest{0};
        int clicks = 0;
    };

    static inline std::unique_ptr<ui::Toolkit> toolkit;
    std::shared_ptr<ui::Window> window;
    std::shared_ptr<live::LiveTimecodeState> live_state;
    app::PlayoutPorts ports;
    app::Shell shell;
    // Declared after the shell and so destroyed before it: the timer that asks for scans ends
    // while the shell it was made from still exists.
    std::unique_ptr<ui::RepeatingTimer> scan;
    std::vector<settings::Settings> saved;
    std::vector<std::string> sessions;
    std::vector<std::string> started_devices;
    // While this is empty the real stream start is used; any text in it makes the next start fail
    // with that text.
    std::string stream_error;
};

// Fills the first four fields and leaves the rest at their defaults, which a test then sets one by
// one. Bit n of the mask stands for channel n, counted from 0, so 0b0110 means the second and
// third channels.
settings::Settings saved_record(std::optional<std::string> device, std::uint64_t mask, std::string code = "",
                                float gain = 1.0f) {
    return settings::Settings{std::move(device), mask, std::move(code), gain};
}

// One start-up case: the record that goes in, then the mask, toggles and stream state expected
// afterwards. `streaming` also decides whether the window should show the saved device's name or
// none.
struct RestoreRow {
    const char* name;
    settings::Settings saved;
    std::uint64_t mask;
    std::vector<bool> toggles;
    bool streaming;
};

TEST_F(ShellTest, RestoreFitsTheSavedMaskToTheSavedDevice) {
    // On the stereo sink bits 2 and 3 of 0b1100 have no channel, nothing is left, and the first
    // channel is switched on instead: mask 0b01, toggles {true, false}. Mask 0 becomes 1 in the
    // same way. For the device that is gone there is no channel count to fit to, so 0b10 stays as
    // saved.
    const RestoreRow rows[] = {
        {"4 of 8 channels",
         saved_record(eight, 0b0110),
         0b0110,
         {false, true, true, false, false, false, false, false},
         true},
        {"mask beyond a stereo device", saved_record(stereo, 0b1100), 0b01, {true, false}, true},
        {"mask 0 without a device", saved_record(std::nullopt, 0), 1, {}, false},
        {"device gone", saved_record("Tessaline Gone", 0b10), 0b10, {}, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The fixture is prepared once for a test, so each row puts away the previous shell, timer
        // and records itself. Without the two clears the counts below would include the row
        // before.
        shell = app::Shell{};
        scan.reset();
        saved.clear();
        started_devices.clear();
        SetUp();
        // Capturing starts after SetUp, so the lines counted at the end of the row come from the
        // start-up. None is expected, not even for the device that is gone.
        test_support::LogCapture log(common::target_app);
        start_up(row.saved);
        EXPECT_EQ(shell.cells.channel_mask->load(), row.mask);
        EXPECT_EQ(toggles_of(*shell.channel_model), row.toggles);
        EXPECT_EQ(shell.stream.slot->has_value(), row.streaming);
        EXPECT_FALSE(shell.cells.mute->load());
        EXPECT_FALSE(window->muted());
        EXPECT_THAT(rows_of(*shell.scan.model), Contains(stereo));
        EXPECT_THAT(rows_of(*shell.scan.model), Contains(eight));
        // device_name is read just for rows that stream, since the row without a device holds no
        // value to read. A device that is gone shows no name, although the record still has one.
        const std::string shown = row.streaming ? *row.saved.device_name : "";
        EXPECT_EQ(window->current_device(), shown);
        // The first turns of the event loop leave the restored stream and mask as they are.
        run_steps({[&] {
            EXPECT_EQ(shell.cells.channel_mask->load(), row.mask);
            EXPECT_EQ(shell.stream.slot->has_value(), row.streaming);
            EXPECT_EQ(started_devices.size(), row.streaming ? 1u : 0u);
            EXPECT_THAT(saved, IsEmpty());
        }});
        EXPECT_THAT(log.lines(), IsEmpty());
    }
}

TEST_F(ShellTest, ConnectsAtStartOnlyWithTheOptionOnAndASavedCode) {
    std::vector<bool> auto_reconnect;
    // Set before start_up hands the ports to the shell. The callback writes to a vector of this
    // test, which each row clears before its own call.
    ports.link.set_auto_reconnect = [&](bool on) { auto_reconnect.push_back(on); };
    start_up(saved_record(std::nullopt, 1, "STAGE-7"));
    struct Row {
        bool option;
        const char* saved_code;
        std::vector<std::string> sessions;
    };
    // Each condition is missing once: the option in the first row, the code in the last. A session
    // is therefore expected from the middle row alone.
    const Row rows[] = {
        {false, "STAGE-7", {}},
        {true, "STAGE-7", {"STAGE-7"}},
        {true, "", {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.option ? "on, " : "off, ") + "code \"" + row.saved_code + "\"");
        sessions.clear();
        auto_reconnect.clear();
        // connect_at_start takes the code and the option from the record held by the shell, so
        // changing the record in place lets one shell serve all three rows.
        shell.saves.record->tc_live_code = row.saved_code;
        shell.saves.record->auto_reconnect = row.option;
        app::connect_at_start(shell);
        EXPECT_EQ(sessions, row.sessions);
        // The link hears the option either way: it decides what a session's end leads to.
        EXPECT_THAT(auto_reconnect, ElementsAre(row.option));
    }
}

TEST_F(ShellTest, RestoreSeedsCodeAndGainAndSelectsTheSavedRow) {
    // The gain 0.5 is exact in binary, so comparing the floats for equality holds after its way
    // through the window and the cell.
    start_up(saved_record(eight, 1, "STAGE-7", 0.5f));
    EXPECT_EQ(window->tc_live_code(), "STAGE-7");
    EXPECT_EQ(window->gain(), 0.5f);
    EXPECT_EQ(shell.cells.gain->load(), 0.5f);
    const auto rows = rows_of(*shell.scan.model);
    EXPECT_EQ(window->current_device_index(), std::find(rows.begin(), rows.end(), eight) - rows.begin());
}

TEST_F(ShellTest, SavedStreamThatFailsIsLoggedAndTheDeviceStillShown) {
    test_support::LogCapture log(common::target_app);
    // Set before start_up, so the saved device is found in the list but its stream is refused.
    // That differs from a device that is gone: here the name and its row stay visible and one
    // error line is written, while the channel toggles stay empty for want of a stream.
    stream_error = "device busy";
    start_up(saved_record(eight, 0b11));
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].level, spdlog::level::err);
    EXPECT_EQ(log.lines()[0].message, "saved audio stream failed: device busy");
    EXPECT_FALSE(shell.stream.slot->has_value());
    EXPECT_THAT(toggles_of(*shell.channel_model), IsEmpty());
    EXPECT_EQ(window->current_device(), eight);
    EXPECT_GE(window->current_device_index(), 0);
}

TEST_F(ShellTest, HandlersActOnTheOutputAndSaveEveryChange) {
    start_up(saved_record(std::nullopt, 0, "CODE1"));
    // The numbers run on from step to step. The device choice is the first save, with mask 1; the
    // clicks on 2, 0, 70 and 2 give 0b101, 0b100, 0b100 and 0 and bring the count to 5; the gain
    // makes 6. Inserting a step that saves shifts every later count.
    run_steps({
        [&] { pick_device(eight); },
        [&] {
            settle();
            ASSERT_EQ(saved.size(), 1u);
            EXPECT_EQ(saved.back().device_name, eight);
            EXPECT_EQ(saved.back().channel_mask, 1u);
            EXPECT_TRUE(shell.stream.slot->has_value());
            EXPECT_EQ(toggles_of(*shell.channel_model),
                      (std::vector<bool>{true, false, false, false, false, false, false, false}));
            click_channel(2);
            EXPECT_EQ(shell.cells.channel_mask->load(), 0b101u);
            click_channel(0);
            EXPECT_EQ(shell.cells.channel_mask->load(), 0b100u);
            click_channel(70);  // not a row: nothing flips, the mask is saved all the same
            EXPECT_EQ(shell.cells.channel_mask->load(), 0b100u);
            click_channel(2);  // the last one off: silent everywhere, and 0 is what is saved
            EXPECT_EQ(shell.cells.channel_mask->load(), 0u);
            ASSERT_EQ(saved.size(), 5u);
            EXPECT_EQ(saved.back().channel_mask, 0u);
            move_gain(1.5);
            EXPECT_EQ(shell.cells.gain->load(), 1.5f) << "stored as moved; the render callback limits it";
            EXPECT_EQ(saved.back().gain, 1.5f);
            // Muting is a property change, so its handler runs in a later turn and the cell is
            // checked in the next step. The clicks and the gain above are emitted directly and can
            // be checked at once.
            window->set_muted(true);
        },
        [&] {
            EXPECT_TRUE(shell.cells.mute->load());
            EXPECT_EQ(saved.size(), 6u) << "mute is not saved";
            window->set_tc_live_code("CODE2");
        },
        [&] {
            EXPECT_EQ(saved.back().tc_live_code, "CODE2");
            EXPECT_THAT(sessions, IsEmpty()) << "a changed code starts nothing by itself";
            // Two presses with the same code must ask for two sessions: the shell does not drop
            // the second as a repeat.
            press_connect();
            press_connect();
            EXPECT_THAT(sessions, ElementsAre("CODE2", "CODE2"));
            window->set_tc_live_code("");
        },
        [&] {
            press_connect();
            EXPECT_EQ(sessions.size(), 2u) << "an empty code connects nothing";
        },
    });
}

TEST_F(ShellTest, TheArtNetTargetDrivesTheSenderAndABadOneIsShownLoggedAndKept) {
    auto record = saved_record(std::nullopt, 0);
    record.artnet_target = "127.0.0.1:9";  // loopback only, the discard port
    test_support::LogCapture log(common::target_app);
    start_up(record);
    EXPECT_EQ(shell.outputs.artnet->target(), "127.0.0.1:9");
    EXPECT_EQ(window->artnet_target(), "127.0.0.1:9");
    EXPECT_EQ(window->artnet_note(), "");

    // 300 is beyond the 255 an address part can hold, so the text is refused. Sender, note, record
    // and log are all updated during the call, which is why nothing is awaited here.
    edit_artnet_target("127.0.0.300");
    EXPECT_EQ(shell.outputs.artnet->target(), std::nullopt) << "a bad target sends to none, not to the old one";
    EXPECT_EQ(window->artnet_note(),
              "Art-Net target \"127.0.0.300\" is not an IPv4 address; expected an IPv4 address such as "
              "2.255.255.255 or 192.168.1.20, optionally with :port");
    ASSERT_FALSE(saved.empty());
    EXPECT_EQ(saved.back().artnet_target, "127.0.0.300") << "kept for the user to correct";
    ASSERT_FALSE(log.lines().empty());
    EXPECT_EQ(log.lines().back().level, spdlog::level::warn);
    EXPECT_EQ(log.lines().back().message, window->artnet_note());

    edit_artnet_target("127.0.0.2:6455");
    EXPECT_EQ(shell.outputs.artnet->target(), "127.0.0.2:6455");
    EXPECT_EQ(window->artnet_note(), "");
    edit_artnet_target("");
    EXPECT_EQ(shell.outputs.artnet->target(), std::nullopt);
    EXPECT_EQ(saved.back().artnet_target, "");
}

// The user bits reach the render callback's cell; a bad choice is refused with the reason, logged, and the
// last good one plays on (a typo must not take the date off the cameras' recordings).
TEST_F(ShellTest, TheUserBitsReachTheRenderCellAndABadChoiceIsRefusedWithTheReason) {
    auto record = saved_record(std::nullopt, 0);
    record.user_bits = "date:+0100";
    test_support::LogCapture log(common::target_app);
    start_up(record);
    // Reads and unpacks the atomic cell afresh on each call, so the checks see the value the
    // render callback would pick up at that moment.
    const auto cell = [&] { return ltc::unpack_user_bits(shell.cells.options->user_bits.load()); };
    EXPECT_EQ(ltc::user_bits_text(cell()), "date:+0100");
    EXPECT_EQ(window->user_bits(), "date:+0100");

    // The text has seven characters where four are wanted. The note must name both the reason and
    // the choice that stays in force, date:+0100.
    edit_user_bits("text:TOOLONG");
    EXPECT_EQ(ltc::user_bits_text(cell()), "date:+0100");
    EXPECT_EQ(window->user_bits_note(),
              "user bits \"text:TOOLONG\": text: takes four printable ASCII characters, "
              "e.g. text:CAM1; the user bits stay date:+0100");
    ASSERT_FALSE(log.lines().empty());
    EXPECT_EQ(log.lines().back().level, spdlog::level::warn);
    EXPECT_TRUE(saved.empty() || saved.back().user_bits == "date:+0100") << "nothing new saved";

    // The digits go in as lower case and come back as hex:0000ABCD in the window and the record:
    // what is shown and saved is written anew from the parsed value, not copied from the typed
    // text.
    edit_user_bits("hex:0000abcd");
    EXPECT_EQ(cell().form, ltc::UserBitsForm::hex);
    EXPECT_EQ(cell().value, 0x0000ABCDu);
    EXPECT_EQ(window->user_bits(), "hex:0000ABCD");
    EXPECT_EQ(window->user_bits_note(), "");
    ASSERT_FALSE(saved.empty());
    EXPECT_EQ(saved.back().user_bits, "hex:0000ABCD");
    edit_user_bits("off");
    // "off" packs to 0, so a zero cell means that no user bits are sent.
    EXPECT_EQ(shell.cells.options->user_bits.load(), 0u);
    EXPECT_EQ(saved.back().user_bits, "off");

    // The machine's zone is kept for a date in the user bits.
    std::time_t now = std::time(nullptr);
    // tm_gmtoff is in seconds east of UTC and includes summer time, so a zone at UTC+1 gives 3600.
    // localtime_r fills this test's own buffer instead of one shared by the whole process.
    std::tm local{};
    ASSERT_NE(::localtime_r(&now, &local), nullptr);
    EXPECT_EQ(shell.cells.options->local_utc_offset_s.load(), local.tm_gmtoff);
}

TEST_F(ShellTest, TheDropFrameChoiceIsShownSavedAndToldToTheLiveLink) {
    auto record = saved_record(std::nullopt, 0, "CODE1");
    record.drop_frame = settings::DropFrame::yes;
    // The learnt counting is stored by code. CODE1 is also the record's current code, so the
    // automatic choice below finds "true" for it and becomes learnt_drop.
    record.drop_frame_learnt = {{"CODE1", true}};
    start_up(record);
    EXPECT_EQ(window->drop_frame(), "yes");
    const auto hint = [&] { return static_cast<live::DropFrameHint>(shell.cells.live->drop_frame_hint.load()); };
    struct Case {
        const char* choice;
        settings::DropFrame saved;
        live::DropFrameHint hint;
    };
    // The record starts at "yes", so the order no, auto, yes makes every choice differ from the
    // one before it. The fixed choices override what was learnt; the automatic one falls back on
    // it.
    for (const Case& c : {Case{"no", settings::DropFrame::no, live::DropFrameHint::always_plain},
                          Case{"auto", settings::DropFrame::automatic, live::DropFrameHint::learnt_drop},
                          Case{"yes", settings::DropFrame::yes, live::DropFrameHint::always_drop}}) {
        const std::size_t saves_before = saved.size();
        choose_drop_frame(c.choice);
        // Exactly one more save for each choice: a second one would mean that the handler had run
        // again on its own result.
        ASSERT_EQ(saved.size(), saves_before + 1) << c.choice;
        EXPECT_EQ(saved.back().drop_frame, c.saved) << c.choice;
        EXPECT_EQ(hint(), c.hint) << c.choice << ": the live link is told the counting";
    }
    EXPECT_EQ(saved.back().drop_frame_learnt, record.drop_frame_learnt) << "what was learnt is kept";
}

// MIDI timecode against the test's dummy JACK server, with a MIDI input of the test's own to send to.
TEST_F(ShellTest, TheMtcPortOpensTheJackClientAndAPortThatIsNotThereClosesIt) {
    const char* server = std::getenv("TESSALINE_TEST_JACK_SERVER");
    if (server == nullptr) {
        GTEST_SKIP() << "no test JACK server: source scripts/test-services/jack.sh first";
    }
    ::setenv("JACK_DEFAULT_SERVER", server, 1);
    // JackNoStartServer makes the call return null when no server answers, instead of letting
    // libjack launch one. JACK_DEFAULT_SERVER is set above this line because libjack looks at it
    // when a client opens, and the shell's own client must land on the same server.
    jack_client_t* sink = jack_client_open("mtc_sink", JackNoStartServer, nullptr);
    ASSERT_NE(sink, nullptr);
    ASSERT_NE(jack_port_register(sink, "in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0), nullptr);
    // JACK connects ports of active clients only, so the sink has to be activated before the shell
    // can connect to its input.
    ASSERT_EQ(jack_activate(sink), 0);
    start_up(saved_record(std::nullopt, 0));
    EXPECT_FALSE(*shell.outputs.mtc) << "no client while no port is chosen";

    test_support::LogCapture log(common::target_app);
    ASSERT_TRUE(apply_mtc_port("mtc_sink:in"));
    ASSERT_TRUE(*shell.outputs.mtc);
    EXPECT_THAT((*shell.outputs.mtc)->ports(), testing::Contains("mtc_sink:in"));
    // The connection is looked up from the sink's side, independently of what the shell's client
    // says about itself. JACK returns a null-terminated list, or null if there is no connection,
    // and the caller releases it with jack_free.
    const char** connected = jack_port_get_all_connections(sink, jack_port_by_name(sink, "mtc_sink:in"));
    ASSERT_NE(connected, nullptr);
    EXPECT_EQ(std::string(connected[0]), (*shell.outputs.mtc)->port_name());
    jack_free(connected);

    const auto refused = apply_mtc_port("nobody:in");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error_text(), "MIDI timecode: cannot send to \"nobody:in\" (no such MIDI input)");
    EXPECT_FALSE(*shell.outputs.mtc) << "a port that is not there sends to none";
    ASSERT_FALSE(log.lines().empty());
    EXPECT_EQ(log.lines().back().message, refused.error_text());
    // Any JACK client names its ports: readable UTF-8 stays as it is, controls are escaped, as device names are.
    ASSERT_FALSE(
        apply_mtc_port("Se\xc3\xb1"
                       "al\x1b[2J:in"));
    // The two bytes c3 b1 pass through unchanged, while the control byte 1b becomes the four
    // visible characters \x1b. The literals are split before "al" because an "a" straight after
    // \xb1 would be read as another hex digit of the escape.
    EXPECT_EQ(log.lines().back().message,
              "MIDI timecode: cannot send to \"Se\xc3\xb1"
              "al\\x1b[2J:in\" (no such MIDI input)");
    // Closes the client again, so the panel's part of the test starts with no port chosen.
    ASSERT_TRUE(apply_mtc_port(""));

    // The options panel: it opens, the MIDI inputs are listed, a choice is applied and saved.
    QMetaObject::invokeMethod(&window->quick_window(), "mtc_ports_wanted");
    // The list of MIDI inputs is fetched by the JACK worker; until its answer has been delivered
    // the window still holds the old list.
    settle();
    EXPECT_THAT(window->mtc_ports(), Contains("mtc_sink:in"));
    choose_mtc_port("mtc_sink:in");
    ASSERT_TRUE(*shell.outputs.mtc);
    EXPECT_EQ(saved.back().mtc_port, "mtc_sink:in");
    EXPECT_EQ(window->mtc_note(), "");
    connected = jack_port_get_all_connections(sink, jack_port_by_name(sink, "mtc_sink:in"));
    ASSERT_NE(connected, nullptr);
    jack_free(connected);
    choose_mtc_port("nobody:in");
    EXPECT_FALSE(*shell.outputs.mtc);
    EXPECT_EQ(window->mtc_note(), "MIDI timecode: cannot send to \"nobody:in\" (no such MIDI input)");
    EXPECT_EQ(saved.back().mtc_port, "nobody:in") << "kept for when the port is there";
    choose_mtc_port("");
    EXPECT_FALSE(*shell.outputs.mtc);
    EXPECT_EQ(window->mtc_note(), "");
    EXPECT_EQ(saved.back().mtc_port, "");

    // A port chosen before it exists (the DAW starts later) is taken when the panel lists it.
    choose_mtc_port("mtc_sink:late");
    EXPECT_FALSE(*shell.outputs.mtc);
    // The input appears after the choice was refused, and the port is not chosen a second time:
    // asking for the list must be enough to open the client and clear the note.
    ASSERT_NE(jack_port_register(sink, "late", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0), nullptr);
    QMetaObject::invokeMethod(&window->quick_window(), "mtc_ports_wanted");
    settle();
    EXPECT_THAT(window->mtc_ports(), Contains("mtc_sink:late"));
    EXPECT_TRUE(*shell.outputs.mtc);
    EXPECT_EQ(window->mtc_note(), "");
    jack_client_close(sink);
}

// Back to the test services' JACK server, after a test that chose its own.
void use_test_jack_server() {
    // The variable belongs to the whole process, so a test that pointed it at its own server has
    // to put it back, or later tests would look for a server that has ended. With no test server,
    // unsetting it returns libjack to its default name.
    if (const char* test_server = std::getenv("TESSALINE_TEST_JACK_SERVER")) {
        ::setenv("JACK_DEFAULT_SERVER", test_server, 1);
    } else {
        ::unsetenv("JACK_DEFAULT_SERVER");
    }
}

// A JACK server of the test's own, with the dummy back end, that the test ends and starts again.
class PrivateJack {
public:
    // The name must be the one in JACK_DEFAULT_SERVER while start() runs: jackd is started under
    // it, but the probe opens without naming a server and relies on the variable.
    explicit PrivateJack(std::string name) : name_(std::move(name)) {}
    // An ASSERT may leave a test early; the destructor still ends the jackd process then. After an
    // explicit stop() it does nothing.
    ~PrivateJack() { stop(); }
    bool start() {
        // The child sends its output to /dev/null and becomes jackd. If that fails, for instance
        // because jackd is not installed, _exit ends it without running the exit handlers or
        // flushing the buffers it shares with the test process.
        pid_ = ::fork();
        if (pid_ == 0) {
            ::setenv("JACK_NO_AUDIO_RESERVATION", "1", 1);
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 1);
            ::dup2(null, 2);
            ::execlp("jackd", "jackd", "-n", name_.c_str(), "-d", "dummy", "-r", "48000", "-p", "256", nullptr);
            ::_exit(127);
        }
        // A running process is not yet a server that answers, so readiness means that a client can
        // be opened. The 100 tries with 50 ms between them give it about 5 s. On failure pid_
        // stays set, so that stop() can still collect the child.
        for (int i = 0; i < 100; ++i) {
            if (jack_client_t* probe = jack_client_open("probe", JackNoStartServer, nullptr)) {
                jack_client_close(probe);
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    // SIGSTOP and SIGCONT: a server that hangs (a debugger, a stalled machine) and runs again.
    void pause() const { ::kill(pid_, SIGSTOP); }
    void resume() const { ::kill(pid_, SIGCONT); }
    void stop() {
        if (pid_ > 0) {
            // A process halted by SIGSTOP does not act on SIGTERM until it is continued, and
            // waitpid would then wait for good. Waiting for the child also means the old server
            // has ended before start() is called again under the same name.
            resume();
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

private:
    std::string name_;
    // -1 means that no server is running. stop() tests for a positive value before it signals,
    // because kill() reads -1 as every process the user may signal.
    pid_t pid_ = -1;
};

// A MIDI input on the current server, as a DAW would have it.
jack_client_t* open_midi_sink() {
    // Returns null if any step fails, with the client already closed; otherwise the caller owns
    // the client and closes it.
    jack_client_t* sink = jack_client_open("mtc_sink", JackNoStartServer, nullptr);
    if (sink != nullptr) {
        // JACK wants its callbacks set while the client is inactive, so this comes before
        // jack_activate. The callback has nothing to do, since the tests close the sink themselves
        // when its server has ended.
        jack_on_info_shutdown(
            sink, [](jack_status_t, const char*, void*) {}, nullptr);
    }
    if (sink != nullptr && (jack_port_register(sink, "in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0) == nullptr ||
                            jack_activate(sink) != 0)) {
        jack_client_close(sink);
        return nullptr;
    }
    return sink;
}

// The JACK server ends while MIDI timecode plays: the output says it is gone at once (a dead client still
// reports its old connection), is closed with one line, and the port is looked for again, so that MIDI
// timecode resumes by itself when the server and the port are back.
TEST_F(ShellTest, AJackServerThatEndsIsNoticedAndItsPortTakenAgainWhenBack) {
    // The process id in the name keeps two test runs on one machine from sharing a server.
    const std::string name = "tessaline-shutdown-" + std::to_string(::getpid());
    ::setenv("JACK_DEFAULT_SERVER", name.c_str(), 1);
    PrivateJack server(name);
    ASSERT_TRUE(server.start()) << "jackd did not start";
    jack_client_t* sink = open_midi_sink();
    ASSERT_NE(sink, nullptr);
    settings::Settings record = saved_record(std::nullopt, 0);
    record.mtc_port = "mtc_sink:in";
    // Turns the event loop until the condition holds or the limit is over, and returns the seconds
    // spent in both cases. The number does not say whether it succeeded, so callers test the
    // condition again afterwards.
    const auto within = [&](std::chrono::milliseconds limit, const std::function<bool()>& done) {
        const auto start = std::chrono::steady_clock::now();
        while (!done() && std::chrono::steady_clock::now() - start < limit) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        }
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    start_up(record);
    auto watch = app::start_mtc_watch(shell, window->handle());
    // A server that has only just started may turn the first client away: the watch tries again.
    within(std::chrono::seconds(5), [&] { return *shell.outputs.mtc && (*shell.outputs.mtc)->connected(); });
    ASSERT_TRUE(*shell.outputs.mtc && (*shell.outputs.mtc)->connected());
    // Capturing starts once the port is connected, so lines from early failed tries are not among
    // those examined below.
    test_support::LogCapture log(common::target_app);

    server.stop();
    // Either state counts as noticed: the watch may already have closed the client, or the client
    // is still there and reports that its server is gone.
    const double noticed_s =
        within(std::chrono::seconds(2), [&] { return !*shell.outputs.mtc || (*shell.outputs.mtc)->server_gone(); });
    EXPECT_TRUE(!*shell.outputs.mtc || (*shell.outputs.mtc)->server_gone()) << "not noticed within 2 s";
    EXPECT_FALSE(*shell.outputs.mtc && (*shell.outputs.mtc)->connected());
    // libjack lets the clients of a server that is gone be closed one at a time, before any new one opens.
    jack_client_close(sink);
    within(std::chrono::milliseconds(2500), [&] { return !*shell.outputs.mtc; });
    EXPECT_FALSE(*shell.outputs.mtc) << "the dead client is closed";
    EXPECT_THAT(log.messages(), Contains("MIDI timecode: the JACK server went away; looking for mtc_sink:in again"));

    // The server comes back under the same name, so the environment still points at it. The sink
    // must be opened anew, as the old client belonged to the server that ended.
    ASSERT_TRUE(server.start()) << "jackd did not start again";
    sink = open_midi_sink();
    ASSERT_NE(sink, nullptr);
    const double back_s =
        within(std::chrono::seconds(4), [&] { return *shell.outputs.mtc && (*shell.outputs.mtc)->connected(); });
    EXPECT_TRUE(*shell.outputs.mtc && (*shell.outputs.mtc)->connected()) << "the port is not taken again within 4 s";
    std::printf("JACK server ended: noticed after %.3f s; back: the port taken again after %.3f s\n", noticed_s,
                back_s);
    // The watch goes first, or it could take the port again after the reset. The shell's client
    // and the sink are then closed while their server still runs, and the environment is restored
    // last.
    watch.reset();
    shell.outputs.mtc->reset();
    jack_client_close(sink);
    server.stop();
    use_test_jack_server();
}

// The UI thread's longest pause while `step` runs and for `span` after it: the longest gap between the ticks
// of a 10 ms timer.
double longest_pause_s(const std::function<void()>& step, std::chrono::milliseconds span) {
    using clock = std::chrono::steady_clock;
    // Timing starts before the step, so time the step spends without turning the event loop counts
    // as part of the first gap.
    auto last = clock::now();
    clock::duration longest{};
    const auto tick = [&] {
        const auto now = clock::now();
        longest = std::max(longest, now - last);
        last = now;
    };
    QTimer ticks;
    ticks.setInterval(10);
    QObject::connect(&ticks, &QTimer::timeout, tick);
    ticks.start();
    step();
    const auto end = clock::now() + span;
    while (clock::now() < end) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    // One more tick by hand closes the last gap; a stall that reached the end of the span would
    // otherwise be missed.
    tick();
    return std::chrono::duration<double>(longest).count();
}

// A JACK server that hangs (stopped, as a debugger or a stalled machine leaves it) while the saved port is
// taken at the start and while another is chosen in the panel: the window keeps serving, nothing plays to a
// port meanwhile, and once the server runs again the latest choice is the one taken.
TEST_F(ShellTest, AHungJackServerNeverHoldsUpTheWindow) {
    const std::string name = "tessaline-hung-" + std::to_string(::getpid());
    ::setenv("JACK_DEFAULT_SERVER", name.c_str(), 1);
    PrivateJack server(name);
    ASSERT_TRUE(server.start()) << "jackd did not start";
    jack_client_t* sink = open_midi_sink();
    ASSERT_NE(sink, nullptr);
    // A second input lets the saved port and the one chosen later differ, so the connections at
    // the end show which request won.
    ASSERT_NE(jack_port_register(sink, "other", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0), nullptr);
    settings::Settings record = saved_record(std::nullopt, 0);
    record.mtc_port = "mtc_sink:in";
    // The server is halted after the sink has been opened and before the shell starts: opening a
    // client against a halted server would hold up this thread.
    server.pause();
    // Code that waits on the server would wait for good: the server runs again after 8 s whatever happens,
    // so that such code fails here rather than hangs.
    std::mutex mutex;
    std::condition_variable resumed_early;
    bool resuming = false;
    std::thread safety([&] {
        std::unique_lock lock(mutex);
        // The wait ends when the test sets `resuming` or after 8 s, and the server is resumed in
        // both cases. Testing the flag under the lock means a notification sent before the wait
        // began is not lost.
        resumed_early.wait_for(lock, std::chrono::seconds(8), [&] { return resuming; });
        server.resume();
    });
    // The measured spans last 1.5 s and 2.5 s, 4 s together, so with a responsive window the
    // server is still halted when the two checks after them run. The JACK worker is not awaited
    // here, as it cannot finish before the server resumes.
    const double at_start_s = longest_pause_s([&] { start_up(record, false); }, std::chrono::milliseconds(1500));
    auto watch = app::start_mtc_watch(shell, window->handle());
    const double at_choice_s =
        longest_pause_s([&] { choose_mtc_port("mtc_sink:other", false); }, std::chrono::milliseconds(2500));
    EXPECT_FALSE(*shell.outputs.mtc) << "nothing is taken while the server hangs";
    EXPECT_TRUE(app::mtc_request_pending(shell.outputs));
    {
        const std::lock_guard lock(mutex);
        resuming = true;
    }
    resumed_early.notify_all();
    // The thread uses the server, the mutex and the flag of this function, so it is joined before
    // the test goes on. An ASSERT between its start and this line would leave it running.
    safety.join();
    const auto start = std::chrono::steady_clock::now();
    while (!(*shell.outputs.mtc && (*shell.outputs.mtc)->connected()) &&
           std::chrono::steady_clock::now() - start < std::chrono::seconds(5)) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    const double taken_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // A connected client is not yet the end of the work: the worker may still have the overtaken
    // request to clear away, and the connections are read after that.
    settle();
    std::printf(
        "JACK server stopped: the UI thread paused at most %.3f s at the start and %.3f s at a choice; "
        "the port taken %.3f s after the server ran again\n",
        at_start_s, at_choice_s, taken_s);
    EXPECT_LT(at_start_s, 1.0) << "the start waited on the hung server";
    EXPECT_LT(at_choice_s, 1.0) << "the choice waited on the hung server";
    ASSERT_TRUE(*shell.outputs.mtc && (*shell.outputs.mtc)->connected()) << "the port is not taken within 5 s";
    // Copies the names before the list is released. A port without connections yields null from
    // JACK and so an empty vector here.
    const auto connections = [&](const char* port) {
        std::vector<std::string> names;
        if (const char** found = jack_port_get_all_connections(sink, jack_port_by_name(sink, port))) {
            for (const char** each = found; *each != nullptr; ++each) {
                names.emplace_back(*each);
            }
            jack_free(found);
        }
        return names;
    };
    EXPECT_THAT(connections("mtc_sink:other"), ElementsAre((*shell.outputs.mtc)->port_name()));
    EXPECT_THAT(connections("mtc_sink:in"), IsEmpty()) << "the overtaken start's client is closed";
    EXPECT_EQ(window->mtc_note(), "");
    watch.reset();
    shell.outputs.mtc->reset();
    jack_client_close(sink);
    server.stop();
    use_test_jack_server();
}

// No JACK server answers: the saved port is still the one shown, with the reason it does not play.
TEST_F(ShellTest, ASavedMtcPortIsShownWhenNoJackServerAnswers) {
    ::setenv("JACK_DEFAULT_SERVER", "tessaline-no-such-server", 1);
    settings::Settings record = saved_record(std::nullopt, 0);
    record.mtc_port = "daw:midi_in";
    start_up(record);
    EXPECT_EQ(window->mtc_port(), "daw:midi_in");
    EXPECT_FALSE(*shell.outputs.mtc);
    EXPECT_THAT(window->mtc_note(), testing::StartsWith("MIDI timecode: no JACK server to join"));
    // Opening the panel asks the missing server once more. The list stays empty, and the note must
    // go on giving the reason.
    QMetaObject::invokeMethod(&window->quick_window(), "mtc_ports_wanted");
    settle();
    EXPECT_THAT(window->mtc_ports(), IsEmpty());
    EXPECT_THAT(window->mtc_note(), testing::StartsWith("MIDI timecode: no JACK server to join"));
    use_test_jack_server();
}

// With verify_monitor the card's monitor is recorded beside the render's own copy, and both are decoded on
// their workers while the stream plays: the frames the test PulseAudio's monitor gave back are counted.
TEST_F(ShellTest, TheMonitorOfTheCardIsRecordedAndDecoded) {
    settings::Settings record = saved_record(stereo, 0b01, "", 0.8f);
    record.verify_monitor = true;
    const std::uint64_t origin_us = timesync::now_us();
    QTimer source;  // a live link that delivers a fresh 25 fps timeline every 40 ms
    source.callOnTimeout([this, origin_us] {
        const std::uint64_t now = timesync::now_us();
        // The position advances by 25e-6 frames per microsecond from 900000, which is 10 hours at
        // 25 fps. Two seconds after the origin, 2,000,000 µs add 50 frames, giving 900050. Using
        // the elapsed time rather than a tick count keeps the timeline steady even when the timer
        // fires late.
        live_state->ltc_timeline.store(live::SourceTimeline{
            now, 900000.0 + static_cast<double>(now - origin_us) * 25e-6, 25e-6, 25.0, 25, false, now});
    });
    // Started before the shell, so that timelines arrive while start_up settles. The timer fires
    // on this thread's event loop, which the wait below must therefore keep turning.
    source.start(40);
    start_up(record);
    ASSERT_TRUE(shell.stream.slot->has_value()) << "no stream on " << stereo;
    ASSERT_TRUE(shell.proof.monitor_tap && shell.proof.monitor_tally);
    const auto start = std::chrono::steady_clock::now();
    // Fifty frames are 2 s of timecode at 25 fps; the 5 s limit leaves room for the recording to
    // start and the decoder to lock on.
    while (std::chrono::steady_clock::now() - start < std::chrono::seconds(5) &&
           shell.proof.monitor_tally->since_start().frames_played < 50) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    source.stop();
    EXPECT_EQ(shell.proof.monitor_tap->monitor.load(), verify::OutputTap::Monitor::recording);
    const auto monitor = shell.proof.monitor_tally->since_start();
    const auto played = shell.proof.tally->since_start();
    std::printf("after %.1f s: %llu frames decoded from the monitor, %llu from the render's copy\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
                static_cast<unsigned long long>(monitor.frames_played),
                static_cast<unsigned long long>(played.frames_played));
    EXPECT_GE(monitor.frames_played, 50u) << "the monitor's LTC was not decoded";
    EXPECT_GE(played.frames_played, 50u);
}

TEST_F(ShellTest, DeviceThatIsGoneOrFailsStopsTheOldStreamFirst) {
    test_support::LogCapture log(common::target_app);
    start_up(saved_record(eight, 0b11));
    ASSERT_TRUE(shell.stream.slot->has_value());
    run_steps({
        [&] {
            pick_device("Tessaline Gone");
            EXPECT_TRUE(shell.stream.slot->has_value()) << "the change is seen on the next turn";
        },
        [&] {
            EXPECT_FALSE(shell.stream.slot->has_value()) << "the old stream goes at once";
            settle();
            EXPECT_THAT(log.messages(), ElementsAre("device not found: Tessaline Gone"));
            EXPECT_THAT(saved, IsEmpty()) << "the settings still name the old device";
            // The next device exists, so this reaches the other kind of failure: found, but its
            // stream refused. The record then names the new device, whereas a device that is not
            // found leaves the record as it was.
            stream_error = "format refused";
            pick_device(stereo);
        },
        [&] {
            settle();
            EXPECT_FALSE(shell.stream.slot->has_value());
            EXPECT_EQ(log.messages().back(), "failed to start audio stream: format refused");
            EXPECT_EQ(log.lines().back().level, spdlog::level::err);
            EXPECT_EQ(toggles_of(*shell.channel_model).size(), 8u) << "the previous device's toggles stay";
            ASSERT_EQ(saved.size(), 1u);
            EXPECT_EQ(saved.back().device_name, stereo);
            EXPECT_EQ(saved.back().channel_mask, 1u);
            // With the error cleared, a new attempt would succeed. The empty slot in the next step
            // therefore shows that no attempt was made, not that another one failed.
            stream_error.clear();
            pick_device(stereo);  // the value did not change: no call, no restart
        },
        [&] {
            settle();
            EXPECT_EQ(saved.size(), 1u);
            EXPECT_FALSE(shell.stream.slot->has_value());
        },
    });
}

TEST_F(ShellTest, TheMovingGainSliderSavesAFewTimesASecondAndAlwaysItsLastValue) {
    start_up(saved_record(std::nullopt, 1));
    run_steps({
        [&] {
            // All 40 moves happen in one turn. The first, 1/40 = 0.025, is saved at once; the
            // other 39 fall within the interval, and one trailing save carries the last of them,
            // 1.0. The cell is written on every move, so the sound does not wait for the file.
            for (int step = 1; step <= 40; ++step)
                move_gain(step / 40.0);
            EXPECT_EQ(shell.cells.gain->load(), 1.0f) << "the cell follows every step";
            ASSERT_EQ(saved.size(), 1u) << "the first step is saved at once, the rest wait";
            EXPECT_EQ(saved.back().gain, 1.0f / 40);
            // The slider rests: the last value follows within the interval.
            QEventLoop loop;
            // Waits one save interval and a margin of 150 ms for the trailing save, in a nested
            // loop because that save comes from a timer on this thread.
            QTimer::singleShot(app::gain_save_interval + std::chrono::milliseconds(150), &loop, &QEventLoop::quit);
            loop.exec();
            ASSERT_EQ(saved.size(), 2u);
            EXPECT_EQ(saved.back().gain, 1.0f);
            move_gain(0.3);  // within the interval of the trailing save: both wait
            move_gain(0.6);
            EXPECT_EQ(saved.size(), 2u);
        },
    });
    app::shut_down(shell);  // the program's end saves what still waits
    EXPECT_EQ(saved.back().gain, 0.6f);
}

TEST_F(ShellTest, AServerThatStopsAnsweringNeverFreezesTheWindow) {
    test_support::PrivatePulse server("frozen", {"Tessaline Private A", "Tessaline Private B"});
    ASSERT_TRUE(server.running());
    test_support::LogCapture log(common::target_app);
    start_up(saved_record("Tessaline Private A", 1));
    ASSERT_TRUE(shell.stream.slot->has_value());
    EXPECT_THAT(rows_of(*shell.scan.model), ElementsAre("Tessaline Private A", "Tessaline Private B"));

    server.stop();
    // Resumes the server after a while even if the window froze, so that a freeze fails the test
    // instead of hanging it.
    std::thread safety([&server] {
        // The resume comes 3 s after a whole scan period, while the step below waits for a period
        // and 300 ms. The server is thus still silent when the second scan is asked for.
        std::this_thread::sleep_for(app::device_scan_period + std::chrono::seconds(3));
        server.resume();
    });
    std::size_t saves_before = 0;
    // Held outside the steps because the clicking goes on from one step into the next; the last
    // step stops the timer and the figures are read afterwards.
    std::unique_ptr<ClickEvery10ms> clicking;
    run_steps({
        [&] {
            // Taken just before the clicking starts, so the difference at the end is made up of
            // the clicks' saves.
            saves_before = saved.size();
            clicking = std::make_unique<ClickEvery10ms>(*this);
            app::scan_devices(shell.scan);
            pick_device("Tessaline Private B");
        },
        [&] {
            EXPECT_FALSE(shell.stream.slot->has_value()) << "the old stream left the slot at once";
            keep_running(app::device_scan_period + std::chrono::milliseconds(300));
            app::scan_devices(shell.scan);  // one scan at a time: this one only notes the silence
            clicking->ticks.stop();
        },
    });
    const auto longest = clicking->longest;
    const int clicks = clicking->clicks;
    safety.join();  // the server answers again
    EXPECT_LT(longest, std::chrono::milliseconds(500)) << "the window stopped taking events";
    EXPECT_GT(clicks, 100);
    // Compared before settle(): the chosen device is saved once its start has been reported, and
    // that save would make the count one too high.
    EXPECT_EQ(saved.size(), saves_before + static_cast<std::size_t>(clicks)) << "each click was handled and saved";
    settle();
    EXPECT_TRUE(shell.stream.slot->has_value()) << "the chosen device started once the server answered";
    EXPECT_EQ(saved.back().device_name, "Tessaline Private B");
    EXPECT_THAT(rows_of(*shell.scan.model), ElementsAre("Tessaline Private A", "Tessaline Private B"));
    EXPECT_THAT(
        log.messages(),
        ElementsAre(::testing::MatchesRegex("the audio server has not answered for [5-9] s; the device list is kept")));
    app::shut_down(shell);
}

// A server that does not answer is named as such: at start-up, for a chosen device (not "device not
// found"), and once for a run of scans, whose list is kept.
TEST_F(ShellTest, AnAudioServerThatDoesNotAnswerIsNamedInTheLog) {
    const std::string no_answer = "the audio server did not answer: unable to initialize audio backend";
    // Switches both ports between the real server and one that does not answer. The ports hold
    // references to this and the other locals, which is why shut_down is called before the test
    // returns.
    bool answering = false;
    const auto real_list = ports.list_output_devices;
    const auto real_find = ports.find_output_device;
    ports.list_output_devices = [&]() -> common::Result<std::vector<std::string>> {
        return answering ? real_list() : common::Error{no_answer};
    };
    ports.find_output_device = [&](std::string_view name) -> common::Result<std::optional<app::OutputDevice>> {
        return answering ? real_find(name) : common::Error{no_answer};
    };
    test_support::LogCapture log(common::target_app);
    answering = true;
    // start_up is not used because the server has to fall silent between the first list and the
    // saved device's restart. No scan timer runs here either, so every scan is one the test asks
    // for and the log lines can be counted exactly.
    shell = app::make_shell(saved_record(stereo, 1), live_state, ports);
    app::seed_window(shell, *window);
    settle();
    const auto rows_before = rows_of(*shell.scan.model);
    ASSERT_THAT(rows_before, Contains(stereo));
    answering = false;
    app::restart_saved_device(shell, *window);
    app::install_handlers(shell, *window);
    settle();
    EXPECT_THAT(log.messages(), ElementsAre("saved audio stream failed: " + no_answer));
    EXPECT_FALSE(shell.stream.slot->has_value());

    run_steps({
        [&] { pick_device(stereo); },
        [&] {
            settle();
            EXPECT_EQ(log.messages().back(), no_answer);
            EXPECT_FALSE(shell.stream.slot->has_value());
            EXPECT_THAT(saved, IsEmpty()) << "the settings keep the device";
            // The log holds two lines by now, the saved stream's and the chosen device's. Three
            // silent scans add one, making 3; a scan that succeeds adds none; the next silent one
            // makes 4. Each scan is settled before the next, since a scan asked for while another
            // waits would not run.
            for (int i = 0; i < 3; ++i) {
                app::scan_devices(shell.scan);
                settle();
            }
            EXPECT_EQ(rows_of(*shell.scan.model), rows_before) << "the list is kept";
            EXPECT_EQ(log.messages().size(), 3u) << "one line for the scans";
            answering = true;
            app::scan_devices(shell.scan);
            settle();
            answering = false;
            app::scan_devices(shell.scan);
            settle();
            EXPECT_EQ(log.messages().size(), 4u) << "a new line once the server answered in between";
            EXPECT_EQ(log.messages().back(), no_answer);
        },
    });
    app::shut_down(shell);
}

TEST_F(ShellTest, AScanThatThrowsIsLoggedAndTheNextScanRuns) {
    const auto real_list = ports.list_output_devices;
    int calls = 0;
    ports.list_output_devices = [&calls, real_list] {
        // Start-up makes the first call and fills the list, the second throws, and the third works
        // again. The closing check for exactly 3 calls shows that the failed scan did not block
        // the one after it.
        if (++calls == 2) {
            throw std::runtime_error("the server sent a list that cannot be read");
        }
        return real_list();
    };
    test_support::LogCapture log(common::target_app);
    start_up(saved_record(stereo, 1));
    const auto rows_before = rows_of(*shell.scan.model);
    ASSERT_THAT(rows_before, Contains(stereo));
    app::scan_devices(shell.scan);
    settle();
    EXPECT_EQ(rows_of(*shell.scan.model), rows_before) << "the list is kept";
    EXPECT_THAT(log.messages(), Contains("audio worker job failed: the server sent a list that cannot be read"));
    app::scan_devices(shell.scan);  // not held back as if the failed scan were still waiting
    settle();
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(rows_of(*shell.scan.model), rows_before);
    app::shut_down(shell);
}

// The link's figures as the session writes them reach the details over the status line on the status refresh.
TEST_F(ShellTest, TheLinksFiguresReachTheWindowsDetailsOnTheStatusRefresh) {
    start_up(settings::Settings{});
    const auto refresh = app::start_status_refresh(app::output_watch(shell), window->handle());
    // Writes the figures in the units the session uses: 240,000 µs shows as 240 ms, 1,200 µs as
    // ±1.2 ms and 20 permille as 2 %. Half the round trip, 120 ms, is stored as the delay taken
    // out in both cases, but it appears in the text only when the flag is set.
    const auto connect_with = [&](std::uint32_t round_trip_us, bool delay_taken_out) {
        live_state->link_status.store(static_cast<std::uint8_t>(live::LinkStatus::Connected));
        live_state->round_trip_us.store(round_trip_us);
        live_state->jitter_us.store(1'200);
        live_state->probes_lost_permille.store(20);
        live_state->payloads_late.store(3);
        live_state->link_grade.store(static_cast<std::uint8_t>(timesync::LinkGrade::poor));
        live_state->compensate_network_delay.store(delay_taken_out);
        live_state->delay_taken_out_us.store(round_trip_us / 2);
    };
    // Two periods and a little more guarantee that a whole refresh falls after the change,
    // wherever in its period the timer stood.
    const auto two_refreshes = 2 * app::status_refresh_period + std::chrono::milliseconds(20);
    std::vector<std::string> seen;
    run_steps({[&] {
        keep_running(two_refreshes);
        seen.push_back(window->link_details());
        connect_with(240'000, false);
        keep_running(two_refreshes);
        seen.push_back(window->link_details());
        connect_with(240'000, true);
        keep_running(two_refreshes);
        seen.push_back(window->link_details());
        // The status still says Connected, so the loss has to take precedence over the figures,
        // which are also still set.
        live_state->link_lost.store(true);
        keep_running(two_refreshes);
        seen.push_back(window->link_details());
        // link_lost stays true here: an idle link reads "No link" whatever the other cells hold.
        live_state->link_status.store(static_cast<std::uint8_t>(live::LinkStatus::Idle));
        keep_running(two_refreshes);
        seen.push_back(window->link_details());
    }});
    EXPECT_EQ(seen, (std::vector<std::string>{
                        "No link",
                        "Round trip 240 ms · jitter ±1.2 ms · 2 % lost, 3 late · poor link",
                        "Round trip 240 ms · jitter ±1.2 ms · 2 % lost, 3 late · poor link\n"
                        "Delay taken out 120 ms · sites agree within ±120 ms",
                        "Link lost: nothing heard from the service",
                        "No link",
                    }));
    // The hover shows what the shell wrote.
    EXPECT_EQ(window->quick_window().findChild<QObject*>("link_details_tip")->property("text").toString(), "No link");
}

// The program's save port is copied into every handler and into the gain's trailing save: whichever copy
// saves first keeps the unreadable file aside, and no copy does so again over the saved text.
TEST(SystemPorts, EveryCopyOfTheSavePortSharesWhatTheLoadFound) {
    namespace fs = std::filesystem;
    const fs::path config = fs::temp_directory_path() / ("shell_ports_" + std::to_string(::getpid()));
    fs::remove_all(config);
    const char* old_xdg = std::getenv("XDG_CONFIG_HOME");
    // The value is copied because the setenv below may invalidate the pointer getenv returned.
    // After that the pointer just tells whether the variable was set at all.
    const std::string restore_xdg = old_xdg ? old_xdg : "";
    ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    const fs::path file = settings::settings_file(config);
    fs::create_directories(file.parent_path());
    // The text breaks off after the comma, so it cannot be parsed. The temporary stream is closed
    // at the end of the statement, and the file is complete on disk before it is loaded.
    std::ofstream(file) << R"({"gain": 0.25,)";

    auto loaded = settings::load();
    EXPECT_TRUE(loaded.file.keep_aside);
    const auto ports = app::system_ports(std::move(loaded.file), {});
    // Copied before either has saved, the order in which copies that each kept their own note
    // would go wrong: the second would still believe the file unreadable and put the first save's
    // text in the place of the kept one.
    const auto copy = ports.save_settings;
    ports.save_settings(saved_record("Out", 1));
    copy(saved_record("Out", 3, "", 0.75f));
    std::stringstream kept;
    // += appends to the file name without a separator, so the kept file lies beside the settings
    // file with .bad after its full name.
    kept << std::ifstream(fs::path(file) += ".bad").rdbuf();
    EXPECT_EQ(kept.str(), R"({"gain": 0.25,)") << "the unreadable file, not the first save's";
    // The second save, mask 3 and gain 0.75, must be what a fresh load reads: keeping the old file
    // aside must not stop later saves from replacing the settings.
    EXPECT_EQ(settings::load().settings, saved_record("Out", 3, "", 0.75f));

    // A variable that was not set before is removed rather than left empty, so that later tests
    // find the environment as it was.
    old_xdg ? ::setenv("XDG_CONFIG_HOME", restore_xdg.c_str(), 1) : ::unsetenv("XDG_CONFIG_HOME");
    fs::remove_all(config);
}

}  // namespace
