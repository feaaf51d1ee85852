#pragma once
// The render callback's copy of what it plays, for the output's decoder on a thread of its own: each
// buffer's mono LTC (after the speed, before the gain) into one ring, and beside it, in a second ring, a
// record of that buffer: where it stands in the stream, what the timeline says should be heard at its
// first sample, and why the render started the LTC afresh, if it did.
//
// Threads: tap_block runs on the audio render thread (one producer: the stream that plays now) and only
// copies: no lock, no allocation, no log. A buffer that does not fit is counted as lost, never waited for.
// The decoder's worker is the one consumer.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>

#include "verify/spsc_ring.hpp"

namespace verify {

// Why the render started the LTC afresh at a buffer.
enum class ResyncCause : std::uint8_t {
    none = 0,
    first_lock = 1,    // from silence: a first lock, or a return after the timecode stopped
    output_broke = 2,  // the output's clock started again (a stall, an underrun)
    source_moved = 3,  // the timeline moved at once (a jump of the source, a new rate, a new offset)
};

struct TapBlock {
    // The buffer's first sample, counted from the stream's start, and its length in sample frames.
    std::uint64_t first_sample = 0;
    std::uint32_t frames = 0;
    // Which stream: a new stream counts its samples from 0 again.
    std::uint32_t stream = 0;
    // The generator played this buffer: its samples follow in the sample ring. Otherwise it was silent.
    bool playing = false;
    // The LTC should be heard: playing, not muted, and on a selected channel.
    bool should_play = false;
    // The render resynchronised at this buffer, and whether it cut a playing frame short to do so.
    ResyncCause resync = ResyncCause::none;
    bool cut = false;
    // The output's clock started again at this buffer (not at the stream's first): the output broke.
    bool output_restarted = false;
    // The buffer's first sample frames were due before they were written: the server dropped them (it ran
    // dry in a stall and plays on where its clock stands), and no receiver heard them.
    std::uint32_t unheard_frames = 0;
    // The render tells a hold-over from a live timeline.
    bool held = false;
    // When the first sample is heard (process clock, µs), and the output clock's µs per sample.
    double heard_us = 0.0;
    double us_per_sample = 0.0;
    // The timeline (with the output's offset) at the first sample, in frames since 00:00:00:00, and how
    // far it moves per sample: what the timeline says should be heard anywhere in the buffer.
    double position = 0.0;
    double frames_per_sample = 0.0;
    double frames_per_second = 0.0;
    std::uint8_t labels_per_second = 0;
    bool drop_frame = false;
};

class OutputTap {
public:
    // Room for about `seconds` of samples at `max_sample_rate`, and as many buffers' records.
    explicit OutputTap(double seconds = 2.0, double max_sample_rate = 192'000.0);

    SpscRing<float> samples;
    SpscRing<TapBlock> blocks;
    // Sample frames the render could not hand over (the rings were full): the decoder lost them.
    std::atomic<std::uint64_t> lost_samples{0};
    // The audio server's underflow reports (from its thread; one stall may give many).
    std::atomic<std::uint64_t> underflows{0};
    // Incremented by each stream as it starts, so that the decoder tells streams apart.
    std::atomic<std::uint32_t> streams{0};
    // For a tap of the audio server's monitor: whether the stream's device has one that is being recorded.
    enum class Monitor : std::uint8_t { unknown = 0, recording = 1, none = 2 };
    std::atomic<Monitor> monitor{Monitor::unknown};
};

// Render thread: the block's record, and its samples when it played (`mono` holds block.frames values).
void tap_block(OutputTap& tap, const TapBlock& block, std::span<const float> mono);

}  // namespace verify
