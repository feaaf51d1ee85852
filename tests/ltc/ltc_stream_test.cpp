#include "ltc/ltc_stream.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include <gtest/gtest.h>

#include <ltc.h>
#include "support/ltc_decode.hpp"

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

TEST(FrameRate, FractionalRatesKeepTheirPaceAndCountWholeLabels) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Row {
        double fps;
        double frames_per_second;
        int labels;
    };
    const Row rows[] = {
        {25, 25, 25},
        {24, 24, 24},
        {30, 30, 30},
        {60, 60, 60},
        {50, 50, 50},
        {29.97, 30000.0 / 1001, 30},
        {30000.0 / 1001, 30000.0 / 1001, 30},
        {23.976, 24000.0 / 1001, 24},
        {59.94, 60000.0 / 1001, 60},
        {47.952, 48000.0 / 1001, 48},
        {29.9, 30, 30},
        {24.4, 24, 24},
        {12.5, 13, 13},
        {1, 1, 1},
        {255, 255, 255},
        {0.3, 0, 0},
        {0, 0, 0},
        {-25, 0, 0},
        {nan, 0, 0},
        {1000, 0, 0},
    };
    for (const auto& row : rows) {
        const auto rate = ltc::frame_rate_of(row.fps);
        if (row.labels == 0) {
            EXPECT_FALSE(rate.has_value()) << row.fps;
            continue;
        }
        ASSERT_TRUE(rate.has_value()) << row.fps;
        EXPECT_DOUBLE_EQ(rate->frames_per_second, row.frames_per_second) << row.fps;
        EXPECT_EQ(rate->labels_per_second, row.labels) << row.fps;
    }
}

TEST(Labels, FrameCountsRoundTripWithAndWithoutDropFrame) {
    struct Row {
        std::uint8_t labels;
        bool drop;
        Counter label;
        std::int64_t frames;
    };
    const Row rows[] = {
        {25, false, {10, 0, 0, 12}, 900'012},
        {25, false, {1, 75, 0, 0}, (3600 + 75 * 60) * 25},  // fields beyond their range count on
        {30, false, {0, 1, 0, 0}, 1800},
        {30, true, {0, 0, 59, 29}, 1799},
        {30, true, {0, 1, 0, 2}, 1800},    // 00 and 01 skipped
        {30, true, {0, 10, 0, 0}, 17982},  // but not at the tenth minute
        {30, true, {0, 11, 0, 2}, 17982 + 1800},
        {30, true, {23, 59, 59, 29}, 2589407},
        {60, true, {0, 1, 0, 4}, 3600},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(testing::Message() << int{row.labels} << (row.drop ? " drop" : "") << " frames " << row.frames);
        EXPECT_EQ(ltc::frames_of(row.label, row.labels, row.drop), row.frames);
        if (row.label.minutes < 60) {
            EXPECT_EQ(ltc::label_of(row.frames, row.labels, row.drop), row.label);
        }
    }
    // Counts wrap at 24 hours either way.
    EXPECT_EQ(ltc::label_of(ltc::frames_per_day(25, false) + 3, 25, false), (Counter{0, 0, 0, 3}));
    EXPECT_EQ(ltc::label_of(-1, 30, true), (Counter{23, 59, 59, 29}));
    // Every count names a label drop-frame counting can send, and one count after another.
    for (std::int64_t f = 0; f < 2 * 17982; ++f) {
        const Counter label = ltc::label_of(f, 30, true);
        ASSERT_FALSE(ltc::is_dropped_label(label, 30)) << f;
        ASSERT_EQ(ltc::frames_of(label, 30, true), f);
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
    // Frames are encoded a tenth (one byte, 192 samples here) at a time.
    auto first = pull(stream, 1820);
    EXPECT_EQ(stream.timecode(), (Counter{10, 0, 0, 1}));
    EXPECT_EQ(stream.queued(), 100u);
    EXPECT_DOUBLE_EQ(stream.position(), 36000.0 * 25 + 1820.0 / 1920);

    // 100 queued, 512 wanted: those 100, then 412 of the next frame's first three bytes.
    auto second = pull(stream, 512);
    EXPECT_EQ(stream.timecode(), (Counter{10, 0, 0, 1}));
    EXPECT_EQ(stream.queued(), 3u * 192u - 412u);

    // The same samples come out in one piece from a twin stream: nothing dropped or repeated.
    auto twin = make_stream(48000, 25);
    twin.resync(10, 0, 0, 0);
    const auto whole = pull(twin, 1820 + 512);
    first.insert(first.end(), second.begin(), second.end());
    EXPECT_EQ(first, whole);

    // An empty fill changes nothing.
    stream.fill({});
    EXPECT_EQ(stream.queued(), 3u * 192u - 412u);
    EXPECT_DOUBLE_EQ(stream.position(), 36000.0 * 25 + (1820.0 + 512.0) / 1920);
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

TEST(LtcStream, EncoderFailuresGiveSilenceWhileThePositionStillAdvances) {
    EXPECT_FALSE(LtcStream::create(0.0, 25).has_value());

    // At 1 Hz libltc makes an encoder that returns no samples.
    auto starved = make_stream(1.0, 25);
    starved.resync(0, 0, 0, 0);
    const auto out = pull(starved, 64);
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float v) { return v == 0.0f; }));
    EXPECT_DOUBLE_EQ(starved.position(), 0.1);
}

TEST(LtcStream, MovedFromStreamIsInertAndTheEncoderHasOneOwner) {
    auto stream = make_stream(48000, 25);
    stream.resync(2, 0, 0, 0);
    LtcStream moved = std::move(stream);
    stream.encode_current_frame();  // NOLINT(bugprone-use-after-move): a moved-from stream has no encoder
    EXPECT_EQ(stream.queued(), 0u);
    moved = make_stream(44100, 30);  // the first encoder is freed here; ASan reports a double free or leak
    EXPECT_EQ(moved.rate().frames_per_second, 30.0);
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
        const std::int64_t first = ltc::frames_of(row.start, row.fps, false);
        for (std::size_t i = 0; i < frames.size(); ++i) {
            EXPECT_EQ(frames[i].timecode, ltc::label_of(first + static_cast<std::int64_t>(i), row.fps, false))
                << "frame " << i;
            EXPECT_NEAR(static_cast<double>(frames[i].start_sample), per_frame * static_cast<double>(i), 2.0)
                << "frame " << i;
        }
    }
}

// What a reader sees: drop-frame labels with their bit, fractional rates at their real pace, a start at
// any phase of a frame, and a stream played slightly fast or slow.
TEST(LtcStream, ReadersSeeTheRateThePhaseAndTheSpeedAsAsked) {
    struct Row {
        const char* name;
        double fps;
        bool drop;
        double start;  // frames since midnight, with a phase
        double speed;
    };
    const Row rows[] = {
        {"29.97 drop-frame across a minute", 29.97, true, 1795.0, 1.0},
        {"29.97 plain labels", 29.97, false, 1795.0, 1.0},
        {"23.976", 23.976, false, 100.0, 1.0},
        {"25, started 0.4 into a frame", 25, false, 250.4, 1.0},
        {"25, one per cent fast", 25, false, 250.0, 1.01},
        {"25, one per cent slow", 25, false, 250.0, 0.99},
        {"25, asked for more than one per cent", 25, false, 250.0, 1.05},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto rate = ltc::frame_rate_of(row.fps);
        auto stream = LtcStream::create(48000, *rate, row.drop);
        ASSERT_TRUE(stream.has_value());
        stream->resync_at(row.start);
        EXPECT_NEAR(stream->position(), row.start, 1e-3);
        std::vector<float> audio(48000 * 2);
        std::vector<float> block(480);
        for (std::size_t at = 0; at < audio.size(); at += block.size()) {
            stream->fill(block, row.speed);
            std::copy(block.begin(), block.end(), audio.begin() + static_cast<std::ptrdiff_t>(at));
        }
        const double played = std::clamp(row.speed, 0.99, 1.01);
        const double samples_per_frame = 48000 / rate->frames_per_second / played;
        const auto frames = test_support::decode_ltc(audio, static_cast<int>(samples_per_frame));
        ASSERT_GE(frames.size(), 40u);
        // The first whole frame starts where the phase says (the decoder places an edge within a few samples).
        const double first_edge = (std::ceil(row.start) - row.start) * samples_per_frame;
        const std::int64_t first = static_cast<std::int64_t>(std::ceil(row.start));
        for (std::size_t i = 0; i < frames.size(); ++i) {
            const Counter expected =
                ltc::label_of(first + static_cast<std::int64_t>(i), rate->labels_per_second, row.drop);
            ASSERT_EQ((Counter{frames[i].hours, frames[i].minutes, frames[i].seconds, frames[i].frames}), expected)
                << "frame " << i;
            EXPECT_EQ(frames[i].drop_frame, row.drop) << "frame " << i;
            EXPECT_NEAR(static_cast<double>(frames[i].start_sample),
                        first_edge + samples_per_frame * static_cast<double>(i), 6.0)
                << "frame " << i;
        }
    }
}

// A deliberate end mid-frame, at a whole and a fractional rate and with a still frame: the frame being played
// finishes whole and a reader takes it (the edge that closes its last cell), then silence; nothing of the
// next frame is heard, no storage grows, and a resync plays again.
TEST(LtcStream, AnEndFinishesTheFrameWholeThenIsSilent) {
    struct Row {
        const char* name;
        ltc::FrameRate rate;
        bool still;
    };
    const Row rows[] = {{"25 fps", {25.0, 25}, false},
                        {"29.97 fps", {30000.0 / 1001.0, 30}, false},
                        {"a still frame at 25 fps", {25.0, 25}, true}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto stream = LtcStream::create(48000, row.rate).value();
        const double per_frame = 48000.0 / row.rate.frames_per_second;
        stream.resync_at(100.4);
        std::vector<float> audio(static_cast<std::size_t>(per_frame * 2.3));  // into frame 102
        stream.fill(audio);
        if (row.still) {
            stream.hold_still();
        }
        const std::size_t capacity = stream.capacity();
        stream.end_at_frame_edge();
        std::vector<float> block(333);
        for (int i = 0; i < 40; ++i) {
            stream.fill(block);
            audio.insert(audio.end(), block.begin(), block.end());
        }
        EXPECT_FALSE(stream.active());
        EXPECT_FALSE(stream.ending());
        EXPECT_EQ(stream.capacity(), capacity);
        const auto frames = test_support::decode_ltc(audio, static_cast<int>(per_frame));
        ASSERT_FALSE(frames.empty());
        const auto& last = frames.back();
        EXPECT_EQ(last.label_index(row.rate.labels_per_second), 102) << "the frame played when the end came";
        EXPECT_NEAR(static_cast<double>(last.end_sample - last.start_sample + 1), per_frame, per_frame * 0.01);
        const auto sounding = std::find_if(audio.rbegin(), audio.rend(), [](float x) { return x != 0.0f; });
        const auto heard_until = static_cast<double>(audio.rend() - sounding);
        const double edge = per_frame * (103 - 100.4);
        // Half a bit cell (1/160 of a frame) closes the last one; nothing after it.
        EXPECT_NEAR(heard_until, edge + per_frame / 160.0, 2.0);
        stream.resync_at(500.0);
        EXPECT_TRUE(stream.active());
        stream.fill(block);
        EXPECT_NE(*std::max_element(block.begin(), block.end()), 0.0f) << "a resync plays again";
    }
}

// A jump while playing: the frame cut short is followed by silence up to the new timeline's next frame
// edge, so a reader sees the old labels, then the new ones from that edge, and never a label spliced from
// both. Mid-frame and at an edge, across midnight, with no growth of the queue.
TEST(LtcStream, ResyncAtFrameStartCutsCleanlyToTheNextEdge) {
    struct Row {
        const char* name;
        double jump_to;  // frames since midnight
    };
    const Row rows[] = {{"into a frame", 1000.3}, {"at a frame's edge", 2000.0}, {"just before midnight", 2159999.6}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto stream = make_stream(48000, 25);
        stream.resync_at(250.0);
        std::vector<float> audio(static_cast<std::size_t>(1920 * 5.5));  // five and a half frames
        stream.fill(audio);
        const std::size_t capacity = stream.capacity();
        const auto cut_at = static_cast<double>(audio.size());
        stream.resync_at_frame_start(row.jump_to);
        EXPECT_NEAR(stream.position(), row.jump_to, 25.0 / 48000.0);
        std::vector<float> block(480);
        for (int i = 0; i < 100; ++i) {
            stream.fill(block);
            audio.insert(audio.end(), block.begin(), block.end());
        }
        EXPECT_EQ(stream.capacity(), capacity);
        const auto frames = test_support::decode_ltc(audio, 1920);
        const auto next = static_cast<std::int64_t>(std::ceil(row.jump_to)) % (24 * 3600 * 25);
        const double first_new_edge = cut_at + (std::ceil(row.jump_to) - row.jump_to) * 1920.0;
        std::int64_t old_label = 250;
        std::int64_t new_label = next;
        for (const auto& frame : frames) {
            const std::int64_t label = frame.label_index(25);
            if (label == old_label) {
                ++old_label;
                continue;
            }
            ASSERT_EQ(label, new_label) << "a label from neither timeline at sample " << frame.start_sample;
            EXPECT_NEAR(static_cast<double>(frame.start_sample),
                        first_new_edge + 1920.0 * static_cast<double>(new_label - next), 6.0);
            ++new_label;
        }
        EXPECT_EQ(old_label, 255);        // the five whole frames before the cut
        EXPECT_GE(new_label - next, 20);  // a second of the new timeline
    }
}

// The samples of a fixed run, as one number: any change to what the default stream plays shows here.
std::uint64_t hash_of_samples(std::span<const float> samples, std::uint64_t hash = 14695981039346656037ull) {
    for (const float v : samples) {
        hash = (hash ^ std::bit_cast<std::uint32_t>(v)) * 1099511628211ull;
    }
    return hash;
}

// Across midnight, mid-frame starts, speeds off one, a cut to a frame edge and whole frames queued for
// catch-up: the run every default stream is held to, sample for sample.
std::uint64_t default_run_hash(double fps, bool drop_frame) {
    const auto rate = ltc::frame_rate_of(fps);
    auto stream = LtcStream::create(48000.0, *rate, drop_frame);
    EXPECT_TRUE(stream.has_value());
    const double day = static_cast<double>(ltc::frames_per_day(rate->labels_per_second, stream->drop_frame()));
    stream->resync_at(day - 40.37);
    std::vector<float> out(480);
    std::uint64_t hash = 14695981039346656037ull;
    const double speeds[] = {1.0, 1.004, 0.997, 1.0};
    for (int i = 0; i < 400; ++i) {
        stream->fill(out, speeds[i % 4]);
        hash = hash_of_samples(out, hash);
    }
    stream->resync_at_frame_start(1234.56);
    for (int i = 0; i < 50; ++i) {
        stream->fill(out);
        hash = hash_of_samples(out, hash);
    }
    stream->resync(23, 59, 59, 3);
    for (int i = 0; i < 4; ++i) {
        stream->encode_current_frame();
    }
    std::vector<float> rest(stream->queued() + 100);
    stream->fill(rest);
    return hash_of_samples(rest, hash);
}

TEST(LtcStream, DefaultSamplesAreTheSameAsBeforeUserBitsExisted) {
    struct Row {
        double fps;
        bool drop_frame;
        std::uint64_t hash;
    };
    // Taken from the stream as it was before user bits could be set.
    const Row rows[] = {
        {24, false, 3997656219996004213u},  {25, false, 8212750089768867445u},
        {30, false, 12010206694396588661u}, {29.97, false, 16129006887432905751u},
        {29.97, true, 426744158961689623u}, {23.976, false, 6329660983723352085u},
        {50, false, 15701889183194720885u}, {59.94, true, 13497655659587300391u},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(default_run_hash(row.fps, row.drop_frame), row.hash) << row.fps << (row.drop_frame ? " DF" : "");
    }
}

}  // namespace
