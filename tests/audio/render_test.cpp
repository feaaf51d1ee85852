// The render function over one buffer at a time, with an injected process clock: freshness, following
// the live timecode, mute, gain and channel routing.
#include <algorithm>
#include <cmath>
#include <limits>
#include <atomic>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/audio/audio_backend.hpp"
#include "app/audio/audio_render.hpp"
#include "timesync/clock.hpp"

namespace {

using app::RenderState;
using app::Timecode;
using ltc::Counter;

std::uint64_t fake_now_us = 0;
std::uint64_t fake_clock() { return fake_now_us; }

constexpr double rate = 48000;
constexpr std::size_t frame_samples = 1920;  // one 25 fps LTC frame at 48 kHz

class Render : public testing::Test {
protected:
    void SetUp() override {
        fake_now_us = 10'000'000;
        controls = {std::make_shared<app::LiveTimecodeState>(), std::make_shared<app::MuteCell>(false),
                    std::make_shared<app::ChannelMaskCell>(1), std::make_shared<app::GainCell>(1.0f)};
        use_channels(1);
    }

    void use_channels(std::size_t channels) {
        state = app::make_render_state(rate, channels, controls);
        state.clock = &fake_clock;
    }

    // A payload that arrived `age_us` ago.
    void publish(Timecode tc, std::uint8_t fps, std::int64_t age_us = 0) {
        controls.live->fps.store(fps);
        controls.live->last_update_us.store(fake_now_us - static_cast<std::uint64_t>(age_us));
        controls.live->display_timecode.store(app::pack_timecode(tc));
    }

    std::vector<float> render(std::size_t samples) {
        std::vector<float> buffer(samples, 99.0f);
        app::render_audio(state, buffer);
        return buffer;
    }

    Counter counter() const { return state.generator->timecode(); }

    app::AudioControls controls;
    RenderState state;
};

bool silent(const std::vector<float>& v) {
    return std::all_of(v.begin(), v.end(), [](float x) { return x == 0.0f; });
}

float peak(const std::vector<float>& v) {
    float p = 0;
    for (float x : v) p = std::max(p, std::fabs(x));
    return p;
}

// What a generator that jumped straight to `tc` plays first.
std::vector<float> reference_ltc(Timecode tc, std::uint8_t fps, std::size_t samples) {
    auto stream = ltc::LtcStream::create(rate, fps);
    stream->resync(tc.hours, tc.minutes, tc.seconds, tc.frames);
    std::vector<float> out(samples);
    stream->fill(out);
    return out;
}

TEST_F(Render, FreshnessEndsAfterTwoHundredMilliseconds) {
    struct Row { std::int64_t last_update_age_us; std::uint8_t fps; bool never_received; bool plays; };
    const Row rows[] = {
        {0, 25, false, true},
        {-3, 25, false, true},  // stamped just after the render thread read the clock
        {200000, 25, false, true},
        {200001, 25, false, false},
        {5'000'000, 25, false, false},
        {0, 0, false, false},   // frame rate unknown
        {0, 25, true, false},   // nothing received yet
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(testing::Message() << "age " << row.last_update_age_us << " fps " << int{row.fps});
        use_channels(1);
        publish({1, 0, 0, 0}, 25);
        (void)render(256);  // a generator from an earlier fresh buffer
        ASSERT_TRUE(state.generator.has_value());

        publish({1, 0, 0, 1}, row.fps, row.last_update_age_us);
        if (row.never_received) controls.live->last_update_us.store(0);
        const auto out = render(256);
        EXPECT_EQ(!silent(out), row.plays);
        EXPECT_EQ(state.generator.has_value(), row.plays);
        EXPECT_EQ(state.last_fps, row.plays ? 25 : 0);
    }
}

TEST_F(Render, AfterAStalePeriodANewGeneratorStartsAtTheLiveTimecode) {
    publish({2, 0, 0, 0}, 25);
    (void)render(4000);
    fake_now_us += 3'000'000;  // no data for three seconds
    EXPECT_TRUE(silent(render(4000)));
    EXPECT_FALSE(state.generator.has_value());

    publish({2, 0, 3, 0}, 25);
    EXPECT_EQ(render(512), reference_ltc({2, 0, 3, 0}, 25, 512));
}

TEST_F(Render, FrameRateChangeMakesANewEncoderAtTheLiveTimecode) {
    publish({3, 0, 0, 0}, 25);
    (void)render(512);
    publish({3, 0, 0, 5}, 30);
    EXPECT_EQ(render(512), reference_ltc({3, 0, 0, 5}, 30, 512));
    EXPECT_EQ(state.generator->fps(), 30.0);
    EXPECT_EQ(state.last_fps, 30);
}

TEST_F(Render, EncoderCreationFailureIsSilenceAndIsRetriedNextBuffer) {
    state.sample_rate = 0.0;  // libltc refuses
    publish({4, 0, 0, 0}, 25);
    EXPECT_TRUE(silent(render(256)));
    EXPECT_FALSE(state.generator.has_value());
    state.sample_rate = rate;
    EXPECT_FALSE(silent(render(256)));
}

// The generator's distance from the live timecode after one 64-sample buffer at 10:00:00:00: its
// counter reads 10:00:00:01 and 1856 samples of frame 10:00:00:00 are still queued. Catch-up may leave
// at most a fifth of a second (5 frames at 25 fps) queued; a larger lag resyncs, or the LTC would stay
// that far behind the live timecode.
TEST_F(Render, KeepsWithinOneSecondOfTheLiveTimecode) {
    struct Row { int d; const char* expect; };
    const Row rows[] = {
        {-26, "resync"}, {-25, "leave"}, {-1, "leave"}, {0, "leave"}, {1, "leave"},
        {2, "catch up"}, {5, "catch up"}, {6, "resync"}, {12, "resync"}, {25, "resync"}, {26, "resync"},
        {50, "resync"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(testing::Message() << "d = " << row.d);
        use_channels(1);
        publish({10, 0, 0, 0}, 25);
        (void)render(64);
        ASSERT_EQ(counter(), (Counter{10, 0, 0, 1}));
        ASSERT_EQ(state.generator->queued(), frame_samples - 64);

        // Live = next frame to encode + d, i.e. 10:00:00:01 + d frames.
        const int live_index = 36000 * 25 + 1 + row.d;
        const Timecode live{static_cast<std::uint8_t>(live_index / 25 / 3600),
                            static_cast<std::uint8_t>(live_index / 25 / 60 % 60),
                            static_cast<std::uint8_t>(live_index / 25 % 60),
                            static_cast<std::uint8_t>(live_index % 25)};
        publish(live, 25);
        const auto out = render(64);
        const std::string expect = row.expect;
        if (expect == "resync") {
            // Queued samples are dropped: the buffer starts with the live frame itself.
            EXPECT_EQ(out, reference_ltc(live, 25, 64));
            EXPECT_EQ(state.generator->queued(), frame_samples - 64);
        } else if (expect == "catch up") {
            // d - 1 frames are encoded at once, behind the samples already queued.
            Counter expected{10, 0, 0, 1};
            for (int i = 0; i < row.d - 1; ++i) ltc::advance_counter(expected, 25);
            EXPECT_EQ(counter(), expected);
            EXPECT_EQ(state.generator->queued(),
                      frame_samples - 128 + static_cast<std::size_t>(row.d - 1) * frame_samples);
        } else {
            EXPECT_EQ(counter(), (Counter{10, 0, 0, 1}));
            EXPECT_EQ(state.generator->queued(), frame_samples - 128);
            const auto continued = reference_ltc({10, 0, 0, 0}, 25, 128);
            EXPECT_EQ(out, std::vector<float>(continued.begin() + 64, continued.end()));
        }
    }
}

TEST_F(Render, MuteIsSilenceWhileTheGeneratorKeepsUpWithRealTime) {
    Timecode live{5, 0, 0, 0};
    publish(live, 25);
    (void)render(frame_samples);
    controls.mute->store(true);
    // Two seconds muted, with the live timecode moving one frame per buffer.
    for (int i = 0; i < 50; ++i) {
        ++live.frames;
        if (live.frames == 25) { live.frames = 0; ++live.seconds; }
        fake_now_us += 40'000;
        publish(live, 25);
        EXPECT_TRUE(silent(render(frame_samples)));
    }
    EXPECT_EQ(counter(), (Counter{5, 0, 2, 1}));

    controls.mute->store(false);
    fake_now_us += 40'000;
    publish({5, 0, 2, 1}, 25);
    // The next frame played is the one real time has reached, with no resync (the queue is empty).
    EXPECT_EQ(render(frame_samples), reference_ltc({5, 0, 2, 1}, 25, frame_samples));
}

TEST_F(Render, GainIsClampedToUnityAndNotANumberIsSilent) {
    struct Row { float gain; float peak; };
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
    struct Row { std::size_t channels; std::uint64_t mask; std::size_t samples; };
    const Row rows[] = {
        {2, 0b10, 2 * 600},
        {2, 0b11, 2 * 600},
        {2, 0, 2 * 600},
        {8, 0b00100100, 8 * 600},
        {70, 1, 70 * 600},
        {70, ~std::uint64_t{0}, 70 * 600},
        {2, 0b01, 2 * 600 + 1},  // a trailing partial group
        {3, 0b111, 3 * 600 + 2},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(testing::Message() << row.channels << " channels, mask " << row.mask << ", "
                                        << row.samples << " samples");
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
        // The generator runs whatever the mask: the next frame is already being encoded.
        EXPECT_EQ(counter(), (Counter{7, 0, 0, 1}));
    }
}

TEST(StreamFormat, OnlyThirtyTwoBitFloatIsAccepted) {
    const app::AudioControls controls{std::make_shared<app::LiveTimecodeState>(), std::make_shared<app::MuteCell>(),
                                      std::make_shared<app::ChannelMaskCell>(1), std::make_shared<app::GainCell>()};
    auto accepted = app::prepare_render_state({48000, 8, app::SampleFormat::F32}, controls);
    ASSERT_TRUE(accepted.ok());
    EXPECT_EQ(accepted.value()->channels, 8u);
    EXPECT_EQ(accepted.value()->sample_rate, 48000.0);

    struct Row { app::SampleFormat format; const char* text; };
    const Row rows[] = {
        {app::SampleFormat::I16, "unsupported sample format I16"},
        {app::SampleFormat::I24, "unsupported sample format I24"},
        {app::SampleFormat::U8, "unsupported sample format U8"},
        {app::SampleFormat::F64, "unsupported sample format F64"},
        {app::SampleFormat::DsdU32, "unsupported sample format DsdU32"},
    };
    for (const auto& row : rows) {
        auto refused = app::prepare_render_state({48000, 2, row.format}, controls);
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error_text(), row.text);
    }
}

// The live link stores its fields one by one while the render thread reads them: any mix of old and new
// values, and any lane content, must still give bounded audio (the sanitizers watch the arithmetic).
TEST(RenderUnderLiveUpdates, AnyMixOfFieldsGivesBoundedAudio) {
    app::AudioControls controls{std::make_shared<app::LiveTimecodeState>(), std::make_shared<app::MuteCell>(false),
                                std::make_shared<app::ChannelMaskCell>(0b11), std::make_shared<app::GainCell>(0.7f)};
    auto state = app::make_render_state(rate, 2, controls);  // the real process clock
    std::atomic<bool> done{false};
    std::thread link([&] {
        std::mt19937_64 random(7);
        while (!done.load()) {
            const std::uint64_t roll = random();
            // Mostly plausible timecode near a moving position, sometimes any 64-bit word.
            const std::uint64_t word = roll % 8 == 0 ? random()
                                                     : app::pack_timecode({static_cast<std::uint8_t>(roll % 24),
                                                                           static_cast<std::uint8_t>(roll / 24 % 60),
                                                                           static_cast<std::uint8_t>(roll / 1440 % 60),
                                                                           static_cast<std::uint8_t>(roll / 86400 % 30)});
            controls.live->fps.store(static_cast<std::uint8_t>(roll % 16 == 0 ? random() : (roll % 2 ? 25 : 30)));
            controls.live->last_update_us.store(timesync::now_us());
            controls.live->display_timecode.store(word);
            std::this_thread::yield();
        }
    });
    std::vector<float> buffer(2 * 256);
    float loudest = 0;
    bool finite = true;
    for (int i = 0; i < 3000; ++i) {
        app::render_audio(state, buffer);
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
