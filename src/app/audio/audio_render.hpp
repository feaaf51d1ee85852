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
// a crystal's would; a larger error (a jump of the source, a new rate) starts the LTC afresh at once, and
// after a break in the output (a stall) the LTC starts afresh once the output has settled.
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

#include "app/audio/steering.hpp"
#include "live/live_state.hpp"
#include "live/timeline_play.hpp"
#include "ltc/ltc_stream.hpp"
#include "timesync/sample_clock.hpp"
#include "verify/output_tap.hpp"

namespace app {

// Whether a buffer plays: while the timecode is fresh at the callback, it plays; once it is not, the
// hold-over's end (and a Disconnect) is judged at the instant the buffer is heard, so that the LTC stops
// there as heard, as Art-Net and MIDI timecode do. Freshness itself is judged at the callback: a payload may
// still arrive before the buffer is heard, and judging it ahead would cut the LTC at every gap of a payload
// or two that the network leaves (a lost datagram, a route that grows longer).

// A start of the output's clock (its readings jumped: a stall, an underrun, a step of the latency reports)
// that leaves the LTC within `small_break_s` of the timeline is steered away; a larger one starts the LTC
// afresh. After a stall (a callback more than `stall_us` later than the last buffer's length), the LTC
// first waits in silence until the clock has run `output_settle_us` without starting again, and then starts
// once, on a frame edge: after a stall the audio server's latency reports may first overstate the latency
// and then correct themselves, and an LTC started on the first would run back over its labels at the
// correction. A correction that comes later still, within `acquire_s` of that start, is steered away like
// any error of an LTC that acquires (at up to a per cent of speed): no label is played twice or left out.
// A server that cannot read its latency for a buffer (PulseAudio, when a stall ran its stream dry) has it
// placed by the clock: where the server drops what came too late and plays on, so does the LTC, with no
// restart at all. Such a server's readings are off for some seconds after it (PulseAudio's fell by 55 ms
// and climbed back over 6 s): the clock keeps its own until they agree with it, for `ran_dry_hold_us` at
// most.
inline constexpr double small_break_s = 0.02;
inline constexpr std::uint64_t ran_dry_hold_us = 10'000'000;
// A stream's first buffers before its server can say when they are heard (PulseAudio reads 0 until its first
// timing update, up to two seconds on a null sink) are silent, for this long at most.
inline constexpr std::uint64_t first_reading_wait_us = 2'500'000;
inline constexpr std::uint64_t stall_us = 50'000;
inline constexpr std::uint64_t output_settle_us = 300'000;

// A rate without a prepared generator is made on the render thread only once the source has announced it
// this long without a break: a source that flips rates cannot make every buffer allocate.
inline constexpr double new_rate_hold_s = 0.5;

// The shared objects a stream reads (and the one it reports into), each its own reference. Without a
// status cell nothing is reported.
struct AudioControls {
    std::shared_ptr<live::LiveTimecodeState> live;
    std::shared_ptr<live::MuteCell> mute;
    std::shared_ptr<live::ChannelMaskCell> channel_mask;
    std::shared_ptr<live::GainCell> gain;
    // Never null: default options (no hold-over, no offset) unless the caller gives its own.
    std::shared_ptr<live::OutputOptionsCell> options = std::make_shared<live::OutputOptionsCell>();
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
    // After a stall, the process-clock time until which the LTC waits for the output to settle; 0 while it
    // does not wait. Once it started, the time until which a break of the output's clock is steered; until
    // when a break of that clock is the last stall's. The last callback's time and its buffer's length, by
    // which a stall is seen.
    std::uint64_t output_settles_us = 0;
    std::uint64_t output_settling_until_us = 0;
    std::uint64_t stall_seen_until_us = 0;
    // After a buffer the back end could not read the latency for, the time until which the output's clock
    // keeps its own placing against readings that disagree with it; 0 once they agree.
    std::uint64_t clock_held_until_us = 0;
    // When the first buffer the output's clock could not place yet was rendered; 0 before any.
    std::uint64_t unplaced_since_us = 0;
    std::uint64_t last_callback_us = 0;
    std::uint64_t last_buffer_us = 0;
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
    // How the speed follows the timeline (steering.hpp).
    Steering steering;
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
