// The render function over one buffer at a time, with an injected process clock that moves with the
// samples played: freshness, the generator on the source's timeline, mute, gain and channel routing.
#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "alloc_counter.hpp"
#include "app/audio/audio_backend.hpp"
#include "app/audio/audio_render.hpp"
#include "ltc/user_bits.hpp"
#include "support/ltc_decode.hpp"
#include "timesync/clock.hpp"

namespace {

using app::RenderState;
using live::Timecode;
using ltc::Counter;

std::uint64_t fake_now_us = 0;
std::uint64_t fake_clock() { return fake_now_us; }
std::uint64_t fake_asleep_us = 0;
std::uint64_t fake_asleep_clock() { return fake_asleep_us; }

constexpr double rate = 48000;
constexpr std::size_t frame_samples = 1920;  // one 25 fps LTC frame at 48 kHz

class Render : public testing::Test {
protected:
    void SetUp() override {
        fake_now_us = 10'000'000;
        controls = {std::make_shared<live::LiveTimecodeState>(), std::make_shared<live::MuteCell>(false),
                    std::make_shared<live::ChannelMaskCell>(1), std::make_shared<live::GainCell>(1.0f)};
        use_channels(1);
    }

    void use_channels(std::size_t channels) {
        state = app::make_render_state(rate, channels, controls);
        state.clock = &fake_clock;
    }

    // A payload at `tc` that arrived `age_us` ago; the timeline runs from there at `fps` frames a second,
    // `offset_frames` ahead of the label.
    void publish(Timecode tc, std::uint8_t fps, std::int64_t age_us = 0, double offset_frames = 0.0) {
        const std::uint64_t arrival = fake_now_us - static_cast<std::uint64_t>(age_us);
        controls.live->readout_fps.store(fps);
        controls.live->last_update_us.store(arrival);
        controls.live->display_timecode.store(live::pack_timecode(tc));
        const auto position =
            static_cast<double>(ltc::frames_of({tc.hours, tc.minutes, tc.seconds, tc.frames}, fps, false));
        controls.live->ltc_timeline.store(live::SourceTimeline{arrival, position + offset_frames, fps * 1e-6,
                                                               static_cast<double>(fps), fps, false, arrival});
    }

    // Like publish, at any rate: `fps` real frames a second counting `labels` a second.
    void publish_rate(Timecode tc, double fps, std::uint8_t labels, bool drop_frame) {
        const std::uint64_t arrival = fake_now_us;
        controls.live->readout_fps.store(labels);
        controls.live->last_update_us.store(arrival);
        const auto position =
            static_cast<double>(ltc::frames_of({tc.hours, tc.minutes, tc.seconds, tc.frames}, labels, drop_frame));
        controls.live->ltc_timeline.store(
            live::SourceTimeline{arrival, position, fps * 1e-6, fps, labels, drop_frame, arrival});
    }

    // One buffer heard the moment it is rendered; the clock then moves on by the buffer's length.
    std::vector<float> render(std::size_t samples, double output_latency_s = 0.0) {
        std::vector<float> buffer(samples, 99.0f);
        const std::size_t before = bench::allocations();
        app::render_audio(state, buffer, output_latency_s);
        render_allocations += bench::allocations() - before;
        played_us += static_cast<double>(samples / std::max<std::size_t>(state.channels, 1)) * 1e6 / rate;
        fake_now_us = 10'000'000 + static_cast<std::uint64_t>(std::llround(played_us));
        return buffer;
    }

    // Moves the clock without playing (the output stalls).
    void wait_us(std::uint64_t us) {
        played_us += static_cast<double>(us);
        fake_now_us = 10'000'000 + static_cast<std::uint64_t>(std::llround(played_us));
    }

    Counter counter() const { return state.generator->timecode(); }

    app::AudioControls controls;
    RenderState state;
    double played_us = 0;
    // Heap allocations made inside the render function.
    std::size_t render_allocations = 0;
};

bool silent(const std::vector<float>& v) {
    return std::all_of(v.begin(), v.end(), [](float x) { return x == 0.0f; });
}

float peak(const std::vector<float>& v) {
    float p = 0;
    for (float x : v)
        p = std::max(p, std::fabs(x));
    return p;
}

// What a generator that jumped straight to the start of `tc` plays first, from sample `skip` on.
std::vector<float> reference_ltc(Timecode tc, std::uint8_t fps, std::size_t samples, std::size_t skip = 0) {
    auto stream = ltc::LtcStream::create(rate, fps);
    stream->resync(tc.hours, tc.minutes, tc.seconds, tc.frames);
    std::vector<float> out(samples + skip);
    stream->fill(out);
    return std::vector<float>(out.begin() + static_cast<std::ptrdiff_t>(skip), out.end());
}

// The same signal, or the same signal upside down: a start within a frame picks up the biphase level
// wherever the encoder stands, and LTC readers do not mind which.
bool same_up_to_polarity(const std::vector<float>& a, const std::vector<float>& b) {
    const auto within = [&](float sign) {
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (std::fabs(a[i] - sign * b[i]) > 0.01f)
                return false;
        }
        return a.size() == b.size();
    };
    return within(1.0f) || within(-1.0f);
}

TEST_F(Render, FreshnessEndsAfterTwoHundredMilliseconds) {
    struct Row {
        std::int64_t last_update_age_us;
        std::uint8_t fps;
        bool never_received;
        bool plays;
    };
    const Row rows[] = {
        {0, 25, false, true},          {-3, 25, false, true},  // stamped just after the render thread read the clock
        {200000, 25, false, true},     {200001, 25, false, false},
        {5'000'000, 25, false, false}, {0, 0, false, false},  // frame rate unknown
        {0, 25, true, false},                                 // nothing received yet
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(testing::Message() << "age " << row.last_update_age_us << " fps " << int{row.fps});
        use_channels(1);
        publish({1, 0, 0, 0}, 25);
        (void)render(256);  // a generator from an earlier fresh buffer
        ASSERT_TRUE(state.playing);

        publish({1, 0, 0, 1}, row.fps, row.last_update_age_us);
        if (row.never_received) {
            controls.live = std::make_shared<live::LiveTimecodeState>();
            use_channels(1);
        }
        const auto out = render(256);
        EXPECT_EQ(!silent(out), row.plays);
        EXPECT_EQ(state.playing, row.plays);
    }
}

TEST_F(Render, FreshnessIsThatOfTheTimelineItPlays) {
    publish({3, 0, 0, 0}, 25);
    (void)render(256);
    ASSERT_TRUE(state.playing);
    // A later session anchors the read-out but gives the LTC no timeline of its own: the LTC must not
    // play the old one on the strength of the new payloads.
    wait_us(500'000);
    controls.live->last_update_us.store(fake_now_us);
    EXPECT_TRUE(silent(render(256)));
    EXPECT_FALSE(state.playing);
}

TEST_F(Render, HoldOverPlaysTheLearntTimelineOnThenFallsSilent) {
    controls.options = std::make_shared<live::OutputOptionsCell>();
    controls.status = std::make_shared<live::OutputStatusCell>();
    struct Row {
        std::uint64_t hold_over_us;
        std::uint64_t gap_us;
        bool plays;
        live::OutputState state;
    };
    const Row rows[] = {
        {0, 190'000, true, live::OutputState::locked},
        {0, 400'000, false, live::OutputState::stale},
        {1'000'000, 1'150'000, true, live::OutputState::holding_over},
        {1'000'000, 1'250'000, false, live::OutputState::stale},
        {86'400'000'000, 30'000'000, true, live::OutputState::holding_over},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(testing::Message() << "hold-over " << row.hold_over_us << " us, gap " << row.gap_us << " us");
        use_channels(1);
        controls.options->hold_over_us.store(row.hold_over_us);
        const double start_us = played_us;
        publish({4, 0, 0, 0}, 25);
        // The gap is played through, buffer by buffer, with no payload.
        std::vector<float> played;
        while (played_us - start_us + 1e6 * 480 / rate <= static_cast<double>(row.gap_us)) {
            const auto out = render(480);
            played.insert(played.end(), out.begin(), out.end());
        }
        const auto last = render(480);
        EXPECT_EQ(!silent(last), row.plays);
        EXPECT_EQ(controls.status->load_state(), row.state);
        if (row.plays) {
            // One unbroken stretch, sample for sample what a generator left alone plays.
            played.insert(played.end(), last.begin(), last.end());
            EXPECT_TRUE(same_up_to_polarity(played, reference_ltc({4, 0, 0, 0}, 25, played.size())));
            EXPECT_EQ(state.report.resyncs, 1u);
        }
    }
}

// The hold-over's end is judged when the samples are heard, not when they are rendered: with 150 ms of
// output latency the last sound is heard within a frame of it, as Art-Net and MIDI timecode stop there.
// Freshness is judged at the callback, so that no gap of the source's pace (a source at 10 payloads a second)
// or of the network cuts the LTC: without a hold-over the last sound is heard up to the latency after the
// freshness limit.
TEST_F(Render, TheHoldOverEndsAsHeardAndNoGapOfThePaceCutsTheLtc) {
    struct Row {
        std::uint64_t hold_over_us;
        std::uint64_t payload_every_us;
        // How much later than the limit the last sound may be heard (a frame, or without a hold-over the
        // output's latency as well).
        double late_by_at_most_us;
        // The payloads lost for this long 2 s in (a gap shorter than the freshness limit, which must not
        // cut the LTC).
        std::uint64_t lost_for_us = 0;
    };
    const double latency_us = 150'000.0;
    const Row rows[] = {
        {0, 40'000, latency_us + 40'000.0},          {1'000'000, 40'000, 40'000.0},
        {0, 100'000, latency_us + 40'000.0},         {1'000'000, 100'000, 40'000.0},
        {0, 40'000, latency_us + 40'000.0, 120'000},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(testing::Message() << "hold-over " << row.hold_over_us << " us, a payload every "
                                        << row.payload_every_us << " us, lost for " << row.lost_for_us << " us");
        controls.options = std::make_shared<live::OutputOptionsCell>();
        controls.options->hold_over_us.store(row.hold_over_us);
        use_channels(1);
        const std::uint64_t first_us = fake_now_us;
        std::uint64_t last_payload_us = 0;
        double last_heard_end_us = 0.0;
        bool cut_while_fresh = false;
        const std::uint64_t source_stops_us = first_us + 3'000'000;
        for (int buffer = 0; buffer < 600; ++buffer) {
            const bool lost =
                fake_now_us >= first_us + 2'000'000 && fake_now_us < first_us + 2'000'000 + row.lost_for_us;
            if (!lost && fake_now_us < source_stops_us && fake_now_us >= last_payload_us + row.payload_every_us) {
                last_payload_us = fake_now_us;
                const double position = 100'000.0 + static_cast<double>(fake_now_us - first_us) * 25e-6;
                controls.live->ltc_timeline.store(
                    live::SourceTimeline{fake_now_us, position, 25e-6, 25.0, 25, false, fake_now_us});
            }
            const auto out = render(480, latency_us * 1e-6);
            const double heard_us = state.report.heard_us;
            if (!silent(out)) {
                last_heard_end_us = heard_us + 10'000.0;
            } else if (buffer > 0 && fake_now_us < source_stops_us) {
                cut_while_fresh = true;
            }
        }
        EXPECT_FALSE(cut_while_fresh) << "a gap of the source's pace cut the LTC";
        EXPECT_EQ(state.report.resyncs, 1u);
        const double limit_us = static_cast<double>(last_payload_us + live::freshness_limit_us + row.hold_over_us);
        EXPECT_GT(last_heard_end_us, limit_us - 40'000.0) << "stopped more than a frame early";
        EXPECT_LT(last_heard_end_us, limit_us + row.late_by_at_most_us) << "heard too long after the limit";
    }
}

// What the LTC does when it stops: a Disconnect (the timeline ended) stops it at the end of the frame it
// plays whatever the hold-over, and no fresh timecode stops it once the hold-over ran out. With "still" the frame that
// was playing ends whole and repeats with its label until the timeline plays again, which it does from a frame edge: a
// recorder reads the playing labels, one label repeated, then the playing labels again, every frame whole and none
// spliced from two.
TEST_F(Render, AStopIsSilenceOrTheLastWholeFrameRepeated) {
    controls.options = std::make_shared<live::OutputOptionsCell>();
    controls.status = std::make_shared<live::OutputStatusCell>();
    struct Row {
        const char* what;
        bool still;
        bool ended;  // Disconnect, rather than no fresh timecode
        std::uint64_t hold_over_us;
    };
    const Row rows[] = {
        {"Disconnect, hold-over 30 s, silence", false, true, 30'000'000},
        {"Disconnect, hold-over 30 s, still", true, true, 30'000'000},
        {"Disconnect, no hold-over, still", true, true, 0},
        {"no fresh timecode, still", true, false, 0},
    };
    constexpr std::size_t buffer = 480;
    constexpr int base = ((7 * 60) * 60) * 25;  // 07:00:00:00
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        use_channels(1);
        controls.options->hold_over_us.store(row.hold_over_us);
        controls.options->still_when_stopped.store(row.still);
        // A timeline at 07:00:00:00 on the first sample, kept fresh buffer by buffer.
        const std::uint64_t start_us = fake_now_us;
        live::SourceTimeline line{start_us, static_cast<double>(base), 25e-6, 25.0, 25, false, start_us};
        std::vector<float> heard;
        const auto play = [&](double seconds, bool fresh) {
            for (int i = 0; i < static_cast<int>(seconds * rate / buffer); ++i) {
                if (fresh) {
                    line.updated_us = fake_now_us;
                    controls.live->ltc_timeline.store(line);
                }
                const auto out = render(buffer);
                heard.insert(heard.end(), out.begin(), out.end());
            }
        };
        play(0.61, true);
        const std::size_t stopped_at = heard.size();
        if (row.ended) {
            line.ended = true;
            controls.live->ltc_timeline.store(line);
        }
        play(1.2, false);
        if (!row.still) {
            // After the Disconnect the frame that was playing ends whole, hold-over or not, its last bit cell
            // closed (half a cell), and silence follows from there.
            const auto frames = test_support::decode_ltc(heard, static_cast<int>(frame_samples));
            ASSERT_FALSE(frames.empty());
            const auto& last = frames.back();
            EXPECT_NEAR(static_cast<double>(last.end_sample - last.start_sample + 1), frame_samples, 8.0);
            EXPECT_GE(last.end_sample + 1, static_cast<std::int64_t>(stopped_at)) << "the frame playing at the stop";
            EXPECT_LT(static_cast<double>(last.end_sample), static_cast<double>(stopped_at) + frame_samples);
            const auto closed = static_cast<std::ptrdiff_t>(last.end_sample + 1) +
                                static_cast<std::ptrdiff_t>(std::ceil(frame_samples / 160.0)) + 2;
            EXPECT_TRUE(silent(std::vector<float>(heard.begin() + closed, heard.end())));
            EXPECT_EQ(controls.status->load_state(), live::OutputState::stale);
            continue;
        }
        EXPECT_EQ(controls.status->load_state(), live::OutputState::still);
        line.ended = false;
        play(0.6, true);

        const auto frames = test_support::decode_ltc(heard, static_cast<int>(frame_samples));
        ASSERT_GT(frames.size(), 50u);
        std::optional<int> still_label;
        int stills = 0;
        int playing_after = 0;
        int last_playing = -1;
        for (const auto& frame : frames) {
            const int label = static_cast<int>(frame.label_index(25)) - base;
            const auto edge = static_cast<int>(std::lround(static_cast<double>(frame.start_sample) / frame_samples));
            EXPECT_NEAR(static_cast<double>(frame.end_sample - frame.start_sample + 1), frame_samples, 8.0)
                << "a whole frame at sample " << frame.start_sample;
            if (label == edge && stills == 0) {
                last_playing = label;  // playing before the stop
            } else if (label == edge && stills > 0) {
                ++playing_after;
            } else {
                EXPECT_EQ(label, still_label.value_or(label)) << "one label repeated, at sample " << frame.start_sample;
                EXPECT_EQ(playing_after, 0) << "no still frame once the timeline plays again";
                still_label = label;
                ++stills;
            }
        }
        ASSERT_TRUE(still_label.has_value());
        EXPECT_EQ(*still_label, last_playing) << "the still frame is the one that was playing";
        EXPECT_GE(stills, 20);
        EXPECT_GE(playing_after, 10);
    }
}

// The machine suspends during a hold-over: the process clock stood still while the source ran on, so the
// held line would play off by the time asleep. It is not played again, whatever is left of the hold-over,
// until fresh timecode comes (with "still", the last frame repeats meanwhile).
TEST_F(Render, ASleepEndsTheHoldOver) {
    controls.options = std::make_shared<live::OutputOptionsCell>();
    controls.status = std::make_shared<live::OutputStatusCell>();
    fake_asleep_us = 0;
    timesync::set_asleep_clock(&fake_asleep_clock);
    for (const bool still : {false, true}) {
        SCOPED_TRACE(still ? "still" : "silence");
        use_channels(1);
        controls.options->hold_over_us.store(30'000'000);
        controls.options->still_when_stopped.store(still);
        publish({8, 0, 0, 0}, 25);
        for (int i = 0; i < 100; ++i) {
            (void)render(480);  // a second of hold-over
        }
        EXPECT_FALSE(silent(render(480)));
        EXPECT_EQ(controls.status->load_state(), live::OutputState::holding_over);
        fake_asleep_us += 5'000'000;  // five seconds asleep: well within the hold-over left
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(silent(render(480)), !still);
        }
        EXPECT_EQ(controls.status->load_state(), still ? live::OutputState::still : live::OutputState::stale);
        publish({8, 0, 6, 5}, 25);  // fresh timecode after the resume
        (void)render(480);
        EXPECT_EQ(controls.status->load_state(), live::OutputState::locked);
    }
    timesync::set_asleep_clock(nullptr);
}

// The counting learnt while the LTC plays (a 29.97 source's labels showed drop-frame at a minute boundary):
// a new generator takes over at the new timeline's next frame edge, after a flat stretch, so a recorder
// reads the old labels, then the new ones, every frame whole and none spliced from both.
TEST_F(Render, ANewCountingWhilePlayingStartsOnAFrameEdge) {
    constexpr double fps = 30000.0 / 1001.0;
    const double samples_per_frame = rate / fps;
    use_channels(1);
    const std::uint64_t start_us = fake_now_us;
    const double plain_start = static_cast<double>(ltc::frames_of({10, 1, 0, 0}, 30, false)) + 0.4;
    live::SourceTimeline line{start_us, plain_start, fps * 1e-6, fps, 30, false, start_us};
    std::vector<float> heard;
    const auto play = [&](int buffers) {
        for (int i = 0; i < buffers; ++i) {
            line.updated_us = fake_now_us;
            controls.live->ltc_timeline.store(line);
            const auto out = render(480);
            heard.insert(heard.end(), out.begin(), out.end());
        }
    };
    play(31);  // mid-frame when the counting changes
    const std::size_t switched_at = heard.size();
    const double drop_start = static_cast<double>(ltc::frames_of({10, 1, 0, 2}, 30, true)) + 0.7;
    line = {fake_now_us, drop_start, fps * 1e-6, fps, 30, true, fake_now_us};
    play(60);
    EXPECT_EQ(state.report.resyncs, 2u);

    const auto frames = test_support::decode_ltc(heard, static_cast<int>(samples_per_frame));
    ASSERT_GT(frames.size(), 20u);
    int before = 0;
    int after = 0;
    for (const auto& frame : frames) {
        const auto start = static_cast<double>(frame.start_sample);
        const ltc::Label label{frame.hours, frame.minutes, frame.seconds, frame.frames};
        EXPECT_NEAR(static_cast<double>(frame.end_sample - frame.start_sample + 1), samples_per_frame, 8.0)
            << "a whole frame at sample " << frame.start_sample;
        if (start < static_cast<double>(switched_at)) {
            const auto expected = static_cast<std::int64_t>(std::lround(plain_start + start / samples_per_frame));
            EXPECT_EQ(label, ltc::label_of(expected, 30, false)) << "an old label at sample " << frame.start_sample;
            EXPECT_FALSE(frame.drop_frame);
            ++before;
        } else {
            const double since = start - static_cast<double>(switched_at);
            const auto expected = static_cast<std::int64_t>(std::lround(drop_start + since / samples_per_frame));
            EXPECT_EQ(label, ltc::label_of(expected, 30, true)) << "a new label at sample " << frame.start_sample;
            EXPECT_TRUE(frame.drop_frame);
            ++after;
        }
    }
    EXPECT_GE(before, 7);
    EXPECT_GE(after, 15);
}

TEST_F(Render, NothingLearntIsNotHeld) {
    controls.options = std::make_shared<live::OutputOptionsCell>();
    controls.options->hold_over_us.store(10'000'000);
    controls.status = std::make_shared<live::OutputStatusCell>();
    use_channels(1);
    controls.live->last_update_us.store(fake_now_us);  // a payload the LTC's timeline never took
    EXPECT_TRUE(silent(render(480)));
    EXPECT_EQ(controls.status->load_state(), live::OutputState::no_timecode);
}

TEST_F(Render, TheOffsetPlaysTheTimelineAheadOrBehind) {
    controls.options = std::make_shared<live::OutputOptionsCell>();
    struct Row {
        double offset_us;
        Timecode first;
        std::size_t skip;
    };
    const Row rows[] = {
        {40'000.0, {5, 0, 0, 1}, 0},      // one frame ahead
        {-40'000.0, {4, 59, 59, 24}, 0},  // one frame behind, across the hour
        {10'000.0, {5, 0, 0, 0}, 480},    // a quarter frame ahead: 480 samples into the frame
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(testing::Message() << "offset " << row.offset_us << " us");
        use_channels(1);
        controls.options->offset_us.store(row.offset_us);
        publish({5, 0, 0, 0}, 25);
        EXPECT_TRUE(same_up_to_polarity(render(960), reference_ltc(row.first, 25, 960, row.skip)));
    }
}

// A new offset while the LTC plays is a move of what it follows: taken at once with one resync, not slewed to.
TEST_F(Render, ANewOffsetWhilePlayingIsTakenAtOnce) {
    controls.options = std::make_shared<live::OutputOptionsCell>();
    use_channels(1);
    const std::uint64_t reference_us = fake_now_us;
    const double until = played_us + (app::acquire_s + 1.0) * 1e6;
    while (played_us < until) {
        controls.live->ltc_timeline.store(
            live::SourceTimeline{reference_us, 12.0 * 3600 * 25, 25e-6, 25.0, 25, false, fake_now_us});
        (void)render(480);
    }
    ASSERT_EQ(state.report.resyncs, 1u);
    controls.options->offset_us.store(20'000.0);
    controls.live->ltc_timeline.store(
        live::SourceTimeline{reference_us, 12.0 * 3600 * 25, 25e-6, 25.0, 25, false, fake_now_us});
    const double before = state.generator->position();
    (void)render(480);
    EXPECT_EQ(state.report.resyncs, 2u);
    EXPECT_NEAR(state.generator->position() - before, 0.5 + 0.25, 1e-3) << "half a frame ahead, then the buffer";
}

TEST_F(Render, TheStatusSaysWhatTheChannelsCarryAndHowLoud) {
    controls.status = std::make_shared<live::OutputStatusCell>();
    use_channels(2);
    publish({6, 0, 0, 0}, 25);
    controls.gain->store(0.5f);
    (void)render(2 * 480);
    EXPECT_EQ(controls.status->load_state(), live::OutputState::locked);
    const float full = peak(reference_ltc({6, 0, 0, 0}, 25, 480));
    EXPECT_NEAR(controls.status->take_peak(), 0.5f * full, 1e-6);
    EXPECT_EQ(controls.status->take_peak(), 0.0f);  // taken

    controls.channel_mask->store(4);  // a channel this stereo device does not have
    (void)render(2 * 480);
    EXPECT_EQ(controls.status->load_state(), live::OutputState::no_channel);
    EXPECT_EQ(controls.status->take_peak(), 0.0f);

    controls.channel_mask->store(2);
    controls.mute->store(true);
    (void)render(2 * 480);
    EXPECT_EQ(controls.status->load_state(), live::OutputState::muted);
    EXPECT_EQ(controls.status->take_peak(), 0.0f);
}

std::int64_t fake_wall_us = 0;
std::int64_t fake_wall_clock() { return fake_wall_us; }

// The user bits follow the options cell: a date from the wall clock in the zone, for the label day the LTC
// starts in, with the clock-time flag only while the labels are that zone's time of day; the date moves on at
// the labels' midnight; another choice while playing comes in with a later frame; the status carries what the
// last frame sent. No buffer allocates.
TEST_F(Render, TheUserBitsCarryTheChoiceAndADateThatFollowsTheLabels) {
    controls.options = std::make_shared<live::OutputOptionsCell>();
    controls.status = std::make_shared<live::OutputStatusCell>();
    controls.options->user_bits.store(ltc::pack_user_bits(*ltc::parse_user_bits("date")));
    controls.options->local_utc_offset_s.store(3600);
    constexpr std::int64_t jan3 = 20821;
    struct Row {
        const char* what;
        Timecode start;
        double wall_s;  // UTC, seconds into 3 January 2027
        std::uint32_t first_bits;
        std::uint32_t last_bits;
        std::uint8_t flags;
    };
    const Row rows[] = {
        {"time of day", {12, 0, 0, 0}, 11 * 3600.0, 0x25270103u, 0x25270103u, ltc::bgf2 | ltc::bgf1},
        {"a show's labels", {10, 0, 0, 0}, 14 * 3600.0, 0x25270103u, 0x25270103u, ltc::bgf2},
        {"time of day to midnight",
         {23, 59, 59, 0},
         22 * 3600.0 + 3599.0,
         0x25270103u,
         0x25270104u,
         ltc::bgf2 | ltc::bgf1},
        {"a show's labels to midnight", {23, 59, 59, 0}, 14 * 3600.0, 0x25270103u, 0x25270104u, ltc::bgf2},
    };
    // `buffers` of 480 samples of a timeline that runs from `start` at the first of them (or on as it ran),
    // its payloads fresh, decoded.
    std::uint64_t reference_us = 0;
    double position = 0.0;
    std::vector<float> played;
    const auto play = [&](std::optional<Timecode> start, int buffers) {
        if (start) {
            reference_us = fake_now_us;
            position = static_cast<double>(
                ltc::frames_of({start->hours, start->minutes, start->seconds, start->frames}, 25, false));
        }
        played.clear();
        for (int buffer = 0; buffer < buffers; ++buffer) {
            controls.live->ltc_timeline.store(
                live::SourceTimeline{reference_us, position, 25e-6, 25.0, 25, false, fake_now_us});
            const auto out = render(480);
            played.insert(played.end(), out.begin(), out.end());
        }
        return test_support::decode_ltc(played, 1920);
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        use_channels(1);
        state.wall_clock_us = &fake_wall_clock;
        fake_wall_us = (jan3 * 86400 + static_cast<std::int64_t>(row.wall_s)) * 1'000'000;
        app::reserve_render_frames(state, 480);
        render_allocations = 0;
        const auto decoded = play(row.start, 200);  // two seconds
        EXPECT_EQ(render_allocations, 0u);
        ASSERT_GE(decoded.size(), 40u);
        EXPECT_EQ(decoded.front().user_bits, row.first_bits);
        EXPECT_EQ(decoded.back().user_bits, row.last_bits);
        for (const auto& frame : decoded) {
            // 25 frames a second: BGF0 in bit 27, BGF2 in bit 43, the parity in bit 59.
            EXPECT_EQ(frame.bits[27], (row.flags & ltc::bgf0) != 0);
            EXPECT_EQ(frame.bits[43], (row.flags & ltc::bgf2) != 0);
            EXPECT_EQ(frame.bits[58], (row.flags & ltc::bgf1) != 0);
            EXPECT_EQ(frame.bits.count() % 2, 0u);
            if (row.first_bits != row.last_bits) {
                EXPECT_EQ(frame.user_bits == row.last_bits, frame.hours == 0) << int{frame.hours};
            }
        }
        const std::uint64_t sent = controls.status->user_bits_sent.load();
        EXPECT_EQ(static_cast<std::uint32_t>(sent), row.last_bits);
        EXPECT_EQ((sent >> 32) & 0x1FFu, row.flags | 0x100u);
    }

    controls.options->user_bits.store(ltc::pack_user_bits(*ltc::parse_user_bits("text:CAM1")));
    const auto decoded = play(std::nullopt, 50);
    ASSERT_GE(decoded.size(), 10u);
    EXPECT_EQ(decoded.back().user_bits, 0x43414D31u);
    EXPECT_TRUE(decoded.back().bits[27]) << "BGF0 at 25 frames a second: 8-bit characters";
    EXPECT_EQ(ltc::describe_user_bits(static_cast<std::uint32_t>(controls.status->user_bits_sent.load()),
                                      static_cast<std::uint8_t>(controls.status->user_bits_sent.load() >> 32)),
              "text \"CAM1\"");
    EXPECT_EQ(state.report.resyncs, 1u) << "a new choice is no jump";

    // A source that jumps onto the time of day gets the clock-time flag with the jump.
    controls.options->user_bits.store(ltc::pack_user_bits(*ltc::parse_user_bits("date")));
    fake_wall_us = (jan3 * 86400 + 11 * 3600) * 1'000'000;  // 12:00 in the zone
    const auto before = play(Timecode{10, 0, 0, 0}, 50);
    ASSERT_GE(before.size(), 5u);
    EXPECT_FALSE(before.back().bits[58]);
    const auto after = play(Timecode{12, 0, 0, 0}, 50);
    ASSERT_GE(after.size(), 5u);
    EXPECT_TRUE(after.back().bits[58]) << "clock time";
    EXPECT_EQ(after.back().user_bits, 0x25270103u);
    EXPECT_EQ(state.report.resyncs, 3u) << "one resync at each of the two jumps";
}

// The generator is kept through the stale period (stopped) and starts again where the timeline is; it
// takes up the biphase level where it left off, which LTC readers do not mind.
TEST_F(Render, AfterAStalePeriodTheGeneratorStartsAgainAtTheTimeline) {
    publish({2, 0, 0, 0}, 25);
    (void)render(4000);
    wait_us(3'000'000);  // no data for three seconds
    EXPECT_TRUE(silent(render(4000)));
    EXPECT_FALSE(state.playing);

    publish({2, 0, 3, 0}, 25);
    EXPECT_TRUE(same_up_to_polarity(render(512), reference_ltc({2, 0, 3, 0}, 25, 512)));
    EXPECT_TRUE(state.playing);
}

TEST_F(Render, AStartMidFrameBeginsAtTheTimelinesPhase) {
    // Half a frame (960 samples) and three tenths of a frame past 08:00:00:10.
    for (const double phase : {0.5, 0.3}) {
        SCOPED_TRACE(testing::Message() << "phase " << phase);
        use_channels(1);
        publish({8, 0, 0, 10}, 25, 0, phase);
        const auto skip = static_cast<std::size_t>(phase * frame_samples);
        EXPECT_TRUE(same_up_to_polarity(render(512), reference_ltc({8, 0, 0, 10}, 25, 512, skip)));
        EXPECT_NEAR(state.generator->position(), 8 * 3600 * 25 + 10 + phase + 512.0 / frame_samples, 1e-3);
    }
}

TEST_F(Render, FrameRateChangeMakesANewEncoderAtTheTimeline) {
    publish({3, 0, 0, 0}, 25);
    (void)render(512);
    publish({3, 0, 0, 5}, 30);
    EXPECT_EQ(render(512), reference_ltc({3, 0, 0, 5}, 30, 512));
    EXPECT_EQ(state.generator->rate().frames_per_second, 30.0);
    EXPECT_EQ(state.report.resyncs, 2u);
}

TEST_F(Render, EncoderCreationFailureIsSilenceAndIsRetriedNextBuffer) {
    state.sample_rate = 0.0;                                       // libltc refuses
    for (std::size_t played = 0; played < 48000; played += 256) {  // past the hold of a new rate
        publish({4, 0, 0, 0}, 50);                                 // a rate without a prepared generator
        EXPECT_TRUE(silent(render(256)));
    }
    EXPECT_FALSE(state.generator.has_value());
    state.sample_rate = rate;
    publish({4, 0, 1, 0}, 50);
    EXPECT_FALSE(silent(render(256)));
}

// The render thread does not allocate once the stream has started: not when the timecode goes
// stale and comes back, not when the source moves between the common rates (even every buffer), not for
// a drop-frame flag on a rate without drop-frame counting, not for rates a source flips between.
TEST_F(Render, TheRenderThreadDoesNotAllocate) {
    struct Rate {
        double fps;
        std::uint8_t labels;
        bool drop_frame;
    };
    const Rate r25{25, 25, false}, r25_drop{25, 25, true}, r30{30, 30, false}, r30_drop{30, 30, true},
        r2997{30000.0 / 1001, 30, false}, r2997_drop{30000.0 / 1001, 30, true}, r24{24, 24, false},
        r23976{24000.0 / 1001, 24, false}, r50{50, 50, false}, r48{48, 48, false};
    struct Row {
        const char* what;
        std::vector<Rate> rates;
        std::uint64_t stale_gap_us;
        bool heard;
    };
    const Row rows[] = {
        {"stale and back", {r25}, 3'000'000, true},
        {"the common rates in turn", {r25, r30, r2997_drop, r24, r23976, r2997, r30_drop}, 0, true},
        {"drop-frame flag at 25", {r25_drop}, 0, true},
        {"two other rates flipping", {r50, r48}, 0, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        use_channels(2);
        app::reserve_render_frames(state, 4800);
        render_allocations = 0;
        for (int buffer = 0; buffer < 200; ++buffer) {
            const Rate& r = row.rates[static_cast<std::size_t>(buffer) % row.rates.size()];
            if (row.stale_gap_us != 0 && buffer == 100) {
                wait_us(row.stale_gap_us);
                EXPECT_TRUE(silent(render(2 * 480)));
            }
            publish_rate({5, 0, 0, 0}, r.fps, r.labels, r.drop_frame);
            const std::size_t frames = buffer % 2 == 0 ? 480 : 4800;  // up to the period reserved
            EXPECT_EQ(!silent(render(2 * frames)), row.heard) << "buffer " << buffer;
        }
        EXPECT_EQ(render_allocations, 0u);
    }
}

// A rate with no prepared generator is taken once it has held for half a second: then the render thread
// makes its generator, once. A buffer larger than the room reserved grows the scratch once.
TEST_F(Render, AnotherRateIsTakenOnceItHasHeld) {
    app::reserve_render_frames(state, 480);
    publish({6, 0, 0, 0}, 25);
    (void)render(480);
    std::size_t buffers_that_allocated = 0;
    std::size_t silent_frames = 0;
    for (int buffer = 0; buffer < 200; ++buffer) {
        publish({6, 0, 1, 0}, 50);
        render_allocations = 0;
        if (silent(render(480))) {
            silent_frames += 480;
        }
        buffers_that_allocated += render_allocations != 0 ? 1 : 0;
    }
    EXPECT_EQ(silent_frames, static_cast<std::size_t>(app::new_rate_hold_s * rate));
    EXPECT_EQ(buffers_that_allocated, 1u);
    EXPECT_EQ(state.generator->rate().frames_per_second, 50.0);

    render_allocations = 0;
    (void)render(960);
    EXPECT_GT(render_allocations, 0);
    render_allocations = 0;
    (void)render(960);
    EXPECT_EQ(render_allocations, 0u);

    // Back to 25, and to 50 again: the generators kept are taken at once, with no silent buffer and no
    // allocation on either return.
    for (const std::uint8_t fps : {25, 50, 25}) {
        SCOPED_TRACE(testing::Message() << "back to " << int{fps} << " fps");
        render_allocations = 0;
        std::size_t silent_buffers = 0;
        for (int buffer = 0; buffer < 20; ++buffer) {
            publish({6, 0, 2, 0}, fps);
            silent_buffers += silent(render(480)) ? 1 : 0;
        }
        EXPECT_EQ(silent_buffers, 0u);
        EXPECT_EQ(render_allocations, 0u);
        EXPECT_EQ(state.generator->rate().frames_per_second, fps);
    }
}

// While the LTC acquires, a timeline that moves by up to half a second is followed by playing up to 1 %
// faster or slower, with no jump in the frame sequence; a larger move, or a break in the output, starts
// the LTC afresh there.
TEST_F(Render, WhileAcquiringErrorsAreSteeredQuicklyAndOnlyLargeOnesResync) {
    struct Row {
        double offset_frames;
        bool resync;
        double speed;
    };
    // A small error is steered away over the acquisition's steering time: at 25 fps, 1 + error / (25 × that).
    const double per_frame = 1.0 / (25 * app::acquire_steering_time_s);
    const Row rows[] = {
        {-12.6, true, 1.0},
        {-12.4, false, 0.99},
        {-0.03, false, 1.0 - 0.03 * per_frame},
        {0.0, false, 1.0},
        {0.015, false, 1.0 + 0.015 * per_frame},
        {2.0, false, 1.01},
        {12.4, false, 1.01},
        {12.6, true, 1.0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(testing::Message() << "timeline moved by " << row.offset_frames << " frames");
        use_channels(1);
        publish({10, 0, 0, 0}, 25);
        (void)render(480);
        publish({10, 0, 0, 0}, 25, static_cast<std::int64_t>(480 * 1e6 / rate), row.offset_frames);
        const double before = state.generator->position();
        (void)render(480);
        EXPECT_EQ(state.report.resyncs, row.resync ? 2u : 1u);
        EXPECT_NEAR(state.report.speed, row.speed, 1e-6);
        if (!row.resync) {
            EXPECT_NEAR(state.generator->position() - before, 0.25 * row.speed, 2e-3) << "frames played";
        }
    }

    use_channels(1);
    publish({10, 0, 0, 0}, 25);
    (void)render(480);
    wait_us(100'000);  // the output stalled: its clock starts again; the LTC waits for it to settle
    publish({10, 0, 0, 0}, 25, 110'000);
    EXPECT_TRUE(silent(render(480)));
    const live::SourceTimeline line = *controls.live->ltc_timeline.load();
    for (int i = 0; i < static_cast<int>(app::output_settle_us / 10'000); ++i) {
        auto fresh = line;
        fresh.updated_us = fake_now_us;  // the same timeline, still fresh
        controls.live->ltc_timeline.store(fresh);
        (void)render(480);
    }
    // Then it starts again where the timeline is, on a frame edge.
    EXPECT_EQ(state.report.resyncs, 2u);
    const double at = 10 * 3600 * 25 + (0.110 + 0.01 * (1 + app::output_settle_us / 10'000.0)) * 25;
    EXPECT_NEAR(state.generator->position(), at, 0.02);
}

// After a stall the audio server's latency reports may first overstate the latency, then correct
// themselves: the output's clock starts again at each step. The LTC waits in silence until the output has
// settled, then starts once, on a frame edge, so that a recorder reads every label once and in order,
// whichever way the reports moved; a correction that comes only after that start is steered away. A server
// that drops what came too late after a stall and plays on (its latency unreadable meanwhile) costs no start
// at all. A step of the reports without a stall (another client joined the audio server) starts the LTC
// afresh at once, and one small enough to steer away costs no start at all.
TEST_F(Render, AStallCostsOneStartAndNoLabelTwice) {
    enum class Stall {
        none,
        // The callbacks stop for 300 ms before buffer 100; the server plays what comes after it that late.
        played_late,
        // The same, but the first callback after it writes the 300 ms it missed at once, with no latency the
        // server can read, and the server drops what came too late: its clock runs on as before.
        dropped,
    };
    struct Row {
        const char* name;
        Stall stall;
        double latency_after_s;  // from buffer 100 on
        double corrected_s;      // from buffer `corrected_at` on
        int corrected_at;
        std::size_t silent_buffers;
        std::uint32_t resyncs;
    };
    constexpr double before_s = 0.04;
    constexpr auto settle_buffers = static_cast<std::size_t>(app::output_settle_us / 10'000);
    constexpr int after_the_wait = 100 + static_cast<int>(settle_buffers) + 10;
    const Row rows[] = {
        {"a stall, reports overstated by 4 frames, then corrected", Stall::played_late, 0.20, before_s, 120,
         20 + settle_buffers, 2},
        {"a stall, 4 frames on", Stall::played_late, 0.20, 0.20, 120, settle_buffers, 2},
        {"a stall, 4 frames back", Stall::played_late, 0.0, 0.0, 120, settle_buffers, 2},
        {"a stall, reports overstated by 4 frames, corrected after the wait: steered", Stall::played_late, 0.20,
         before_s, after_the_wait, settle_buffers, 2},
        {"a stall the server drops what came too late for: no start", Stall::dropped, before_s, before_s, 120, 0, 1},
        {"the same, its reports 40 ms low for 1.5 s after it: the clock holds, no start", Stall::dropped, 0.0, before_s,
         250, 0, 1},
        {"no stall, 4 frames on", Stall::none, 0.20, 0.20, 120, 0, 2},
        {"no stall, 18 ms on: steered", Stall::none, 0.058, 0.058, 120, 0, 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        controls.status = std::make_shared<live::OutputStatusCell>();
        use_channels(1);
        const std::uint64_t first_us = fake_now_us;
        std::vector<float> recording;
        std::size_t silent_buffers = 0;
        for (int buffer = 0; buffer < 300; ++buffer) {
            const double position = 10.0 * 3600 * 25 + static_cast<double>(fake_now_us - first_us) * 25e-6;
            controls.live->ltc_timeline.store(
                live::SourceTimeline{fake_now_us, position, 25e-6, 25.0, 25, false, fake_now_us});
            if (buffer == 100 && row.stall != Stall::none) {
                wait_us(300'000);
                if (row.stall == Stall::dropped) {
                    // The samples of the stall written at once, the payloads fresh as ever: the clock stays
                    // where the stall left it.
                    controls.live->ltc_timeline.store(
                        live::SourceTimeline{fake_now_us, position + 0.3 * 25, 25e-6, 25.0, 25, false, fake_now_us});
                    const double stalled_us = played_us;
                    const auto caught_up = render(14'400, std::numeric_limits<double>::quiet_NaN());
                    played_us = stalled_us;
                    fake_now_us = 10'000'000 + static_cast<std::uint64_t>(std::llround(played_us));
                    recording.insert(recording.end(), caught_up.begin(), caught_up.end());
                }
                continue;  // the timeline is published again at the clock's new time
            }
            const double latency_s =
                buffer < 100 ? before_s : (buffer < row.corrected_at ? row.latency_after_s : row.corrected_s);
            const auto out = render(480, latency_s);
            if (buffer >= 100 && silent(out)) {
                ++silent_buffers;
                EXPECT_EQ(controls.status->load_state(), live::OutputState::locked) << "waits, says locked";
            }
            recording.insert(recording.end(), out.begin(), out.end());
        }
        EXPECT_EQ(state.report.resyncs, row.resyncs);
        // The wait, and the flat lead to the next frame edge after it.
        EXPECT_GE(silent_buffers + 1, row.silent_buffers);
        EXPECT_LE(silent_buffers, row.silent_buffers + (row.silent_buffers > 0 ? 4 : 0));
        const auto frames = test_support::decode_ltc(recording, 1920);
        ASSERT_GT(frames.size(), 60u);
        const auto label = [](const test_support::DecodedLtcFrame& f) {
            return ltc::frames_of({f.hours, f.minutes, f.seconds, f.frames}, 25, false);
        };
        for (std::size_t i = 1; i < frames.size(); ++i) {
            EXPECT_GT(label(frames[i]), label(frames[i - 1])) << "frame " << i << " runs back";
            // After a stall, while it sounds without a break, each label follows the one before.
            if (row.stall != Stall::none && frames[i].start_sample - frames[i - 1].start_sample < 2112) {
                EXPECT_EQ(label(frames[i]), label(frames[i - 1]) + 1) << "frame " << i << " leaves a label out";
            }
        }
    }
}

// Once locked, the speed never changes by more than a crystal's drift in a second: a small move of the
// timeline is steered away over seconds without overshooting, and one beyond app::resync_error_s is taken
// at once.
TEST_F(Render, OnceLockedSmallErrorsAreSteeredSlowlyAndLargerOnesTakenAtOnce) {
    const std::uint64_t reference_us = fake_now_us;
    const double start = 11.0 * 3600 * 25;
    double moved_frames = 0.0;
    double latency_s = 0.0;
    const auto play_s = [&](double seconds, std::vector<double>* speeds = nullptr) {
        const double until = played_us + seconds * 1e6;
        while (played_us < until) {
            controls.live->ltc_timeline.store(
                live::SourceTimeline{reference_us, start + moved_frames, 25e-6, 25.0, 25, false, fake_now_us});
            (void)render(480, latency_s);
            if (speeds)
                speeds->push_back(state.report.speed);
        }
    };
    play_s(app::acquire_s + 0.5);
    ASSERT_EQ(state.report.resyncs, 1u);
    ASSERT_NEAR(state.report.speed, 1.0, 1e-9);

    moved_frames = 0.0005 * 25;  // half a millisecond
    std::vector<double> speeds;
    play_s(30.0, &speeds);
    EXPECT_EQ(state.report.resyncs, 1u);
    const std::size_t per_second = static_cast<std::size_t>(rate / 480);
    for (std::size_t i = per_second; i < speeds.size(); ++i) {
        ASSERT_LE(std::fabs(speeds[i] - speeds[i - per_second]), app::max_speed_change_per_s + 1e-9) << "buffer " << i;
    }
    EXPECT_GT(*std::max_element(speeds.begin(), speeds.end()), 1.0) << "the error was not steered";
    EXPECT_LT(std::fabs(state.report.phase_error_frames) / 25 * 1e6, 20.0) << "us left after 30 s";
    EXPECT_NEAR(state.report.speed, 1.0, 20e-6);

    // The output's latency grows by 4 ms (a busy machine): the error is the output's, not the timeline's,
    // and is steered away quickly rather than taken with a jump.
    latency_s = 0.004;
    play_s(3.0);
    EXPECT_EQ(state.report.resyncs, 1u);
    EXPECT_LT(std::fabs(state.report.phase_error_frames) / 25 * 1e6, 100.0) << "us left after 3 s";

    moved_frames += (app::resync_error_s + 0.001) * 25;
    play_s(0.1);
    EXPECT_EQ(state.report.resyncs, 2u);
}

TEST_F(Render, MuteIsSilenceWhileTheGeneratorKeepsUpWithTheTimeline) {
    publish({5, 0, 0, 0}, 25);
    (void)render(frame_samples);
    controls.mute->store(true);
    // Two seconds muted, with payloads every 40 ms on the same timeline.
    for (int i = 1; i <= 50; ++i) {
        publish({5, 0, static_cast<std::uint8_t>(i / 25), static_cast<std::uint8_t>(i % 25)}, 25);
        EXPECT_TRUE(silent(render(frame_samples)));
    }
    EXPECT_EQ(counter(), (Counter{5, 0, 2, 1}));

    controls.mute->store(false);
    publish({5, 0, 2, 1}, 25);
    // The next frame played is the one the timeline has reached, with no resync.
    const auto out = render(frame_samples);
    const auto expected = reference_ltc({5, 0, 2, 1}, 25, frame_samples);
    for (std::size_t i = 0; i < frame_samples; ++i) {
        ASSERT_NEAR(out[i], expected[i], 0.02f) << "sample " << i;
    }
    EXPECT_EQ(state.report.resyncs, 1u);
}

TEST_F(Render, GainIsClampedToUnityAndNotANumberIsSilent) {
    struct Row {
        float gain;
        float peak;
    };
    const Row rows[] = {
        {1.0f, 0.9921875f},
        {1.5f, 0.9921875f},
        {std::numeric_limits<float>::infinity(), 0.9921875f},
        {0.5f, 0.49609375f},
        {0.0f, 0.0f},
        {-0.2f, 0.0f},
        {std::numeric_limits<float>::quiet_NaN(), 0.0f},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(testing::Message() << "gain " << row.gain);
        use_channels(1);
        controls.gain->store(row.gain);
        publish({6, 0, 0, 0}, 25);
        const auto out = render(48000);
        EXPECT_FLOAT_EQ(peak(out), row.peak);
        EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float x) { return !std::isnan(x); }));
    }
}

TEST_F(Render, ChannelMaskRoutesOneSignalToTheSelectedChannels) {
    struct Row {
        std::size_t channels;
        std::uint64_t mask;
        std::size_t samples;
    };
    const Row rows[] = {
        {2, 0b10, 2 * 600},       {2, 0b11, 2 * 600}, {2, 0, 2 * 600},
        {8, 0b00100100, 8 * 600}, {70, 1, 70 * 600},  {70, ~std::uint64_t{0}, 70 * 600},
        {2, 0b01, 2 * 600 + 1},  // a trailing partial group
        {3, 0b111, 3 * 600 + 2},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(testing::Message() << row.channels << " channels, mask " << row.mask << ", " << row.samples
                                        << " samples");
        use_channels(row.channels);
        controls.channel_mask->store(row.mask);
        publish({7, 0, 0, 0}, 25);
        const auto out = render(row.samples);
        const auto mono = reference_ltc({7, 0, 0, 0}, 25, 600);
        for (std::size_t c = 0; c < row.channels; ++c) {
            const bool selected = c < 64 && ((row.mask >> c) & 1u) != 0;
            for (std::size_t i = 0; i < 600; ++i) {
                ASSERT_EQ(out[i * row.channels + c], selected ? mono[i] : 0.0f) << "channel " << c << " frame " << i;
            }
        }
        for (std::size_t s = 600 * row.channels; s < row.samples; ++s) {
            EXPECT_EQ(out[s], 0.0f) << "partial group sample " << s;
        }
        // The generator runs whatever the mask.
        EXPECT_NEAR(state.generator->position(), 7 * 3600 * 25 + 600.0 / frame_samples, 1e-3);
    }
}

TEST(StreamFormat, OnlyThirtyTwoBitFloatIsAccepted) {
    const app::AudioControls controls{std::make_shared<live::LiveTimecodeState>(), std::make_shared<live::MuteCell>(),
                                      std::make_shared<live::ChannelMaskCell>(1), std::make_shared<live::GainCell>()};
    auto accepted = app::prepare_render_state({48000, 8, app::SampleFormat::F32}, controls);
    ASSERT_TRUE(accepted.ok());
    EXPECT_EQ(accepted.value()->channels, 8u);
    EXPECT_EQ(accepted.value()->sample_rate, 48000.0);

    struct Row {
        app::SampleFormat format;
        const char* text;
    };
    const Row rows[] = {
        {app::SampleFormat::I16, "unsupported sample format I16"},
        {app::SampleFormat::I24, "unsupported sample format I24"},
        {app::SampleFormat::U8, "unsupported sample format U8"},
        {app::SampleFormat::F64, "unsupported sample format F64"},
        {app::SampleFormat::Unknown, "unsupported sample format Unknown"},
    };
    for (const auto& row : rows) {
        auto refused = app::prepare_render_state({48000, 2, row.format}, controls);
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error_text(), row.text);
    }
}

// The live link stores its fields while the render thread reads them: any mix of old and new values,
// and any timeline, must still give bounded audio (the sanitizers watch the arithmetic).
TEST(RenderUnderLiveUpdates, AnyMixOfFieldsGivesBoundedAudio) {
    app::AudioControls controls{std::make_shared<live::LiveTimecodeState>(), std::make_shared<live::MuteCell>(false),
                                std::make_shared<live::ChannelMaskCell>(0b11), std::make_shared<live::GainCell>(0.7f)};
    auto state = app::make_render_state(rate, 2, controls);  // the real process clock
    std::atomic<bool> done{false};
    std::thread link([&] {
        std::mt19937_64 random(7);
        while (!done.load()) {
            const std::uint64_t roll = random();
            // Mostly plausible timecode near a moving position, sometimes any 64-bit word.
            const std::uint64_t word =
                roll % 8 == 0
                    ? random()
                    : live::pack_timecode(
                          {static_cast<std::uint8_t>(roll % 24), static_cast<std::uint8_t>(roll / 24 % 60),
                           static_cast<std::uint8_t>(roll / 1440 % 60), static_cast<std::uint8_t>(roll / 86400 % 30)});
            controls.live->readout_fps.store(
                static_cast<std::uint8_t>(roll % 16 == 0 ? random() : (roll % 2 ? 25 : 30)));
            controls.live->last_update_us.store(timesync::now_us());
            controls.live->display_timecode.store(word);
            const auto any_double = [&] { return std::bit_cast<double>(random()); };
            controls.live->ltc_timeline.store(
                live::SourceTimeline{timesync::now_us() - roll % 300'000,
                                     roll % 4 == 0 ? any_double() : static_cast<double>(roll % 2'000'000),
                                     roll % 8 == 0 ? any_double() : 25e-6, roll % 8 == 1 ? any_double() : 25.0,
                                     static_cast<std::uint8_t>(roll % 16 == 2 ? random() : 25), roll % 3 == 0,
                                     roll % 5 == 0 ? random() : timesync::now_us()});
            std::this_thread::yield();
        }
    });
    std::vector<float> buffer(2 * 256);
    float loudest = 0;
    bool finite = true;
    for (int i = 0; i < 3000; ++i) {
        app::render_audio(state, buffer, 0.08);
        for (float x : buffer) {
            finite = finite && std::isfinite(x);
            loudest = std::max(loudest, std::fabs(x));
        }
    }
    done = true;
    link.join();
    EXPECT_TRUE(finite);
    EXPECT_LE(loudest, 0.7f * 0.9921875f + 1e-6f);
}

}  // namespace
