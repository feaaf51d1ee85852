// The decoder on the output, in a simulation: the render function plays a timeline buffer by buffer on an
// injected clock, the checker (without its thread) reads the tap after each buffer; or a generator of the
// test's own plays faults no render makes on purpose. Each fault must be counted as what it is, and a
// clean run must count nothing.
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "alloc_counter.hpp"
#include "app/audio/audio_render.hpp"
#include "ltc/ltc_stream.hpp"
#include "verify/output_check.hpp"

namespace {

std::uint64_t sim_now_us = 0;
std::uint64_t sim_clock() { return sim_now_us; }

constexpr double rate = 48000;
constexpr std::size_t buffer_frames = 480;  // 10 ms

struct Checked {
    // `source`: what the samples are when not the render's own ("monitor").
    explicit Checked(const char* source = nullptr)
        : checker{tap, tally, events, {.run_thread = false, .source = source}} {}

    std::shared_ptr<verify::OutputTap> tap = std::make_shared<verify::OutputTap>();
    std::shared_ptr<verify::Tally> tally = std::make_shared<verify::Tally>();
    std::shared_ptr<verify::EventLog> events = std::make_shared<verify::EventLog>(verify::EventLogOptions{});
    verify::OutputChecker checker;

    std::vector<std::string> event_names() {
        std::vector<std::string> names;
        for (const auto& line : events->recent(1000)) {
            names.push_back(nlohmann::json::parse(line).at("event").get<std::string>());
        }
        return names;
    }
    std::size_t count(const std::string& name) {
        std::size_t n = 0;
        for (const auto& e : event_names()) {
            n += e == name ? 1 : 0;
        }
        return n;
    }
};

// The render on a timeline of `fps` from 10:00:00:00, its clock moving with the samples.
class RenderedOutput : public testing::Test {
protected:
    void SetUp() override {
        sim_now_us = 10'000'000;
        controls = {std::make_shared<live::LiveTimecodeState>(),
                    std::make_shared<live::MuteCell>(false),
                    std::make_shared<live::ChannelMaskCell>(1),
                    std::make_shared<live::GainCell>(1.0f),
                    std::make_shared<live::OutputOptionsCell>(),
                    std::make_shared<live::OutputStatusCell>(),
                    checked.tap};
    }

    void start(double fps, std::uint8_t labels, bool drop_frame, double start_frames) {
        state = std::make_unique<app::RenderState>(app::make_render_state(rate, 1, controls));
        state->clock = &sim_clock;
        app::reserve_render_frames(*state, buffer_frames);
        line = live::SourceTimeline{sim_now_us, start_frames, fps * 1e-6, fps, labels, drop_frame, sim_now_us};
    }

    // Plays `seconds` of buffers, the source's payloads fresh throughout, each buffer heard `latency_s` after
    // it is rendered; `skip_us` of the clock passes before the first buffer without any sample played (a
    // buffer the callback never got).
    void play(double seconds, std::uint64_t skip_us = 0, double latency_s = 0.0) {
        sim_now_us += skip_us;
        const auto buffers = static_cast<int>(std::lround(seconds * rate / buffer_frames));
        for (int i = 0; i < buffers; ++i) {
            line.updated_us = sim_now_us;
            controls.live->ltc_timeline.store(line);
            app::render_audio(*state, out, latency_s);
            sim_now_us += static_cast<std::uint64_t>(buffer_frames * 1e6 / rate);
            checked.checker.drain();
        }
    }

    // The samples of `us` the callback never got written at once, with no latency the server can read, as a
    // server that drops what came too late asks for them: the clock does not move meanwhile.
    void catch_up(std::uint64_t us) {
        line.updated_us = sim_now_us;
        controls.live->ltc_timeline.store(line);
        std::vector<float> missed(static_cast<std::size_t>(static_cast<double>(us) * 1e-6 * rate));
        app::render_audio(*state, missed, std::numeric_limits<double>::quiet_NaN());
        checked.checker.drain();
    }

    Checked checked;
    app::AudioControls controls;
    std::unique_ptr<app::RenderState> state;
    live::SourceTimeline line;
    std::vector<float> out = std::vector<float>(buffer_frames);
};

TEST_F(RenderedOutput, CleanPlayingCountsFramesAndNoFault) {
    start(25.0, 25, false, 10.0 * 3600 * 25);
    play(10.0);
    const verify::Counts counts = checked.tally->since_start();
    EXPECT_NEAR(static_cast<double>(counts.frames_played), 250.0, 3.0);
    EXPECT_EQ(counts.faults(), 0u);
    EXPECT_EQ(counts.discontinuities + counts.source_discontinuities + counts.frames_cut, 0u);
    EXPECT_EQ(counts.resyncs_first_lock, 1u);
    EXPECT_EQ(counts.resyncs_output_broke + counts.resyncs_source_moved, 0u);
    EXPECT_EQ(counts.underrun_episodes, 0u);
    EXPECT_EQ(counts.decoder_lost_samples, 0u);
    EXPECT_LT(counts.worst_edge_error_ms, 0.5);
    EXPECT_EQ(checked.checker.verdict(), verify::Verdict::verified);
    EXPECT_EQ(checked.count("resync"), 1u);
    EXPECT_EQ(checked.event_names().size(), 1u);
}

TEST_F(RenderedOutput, ABufferTheCallbackNeverGotIsOneUnderrunAndNoSkip) {
    start(30000.0 / 1001.0, 30, true, 10.0 * 3600 * 30);
    play(4.0);
    play(4.0, 100'000);  // the card played nothing for 100 ms
    const verify::Counts counts = checked.tally->since_start();
    EXPECT_EQ(counts.underrun_episodes, 1u);
    EXPECT_NEAR(counts.underrun_lost_ms, 100.0, 2.0);
    EXPECT_EQ(counts.resyncs_output_broke, 1u);
    EXPECT_EQ(counts.faults(), 0u) << verify::describe_counts(counts);
    EXPECT_EQ(counts.discontinuities + counts.source_discontinuities, 0u);
    EXPECT_EQ(checked.checker.verdict(), verify::Verdict::verified);
}

// The audio server stopped for 300 ms after 4 s of LTC heard 40 ms after it is written, and what its
// readings do after it: one underrun, one start at most, and no label of ours skipped, repeated or
// mislabelled, nor a discontinuity.
class StalledOutput : public RenderedOutput {
protected:
    verify::Counts after_a_stall(bool server_drops_what_came_late) {
        start(25.0, 25, false, 10.0 * 3600 * 25);
        play(4.0, 0, 0.04);
        if (server_drops_what_came_late) {
            sim_now_us += 300'000;
            catch_up(300'000);
            play(1.5, 0, 0.0);  // its reports 40 ms low for a while, as the server learns its timing afresh
        } else {
            play(0.5, 300'000, 0.20);  // the reports overstate the latency by 4 frames until after the start
        }
        play(6.0, 0, 0.04);
        const verify::Counts counts = checked.tally->since_start();
        EXPECT_EQ(counts.underrun_episodes, 1u) << verify::describe_counts(counts);
        EXPECT_EQ(counts.resyncs_first_lock, 1u);
        EXPECT_EQ(counts.frames_skipped + counts.frames_repeated + counts.frames_mislabelled, 0u)
            << verify::describe_counts(counts);
        EXPECT_EQ(counts.discontinuities + counts.source_discontinuities + counts.frames_cut, 0u);
        EXPECT_GT(counts.frames_played, 220u);
        return counts;
    }
};

// A server that drops what came too late (PulseAudio) plays the LTC on where its clock stands, whatever its
// reports say meanwhile: no start.
TEST_F(StalledOutput, AServerThatDropsWhatCameLatePlaysTheLtcOnWithoutAStart) {
    const verify::Counts counts = after_a_stall(true);
    EXPECT_EQ(counts.resyncs_output_broke, 0u);
    EXPECT_NEAR(counts.underrun_lost_ms, 260.0, 11.0);  // the stall less the 40 ms that were written
    EXPECT_EQ(counts.not_verified_episodes, 0u);
    EXPECT_EQ(checked.checker.verdict(), verify::Verdict::verified);
}

// Reports that correct themselves only after the LTC started again: the LTC is steered back rather than
// started afresh, and the output says meanwhile that it stands off its timeline.
TEST_F(StalledOutput, ALateCorrectionOfTheReportsIsSteeredBackWithNoLabelOutOfPlace) {
    const verify::Counts counts = after_a_stall(false);
    EXPECT_EQ(counts.resyncs_output_broke, 1u);
    EXPECT_EQ(counts.not_verified_episodes, 1u);
}

TEST_F(RenderedOutput, TheSourceJumpingIsTheSourcesDiscontinuity) {
    start(25.0, 25, false, 10.0 * 3600 * 25);
    play(4.0);
    line.position += 60.0 * 25;  // a minute ahead, at once
    play(3.0);
    const verify::Counts counts = checked.tally->since_start();
    EXPECT_EQ(counts.source_discontinuities, 1u) << verify::describe_counts(counts);
    EXPECT_EQ(counts.resyncs_source_moved, 1u);
    EXPECT_LE(counts.frames_cut, 1u);
    EXPECT_EQ(counts.faults(), 0u) << verify::describe_counts(counts);
    EXPECT_EQ(counts.discontinuities, 0u);
    EXPECT_EQ(checked.checker.verdict(), verify::Verdict::verified);
}

TEST_F(RenderedOutput, TheCheckerAllocatesNothingOnceItRuns) {
    start(25.0, 25, false, 10.0 * 3600 * 25);
    play(2.0);
    const std::size_t before = bench::allocations();
    play(2.0);
    EXPECT_EQ(bench::allocations() - before, 0u);
}

// A generator of the test's own, one whole frame per buffer, and the records a render would give with it.
class PlayedFrames : public testing::Test {
protected:
    explicit PlayedFrames(const char* source = nullptr) : checked(source) {}

    void play(ltc::LtcStream& generator, double fps, std::uint8_t labels, bool drop_frame, double position,
              bool samples_are_silence = false) {
        const auto frame = static_cast<std::size_t>(std::lround(rate / fps));
        std::vector<float> mono(frame);
        generator.fill(mono);
        if (samples_are_silence) {
            std::fill(mono.begin(), mono.end(), 0.0f);
        }
        verify::TapBlock block;
        block.first_sample = sample;
        block.frames = static_cast<std::uint32_t>(frame);
        block.stream = 1;
        block.playing = true;
        block.should_play = true;
        block.resync = sample == 0 ? verify::ResyncCause::first_lock : verify::ResyncCause::none;
        block.heard_us = static_cast<double>(sample) * 1e6 / rate;
        block.us_per_sample = 1e6 / rate;
        block.position = position;
        block.frames_per_sample = fps / rate;
        block.frames_per_second = fps;
        block.labels_per_second = labels;
        block.drop_frame = drop_frame;
        verify::tap_block(*checked.tap, block, mono);
        sample += frame;
        checked.checker.drain();
    }

    Checked checked;
    std::uint64_t sample = 0;
};

TEST_F(PlayedFrames, AGeneratorForcedToSkipALabelIsOneSkip) {
    auto generator = ltc::LtcStream::create(rate, ltc::FrameRate{25.0, 25}).value();
    generator.resync(10, 0, 0, 0);
    const double start = 10.0 * 3600 * 25;
    for (int f = 0; f < 50; ++f) {
        play(generator, 25.0, 25, false, start + f);
    }
    generator.resync(10, 0, 2, 1);  // label 10:00:02:00 never played
    for (int f = 50; f < 100; ++f) {
        play(generator, 25.0, 25, false, start + f);
    }
    const verify::Counts counts = checked.tally->since_start();
    EXPECT_EQ(counts.frames_skipped, 1u) << verify::describe_counts(counts);
    EXPECT_EQ(counts.discontinuities, 1u);
    EXPECT_EQ(counts.frames_repeated + counts.frames_mislabelled + counts.source_discontinuities, 0u);
    EXPECT_EQ(checked.count("skipped"), 1u);
    // The labels run one ahead of the timeline from there: the output is not verified.
    EXPECT_EQ(checked.checker.verdict(), verify::Verdict::wrong_label);
    EXPECT_EQ(counts.not_verified_episodes, 1u);
    const auto skipped = nlohmann::json::parse(checked.events->recent(1000).at(1));
    EXPECT_EQ(skipped.at("event"), "skipped");
    EXPECT_EQ(skipped.at("expected"), "10:00:02:00");
    EXPECT_EQ(skipped.at("heard"), "10:00:02:01");
}

TEST_F(PlayedFrames, ARepeatedLabelIsOneRepeat) {
    auto generator = ltc::LtcStream::create(rate, ltc::FrameRate{25.0, 25}).value();
    generator.resync(1, 0, 0, 0);
    const double start = 3600.0 * 25;
    for (int f = 0; f < 30; ++f) {
        play(generator, 25.0, 25, false, start + f);
    }
    generator.resync(1, 0, 1, 4);  // 01:00:01:04 once more
    for (int f = 30; f < 60; ++f) {
        play(generator, 25.0, 25, false, start + f);
    }
    const verify::Counts counts = checked.tally->since_start();
    EXPECT_EQ(counts.frames_repeated, 1u) << verify::describe_counts(counts);
    EXPECT_EQ(counts.frames_skipped + counts.frames_mislabelled + counts.source_discontinuities, 0u);
}

TEST_F(PlayedFrames, ADropFrameMislabelIsOneMislabel) {
    const ltc::FrameRate df{30000.0 / 1001.0, 30};
    auto generator = ltc::LtcStream::create(rate, df, true).value();
    // Counting without drop-frame: it can name the labels drop-frame counting skips.
    auto wrong = ltc::LtcStream::create(rate, df, false).value();
    // From 00:00:59:20 across the first minute, whose labels :00 and :01 drop-frame counting skips.
    const auto start = static_cast<double>(ltc::frames_of({0, 0, 59, 20}, 30, true));
    generator.resync(0, 0, 59, 20);
    for (int f = 0; f < 40; ++f) {
        if (f == 10) {
            // Where 00:01:00;02 is due, a label drop-frame never produces.
            wrong.resync(0, 1, 0, 0);
            play(wrong, df.frames_per_second, 30, true, start + f);
            generator.resync(0, 1, 0, 3);
            continue;
        }
        play(generator, df.frames_per_second, 30, true, start + f);
    }
    const verify::Counts counts = checked.tally->since_start();
    EXPECT_EQ(counts.frames_mislabelled, 1u) << verify::describe_counts(counts);
    EXPECT_EQ(counts.frames_skipped + counts.frames_repeated + counts.source_discontinuities, 0u);
    EXPECT_EQ(checked.count("mislabelled"), 1u);
    EXPECT_EQ(checked.checker.verdict(), verify::Verdict::verified);
}

TEST_F(PlayedFrames, NoLtcOnTheOutputIsSaidWithinTwoFrames) {
    auto generator = ltc::LtcStream::create(rate, ltc::FrameRate{25.0, 25}).value();
    generator.resync(10, 0, 0, 0);
    const double start = 10.0 * 3600 * 25;
    for (int f = 0; f < 10; ++f) {
        play(generator, 25.0, 25, false, start + f);
    }
    ASSERT_EQ(checked.checker.verdict(), verify::Verdict::verified);
    play(generator, 25.0, 25, false, start + 10, true);
    EXPECT_EQ(checked.checker.verdict(), verify::Verdict::verified);  // one frame: not yet
    play(generator, 25.0, 25, false, start + 11, true);
    play(generator, 25.0, 25, false, start + 12, true);
    EXPECT_EQ(checked.checker.verdict(), verify::Verdict::no_ltc);
    EXPECT_EQ(checked.tally->since_start().not_verified_episodes, 1u);
    for (int f = 13; f < 20; ++f) {
        play(generator, 25.0, 25, false, start + f);
    }
    EXPECT_EQ(checked.checker.verdict(), verify::Verdict::verified);
    EXPECT_EQ(checked.count("not_verified"), 1u);
    EXPECT_EQ(checked.count("verified"), 1u);
}

// The sink's monitor: a stretch the card played without LTC where it should have been heard is an
// underrun, and the labels after it run on with the time.
class MonitorFrames : public PlayedFrames {
protected:
    MonitorFrames() : PlayedFrames("monitor") {}
};

TEST_F(MonitorFrames, AStretchWithoutLtcIsWhatTheCardPlayedThroughAnUnderrun) {
    auto generator = ltc::LtcStream::create(rate, ltc::FrameRate{25.0, 25}).value();
    generator.resync(10, 0, 0, 0);
    const double start = 10.0 * 3600 * 25;
    for (int f = 0; f < 20; ++f) {
        play(generator, 25.0, 25, false, start + f);
    }
    for (int f = 20; f < 24; ++f) {  // 160 ms of silence on the card
        play(generator, 25.0, 25, false, start + f, true);
    }
    for (int f = 24; f < 40; ++f) {
        play(generator, 25.0, 25, false, start + f);
    }
    const verify::Counts counts = checked.tally->since_start();
    EXPECT_EQ(counts.underrun_episodes, 1u) << verify::describe_counts(counts);
    EXPECT_NEAR(counts.underrun_lost_ms, 160.0, 1.0);
    EXPECT_EQ(counts.frames_skipped + counts.frames_repeated + counts.frames_mislabelled, 0u);
    // The card said nothing for a while, which the log tells; the fault is the underrun's, not ours.
    EXPECT_EQ(counts.not_verified_episodes, 0u);
    EXPECT_EQ(checked.count("not_verified"), 1u);
    EXPECT_EQ(checked.checker.verdict(), verify::Verdict::verified);
    ASSERT_EQ(checked.count("underrun"), 1u);
    for (const auto& line : checked.events->recent(100)) {
        EXPECT_EQ(nlohmann::json::parse(line).at("on"), "monitor") << line;
    }
}

// A server back from a stall that runs dry again a little later: the two silences are one underrun.
TEST_F(MonitorFrames, SilencesOfOneStallAreOneUnderrun) {
    auto generator = ltc::LtcStream::create(rate, ltc::FrameRate{25.0, 25}).value();
    generator.resync(10, 0, 0, 0);
    const double start = 10.0 * 3600 * 25;
    // 160 ms without LTC, 200 ms of it, 80 ms without; then, 4 s on, 80 ms without again.
    for (int f = 0; f < 140; ++f) {
        const bool silent = (f >= 20 && f < 24) || (f >= 29 && f < 31) || (f >= 130 && f < 132);
        play(generator, 25.0, 25, false, start + f, silent);
    }
    const verify::Counts counts = checked.tally->since_start();
    EXPECT_EQ(counts.underrun_episodes, 2u) << verify::describe_counts(counts);
    EXPECT_NEAR(counts.underrun_lost_ms, 320.0, 1.0);
    EXPECT_EQ(checked.count("underrun"), 2u);
    EXPECT_EQ(counts.frames_skipped + counts.frames_repeated + counts.frames_mislabelled, 0u);
}

// The card heard late: the source's jump plays on the card a few frames after the timeline made it, and
// labels of neither timeline meanwhile are the source's. Wrong labels that nothing explains are ours, and
// counted once a second has passed, before they end.
TEST_F(MonitorFrames, WhatTheCardCannotVerifyIsOursOnlyWhenNothingExplainsIt) {
    auto generator = ltc::LtcStream::create(rate, ltc::FrameRate{25.0, 25}).value();
    generator.resync(10, 0, 0, 0);
    const double start = 10.0 * 3600 * 25;
    const double hour = 3600.0 * 25;
    for (int f = 0; f < 20; ++f) {
        play(generator, 25.0, 25, false, start + f);
    }
    // The timeline jumps an hour at frame 20; the card plays the old labels for 5 frames more.
    for (int f = 20; f < 25; ++f) {
        play(generator, 25.0, 25, false, start + hour + f);
    }
    generator.resync(11, 0, 0, 25);
    for (int f = 25; f < 40; ++f) {
        play(generator, 25.0, 25, false, start + hour + f);
    }
    verify::Counts counts = checked.tally->since_start();
    EXPECT_EQ(counts.source_discontinuities, 1u) << verify::describe_counts(counts);
    EXPECT_EQ(counts.faults(), 0u) << verify::describe_counts(counts);
    EXPECT_EQ(checked.count("not_verified"), 1u);
    ASSERT_EQ(checked.checker.verdict(), verify::Verdict::verified);

    // From frame 40 the card plays labels 12 frames behind the timeline (beyond what a monitor's timing
    // allows), for 1.6 s.
    generator.resync(11, 0, 1, 3);
    for (int f = 40; f < 80; ++f) {
        play(generator, 25.0, 25, false, start + hour + f);
        if (f == 70) {
            EXPECT_EQ(checked.tally->since_start().not_verified_episodes, 1u) << "not counted 1.2 s on";
        }
    }
    counts = checked.tally->since_start();
    EXPECT_EQ(counts.not_verified_episodes, 1u) << verify::describe_counts(counts);
    EXPECT_EQ(checked.checker.verdict(), verify::Verdict::wrong_label);
}

// A monitor hears the LTC a buffer after the timeline starts: silence then is no fault.
TEST_F(MonitorFrames, TheFirstSilenceAfterAStartIsNotJudged) {
    auto generator = ltc::LtcStream::create(rate, ltc::FrameRate{25.0, 25}).value();
    const double start = 10.0 * 3600 * 25;
    for (int f = 0; f < 4; ++f) {
        play(generator, 25.0, 25, false, start + f, true);
    }
    generator.resync(10, 0, 0, 4);
    for (int f = 4; f < 20; ++f) {
        play(generator, 25.0, 25, false, start + f);
    }
    EXPECT_EQ(checked.tally->since_start().not_verified_episodes, 0u);
    EXPECT_EQ(checked.tally->since_start().underrun_episodes, 0u);
    EXPECT_EQ(checked.checker.verdict(), verify::Verdict::verified);
}

TEST_F(PlayedFrames, AFullRingLosesSamplesAndSaysSo) {
    verify::OutputTap small(0.05, rate);  // room for 50 ms: 4096 samples
    std::vector<float> mono(1920);
    verify::TapBlock block;
    block.frames = 1920;
    block.playing = true;
    for (int i = 0; i < 3; ++i) {
        block.first_sample = 1920u * static_cast<unsigned>(i);
        verify::tap_block(small, block, mono);
    }
    EXPECT_EQ(small.lost_samples.load(), 1920u);
    EXPECT_EQ(small.blocks.available(), 2u);
}

}  // namespace
