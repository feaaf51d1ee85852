#include "app/audio/audio_render.hpp"

#include <algorithm>
#include <cstdlib>

#include "timesync/clock.hpp"

namespace app {

namespace {

std::int64_t seconds_of(std::uint8_t hours, std::uint8_t minutes, std::uint8_t seconds) {
    return std::int64_t{hours} * 3600 + std::int64_t{minutes} * 60 + std::int64_t{seconds};
}

void silence(std::span<float> buffer) { std::fill(buffer.begin(), buffer.end(), 0.0f); }

// Catch-up frames queue behind the samples still to play, so whatever they add stays as a lag for as
// long as the stream runs. A short gap (the live timecode a few frames ahead, or a buffer longer than a
// frame) is worth closing without a jump in the frame sequence; a longer one, such as a stream that
// stalled for half a second while its device woke up, would leave the LTC that far behind the live
// timecode for good, so it is closed by a resync instead.
double catch_up_limit_frames(const ltc::LtcStream& generator, std::uint8_t fps, std::size_t buffer_frames) {
    const double samples_per_frame = generator.sample_rate() / fps;
    return std::max(fps / 5.0, 2.0 + static_cast<double>(buffer_frames) / samples_per_frame);
}

// Keeps the generator within one second of the live timecode: a jump of more than a second resyncs it,
// a lag of two or more frames is encoded now so the queue plays it out without a jump, unless that
// would leave more than catch_up_limit_frames queued.
void follow_live_timecode(ltc::LtcStream& generator, Timecode live, std::uint8_t fps, std::size_t buffer_frames) {
    if (!generator.active()) {
        generator.resync(live.hours, live.minutes, live.seconds, live.frames);
        return;
    }
    const ltc::Counter next = generator.timecode();
    const std::int64_t d = (seconds_of(live.hours, live.minutes, live.seconds) -
                            seconds_of(next.hours, next.minutes, next.seconds)) *
                               std::int64_t{fps} +
                           std::int64_t{live.frames} - std::int64_t{next.frames};
    if (std::llabs(d) > std::int64_t{fps}) {
        generator.resync(live.hours, live.minutes, live.seconds, live.frames);
    } else if (d >= 2) {
        const double queued_frames = static_cast<double>(generator.queued()) * fps / generator.sample_rate();
        if (queued_frames + static_cast<double>(d - 1) > catch_up_limit_frames(generator, fps, buffer_frames)) {
            generator.resync(live.hours, live.minutes, live.seconds, live.frames);
            return;
        }
        for (std::int64_t i = 0; i < d - 1; ++i) {
            generator.encode_current_frame();
        }
    }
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
    const std::size_t routable = std::min<std::size_t>(channels, 64);
    float channel_gain[64];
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
    return state;
}

float playable_gain(float gain) {
    if (!(gain > 0.0f)) {  // also catches NaN
        return 0.0f;
    }
    return std::min(gain, 1.0f);
}

void render_audio(RenderState& state, std::span<float> interleaved) {
    const AudioControls& controls = state.controls;
    const bool muted = controls.mute->load(std::memory_order_relaxed);
    const Timecode live = unpack_timecode(controls.live->display_timecode.load(std::memory_order_relaxed));
    const std::uint8_t fps = controls.live->fps.load(std::memory_order_relaxed);
    const std::uint64_t received_us = controls.live->last_update_us.load(std::memory_order_relaxed);
    const std::uint64_t now_us = state.clock();

    // A payload stamped just after our clock reading (the clock read can overtake the load) is fresh;
    // an unsigned difference would make it look ancient and drop the generator for nothing.
    const std::uint64_t age_us = now_us > received_us ? now_us - received_us : 0;
    if (received_us == 0 || fps == 0 || age_us >= freshness_limit_us) {
        state.generator.reset();
        state.last_fps = 0;
        silence(interleaved);
        return;
    }

    if (!state.generator || fps != state.last_fps) {
        state.generator.reset();  // the old encoder goes before the new one is made
        state.generator = ltc::LtcStream::create(state.sample_rate, fps);
        state.last_fps = fps;
        if (!state.generator) {
            silence(interleaved);
            return;
        }
        state.generator->resync(live.hours, live.minutes, live.seconds, live.frames);
    } else {
        follow_live_timecode(*state.generator, live, fps,
                             interleaved.size() / std::max<std::size_t>(state.channels, 1));
    }

    const std::size_t channels = std::max<std::size_t>(state.channels, 1);
    const std::size_t frames = interleaved.size() / channels;
    state.scratch.resize(frames);
    state.generator->fill(state.scratch);

    if (muted) {
        silence(interleaved);
        return;
    }
    const float gain = playable_gain(controls.gain->load());
    const std::uint64_t mask = controls.channel_mask->load(std::memory_order_relaxed);
    route(state.scratch, gain, mask, channels, interleaved.data());
    silence(interleaved.subspan(frames * channels));
}

}  // namespace app
