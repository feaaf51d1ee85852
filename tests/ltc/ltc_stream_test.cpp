#include "ltc/ltc_stream.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "support/ltc_decode.hpp"
#include <ltc.h>

namespace {

using ltc::Counter;
using ltc::LtcStream;

LtcStream make_stream(double sample_rate, std::uint8_t fps) {
    auto stream = LtcStream::create(sample_rate, fps);
    EXPECT_TRUE(stream.has_value());
    return std::move(*stream);
}

std::vector<float> pull(LtcStream& stream, std::size_t count) {
    std::vector<float> out(count, 99.0f);
    stream.fill(out);
    return out;
}

struct AdvanceRow {
    double fps;
    Counter before;
    Counter after;
};

TEST(AdvanceCounter, FollowsTheFrameRateAndWrapsAtMidnight) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const AdvanceRow rows[] = {
        {25, {10, 0, 0, 3}, {10, 0, 0, 4}},
        {25, {10, 0, 0, 24}, {10, 0, 1, 0}},
        {25, {23, 59, 59, 24}, {0, 0, 0, 0}},
        {30, {0, 0, 59, 29}, {0, 1, 0, 0}},
        {30, {0, 59, 59, 29}, {1, 0, 0, 0}},
        {1, {0, 0, 5, 0}, {0, 0, 6, 0}},
        {1, {0, 0, 59, 0}, {0, 1, 0, 0}},
        // A frame field beyond the limit (after a resync) carries into the seconds.
        {25, {1, 2, 3, 40}, {1, 2, 4, 0}},
        // Rates that cannot bound a frame field count as one frame per second.
        {0, {0, 0, 7, 0}, {0, 0, 8, 0}},
        {nan, {0, 0, 7, 0}, {0, 0, 8, 0}},
        {1000, {0, 0, 0, 254}, {0, 0, 1, 0}},
        {1000, {0, 0, 0, 253}, {0, 0, 0, 254}},
    };
    for (const auto& row : rows) {
        Counter counter = row.before;
        ltc::advance_counter(counter, row.fps);
        EXPECT_EQ(counter, row.after) << "fps " << row.fps << " from " << int{row.before.hours} << ":"
                                      << int{row.before.minutes} << ":" << int{row.before.seconds} << ":"
                                      << int{row.before.frames};
    }
}

TEST(LtcStream, NewStreamIsSilentAndDoesNotMoveUntilResynchronised) {
    auto stream = make_stream(48000, 25);
    EXPECT_FALSE(stream.active());
    EXPECT_GE(stream.capacity(), 3840u);
    const auto out = pull(stream, 5000);
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float v) { return v == 0.0f; }));
    EXPECT_EQ(stream.timecode(), (Counter{0, 0, 0, 0}));
    EXPECT_EQ(stream.queued(), 0u);
}

TEST(LtcStream, FirstFillAfterResyncHandsOutThatFrameAndFramesSplitFreelyAcrossCalls) {
    auto stream = make_stream(48000, 25);
    stream.resync(10, 0, 0, 0);
    auto first = pull(stream, 1820);
    EXPECT_EQ(stream.timecode(), (Counter{10, 0, 0, 1}));
    EXPECT_EQ(stream.queued(), 100u);

    // 100 queued, 512 wanted: those 100, then exactly one new frame of which 412 are taken.
    auto second = pull(stream, 512);
    EXPECT_EQ(stream.timecode(), (Counter{10, 0, 0, 2}));
    EXPECT_EQ(stream.queued(), 1920u - 412u);

    // The same samples come out in one piece from a twin stream: nothing dropped or repeated.
    auto twin = make_stream(48000, 25);
    twin.resync(10, 0, 0, 0);
    const auto whole = pull(twin, 1820 + 512);
    first.insert(first.end(), second.begin(), second.end());
    EXPECT_EQ(first, whole);

    // An empty fill changes nothing.
    stream.fill({});
    EXPECT_EQ(stream.queued(), 1920u - 412u);
    EXPECT_EQ(stream.timecode(), (Counter{10, 0, 0, 2}));
}

TEST(LtcStream, ResyncDropsQueuedSamplesAndKeepsTheirStorage) {
    auto stream = make_stream(48000, 25);
    stream.resync(10, 0, 0, 0);
    (void)pull(stream, 500);
    const std::size_t capacity = stream.capacity();
    stream.resync(11, 0, 0, 0);
    EXPECT_EQ(stream.queued(), 0u);
    EXPECT_EQ(stream.capacity(), capacity);

    auto reference = make_stream(48000, 25);
    reference.resync(11, 0, 0, 0);
    EXPECT_EQ(pull(stream, 3000), pull(reference, 3000));
}

TEST(LtcStream, SamplesAreFullScaleWithinTheEightBitRange) {
    auto stream = make_stream(48000, 25);
    stream.resync(1, 2, 3, 4);
    const auto out = pull(stream, 48000);
    const auto [low, high] = std::minmax_element(out.begin(), out.end());
    EXPECT_GE(*low, -0.9921875f);
    EXPECT_LE(*high, 0.9921875f);
    // 0 dBFS: the peaks reach the ends of that range.
    EXPECT_LT(*low, -0.95f);
    EXPECT_GT(*high, 0.95f);
    EXPECT_EQ(ltc::sample_from_byte(128), 0.0f);
    EXPECT_EQ(ltc::sample_from_byte(1), -0.9921875f);
    EXPECT_EQ(ltc::sample_from_byte(255), 0.9921875f);
}

TEST(LtcStream, EncoderFailuresGiveSilenceWhileTheCounterStillAdvances) {
    EXPECT_FALSE(LtcStream::create(0.0, 25).has_value());

    // At 1 Hz libltc makes an encoder that returns no samples.
    auto starved = make_stream(1.0, 25);
    starved.resync(0, 0, 0, 0);
    const auto out = pull(starved, 64);
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float v) { return v == 0.0f; }));
    EXPECT_EQ(starved.timecode(), (Counter{0, 0, 0, 1}));
}

TEST(LtcStream, MovedFromStreamIsInertAndTheEncoderHasOneOwner) {
    auto stream = make_stream(48000, 25);
    stream.resync(2, 0, 0, 0);
    LtcStream moved = std::move(stream);
    stream.encode_current_frame();  // NOLINT(bugprone-use-after-move): a moved-from stream has no encoder
    EXPECT_EQ(stream.queued(), 0u);
    moved = make_stream(44100, 30);  // the first encoder is freed here; ASan reports a double free or leak
    EXPECT_EQ(moved.fps(), 30.0);
}

struct DecodeRow {
    double sample_rate;
    std::uint8_t fps;
    Counter start;
};

struct Decoded {
    Counter timecode;
    long long start_sample;
};

std::vector<Decoded> decode(const std::vector<float>& samples, double sample_rate, std::uint8_t fps) {
    std::vector<Decoded> frames;
    for (const auto& f : test_support::decode_ltc(samples, static_cast<int>(sample_rate / fps))) {
        frames.push_back({{f.hours, f.minutes, f.seconds, f.frames}, static_cast<long long>(f.start_sample)});
    }
    return frames;
}

TEST(LtcStream, DecodesBackToConsecutiveTimecodeAcrossMidnight) {
    const DecodeRow rows[] = {
        {48000, 25, {23, 59, 59, 20}},
        {48000, 30, {0, 59, 59, 25}},
        {44100, 24, {12, 0, 0, 0}},
        {96000, 25, {0, 0, 0, 0}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(testing::Message() << row.sample_rate << " Hz, " << int{row.fps} << " fps");
        auto stream = make_stream(row.sample_rate, row.fps);
        stream.resync(row.start.hours, row.start.minutes, row.start.seconds, row.start.frames);
        std::vector<float> audio;
        const double per_frame = row.sample_rate / row.fps;
        const auto total = static_cast<std::size_t>(per_frame * 12);
        std::vector<float> block(333);  // an odd buffer size, so frames straddle buffers
        while (audio.size() < total) {
            stream.fill(block);
            audio.insert(audio.end(), block.begin(), block.end());
        }
        const auto frames = decode(audio, row.sample_rate, row.fps);
        // The decoder emits a frame when the next one's first edge arrives, so the last one is held back.
        ASSERT_GE(frames.size(), 10u);
        Counter expected = row.start;
        for (std::size_t i = 0; i < frames.size(); ++i) {
            EXPECT_EQ(frames[i].timecode, expected) << "frame " << i;
            EXPECT_NEAR(static_cast<double>(frames[i].start_sample), per_frame * static_cast<double>(i), 2.0)
                << "frame " << i;
            ltc::advance_counter(expected, row.fps);
        }
    }
}

}  // namespace
