// The status line's words for each thing the outputs can be doing, and the read-out's timecode from the
// timeline the LTC holds over on.
#include <chrono>
#include <cmath>
#include <thread>

#include <gtest/gtest.h>

#include "app/core/output_status.hpp"
#include "app/core/output_story.hpp"
#include "live/timeline_play.hpp"
#include "ltc/frame_rate.hpp"

namespace {

using live::OutputState;
using live::OutputStreamError;

live::SourceTimeline timeline(double fps, std::uint8_t labels, bool drop_frame, std::uint64_t updated_us) {
    // The position is a count of frames, so drop-frame changes it: ten hours are 1,078,920 frames
    // with 30 drop-frame labels, against 1,080,000 without dropping.
    const auto ten_o_clock = static_cast<double>(ltc::frames_of({10, 0, 0, 0}, labels, drop_frame));
    return live::SourceTimeline{1'000'000, ten_o_clock, fps * 1e-6, fps, labels, drop_frame, updated_us};
}

TEST(OutputStatus, SaysWhatGoesOutAndWhy) {
    // One situation and both strings it must give. Designated initialisers name only the inputs
    // that matter to a row; the rest keep their defaults.
    struct Row {
        const char* name;
        app::OutputStatusInputs in;
        const char* text;
        // The text without the figures that move by themselves: time held, time to the next try,
        // the ± bound. It changes only when the situation does, so the attempt number stays in it.
        const char* state_key;
    };
    // Last updated at 9 s. The hold-over rows put now_us 200'001 µs past that plus the time
    // expected in the text, so the first 200 ms after an update do not count as held. In the
    // "holding" row 3.26 s shows as 3.3 s; counted from the update itself it would be 3.46 s and
    // show as 3.5 s. Durations under ten seconds carry one decimal and longer ones none, hence
    // "1.0 s of 5.0 s" but "12 s of 60 s". The next try is 16 s less 12 s, so 4.0 s.
    const auto tl2997 = timeline(30000.0 / 1001.0, 30, true, 9'000'000);
    // The rows also fix which input wins. A stream that is not running or has an error makes the
    // output silent even when the state says locked. User bits and a bad verdict show while locked
    // or holding over and are dropped when muted, whereas the Art-Net target shows beside a silent
    // output too, as it needs no audio device. A bad verdict goes in front of the state; the
    // targets, link loss and reconnecting go behind it. Without a time for the next try, only the
    // attempt number is given.
    const Row rows[] = {
        {"no stream",
         {.stream_running = false, .state = OutputState::locked},
         "Silent · no device",
         "Silent · no device"},
        {"device gone",
         {.stream_running = true, .state = OutputState::locked, .stream_error = OutputStreamError::device_gone},
         "Silent · device lost",
         "Silent · device lost"},
        {"stream failed",
         {.stream_running = true, .stream_error = OutputStreamError::failed},
         "Silent · audio stream error",
         "Silent · audio stream error"},
        {"nothing yet", {.stream_running = true}, "Silent · no timecode", "Silent · no timecode"},
        {"stale",
         {.stream_running = true, .state = OutputState::stale},
         "Silent · timecode stopped",
         "Silent · timecode stopped"},
        {"muted", {.stream_running = true, .state = OutputState::muted}, "Silent · muted", "Silent · muted"},
        {"no channel",
         {.stream_running = true, .state = OutputState::no_channel},
         "Silent · no channel selected",
         "Silent · no channel selected"},
        {"locked 29.97 DF",
         {.stream_running = true, .state = OutputState::locked, .timeline = tl2997},
         "Locked · 29.97 fps DF",
         "Locked · 29.97 fps DF"},
        {"locked 23.976",
         {.stream_running = true, .state = OutputState::locked, .timeline = timeline(24000.0 / 1001.0, 24, false, 1)},
         "Locked · 23.976 fps",
         "Locked · 23.976 fps"},
        {"locked 25",
         {.stream_running = true, .state = OutputState::locked, .timeline = timeline(25, 25, false, 1)},
         "Locked · 25 fps",
         "Locked · 25 fps"},
        {"holding",
         {.stream_running = true,
          .state = OutputState::holding_over,
          .timeline = tl2997,
          .now_us = 9'000'000 + 200'001 + 3'260'000,
          .hold_over_us = 10'000'000},
         "Holding over · 3.3 s of 10 s",
         "Holding over"},
        {"holding, reconnecting",
         {.stream_running = true,
          .state = OutputState::holding_over,
          .timeline = tl2997,
          .now_us = 9'000'000 + 200'001 + 12'000'000,
          .hold_over_us = 60'000'000,
          .reconnect_attempt = 3,
          .reconnect_at_us = 9'000'000 + 200'001 + 16'000'000},
         "Holding over · 12 s of 60 s · reconnecting, attempt 3, next try in 4.0 s",
         "Holding over · reconnecting, attempt 3"},
        {"Art-Net beside the LTC",
         {.stream_running = true,
          .state = OutputState::locked,
          .timeline = timeline(25, 25, false, 1),
          .artnet_to = "2.255.255.255"},
         "Locked · 25 fps · Art-Net to 2.255.255.255",
         "Locked · 25 fps · Art-Net to 2.255.255.255"},
        {"all three",
         {.stream_running = true,
          .state = OutputState::locked,
          .timeline = timeline(25, 25, false, 1),
          .artnet_to = "2.255.255.255",
          .mtc_to = "system:midi_playback_1"},
         "Locked · 25 fps · Art-Net to 2.255.255.255 · MTC to system:midi_playback_1",
         "Locked · 25 fps · Art-Net to 2.255.255.255 · MTC to system:midi_playback_1"},
        {"Art-Net alone",
         {.stream_running = false, .artnet_to = "10.0.0.9:6455"},
         "Silent · no device · Art-Net to 10.0.0.9:6455",
         "Silent · no device · Art-Net to 10.0.0.9:6455"},
        {"Art-Net through a hold-over",
         {.stream_running = true,
          .state = OutputState::holding_over,
          .timeline = tl2997,
          .now_us = 9'000'000 + 200'001 + 1'000'000,
          .hold_over_us = 5'000'000,
          .reconnect_attempt = 2,
          .artnet_to = "2.255.255.255"},
         "Holding over · 1.0 s of 5.0 s · Art-Net to 2.255.255.255 · reconnecting, attempt 2",
         "Holding over · Art-Net to 2.255.255.255 · reconnecting, attempt 2"},
        {"user bits while the LTC plays",
         {.stream_running = true,
          .state = OutputState::locked,
          .timeline = timeline(25, 25, false, 1),
          .artnet_to = "2.255.255.255",
          .user_bits = "date 2027-01-03 +0100 clock time"},
         "Locked · 25 fps · UB date 2027-01-03 +0100 clock time · Art-Net to 2.255.255.255",
         "Locked · 25 fps · UB date 2027-01-03 +0100 clock time · Art-Net to 2.255.255.255"},
        {"user bits through a hold-over",
         {.stream_running = true,
          .state = OutputState::holding_over,
          .timeline = tl2997,
          .now_us = 9'000'000 + 200'001 + 1'000'000,
          .hold_over_us = 5'000'000,
          .user_bits = "text \"CAM1\""},
         "Holding over · 1.0 s of 5.0 s · UB text \"CAM1\"",
         "Holding over · UB text \"CAM1\""},
        {"no user bits while silent",
         {.stream_running = true, .state = OutputState::muted, .user_bits = "hex 0000ABCD"},
         "Silent · muted",
         "Silent · muted"},
        {"not verified: no LTC",
         {.stream_running = true,
          .state = OutputState::locked,
          .timeline = timeline(25, 25, false, 1),
          .verdict = verify::Verdict::no_ltc},
         "Not verified · no LTC on the output · Locked · 25 fps",
         "Not verified · no LTC on the output · Locked · 25 fps"},
        {"not verified through a hold-over",
         {.stream_running = true,
          .state = OutputState::holding_over,
          .timeline = tl2997,
          .now_us = 9'000'000 + 200'001 + 1'000'000,
          .hold_over_us = 5'000'000,
          .verdict = verify::Verdict::wrong_label},
         "Not verified · wrong timecode on the output · Holding over · 1.0 s of 5.0 s",
         "Not verified · wrong timecode on the output · Holding over"},
        {"muted is not judged",
         {.stream_running = true, .state = OutputState::muted, .verdict = verify::Verdict::no_ltc},
         "Silent · muted",
         "Silent · muted"},
        {"link lost",
         {.stream_running = true, .state = OutputState::stale, .link_lost = true},
         "Silent · link lost",
         "Silent · link lost"},
        {"holding over a lost link",
         {.stream_running = true,
          .state = OutputState::holding_over,
          .timeline = tl2997,
          .now_us = 9'000'000 + 200'001 + 1'000'000,
          .hold_over_us = 5'000'000,
          .link_lost = true},
         "Holding over · 1.0 s of 5.0 s · link lost",
         "Holding over · link lost"},
        // The bound of the agreement with other sites changes with the round trip: no log line for it.
        {"network delay taken out",
         {.stream_running = true,
          .state = OutputState::locked,
          .timeline = timeline(25, 25, false, 1),
          .agreement_us = 11'960},
         "Locked · 25 fps · ±12 ms",
         "Locked · 25 fps"},
        {"network delay taken out, a short path",
         {.stream_running = true,
          .state = OutputState::locked,
          .timeline = timeline(25, 25, false, 1),
          .agreement_us = 840},
         "Locked · 25 fps · ±0.8 ms",
         "Locked · 25 fps"},
        {"trying now",
         {.stream_running = true, .state = OutputState::stale, .now_us = 5, .reconnect_attempt = 1},
         "Silent · timecode stopped · reconnecting, attempt 1",
         "Silent · timecode stopped · reconnecting, attempt 1"},
    };
    for (const Row& row : rows) {
        // Adds the row's name to a failure of the checks below, which would otherwise show only
        // the two strings.
        SCOPED_TRACE(row.name);
        const auto status = app::describe_output(row.in);
        EXPECT_EQ(status.text, row.text);
        EXPECT_EQ(status.state_key, row.state_key);
        // No row sets Verdict::verified, so the mark must stay off whatever the state.
        EXPECT_FALSE(status.verified);
    }
    // The mark: only while the LTC should be heard and the decoder reads what the timeline says.
    app::OutputStatusInputs verified{
        .stream_running = true, .state = OutputState::locked, .verdict = verify::Verdict::verified};
    EXPECT_TRUE(app::describe_output(verified).verified);
    // These inputs carry no timeline, so there is no frame rate to name and the text says "LTC" in
    // its place.
    EXPECT_EQ(app::describe_output(verified).text, "Locked · LTC");
    verified.state = OutputState::muted;
    EXPECT_FALSE(app::describe_output(verified).verified);
    // Back to locked, so that the stream error alone must take the mark away in the next check.
    verified.state = OutputState::locked;
    verified.stream_error = OutputStreamError::device_gone;
    EXPECT_FALSE(app::describe_output(verified).verified);
}

// The night's story from what the status line sees, and the report with its reset.
TEST(OutputStory, TellsWhatChangedAndCountsTimeHeldAndSilent) {
    // The story writes to the tally and the event log only in this test; the other two members
    // stay null. Both objects are made fresh here, so the counts and the event list below start
    // from nothing.
    const app::OutputProof proof{nullptr, std::make_shared<verify::Tally>(),
                                 std::make_shared<verify::EventLog>(verify::EventLogOptions{}), nullptr};
    app::OutputStory story;
    // note_output takes the link status as its raw number, hence the cast. The calls below pass 0
    // for a link that is not connected, and 1 as the last argument while a reconnect is being
    // tried.
    const auto connected = static_cast<std::uint8_t>(live::LinkStatus::Connected);
    const auto tl = timeline(25, 25, false, 1);
    const app::OutputStatusInputs silent{.stream_running = true, .state = OutputState::no_timecode};
    const app::OutputStatusInputs locked{.stream_running = true, .state = OutputState::locked, .timeline = tl};
    const app::OutputStatusInputs held{
        .stream_running = true, .state = OutputState::holding_over, .timeline = tl, .hold_over_us = 5'000'000};
    const app::OutputStatusInputs lost{
        .stream_running = true, .state = OutputState::locked, .stream_error = OutputStreamError::device_gone};
    // The first call already counts as a change and gives "silent". The second gives "connected"
    // and "locked".
    app::note_output(story, proof, silent, 0, 0);
    app::note_output(story, proof, locked, connected, 0);
    // Link loss and hold-over arrive in one call, and the link's event comes first:
    // "reconnecting", then "holding_over".
    app::note_output(story, proof, held, 0, 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    // The same situation again adds the time since the last call to the time held, but no event
    // and no second episode. Without this pause and repeat, the time held would be too short to
    // check.
    app::note_output(story, proof, held, 0, 1);
    app::note_output(story, proof, locked, connected, 0);
    // The stream error gives "device_lost" and a "silent" of its own, although the state still
    // says locked.
    app::note_output(story, proof, lost, connected, 0);
    // Still silent, but for another reason: the stream no longer runs, so the cause goes from a
    // lost device to no device and "silent" is told again.
    app::note_output(story, proof, app::OutputStatusInputs{.stream_running = false}, connected, 0);
    // Recovery names the device before the output: "device_back", then "locked".
    app::note_output(story, proof, locked, connected, 0);
    std::vector<std::string> names;
    // The limit of 100 is well above the twelve events expected, so the list is complete, and it
    // is compared oldest first. A line that is not JSON or lacks "event" throws and fails the
    // test.
    for (const auto& line : proof.events->recent(100)) {
        names.push_back(nlohmann::json::parse(line).at("event").get<std::string>());
    }
    EXPECT_EQ(names,
              (std::vector<std::string>{"silent", "connected", "locked", "reconnecting", "holding_over", "connected",
                                        "locked", "device_lost", "silent", "silent", "device_back", "locked"}));
    const verify::Counts counts = proof.tally->since_start();
    EXPECT_EQ(counts.holdover_episodes, 1u);
    // The sleep lasts at least 30 ms; the bound leaves 5 ms of slack for how the time is measured.
    EXPECT_GE(counts.held_s, 0.025);
    // "connected" was told twice, but the first was the initial connection and only the second a
    // reconnection.
    EXPECT_EQ(counts.reconnections, 1u);
    EXPECT_GT(counts.silent_s[static_cast<std::size_t>(verify::SilentReason::no_timecode)], -1.0);

    const std::string before = app::report_text(proof);
    EXPECT_NE(before.find("hold-overs 1"), std::string::npos) << before;
    // The section about the reset appears only after one; before that it would repeat the figures
    // since the start.
    EXPECT_EQ(before.find("Since the reset"), std::string::npos);
    EXPECT_NE(before.find("device_back"), std::string::npos);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    app::reset_counters(proof);
    // A reset moves the base of since_reset() only. The hold-over counted earlier must stay in
    // since_start(), so the whole session can still be told.
    EXPECT_EQ(proof.tally->since_reset().holdover_episodes, 0u);
    EXPECT_EQ(proof.tally->since_start().holdover_episodes, 1u);
    const std::string after = app::report_text(proof);
    EXPECT_NE(after.find("Since the reset"), std::string::npos) << after;
    // The reset is an event too, so the log shows why the figures in the report fell.
    EXPECT_NE(after.find("counters_reset"), std::string::npos);
}

TEST(OutputStatus, TheHeldTimelineGivesTheReadOutsTimecode) {
    // 10:00:00:00 at 1 s on the process clock; 29.97 with drop-frame labels: a minute on, frames 00 and 01
    // are skipped.
    const auto tl = timeline(30000.0 / 1001.0, 30, true, 1'000'000);
    // Takes the same two steps as a hold-over: the clock time becomes a fractional frame position,
    // and the position becomes a label.
    const auto at = [&](double t_us) { return app::timecode_of(tl, live::position_at(tl, t_us)); };
    EXPECT_EQ(at(1'000'000), (live::Timecode{10, 0, 0, 0}));
    // 30 frames at 30000/1001 fps last 1.001 s, so the label's second is slightly longer than a
    // real one.
    EXPECT_EQ(at(1'000'000 + 1'001'000), (live::Timecode{10, 0, 1, 0}));
    // 1800 frames of 1'001'000 / 30 µs are 60.06 s. The label after 10:00:59:29 is 10:01:00:02, as
    // the drop skips 00 and 01. The extra 10 µs keep rounding from leaving the position just short
    // of frame 1800, which would give the label before.
    EXPECT_EQ(at(1'000'000 + 1800 * 1'001'000.0 / 30.0 + 10), (live::Timecode{10, 1, 0, 2}));
    // Across midnight the labels wrap; a position that is not finite has no label.
    const auto late = live::SourceTimeline{0, 24.0 * 3600 * 25 - 1, 25e-6, 25, 25, false, 0};
    // The timeline starts on the last frame of the day at 25 fps, number 2,159,999. 40'000 µs are
    // exactly one frame, so the position reaches 2,160,000 and must read as midnight, not as hour
    // 24.
    EXPECT_EQ(app::timecode_of(late, live::position_at(late, 40'000)), (live::Timecode{0, 0, 0, 0}));
    EXPECT_EQ(app::timecode_of(late, std::nan("")), (live::Timecode{}));
}

TEST(LinkDetails, TellTheLinkInPlainWords) {
    using timesync::LinkGrade;
    // A link with every figure measured. Its values are chosen to show the rounding: 80'400 µs
    // reads 80 ms and 1'230 µs reads ±1.2 ms, so figures from ten up lose their decimal.
    const app::LinkDetailsInputs measured{.connected = true,
                                          .round_trip_us = 80'400,
                                          .jitter_us = 1'230,
                                          .probes_lost_permille = 0,
                                          .payloads_late = 3,
                                          .grade = LinkGrade::fair};
    // Changes a copy, so a row differs from `measured` only in what its lambda sets and no row
    // affects the next.
    auto with = [&](auto change) {
        app::LinkDetailsInputs in = measured;
        change(in);
        return in;
    };
    const struct {
        const char* name;
        app::LinkDetailsInputs in;
        const char* text;
    } rows[] = {
        {"not connected", with([](auto& in) { in.connected = false; }), "No link"},
        {"path down", with([](auto& in) { in.link_lost = true; }), "Link lost: nothing heard from the service"},
        {"no round trip yet", with([](auto& in) { in.round_trip_us = 0; }), "Measuring the link"},
        {"measured", measured, "Round trip 80 ms · jitter ±1.2 ms · 0 % lost, 3 late · fair link"},
        {"short path, a share lost", with([](auto& in) {
             // A round trip under ten milliseconds keeps one decimal: 2'140 µs reads 2.1 ms.
             in.round_trip_us = 2'140;
             in.jitter_us = 90;
             // The loss comes in thousandths and is shown in percent: 15 reads 1.5 %, and 250 in
             // the next row reads 25 % with no decimal.
             in.probes_lost_permille = 15;
             // A count of zero is still written, as "0 late".
             in.payloads_late = 0;
             in.grade = LinkGrade::good;
         }),
         "Round trip 2.1 ms · jitter ±0.1 ms · 1.5 % lost, 0 late · good link"},
        {"many lost, no grade yet", with([](auto& in) {
             in.probes_lost_permille = 250;
             // With no grade yet the ending is left out altogether, rather than naming an unknown
             // link.
             in.grade = LinkGrade::unknown;
         }),
         "Round trip 80 ms · jitter ±1.2 ms · 25 % lost, 3 late"},
        {"delay taken out", with([](auto& in) {
             // Taking the delay out adds a second line and leaves the first as it was.
             in.delay_taken_out = true;
             in.delay_taken_out_us = 39'800;
         }),
         "Round trip 80 ms · jitter ±1.2 ms · 0 % lost, 3 late · fair link\n"
         "Delay taken out 40 ms · sites agree within ±40 ms"},
        {"delay option on, not connected", with([](auto& in) {
             in.connected = false;
             // The option alone must not bring up the second line: without a connection there is
             // no delay to tell of.
             in.delay_taken_out = true;
         }),
         "No link"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(app::describe_link_details(row.in), row.text) << row.name;
    }
}

}  // namespace
