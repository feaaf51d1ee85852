#include "app/audio/audio_render.hpp"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <utility>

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
    const std::uint64_t hold_over_us =
        controls.options ? controls.options->hold_over_us.load(std::memory_order_relaxed) : 0;
    if (!timeline || !live::plays(live::timeline_play(*timeline, now_us, hold_over_us))) {
        return block;
    }
    const ltc::FrameRate rate{timeline->frames_per_second, timeline->labels_per_second};
    const double offset_us =
        live::playable_offset_us(controls.options ? controls.options->offset_us.load(std::memory_order_relaxed) : 0.0);
    block.position = live::position_at(*timeline, heard_us + offset_us);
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

// The generator's samples for this buffer onto the chosen channels at the gain, or silence when muted;
// `playing_state` is what a buffer that reaches a channel reports. True when the LTC reached a channel.
bool play_out(RenderState& state, std::span<float> interleaved, std::size_t frames, std::size_t channels, double speed,
              bool muted, live::OutputState playing_state) {
    const AudioControls& controls = state.controls;
    state.scratch.resize(frames);
    state.generator->fill(state.scratch, speed);
    report_user_bits(controls, *state.generator);

    if (muted) {
        report_state(controls, live::OutputState::muted);
        silence(interleaved);
        return false;
    }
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

// The buffer itself; `block` gets what the decoder on the output needs to know of it.
void render_buffer(RenderState& state, std::span<float> interleaved, double output_latency_s, verify::TapBlock& block) {
    const AudioControls& controls = state.controls;
    const bool muted = controls.mute->load(std::memory_order_relaxed);
    const live::SourceTimeline previous = state.timeline;
    if (const auto timeline = controls.live->ltc_timeline.load()) {
        state.timeline = *timeline;
    }
    const std::uint64_t now_us = state.clock();
    const std::size_t channels = std::max<std::size_t>(state.channels, 1);
    const std::size_t frames = interleaved.size() / channels;

    // The output's clock runs whether or not there is LTC to play, so that it is settled when there is.
    const double latency_us = output_latency_s > 0.0 ? output_latency_s * 1e6 : 0.0;  // also NaN
    const double heard_us =
        timesync::track_sample_time(state.output_clock, state.samples_out, static_cast<double>(now_us) + latency_us);
    state.samples_out += frames;
    state.report.heard_us = heard_us;

    const live::SourceTimeline& line = state.timeline;
    const std::uint64_t hold_over_us =
        controls.options ? controls.options->hold_over_us.load(std::memory_order_relaxed) : 0;
    const live::TimelinePlay play = live::timeline_play(line, now_us, hold_over_us);
    const std::uint64_t first_sample = state.samples_out - frames;
    block.first_sample = first_sample;
    block.frames = static_cast<std::uint32_t>(frames);
    block.stream = state.tap_stream;
    block.heard_us = heard_us;
    block.us_per_sample = state.output_clock.us_per_sample;
    block.output_restarted = state.tap_clock_starts != 0 && state.output_clock.starts != state.tap_clock_starts;
    state.tap_clock_starts = state.output_clock.starts;
    const bool still_wanted = controls.options && controls.options->still_when_stopped.load(std::memory_order_relaxed);
    // A stream about to close, or a link the user ended (with silence after it): the frame being played ends
    // whole, then silence.
    if (state.ending || (line.ended && !still_wanted)) {
        const bool sounding = ltc_sounding(state);
        state.playing = false;
        if (sounding) {
            state.generator->end_at_frame_edge();
            (void)play_out(state, interleaved, frames, channels, 1.0, muted, live::OutputState::stale);
            return;
        }
    }
    if (!live::plays(play) || state.ending) {
        // A stop with "still": the frame that was playing ends whole, then repeats at the stream's own rate.
        const bool still =
            still_wanted && !state.ending && state.generator && (state.playing || state.generator->still());
        state.playing = false;
        if (!still) {
            report_state(controls, line.updated_us == 0 ? live::OutputState::no_timecode : live::OutputState::stale);
            silence(interleaved);
            return;
        }
        state.generator->hold_still();
        // The still frame is no timeline's: the decoder on the output is not given it to judge.
        (void)play_out(state, interleaved, frames, channels, 1.0, muted, live::OutputState::still);
        return;
    }
    const bool held = play == live::TimelinePlay::held;

    const ltc::FrameRate rate{line.frames_per_second, line.labels_per_second};
    // A rate without drop-frame counting plays without it whatever the source says.
    const bool drop_frame = line.drop_frame && ltc::dropped_labels_per_minute(rate.labels_per_second) > 0;
    bool resync = !state.playing;
    // A new counting (drop-frame learnt) or rate while the LTC plays: the new generator starts at the new
    // timeline's next frame edge after a flat lead, so the frame cut short is joined to no sync word.
    bool cut_for_new_generator = false;
    verify::ResyncCause cause = resync ? verify::ResyncCause::first_lock : verify::ResyncCause::none;
    if (!state.generator || !plays(*state.generator, rate, drop_frame)) {
        cut_for_new_generator = state.playing;
        if (state.playing) {
            cause = verify::ResyncCause::source_moved;  // a new rate or counting
        }
        state.playing = false;
        if (!take_generator(state, rate, drop_frame, first_sample)) {
            report_state(controls, live::OutputState::stale);
            silence(interleaved);
            return;
        }
        resync = true;
    }
    // A fresh start of the output's clock means the output itself broke (a stall, an underrun): its
    // continuity is gone already, so the LTC starts again where the timeline is.
    if (state.output_clock.starts != state.output_starts_followed) {
        state.output_starts_followed = state.output_clock.starts;
        resync = true;
        cut_for_new_generator = false;
        if (cause == verify::ResyncCause::none) {
            cause = verify::ResyncCause::output_broke;
        }
    }

    const double offset_us =
        live::playable_offset_us(controls.options ? controls.options->offset_us.load(std::memory_order_relaxed) : 0.0);
    const double target = live::position_at(line, heard_us + offset_us);
    if (!std::isfinite(target)) {
        state.playing = false;
        report_state(controls, live::OutputState::stale);
        silence(interleaved);
        return;
    }
    // The generator's position and the timeline's may stand a day apart across midnight.
    const double day = static_cast<double>(ltc::frames_per_day(rate.labels_per_second, drop_frame));
    const double error = resync ? 0.0 : std::remainder(target - state.generator->position(), day);
    // How far the timeline itself (or the offset on it) moved since the last buffer (a new fit, a new session,
    // a jump, a new offset), as opposed to an error that grew on the output's side (its latency, its clock).
    double moved = 0.0;
    if (previous.frames_per_second == line.frames_per_second && previous.labels_per_second == line.labels_per_second &&
        previous.drop_frame == line.drop_frame && (!(previous == line) || state.offset_us != offset_us)) {
        const double was =
            previous.position +
            (heard_us + state.offset_us - static_cast<double>(previous.reference_us)) * previous.frames_per_us;
        moved = std::isfinite(was) ? std::remainder(target - was, day) : 0.0;
    }
    state.offset_us = offset_us;
    // Frames of the timeline per output sample against the encoder's own: as the loop has it now, and over
    // the last seconds of the output's readings.
    const double paced =
        line.frames_per_us * state.output_clock.us_per_sample * state.sample_rate / line.frames_per_second;
    const double steady_paced = line.frames_per_us * timesync::steady_us_per_sample(state.output_clock) *
                                state.sample_rate / line.frames_per_second;
    const double buffer_s = static_cast<double>(frames) / state.sample_rate;
    const auto quick_for = static_cast<std::uint64_t>(acquire_s * state.sample_rate);
    const double fps = line.frames_per_second;
    // Once the LTC is locked, a timeline that moved by more than a small error was the source's doing:
    // taken at once. An error the output built up is steered, quickly when it is no longer small, and so
    // is the settling of a young timeline while the LTC acquires.
    const bool acquiring = first_sample < state.acquire_until_sample;
    const bool jumped =
        !acquiring && std::fabs(moved) > resync_error_s * fps && std::fabs(error) > resync_error_s * fps;
    const bool restart = resync || jumped || !(std::fabs(error) <= acquire_resync_error_s * fps);
    // The user bits are planned whenever the LTC starts afresh or follows a jump (a spare generator may hold
    // another plan; a source may have jumped onto the time of day or off it), and when the choice or the
    // machine's zone changes.
    const std::uint64_t user_bits = controls.options ? controls.options->user_bits.load(std::memory_order_relaxed) : 0;
    const std::int32_t zone_s =
        controls.options ? controls.options->local_utc_offset_s.load(std::memory_order_relaxed) : 0;
    if (restart || user_bits != state.user_bits_planned || zone_s != state.zone_planned_s) {
        state.user_bits_planned = user_bits;
        state.zone_planned_s = zone_s;
        plan_user_bits(state, user_bits, zone_s, target, rate, drop_frame);
    }
    if (restart) {
        // A stream that plays on and is sent elsewhere on its timeline is cut at the new timeline's next
        // frame edge. One that starts from silence, or whose output broke while the timeline stayed (the
        // new start lies where the stream already stood, so the bits run on), starts where the timeline is.
        if (cause == verify::ResyncCause::none) {
            cause = jumped || std::fabs(moved) > resync_error_s * fps ? verify::ResyncCause::source_moved
                                                                      : verify::ResyncCause::output_broke;
        }
        // A still frame is cut the same way: it is followed by no bits until the new timeline's edge.
        if ((state.playing && !resync) || cut_for_new_generator || state.generator->still()) {
            block.cut = true;
            state.generator->resync_at_frame_start(target);
        } else {
            state.generator->resync_at(target);
        }
        state.playing = true;
        ++state.report.resyncs;
        state.acquire_until_sample = first_sample + quick_for;
        state.pace = std::isfinite(steady_paced) ? steady_paced : 1.0;
        state.speed = state.pace;
        state.steady = false;
    } else {
        if (std::isfinite(steady_paced)) {
            state.pace += (steady_paced - state.pace) * std::min(1.0, buffer_s / pace_smoothing_s);
        }
        if (std::fabs(error) > small_error_s * fps) {
            state.quick_until_sample = std::max(state.quick_until_sample, first_sample + quick_for);
        }
        if (acquiring || first_sample < state.quick_until_sample) {
            state.speed = (std::isfinite(paced) ? paced : 1.0) * (1.0 + error / (fps * acquire_steering_time_s));
            state.steady = false;
        } else {
            // The pull on the phase: the error over the steering time, but no more than can still be braked
            // to nothing at the speed's rate of change before the error is gone, so it does not overshoot.
            const double error_s = error / line.frames_per_second;
            const double pull = std::copysign(
                std::min(std::fabs(error_s) / steering_time_s, std::sqrt(max_speed_change_per_s * std::fabs(error_s))),
                error_s);
            // The pull changes no faster than a crystal drifts. The pace, smoothed, passes as it is: it moves
            // only while the estimates learn a source or a card that is far off.
            const double step = max_speed_change_per_s * buffer_s;
            // The first steady buffer takes the steady pull at once: the quick steering of the acquisition
            // rode on the loop's jittery pace, which it must not hand on.
            state.pull = state.steady ? std::clamp(pull, state.pull - step, state.pull + step) : pull;
            state.steady = true;
            state.speed = state.pace * (1.0 + state.pull);
        }
    }
    state.speed = std::clamp(state.speed, 1.0 - ltc::max_speed_deviation, 1.0 + ltc::max_speed_deviation);
    state.report.phase_error_frames = error;
    state.report.speed = state.speed;

    block.playing = true;
    block.resync = cause;
    block.held = held;
    block.position = target;
    block.frames_per_sample = line.frames_per_us * state.output_clock.us_per_sample;
    block.frames_per_second = line.frames_per_second;
    block.labels_per_second = rate.labels_per_second;
    block.drop_frame = drop_frame;
    block.should_play = play_out(state, interleaved, frames, channels, state.speed, muted,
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
