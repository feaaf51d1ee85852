#include "verify/output_tap.hpp"

#include <cmath>

namespace verify {

namespace {

std::size_t room(double seconds, double rate) { return static_cast<std::size_t>(std::ceil(seconds * rate)); }

}  // namespace

// Buffers are rarely below 64 samples; a record for each of those fills no faster than the samples do.
OutputTap::OutputTap(double seconds, double max_sample_rate)
    : samples(room(seconds, max_sample_rate)), blocks(room(seconds, max_sample_rate) / 64) {}

void tap_block(OutputTap& tap, const TapBlock& block, std::span<const float> mono) {
    const bool with_samples = block.playing && mono.size() == block.frames;
    // Samples first, then the record that announces them: the decoder never sees a record ahead of its samples.
    if (tap.blocks.free_space() == 0 || (with_samples && tap.samples.free_space() < mono.size())) {
        tap.lost_samples.fetch_add(block.frames, std::memory_order_relaxed);
        return;
    }
    if (with_samples) {
        (void)tap.samples.push(mono);
    }
    TapBlock record = block;
    record.playing = with_samples;
    (void)tap.blocks.push(record);
}

}  // namespace verify
