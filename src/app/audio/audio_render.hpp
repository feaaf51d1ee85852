#pragma once
// The audio render function: one interleaved float buffer of LTC locked to the source's timeline,
// routed to the channels of the channel mask, scaled by the gain, or silence.
//
// Each buffer's first sample has a play-out time on the process clock (the back end's output latency,
// smoothed by a delay-locked loop over the sample count); the LTC for the buffer is the source's
// timeline at that time, plus the output offset. The timeline is fresh while its newest payload is;
// with a hold-over the learnt timeline (the source's rate against the output's clock) plays on for that
// much longer after it went stale. A start begins mid-frame at the timeline's phase; small errors (clock drift,
// a fractional rate, latency changes) are steered away by playing up to 1 % faster or slower; only a
// jump of the source, a new rate or a break in the output starts the LTC afresh.
//
// Threads: render_audio runs on the audio library's real-time thread, one call at a time, and is the only
// code that touches a RenderState after the stream starts. It takes no lock, never blocks and never
// logs. It reads the shared cells with single relaxed loads and the timeline as one snapshot. It
// allocates only when it creates a generator (first fresh buffer, new rate) and when a buffer is larger
// than any before it; it frees only when it drops a generator.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "app/core/live_state.hpp"
#include "ltc/ltc_stream.hpp"
#include "timesync/sample_clock.hpp"

namespace app {

// A phase error larger than this (in seconds of the timeline) is not steered away but resynchronised.
inline constexpr double resync_error_s = 0.5;
// A phase error is steered away over about this long (then limited to ltc::max_speed_deviation).
inline constexpr double steering_time_s = 0.3;

// The shared objects a stream reads (and the one it reports into), each its own reference. Without
// options the LTC neither holds over nor plays ahead; without a status cell nothing is reported.
struct AudioControls {
    std::shared_ptr<LiveTimecodeState> live;
    std::shared_ptr<MuteCell> mute;
    std::shared_ptr<ChannelMaskCell> channel_mask;
    std::shared_ptr<GainCell> gain;
    std::shared_ptr<OutputOptionsCell> options = {};
    std::shared_ptr<OutputStatusCell> status = {};
};

// What the last buffer did, for tests and measurements.
struct RenderReport {
    // Timeline position minus generator position at the buffer's first sample, before steering (frames).
    double phase_error_frames = 0.0;
    double speed = 1.0;
    double heard_us = 0.0;
    std::uint32_t resyncs = 0;
};

struct RenderState {
    // One mono LTC value per sample frame of the current buffer; keeps its storage between buffers.
    std::vector<float> scratch;
    // Present only while the live timecode is fresh.
    std::optional<ltc::LtcStream> generator;
    double sample_rate = 0.0;
    std::size_t channels = 0;
    AudioControls controls;
    // The process clock, read after the live fields so that a fresh arrival never looks like the future.
    std::uint64_t (*clock)() = nullptr;
    // When the samples are heard, and how many sample frames went out before this buffer.
    timesync::SampleClock output_clock;
    std::uint64_t samples_out = 0;
    std::uint32_t output_starts_followed = 0;
    // The last consistent snapshot of the source's timeline.
    SourceTimeline timeline;
    RenderReport report;
};

// A state for a stream of this rate and channel count, reading the process clock.
RenderState make_render_state(double sample_rate, std::size_t channels, AudioControls controls);

// Writes every sample of `interleaved` (groups of state.channels samples; a trailing partial group is
// silent). `output_latency_s` is how long the buffer's first sample takes to be heard, as the back end
// reports it now.
void render_audio(RenderState& state, std::span<float> interleaved, double output_latency_s);

// The gain that plays: clamped to [0, 1]; a gain that is not a number plays as silence.
float playable_gain(float gain);

}  // namespace app
