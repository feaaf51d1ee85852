#include "app/audio/audio_render.hpp"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <utility>

#include "app/audio/steering.hpp"
#include "live/channels.hpp"
#include "timesync/clock.hpp"

namespace app {

namespace {

// The rates sources announce most; their generators are made with the state.
constexpr double common_frame_rates[] = {24000.0 / 1001.0, 24.0, 25.0, 30000.0 / 1001.0, 30.0};
constexpr std::size_t spare_room_for_other_rates = 3;

void silence(std::span<float> buffer) { std::fill(buffer.begin(), buffer.end(), 0.0f); }

// CLOCK_REALTIME through the vDSO: no lock, no system call.
std::int64_t system_wall_clock_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// One mono signal times the gain onto the channels of the mask, silence on the others and on every
// channel from the 65th on.
void route(std::span<const float> mono, float gain, std::uint64_t mask, std::size_t channels, float* out) {
    const std::size_t frames = mono.size();
    if (channels == 2) {  // the common case, kept to two multiplies per frame
        const float left = (mask & 1u) != 0 ? gain : 0.0f;
        const float right = (mask & 2u) != 0 ? gain : 0.0f;
        for (std::size_t i = 0; i < frames; ++i) {
            out[2 * i] = mono[i] * left;
            out[2 * i + 1] = mono[i] * right;
        }
        return;
    }
    const std::size_t routable = std::min(channels, live::selectable_channels);
    float channel_gain[live::selectable_channels];
    for (std::size_t c = 0; c < routable; ++c) {
        channel_gain[c] = ((mask >> c) & 1u) != 0 ? gain : 0.0f;
    }
    for (std::size_t i = 0; i < frames; ++i) {
        const float v = mono[i];
        for (std::size_t c = 0; c < routable; ++c) {
            out[c] = v * channel_gain[c];
        }
        std::fill(out + routable, out + channels, 0.0f);
        out += channels;
    }
}

}  // namespace

RenderState make_render_state(double sample_rate, std::size_t channels, AudioControls controls) {
    RenderState state;
    state.sample_rate = sample_rate;
    state.channels = channels;
    state.controls = std::move(controls);
    state.clock = &timesync::now_us;
    state.wall_clock_us = &system_wall_clock_us;
    state.output_clock = timesync::make_sample_clock(sample_rate);
    if (state.controls.tap) {
        state.tap_stream = state.controls.tap->streams.fetch_add(1, std::memory_order_relaxed) + 1;
    }
    for (const double fps : common_frame_rates) {
        const auto rate = ltc::frame_rate_of(fps);
        if (!rate) {
            continue;
        }
        for (const bool drop_frame : {false, true}) {
            if (drop_frame && ltc::dropped_labels_per_minute(rate->labels_per_second) == 0) {
                continue;
            }
            if (auto generator = ltc::LtcStream::create(sample_rate, *rate, drop_frame)) {
                state.spare_generators.push_back(std::move(*generator));
            }
        }
    }
    // Room among the spares for the generators of other rates a source moves through, so that each can
    // wait there for the rate's return without the render thread growing the list.
    state.spare_generators.reserve(state.spare_generators.size() + spare_room_for_other_rates);
    return state;
}

void reserve_render_frames(RenderState& state, std::size_t frames) { state.scratch.reserve(frames); }

verify::TapBlock monitor_block(const AudioControls& controls, std::uint64_t now_us, std::uint64_t first_sample,
                               std::uint32_t frames, double heard_us, double us_per_sample, std::uint32_t stream) {
    verify::TapBlock block;
    block.first_sample = first_sample;
    block.frames = frames;
    block.stream = stream;
    block.heard_us = heard_us;
    block.us_per_sample = us_per_sample;
    const auto timeline = controls.live->ltc_timeline.load();
    if (!timeline) {
        return block;
    }
    const live::PlayNow now = live::play_now(*timeline, static_cast<double>(now_us), *controls.options);
    if (!live::plays(now)) {
        return block;
    }
    const ltc::FrameRate rate{timeline->frames_per_second, timeline->labels_per_second};
    block.position = live::position_at(*timeline, heard_us + now.offset_us);
    if (!std::isfinite(block.position)) {
        return block;
    }
    block.playing = true;
    block.frames_per_sample = timeline->frames_per_us * us_per_sample;
    block.frames_per_second = timeline->frames_per_second;
    block.labels_per_second = rate.labels_per_second;
    block.drop_frame = timeline->drop_frame && ltc::dropped_labels_per_minute(rate.labels_per_second) > 0;
    const std::uint64_t mask = controls.channel_mask->load(std::memory_order_relaxed);
    block.should_play =
        !controls.mute->load(std::memory_order_relaxed) && mask != 0 && playable_gain(controls.gain->load()) > 0.0f;
    return block;
}

float playable_gain(float gain) {
    if (!(gain > 0.0f)) {  // also catches NaN
        return 0.0f;
    }
    return std::min(gain, 1.0f);
}

namespace {

void report_state(const AudioControls& controls, live::OutputState state) {
    if (controls.status) {
        controls.status->state.store(static_cast<std::uint8_t>(state), std::memory_order_relaxed);
    }
}

// The loudest sample the selected channels carry: the mono signal's peak times the gain.
void report_peak(const AudioControls& controls, std::span<const float> mono, float gain) {
    if (!controls.status || !(gain > 0.0f)) {
        return;
    }
    float peak = 0.0f;
    for (const float v : mono) {
        peak = std::max(peak, std::fabs(v));
    }
    peak *= gain;
    // One writer: a reader that takes the peak between the load and the store only loses this buffer's.
    auto& cell = controls.status->peak_bits;
    if (std::bit_cast<std::uint32_t>(peak) > cell.load(std::memory_order_relaxed)) {
        cell.store(std::bit_cast<std::uint32_t>(peak), std::memory_order_relaxed);
    }
}

bool plays(const ltc::LtcStream& generator, ltc::FrameRate rate, bool drop_frame) {
    return generator.rate() == rate && generator.drop_frame() == drop_frame;
}

// Makes `state.generator` one for this rate: a spare one swapped in, or else a new one once the rate has
// held for new_rate_hold_s. False while there is none (the rate has not held yet, or libltc refused).
bool take_generator(RenderState& state, ltc::FrameRate rate, bool drop_frame, std::uint64_t sample) {
    auto& spares = state.spare_generators;
    const auto spare =
        std::find_if(spares.begin(), spares.end(), [&](const ltc::LtcStream& g) { return plays(g, rate, drop_frame); });
    if (spare != spares.end()) {
        if (state.generator) {
            std::swap(*state.generator, *spare);
        } else {
            state.generator.emplace(std::move(*spare));
            spares.erase(spare);  // moves the others down: their storage stays where it is
        }
        return true;
    }
    if (!(state.pending_rate == rate && state.pending_drop_frame == drop_frame)) {
        state.pending_rate = rate;
        state.pending_drop_frame = drop_frame;
        state.pending_since_sample = sample;
    }
    if (static_cast<double>(sample - state.pending_since_sample) < new_rate_hold_s * state.sample_rate) {
        return false;
    }
    if (state.generator) {
        // The old generator waits among the spares while there is room: a return to its rate costs neither
        // silence nor an allocation. Otherwise it goes before the new one is made.
        if (spares.size() < spares.capacity()) {
            spares.push_back(std::move(*state.generator));
        }
        state.generator.reset();
    }
    state.generator = ltc::LtcStream::create(state.sample_rate, rate, drop_frame);
    return state.generator.has_value();
}

bool any_channel_selected(std::uint64_t mask, std::size_t channels) { return (mask & live::full_mask(channels)) != 0; }

// The user bits of the choice, from the generator's next frame on. A date is that of the label day `target`
// (frames since midnight) lies in, in the chosen zone or the machine's; from there the generator moves it on
// at the labels' midnights.
void plan_user_bits(RenderState& state, std::uint64_t packed, std::int32_t local_zone_s, double target,
                    ltc::FrameRate rate, bool drop_frame) {
    const ltc::UserBitsChoice choice = ltc::unpack_user_bits(packed);
    ltc::UserBitsPlan plan;
    plan.form = choice.form;
    plan.value = choice.value;
    plan.flags = ltc::binary_group_flags(choice.form, false);
    if (choice.form == ltc::UserBitsForm::date) {
        const int zone_s = choice.zone_given ? choice.zone_minutes * 60 : local_zone_s;
        const std::int64_t day = ltc::frames_per_day(rate.labels_per_second, drop_frame);
        const double within = std::fmod(std::isfinite(target) ? target : 0.0, static_cast<double>(day));
        const auto frame =
            static_cast<std::int64_t>(std::floor(within < 0.0 ? within + static_cast<double>(day) : within));
        const ltc::Label label = ltc::label_of(frame, rate.labels_per_second, drop_frame);
        const double label_s = label.hours * 3600.0 + label.minutes * 60.0 + label.seconds +
                               static_cast<double>(label.frames) / rate.labels_per_second;
        // Labels keep real time at whole rates and with drop-frame counting; 29.97 without it falls behind.
        const bool real_time = rate.frames_per_second == static_cast<double>(rate.labels_per_second) || drop_frame;
        const ltc::LabelDay label_day = ltc::label_day(
            label_s, state.wall_clock_us ? state.wall_clock_us() : system_wall_clock_us(), zone_s, real_time);
        plan.date_days = label_day.days;
        plan.flags = ltc::binary_group_flags(choice.form, label_day.clock_time);
        plan.zone_minutes = zone_s / 60;
    }
    state.generator->set_user_bits(plan);
}

void report_user_bits(const AudioControls& controls, const ltc::LtcStream& generator) {
    if (controls.status) {
        const bool on = generator.user_bits_plan().form != ltc::UserBitsForm::off;
        controls.status->user_bits_sent.store(std::uint64_t{generator.sent_user_bits()} |
                                                  (std::uint64_t{generator.sent_flags()} << 32) |
                                                  (std::uint64_t{on ? 1u : 0u} << 40),
                                              std::memory_order_relaxed);
    }
}

// The generator's samples for this buffer at `speed`, into the scratch signal.
void fill(RenderState& state, std::size_t frames, double speed) {
    state.scratch.resize(frames);
    state.generator->fill(state.scratch, speed);
    report_user_bits(state.controls, *state.generator);
}

// The scratch signal onto the chosen channels at the gain, or silence when muted; `playing_state` is what a
// buffer that reaches a channel reports. True when the LTC reached a channel.
bool route_out(RenderState& state, std::span<float> interleaved, std::size_t frames, bool muted,
               live::OutputState playing_state) {
    const AudioControls& controls = state.controls;
    if (muted) {
        report_state(controls, live::OutputState::muted);
        silence(interleaved);
        return false;
    }
    const std::size_t channels = std::max<std::size_t>(state.channels, 1);
    const float gain = playable_gain(controls.gain->load());
    const std::uint64_t mask = controls.channel_mask->load(std::memory_order_relaxed);
    const bool reached = any_channel_selected(mask, channels);
    if (reached) {
        report_state(controls, playing_state);
        report_peak(controls, state.scratch, gain);
    } else {
        report_state(controls, live::OutputState::no_channel);
    }
    route(state.scratch, gain, mask, channels, interleaved.data());
    silence(interleaved.subspan(frames * channels));
    return reached;
}

// One buffer as the render sees it: its place on the output and the timeline it plays.
struct BufferView {
    std::size_t frames = 0;
    // A callback came more than stall_us later than the last buffer's length, at most output_settle_us ago.
    bool after_stall = false;
    std::uint64_t first_sample = 0;
    std::uint64_t now_us = 0;
    double heard_us = 0.0;
    bool muted = false;
    // The timeline the last buffer played, for how far the timeline moved since.
    live::SourceTimeline previous;
};

// When the buffer's first sample is heard. The output's clock runs whether or not there is LTC to play, so
// that it is settled when there is. A buffer the back end has no latency for is placed where the clock has
// it, and the samples the clock places before now were due before they were written: a server that ran dry
// in a stall drops them and plays on where its clock stands. Its readings are then off for seconds (it
// learns its timing afresh), so the clock holds its own until they agree with it again, or for
// `ran_dry_hold_us` at most. Before the clock's first reading a buffer cannot be placed at all (for
// `first_reading_wait_us` at most).
double place_buffer(RenderState& state, const BufferView& view, double output_latency_s, verify::TapBlock& block) {
    timesync::SampleClock& clock = state.output_clock;
    const double now = static_cast<double>(view.now_us);
    const bool known = std::isfinite(output_latency_s);
    const double reading = now + (output_latency_s > 0.0 ? output_latency_s * 1e6 : 0.0);
    if (!clock.running) {
        // A back end that never reads its latency still plays, as if heard at once, once it has had the time
        // a server takes to learn its timing.
        if (!known && state.unplaced_since_us == 0) {
            state.unplaced_since_us = view.now_us;
        }
        if (!known && view.now_us < state.unplaced_since_us + first_reading_wait_us) {
            return std::numeric_limits<double>::quiet_NaN();
        }
        return timesync::track_sample_time(clock, state.samples_out, reading);
    }
    const double predicted = timesync::predict_sample_time(clock, state.samples_out);
    if (!known) {
        state.clock_held_until_us = view.now_us + ran_dry_hold_us;
    } else if (std::fabs(reading - predicted) < timesync::SampleClock::restart_error_us) {
        state.clock_held_until_us = 0;
    }
    if (known && view.now_us >= state.clock_held_until_us) {
        return timesync::track_sample_time(clock, state.samples_out, reading);
    }
    if (predicted < now && clock.us_per_sample > 0.0) {
        block.unheard_frames = static_cast<std::uint32_t>(
            std::min(static_cast<double>(view.frames), std::ceil((now - predicted) / clock.us_per_sample)));
    }
    return predicted;
}

// Step 1: the shared cells and the timeline loaded, the output clock advanced by the buffer.
BufferView load(RenderState& state, std::span<float> interleaved, double output_latency_s, verify::TapBlock& block) {
    const AudioControls& controls = state.controls;
    BufferView view;
    view.muted = controls.mute->load(std::memory_order_relaxed);
    view.previous = state.timeline;
    if (const auto timeline = controls.live->ltc_timeline.load()) {
        state.timeline = *timeline;
    }
    view.now_us = state.clock();
    view.frames = interleaved.size() / std::max<std::size_t>(state.channels, 1);
    // The server's readings after a stall may take a buffer or two to say what it did: a break of the
    // output's clock soon after one is still the stall's.
    if (state.last_callback_us != 0 && view.now_us > state.last_callback_us + state.last_buffer_us + stall_us) {
        state.stall_seen_until_us = view.now_us + output_settle_us;
    }
    view.after_stall = view.now_us < state.stall_seen_until_us;
    state.last_callback_us = view.now_us;
    state.last_buffer_us = static_cast<std::uint64_t>(static_cast<double>(view.frames) * 1e6 / state.sample_rate);
    view.heard_us = place_buffer(state, view, output_latency_s, block);
    view.first_sample = state.samples_out;
    state.samples_out += view.frames;
    state.report.heard_us = view.heard_us;

    block.first_sample = view.first_sample;
    block.frames = static_cast<std::uint32_t>(view.frames);
    block.stream = state.tap_stream;
    block.heard_us = view.heard_us;
    block.us_per_sample = state.output_clock.us_per_sample;
    block.output_restarted = state.tap_clock_starts != 0 && state.output_clock.starts != state.tap_clock_starts;
    state.tap_clock_starts = state.output_clock.starts;
    return view;
}

// Step 2, a stream about to close or a link the user ended (with silence after it): the frame being played
// ends whole, then silence. False when there is no such end, or the LTC no longer sounds.
bool end_whole(RenderState& state, std::span<float> interleaved, const BufferView& view) {
    const bool still_wanted = state.controls.options->still_when_stopped.load(std::memory_order_relaxed);
    if (!state.ending && !(state.timeline.ended && !still_wanted)) {
        return false;
    }
    const bool sounding = ltc_sounding(state);
    state.playing = false;
    if (!sounding) {
        return false;
    }
    state.generator->end_at_frame_edge();
    fill(state, view.frames, 1.0);
    (void)route_out(state, interleaved, view.frames, view.muted, live::OutputState::stale);
    return true;
}

// Step 2, when nothing plays: silence, or with "still" the frame that was playing ends whole and then
// repeats at the stream's own rate.
void stop(RenderState& state, std::span<float> interleaved, const BufferView& view) {
    const AudioControls& controls = state.controls;
    const bool still = controls.options->still_when_stopped.load(std::memory_order_relaxed) && !state.ending &&
                       state.generator && (state.playing || state.generator->still());
    state.playing = false;
    state.output_settles_us = 0;
    if (!still) {
        report_state(controls,
                     state.timeline.updated_us == 0 ? live::OutputState::no_timecode : live::OutputState::stale);
        silence(interleaved);
        return;
    }
    state.generator->hold_still();
    // The still frame is no timeline's: the decoder on the output is not given it to judge.
    fill(state, view.frames, 1.0);
    (void)route_out(state, interleaved, view.frames, view.muted, live::OutputState::still);
}

// Why the LTC starts afresh before any error is looked at, and whether it is cut at a frame edge.
struct Restart {
    bool resync = false;
    // The output's clock started again before this buffer.
    bool output_restarted = false;
    bool cut_for_new_generator = false;
    // From silence (the wait for the output), on the next frame edge: nothing is cut.
    bool on_frame_edge = false;
    verify::ResyncCause cause = verify::ResyncCause::none;
};

// Step 3: a generator for the timeline's rate and counting, and whether the LTC must start afresh (from
// silence, with a new generator, after a break in the output). False while there is no generator.
bool choose_generator(RenderState& state, ltc::FrameRate rate, bool drop_frame, std::uint64_t first_sample,
                      Restart& restart) {
    restart.resync = !state.playing;
    restart.cause = restart.resync ? verify::ResyncCause::first_lock : verify::ResyncCause::none;
    // A new counting (drop-frame learnt) or rate while the LTC plays: the new generator starts at the new
    // timeline's next frame edge after a flat lead, so the frame cut short is joined to no sync word.
    if (!state.generator || !plays(*state.generator, rate, drop_frame)) {
        restart.cut_for_new_generator = state.playing;
        if (state.playing) {
            restart.cause = verify::ResyncCause::source_moved;  // a new rate or counting
        }
        state.playing = false;
        state.output_settles_us = 0;
        if (!take_generator(state, rate, drop_frame, first_sample)) {
            return false;
        }
        restart.resync = true;
    }
    // A fresh start of the output's clock means the output itself broke (a stall, an underrun): its
    // continuity is gone already, so the LTC starts again where the timeline is.
    if (state.output_clock.starts != state.output_starts_followed) {
        state.output_starts_followed = state.output_clock.starts;
        restart.resync = true;
        restart.output_restarted = true;
        restart.cut_for_new_generator = false;
        if (restart.cause == verify::ResyncCause::none) {
            restart.cause = verify::ResyncCause::output_broke;
        }
    }
    return true;
}

// How far the timeline itself (or the offset on it) moved since the last buffer, in frames (a new fit, a
// new session, a jump, a new offset), as opposed to an error that grew on the output's side (its latency,
// its clock).
double timeline_moved(const RenderState& state, const BufferView& view, double target, double offset_us, double day) {
    const live::SourceTimeline& previous = view.previous;
    const live::SourceTimeline& line = state.timeline;
    if (previous.frames_per_second != line.frames_per_second || previous.labels_per_second != line.labels_per_second ||
        previous.drop_frame != line.drop_frame || (previous == line && state.offset_us == offset_us)) {
        return 0.0;
    }
    const double was = live::position_at(previous, view.heard_us + state.offset_us);
    return std::isfinite(was) ? std::remainder(target - was, day) : 0.0;
}

// The user bits are planned whenever the LTC starts afresh or follows a jump (a spare generator may hold
// another plan; a source may have jumped onto the time of day or off it), and when the choice or the
// machine's zone changes.
void plan_user_bits_if_changed(RenderState& state, bool restart, double target, ltc::FrameRate rate, bool drop_frame) {
    const AudioControls& controls = state.controls;
    const std::uint64_t user_bits = controls.options->user_bits.load(std::memory_order_relaxed);
    const std::int32_t zone_s = controls.options->local_utc_offset_s.load(std::memory_order_relaxed);
    if (restart || user_bits != state.user_bits_planned || zone_s != state.zone_planned_s) {
        state.user_bits_planned = user_bits;
        state.zone_planned_s = zone_s;
        plan_user_bits(state, user_bits, zone_s, target, rate, drop_frame);
    }
}

// The LTC starts afresh at `target`. A stream that plays on and is sent elsewhere on its timeline is cut at
// the new timeline's next frame edge. One that starts from silence, or whose output broke while the
// timeline stayed (the new start lies where the stream already stood, so the bits run on), starts where the
// timeline is.
void start_afresh(RenderState& state, Restart& restart, const SteeringStep& step, const SteeringInput& in,
                  double target, verify::TapBlock& block) {
    if (restart.cause == verify::ResyncCause::none) {
        restart.cause = step.jumped || std::fabs(in.moved) > resync_error_s * in.frames_per_second
                            ? verify::ResyncCause::source_moved
                            : verify::ResyncCause::output_broke;
    }
    // A still frame is cut the same way: it is followed by no bits until the new timeline's edge.
    if ((state.playing && !restart.resync) || restart.cut_for_new_generator || state.generator->still()) {
        block.cut = true;
        state.generator->resync_at_frame_start(target);
    } else if (restart.on_frame_edge) {
        state.generator->resync_at_frame_start(target);
    } else {
        state.generator->resync_at(target);
    }
    state.playing = true;
    ++state.report.resyncs;
}

// A timeline that plays but cannot be played yet (no generator for its rate, a position that is not a
// number): silence, said as stale.
void silent_for_now(RenderState& state, std::span<float> interleaved) {
    report_state(state.controls, live::OutputState::stale);
    silence(interleaved);
}

// The steering's view of this buffer: the phase error against the timeline (which may stand a day away
// across midnight), how far the timeline moved, and the paces.
SteeringInput steering_input(const RenderState& state, const BufferView& view, const Restart& restart, double target,
                             double offset_us, bool drop_frame) {
    const live::SourceTimeline& line = state.timeline;
    const double day = static_cast<double>(ltc::frames_per_day(line.labels_per_second, drop_frame));
    SteeringInput in;
    in.first_sample = view.first_sample;
    in.buffer_s = static_cast<double>(view.frames) / state.sample_rate;
    in.sample_rate = state.sample_rate;
    in.frames_per_second = line.frames_per_second;
    in.resync = restart.resync;
    in.error = restart.resync ? 0.0 : std::remainder(target - state.generator->position(), day);
    in.moved = timeline_moved(state, view, target, offset_us, day);
    in.paced = line.frames_per_us * state.output_clock.us_per_sample * state.sample_rate / line.frames_per_second;
    in.steady_paced = line.frames_per_us * timesync::steady_us_per_sample(state.output_clock) * state.sample_rate /
                      line.frames_per_second;
    return in;
}

// What this buffer plays: while the timecode is fresh at the callback it plays; once it is not, judged at
// the instant the buffer is heard (the hold-over's end, a Disconnect).
live::PlayNow judge_play(const RenderState& state, const BufferView& view) {
    const bool fresh_now = view.now_us < state.timeline.updated_us + live::freshness_limit_us;
    const double now = static_cast<double>(view.now_us);
    const bool ahead = !fresh_now && std::isfinite(view.heard_us);
    return live::play_now(state.timeline, ahead ? std::max(view.heard_us, now) : now, *state.controls.options);
}

// After the output's clock started again while the LTC played (or waited for the output): a small error is
// left to the steering, and so is any error the steering takes (up to acquire_resync_error_s) while the
// readings settle after a stall's start. After a stall the LTC waits in silence until the clock has gone
// output_settle_us without starting again, and the start that ends the wait is on a frame edge. True while
// the LTC waits.
bool waits_for_the_output(RenderState& state, Restart& restart, const BufferView& view, double target) {
    const bool broke_while_playing = restart.output_restarted && restart.cause == verify::ResyncCause::output_broke;
    if (broke_while_playing && state.output_settles_us == 0 && !view.after_stall) {
        const auto& line = state.timeline;
        const double day =
            static_cast<double>(ltc::frames_per_day(line.labels_per_second, state.generator->drop_frame()));
        const double error = std::remainder(target - state.generator->position(), day);
        const double steerable_s =
            view.now_us < state.output_settling_until_us ? acquire_resync_error_s : small_break_s;
        if (std::fabs(error) <= steerable_s * line.frames_per_second) {
            restart.resync = false;
            restart.cause = verify::ResyncCause::none;
        }
        return false;
    }
    if (restart.output_restarted && (broke_while_playing || state.output_settles_us != 0)) {
        state.output_settles_us = view.now_us + output_settle_us;
    }
    if (state.output_settles_us == 0) {
        return false;
    }
    if (view.now_us < state.output_settles_us) {
        state.playing = false;
        return true;
    }
    state.output_settles_us = 0;
    state.output_settling_until_us = view.now_us + static_cast<std::uint64_t>(acquire_s * 1e6);
    restart.cause = verify::ResyncCause::output_broke;
    restart.on_frame_edge = true;
    return false;
}

// The buffer itself; `block` gets what the decoder on the output needs to know of it.
void render_buffer(RenderState& state, std::span<float> interleaved, double output_latency_s, verify::TapBlock& block) {
    // 1. Load: the cells, the timeline, the output clock's reading for this buffer.
    const BufferView view = load(state, interleaved, output_latency_s, block);
    const live::SourceTimeline& line = state.timeline;

    // 2. Play? The timeline when this buffer is heard, fresh or held over, and where it stands then.
    const live::PlayNow play = judge_play(state, view);
    if (end_whole(state, interleaved, view)) {
        return;
    }
    if (!live::plays(play) || state.ending) {
        stop(state, interleaved, view);
        return;
    }
    if (!std::isfinite(view.heard_us)) {
        // The output cannot say yet when its samples are heard (a stream's first buffers): it waits.
        state.playing = false;
        report_state(state.controls, play.play == live::TimelinePlay::held ? live::OutputState::holding_over
                                                                           : live::OutputState::locked);
        silence(interleaved);
        return;
    }
    const double target = live::position_at(line, view.heard_us + play.offset_us);
    if (!std::isfinite(target)) {
        state.playing = false;
        silent_for_now(state, interleaved);
        return;
    }

    // 3. Generator: one for the rate (a rate without drop-frame counting plays without it whatever the
    // source says), and whether the LTC starts afresh anyway.
    const ltc::FrameRate rate{line.frames_per_second, line.labels_per_second};
    const bool drop_frame = line.drop_frame && ltc::dropped_labels_per_minute(rate.labels_per_second) > 0;
    Restart restart;
    if (!choose_generator(state, rate, drop_frame, view.first_sample, restart)) {
        silent_for_now(state, interleaved);
        return;
    }

    if (waits_for_the_output(state, restart, view, target)) {
        report_state(state.controls, play.play == live::TimelinePlay::held ? live::OutputState::holding_over
                                                                           : live::OutputState::locked);
        silence(interleaved);
        return;
    }

    // 4. Steer: the phase error and the paces give the speed, or a start afresh at the timeline.
    const SteeringInput in = steering_input(state, view, restart, target, play.offset_us, drop_frame);
    state.offset_us = play.offset_us;
    const SteeringStep step = steer(state.steering, in);
    state.steering = step.next;
    plan_user_bits_if_changed(state, step.restart, target, rate, drop_frame);
    if (step.restart) {
        start_afresh(state, restart, step, in, target, block);
    }
    state.report.phase_error_frames = in.error;
    state.report.speed = state.steering.speed;

    // 5. Fill: the generator's samples at the steered speed, and what the decoder needs of them.
    fill(state, view.frames, state.steering.speed);
    const bool held = play.play == live::TimelinePlay::held;
    block.playing = true;
    block.resync = restart.cause;
    block.held = held;
    block.position = target;
    block.frames_per_sample = line.frames_per_us * state.output_clock.us_per_sample;
    block.frames_per_second = line.frames_per_second;
    block.labels_per_second = rate.labels_per_second;
    block.drop_frame = drop_frame;

    // 6. Route: onto the chosen channels at the gain, or silence when muted.
    block.should_play = route_out(state, interleaved, view.frames, view.muted,
                                  held ? live::OutputState::holding_over : live::OutputState::locked);
}

}  // namespace

bool ltc_sounding(const RenderState& state) {
    return state.generator && state.generator->active() &&
           (state.playing || state.generator->still() || state.generator->ending());
}

void render_audio(RenderState& state, std::span<float> interleaved, double output_latency_s) {
    verify::TapBlock block;
    render_buffer(state, interleaved, output_latency_s, block);
    if (state.controls.tap) {
        // A copy of one channel, nothing more: the decoder's worker does the rest.
        verify::tap_block(*state.controls.tap, block,
                          block.playing ? std::span<const float>(state.scratch) : std::span<const float>());
    }
}

}  // namespace app
