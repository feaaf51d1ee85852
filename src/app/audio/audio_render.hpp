#pragma once
// The audio render function: one interleaved float buffer of LTC locked to the source's timeline,
// routed to the channels of the channel mask, scaled by the gain, or silence.
//
// Each buffer's first sample has a play-out time on the process clock (the back end's output latency,
// smoothed by a delay-locked loop over the sample count); the LTC for the buffer is the source's
// timeline at that time, plus the output offset. The timeline is fresh while its newest payload is;
// with a hold-over the learnt timeline (the source's rate against the output's clock) plays on for that
// much longer after it went stale. A start begins mid-frame at the timeline's phase; small errors (clock
// drift, a fractional rate, latency changes) are steered away slowly, the speed changing no faster than
// a crystal's would; a larger error (a jump of the source, a new rate, a break in the output) starts the
// LTC afresh at once.
//
// Threads: render_audio runs on the audio library's real-time thread, one call at a time, and is the only
// code that touches a RenderState after the stream starts. It takes no lock, never blocks and never
// logs. It reads the shared cells with single relaxed loads and the timeline as one snapshot. The
// generators for the common rates are made with the state, off that thread, and a stale timecode stops
// the generator rather than dropping it. The render thread allocates only for a rate none of them has,
// once that rate has held for `new_rate_hold_s`, and for a buffer larger than the stream's largest period.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "live/live_state.hpp"
#include "live/timeline_play.hpp"
#include "ltc/ltc_stream.hpp"
#include "timesync/sample_clock.hpp"
#include "verify/output_tap.hpp"

namespace app {

// For this long after the LTC starts, the estimates it follows are young (the output clock's pace, the
// timeline fit's offset): errors are steered away within about `acquire_steering_time_s`, by up to 1 % of
// speed, as a receiver locking on expects. The same quick steering takes over for as long again whenever
// the output itself built up an error over `small_error_s` (a stall of a busy machine). Only an error over
// `acquire_resync_error_s` is taken at once.
inline constexpr double acquire_s = 2.5;
inline constexpr double acquire_steering_time_s = 0.3;
inline constexpr double acquire_resync_error_s = 0.5;
inline constexpr double small_error_s = 0.001;
// A timeline that moves by more than this at once (in seconds: a jump, a source that restarted, a new
// session that disagrees with the old) is not steered to but taken at once: the LTC starts afresh there.
inline constexpr double resync_error_s = 0.002;
// A small error is steered away over about this long, never faster than the speed may change.
inline constexpr double steering_time_s = 3.0;
// The LTC's speed changes by at most this much a second, so that a receiver resolving to it sees a
// crystal's steadiness: within any second its bits lie on a straight grid to a sample.
inline constexpr double max_speed_change_per_s = 50e-6;
// The estimates of the two paces (the source's, from the timeline fit; the card's, from the output
// clock) step with each payload and each buffer; the speed follows their average over about this long.
inline constexpr double pace_smoothing_s = 1.0;
// A rate without a prepared generator is made on the render thread only once the source has announced it
// this long without a break: a source that flips rates cannot make every buffer allocate.
inline constexpr double new_rate_hold_s = 0.5;

// The shared objects a stream reads (and the one it reports into), each its own reference. Without
// options the LTC neither holds over nor plays ahead; without a status cell nothing is reported.
struct AudioControls {
    std::shared_ptr<live::LiveTimecodeState> live;
    std::shared_ptr<live::MuteCell> mute;
    std::shared_ptr<live::ChannelMaskCell> channel_mask;
    std::shared_ptr<live::GainCell> gain;
    std::shared_ptr<live::OutputOptionsCell> options = {};
    std::shared_ptr<live::OutputStatusCell> status = {};
    // Where each buffer's mono LTC and its record go for the decoder on the output; none: not checked.
    std::shared_ptr<verify::OutputTap> tap = {};
    // Where the audio server's monitor of the device goes, recorded and decoded too; none: not recorded.
    std::shared_ptr<verify::OutputTap> monitor_tap = {};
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
    // The generator of the rate last played; kept (stopped) while the timecode is stale.
    std::optional<ltc::LtcStream> generator;
    // Whether the generator plays the timeline now; a stopped one starts afresh where the timeline is.
    bool playing = false;
    // Set by the stream before it closes: the LTC ends on a frame edge, whole, and is silent from there.
    bool ending = false;
    // Generators made with the state for the common rates; one is swapped with `generator` on a change.
    std::vector<ltc::LtcStream> spare_generators;
    // A rate with no spare generator, and the output sample from which the source has announced it.
    ltc::FrameRate pending_rate{};
    bool pending_drop_frame = false;
    std::uint64_t pending_since_sample = 0;
    double sample_rate = 0.0;
    std::size_t channels = 0;
    AudioControls controls;
    // The process clock, read after the live fields so that a fresh arrival never looks like the future.
    std::uint64_t (*clock)() = nullptr;
    // The wall clock (microseconds since 1970 UTC), for a date in the user bits.
    std::int64_t (*wall_clock_us)() = nullptr;
    // The user bits choice and the time zone the generator's user bits were planned with.
    std::uint64_t user_bits_planned = 0;
    std::int32_t zone_planned_s = 0;
    // When the samples are heard, and how many sample frames went out before this buffer.
    timesync::SampleClock output_clock;
    std::uint64_t samples_out = 0;
    std::uint32_t output_starts_followed = 0;
    // The pace (timeline frames per encoder frame at the output's rate), smoothed, and the speed the last
    // buffer played at; both taken afresh when the LTC starts.
    double pace = 1.0;
    double speed = 1.0;
    // The share of the speed that pulls the phase onto the timeline.
    double pull = 0.0;
    // Until these output samples the quick steering runs: the acquisition after a start, and the recovery
    // from an error the output built up; whether the steady steering has begun since.
    std::uint64_t acquire_until_sample = 0;
    std::uint64_t quick_until_sample = 0;
    bool steady = false;
    // The last consistent snapshot of the source's timeline, and the offset the last buffer played it at.
    live::SourceTimeline timeline;
    double offset_us = 0.0;
    RenderReport report;
    // The tap's number for this stream, and the output clock's starts it has told the tap of.
    std::uint32_t tap_stream = 0;
    std::uint32_t tap_clock_starts = 0;
};

// A state for a stream of this rate and channel count, reading the process clock, with generators for the
// common rates (23.976, 24, 25, 29.97 and 30 frames a second, with and without drop-frame counting).
RenderState make_render_state(double sample_rate, std::size_t channels, AudioControls controls);

// Room for buffers of up to `frames` sample frames, taken before the stream starts so that no buffer up
// to the largest period makes the render thread allocate.
void reserve_render_frames(RenderState& state, std::size_t frames);

// Writes every sample of `interleaved` (groups of state.channels samples; a trailing partial group is
// silent). `output_latency_s` is how long the buffer's first sample takes to be heard, as the back end
// reports it now.
void render_audio(RenderState& state, std::span<float> interleaved, double output_latency_s);

// Whether the LTC still sounds (it plays, holds a still frame or finishes its last frame): false once a
// stream that is ending has reached its frame edge.
bool ltc_sounding(const RenderState& state);

// A record for samples recorded from the device's monitor: `frames` sample frames from `first_sample` of
// the recording, the first heard at `heard_us`, set against the timeline as the render plays it now.
// Plain arithmetic and one snapshot of the timeline: safe on the recording thread.
verify::TapBlock monitor_block(const AudioControls& controls, std::uint64_t now_us, std::uint64_t first_sample,
                               std::uint32_t frames, double heard_us, double us_per_sample, std::uint32_t stream);

// The gain that plays: clamped to [0, 1]; a gain that is not a number plays as silence.
float playable_gain(float gain);

}  // namespace app
