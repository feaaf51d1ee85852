/*
 * Turns each decoded payload into an anchor, which pairs a position in microseconds with an
 * arrival time, and turns that anchor back into a packed timecode later on. apply_anchor writes
 * the fields inside one sequence update and then notifies the wake. readout_tick loads them as one
 * set, projects them and stores the result. Both write display_timecode, so a payload shows at
 * once and the ticks carry it on from there.
 */
#include "quic/projection.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace quic {

std::optional<std::uint8_t> whole_frame_rate(double fps) {
    // Negated so that NaN, which fails every comparison, is turned away here too.
    if (!(fps > 0.0)) {
        return std::nullopt;
    }
    // Tested before the cast, because converting a double too large for uint8_t is undefined;
    // infinity ends here as well.
    if (fps >= 255.0) {
        return std::uint8_t{255};
    }
    return static_cast<std::uint8_t>(std::round(fps));
}

std::uint64_t position_us(const TimecodePayload& payload, std::uint8_t fps) {
    const std::uint64_t whole_seconds =
        std::uint64_t{payload.hour} * 3600 + std::uint64_t{payload.minute} * 60 + payload.second;
    std::uint64_t position = whole_seconds * us_per_second;
    if (fps != 0) {
        // At most 255 * 10^6, which fits the 32 bits the frame offset is computed in.
        const std::uint32_t frame_offset = std::uint32_t{payload.frame} * 1'000'000u / fps;
        position += frame_offset;
    }
    return position;
}

void apply_anchor(live::LiveTimecodeState& state, const TimecodePayload& payload, std::uint64_t now_us,
                  std::uint64_t ahead_us) {
    const auto announced = whole_frame_rate(payload.fps);
    const std::uint64_t shown = live::pack_timecode({payload.hour, payload.minute, payload.second, payload.frame});
    // 0 means "nothing received"; a payload in the process's first microsecond still counts.
    const std::uint64_t update_us = std::max<std::uint64_t>(now_us, 1);
    state.anchor_sequence.write([&] {
        std::uint8_t fps = 0;
        if (announced) {
            fps = *announced;
            state.readout_fps.store(fps, std::memory_order_release);
        } else {
            // Without a usable rate the stored one still places the frame within its second.
            fps = state.readout_fps.load(std::memory_order_relaxed);
        }
        // The delay is added to the position and not taken off the arrival time, so freshness
        // still counts from the real arrival.
        state.last_tc_us.store(position_us(payload, fps) + ahead_us, std::memory_order_release);
        state.last_update_us.store(update_us, std::memory_order_release);
        state.display_timecode.store(shown, std::memory_order_release);
    });
    // Notified only after the write has finished: a task woken earlier could find the old anchor
    // still in place and go back to sleep.
    state.anchor_wake.notify();
}

bool anchor_fresh(const live::Anchor& anchor, std::uint64_t now_us) {
    return anchor.update_us != 0 && now_us - anchor.update_us < live::freshness_limit_us;
}

std::uint64_t project(std::uint64_t base_us, std::uint64_t update_us, std::uint8_t fps, std::uint64_t now_us) {
    const std::uint64_t age = now_us - update_us;  // wraps like the clock difference it is
    std::uint64_t position = base_us;
    if (age < live::freshness_limit_us) {
        // Compares the age with the room left above base_us, so the test itself cannot overflow; a
        // sum that would is held at the maximum.
        position = age > std::numeric_limits<std::uint64_t>::max() - base_us ? std::numeric_limits<std::uint64_t>::max()
                                                                             : base_us + age;
    }
    // At 25 fps a base of 480000 (frame 12) and an age of 50000 give 530000 * 25 / 1000000, cut to
    // frame 13.
    const std::uint64_t frames = fps == 0 ? 0 : (position % us_per_second) * fps / us_per_second;
    const std::uint64_t seconds = (position / us_per_second) % 60;
    const std::uint64_t minutes = (position / us_per_minute) % 60;
    const std::uint64_t hours = (position / us_per_hour) % 24;
    return live::pack_timecode({static_cast<std::uint8_t>(hours), static_cast<std::uint8_t>(minutes),
                                static_cast<std::uint8_t>(seconds), static_cast<std::uint8_t>(frames)});
}

bool readout_tick(live::LiveTimecodeState& state, std::uint64_t now_us) {
    const auto anchor = live::load_anchor(state);
    if (!anchor) {
        return true;  // anchors are arriving right now: try again on the next tick
    }
    if (anchor->update_us == 0) {
        return false;
    }
    state.display_timecode.store(project(anchor->tc_us, anchor->update_us, anchor->fps, now_us));
    return anchor_fresh(*anchor, now_us);
}

}  // namespace quic
