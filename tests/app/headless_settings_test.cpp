// What a run without a window plays: the command line's choices over settings.json at the start, and on
// SIGHUP the file's edits over both.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "app/core/playout.hpp"
#include "app/headless/headless.hpp"

namespace {

settings::Settings file() {
    settings::Settings saved;
    saved.device_name = "Desk Speakers";
    saved.channel_mask = 0b1;
    saved.tc_live_code = "SAVED";
    saved.gain = 0.25f;
    saved.hold_over_s = 4.0;
    saved.auto_reconnect = true;
    saved.ltc_offset_ms = -2.0;
    saved.artnet_target = "2.255.255.255";
    return saved;
}

TEST(HeadlessSettings, NoOptionsPlayTheFileAsItIs) { EXPECT_EQ(app::with_overrides(file(), {}), file()); }

TEST(HeadlessSettings, EachOptionReplacesItsValueOnly) {
    const auto line = cli::read_command_line(std::vector<std::string>{
        "--headless", "--device", "USB Audio", "--channels", "2,4", "--no-auto-reconnect", "--artnet=",  // off
        "--mtc", "daw:midi_in", "--status-listen", "127.0.0.1:8750", "--user-bits", "date:+0100", "--stopped-output",
        "still", "--drop-frame", "yes", "--compensate-network-delay"});
    ASSERT_EQ(line.request, cli::Request::headless) << line.text;
    const settings::Settings run = app::with_overrides(file(), line.headless);
    settings::Settings expected = file();
    expected.user_bits = "date:+0100";
    expected.device_name = "USB Audio";
    expected.channel_mask = 0b1010;
    expected.auto_reconnect = false;
    expected.artnet_target = "";
    expected.mtc_port = "daw:midi_in";
    expected.status_listen = "127.0.0.1:8750";
    expected.stopped_output = settings::StoppedOutput::still;
    expected.drop_frame = settings::DropFrame::yes;
    expected.compensate_network_delay = true;
    EXPECT_EQ(run, expected);
}

TEST(HeadlessSettings, GainInDecibelsBecomesTheLinearLevel) {
    struct Case {
        double db;
        float gain;
    };
    for (const Case& c : {Case{0.0, 1.0f}, Case{-6.0, 0.501187f}, Case{-20.0, 0.1f}, Case{-120.0, 1e-6f},
                          Case{-std::numeric_limits<double>::infinity(), 0.0f}}) {
        const std::string db = std::isfinite(c.db) ? std::to_string(c.db) : "-inf";
        const auto line = cli::read_command_line(std::vector<std::string>{"--headless", "--gain-db", db});
        ASSERT_EQ(line.request, cli::Request::headless) << line.text;
        EXPECT_NEAR(app::with_overrides(file(), line.headless).gain, c.gain, 1e-6) << c.db << " dB";
    }
}

// The run started with --channels 2,4 and --live-code 127 over the file; then the file is edited.
TEST(HeadlessSettings, AnEditOfTheFileWinsOnlyWhereTheFileChanged) {
    cli::HeadlessOptions options;
    options.set(&settings::Settings::channel_mask, std::uint64_t{0b1010});
    options.set(&settings::Settings::tc_live_code, "127");
    options.set(&settings::Settings::mtc_port, "daw:midi_in");
    const settings::Settings before = file();
    const settings::Settings playing = app::with_overrides(before, options);

    settings::Settings unchanged = before;
    EXPECT_EQ(app::with_file_edits(playing, before, unchanged), playing) << "a reload of the same file changes nothing";

    settings::Settings edited = before;
    edited.channel_mask = 0b100000;  // over --channels
    edited.gain = 0.5f;
    edited.artnet_target = "10.0.0.9";
    edited.status_token = "a-token-added-by-hand";  // the endpoint starts again with it
    edited.user_bits = "text:CAM2";
    edited.stopped_output = settings::StoppedOutput::still;
    const settings::Settings reloaded = app::with_file_edits(playing, before, edited);
    settings::Settings expected = playing;
    expected.user_bits = "text:CAM2";
    expected.channel_mask = 0b100000;
    expected.gain = 0.5f;
    expected.artnet_target = "10.0.0.9";
    expected.status_token = "a-token-added-by-hand";
    expected.stopped_output = settings::StoppedOutput::still;
    EXPECT_EQ(reloaded, expected) << "the live code and MIDI port of the command line stay: the file's were not edited";

    // A device taken out of the file stops the output rather than keep the old one.
    edited.device_name.reset();
    EXPECT_FALSE(app::with_file_edits(playing, before, edited).device_name.has_value());
}

// Every field the file can edit is taken, but for what the run learnt of the sources' counting: the file
// holds what the run saved of it, and a save that failed must not bring back an older table.
TEST(HeadlessSettings, AReReadTakesEveryEditButTheLearntCounting) {
    settings::Settings playing = file();
    playing.drop_frame_learnt = {{"127", true}};
    settings::Settings edited;
    edited.device_name = "USB Audio";
    edited.channel_mask = 0b100;
    edited.tc_live_code = "abc";
    edited.gain = 0.5f;
    edited.hold_over_s = 9.0;
    edited.ltc_offset_ms = 3.0;
    edited.artnet_target = "10.0.0.9";
    edited.mtc_port = "daw:midi_in";
    edited.status_listen = "127.0.0.1:8750";
    edited.status_token = "token";
    edited.user_bits = "date";
    edited.stopped_output = settings::StoppedOutput::still;
    edited.drop_frame = settings::DropFrame::no;
    edited.verify_monitor = true;
    edited.compensate_network_delay = true;
    settings::Settings expected = edited;
    expected.auto_reconnect = playing.auto_reconnect;  // the same in both files: the run's choice stays
    expected.drop_frame_learnt = playing.drop_frame_learnt;
    settings::Settings before;
    before.auto_reconnect = edited.auto_reconnect;
    edited.drop_frame_learnt = {{"127", false}, {"abc", true}};
    EXPECT_EQ(app::with_file_edits(playing, before, edited), expected);
}

// The counting of a 29.97 source: the user's choice, else what was learnt for the live code, else plain
// labels; what the live link learns is remembered for the code in use, with "auto" only.
TEST(DropFrameMemory, TheChoiceThenWhatWasLearntThenTheGuess) {
    settings::Settings record;
    record.tc_live_code = "127";
    record.drop_frame_learnt = {{"127", true}, {"abc", false}};
    EXPECT_EQ(app::drop_frame_hint(record, "127"), live::DropFrameHint::learnt_drop);
    EXPECT_EQ(app::drop_frame_hint(record, "abc"), live::DropFrameHint::learnt_plain);
    EXPECT_EQ(app::drop_frame_hint(record, "new"), live::DropFrameHint::guess);
    record.drop_frame = settings::DropFrame::no;
    EXPECT_EQ(app::drop_frame_hint(record, "127"), live::DropFrameHint::always_plain);
    record.drop_frame = settings::DropFrame::yes;
    EXPECT_EQ(app::drop_frame_hint(record, "abc"), live::DropFrameHint::always_drop);

    live::LiveTimecodeState live;
    record.drop_frame = settings::DropFrame::automatic;
    record.tc_live_code = "new";
    app::tell_drop_frame_counting(live, record, "new");
    EXPECT_EQ(live.drop_frame_hint.load(), static_cast<std::uint8_t>(live::DropFrameHint::guess));
    EXPECT_FALSE(app::remember_drop_frame(live, record)) << "nothing learnt yet";
    live.drop_frame_learnt.store(static_cast<std::uint8_t>(live::LearntCounting::drop));
    EXPECT_TRUE(app::remember_drop_frame(live, record));
    EXPECT_EQ(record.drop_frame_learnt.at("new"), true);
    EXPECT_EQ(app::drop_frame_hint(record, "new"), live::DropFrameHint::learnt_drop) << "the next connect knows";
    live.drop_frame_learnt.store(static_cast<std::uint8_t>(live::LearntCounting::drop));
    EXPECT_FALSE(app::remember_drop_frame(live, record)) << "the same again changes nothing";

    record.drop_frame = settings::DropFrame::no;
    live.drop_frame_learnt.store(static_cast<std::uint8_t>(live::LearntCounting::plain));
    EXPECT_FALSE(app::remember_drop_frame(live, record)) << "a set counting is not overwritten by what is learnt";
    EXPECT_EQ(record.drop_frame_learnt.at("new"), true);

    // A full table makes room for the code in use.
    record.drop_frame = settings::DropFrame::automatic;
    for (std::size_t i = 0; record.drop_frame_learnt.size() < settings::max_learnt_codes; ++i) {
        record.drop_frame_learnt["code" + std::to_string(i)] = false;
    }
    record.tc_live_code = "latest";
    live.drop_frame_learnt.store(static_cast<std::uint8_t>(live::LearntCounting::plain));
    EXPECT_TRUE(app::remember_drop_frame(live, record));
    EXPECT_EQ(record.drop_frame_learnt.size(), settings::max_learnt_codes);
    EXPECT_EQ(record.drop_frame_learnt.at("latest"), false);
}

}  // namespace
