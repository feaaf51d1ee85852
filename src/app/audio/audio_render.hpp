#pragma once
// The audio render function: one interleaved float buffer of LTC that follows the live timecode, routed
// to the channels of the channel mask, scaled by the gain, or silence.
//
// Threads: render_audio runs on the audio library's real-time thread, one call at a time, and is the only
// code that touches a RenderState after the stream starts. It takes no lock and never blocks. It reads
// the shared cells with single relaxed loads. It allocates only when it creates a generator (first fresh
// buffer, frame-rate change), when catch-up queues more than two frames, and when a buffer is larger than
// any before it; it frees only when it drops a generator.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "ltc/ltc_stream.hpp"
#include "app/core/live_state.hpp"

namespace app {

// The four shared objects a stream reads, each its own reference.
struct AudioControls {
    std::shared_ptr<LiveTimecodeState> live;
    std::shared_ptr<MuteCell> mute;
    std::shared_ptr<ChannelMaskCell> channel_mask;
    std::shared_ptr<GainCell> gain;
};

struct RenderState {
    // One mono LTC value per sample frame of the current buffer; keeps its storage between buffers.
    std::vector<float> scratch;
    // Present only while the live timecode is fresh.
    std::optional<ltc::LtcStream> generator;
    // Live frame rate the generator was made for; 0 after the live timecode went stale.
    std::uint8_t last_fps = 0;
    double sample_rate = 0.0;
    std::size_t channels = 0;
    AudioControls controls;
    // The process clock, read after the live fields so that a fresh arrival never looks like the future.
    std::uint64_t (*clock)() = nullptr;
};

// A state for a stream of this rate and channel count, reading the process clock.
RenderState make_render_state(double sample_rate, std::size_t channels, AudioControls controls);

// Writes every sample of `interleaved` (groups of state.channels samples; a trailing partial group is
// silent).
void render_audio(RenderState& state, std::span<float> interleaved);

// The gain that plays: clamped to [0, 1]; a gain that is not a number plays as silence.
float playable_gain(float gain);

}  // namespace app
