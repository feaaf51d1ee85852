#include "quic/projection.hpp"

#include <algorithm>
#include <cmath>
#include <limits>


namespace quic {

std::optional<std::uint8_t> whole_frame_rate(double fps) {
    if (!(fps > 0.0)) {
        return std::nullopt;
    }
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

void apply_anchor(app::LiveTimecodeState& state, const TimecodePayload& payload, std::uint64_t now_us) {
    std::uint8_t fps = 0;
    if (const auto announced = whole_frame_rate(payload.fps)) {
        fps = *announced;
        state.fps.store(fps);
    } else {
        fps = state.fps.load();
    }
    state.last_tc_us.store(position_us(payload, fps));
    // 0 means "nothing received"; a payload in the process's first microsecond still counts.
    state.last_update_us.store(std::max<std::uint64_t>(now_us, 1));
    state.display_timecode.store(app::pack_timecode({payload.hour, payload.minute, payload.second, payload.frame}));
}

std::uint64_t project(std::uint64_t base_us, std::uint64_t update_us, std::uint8_t fps, std::uint64_t now_us) {
    const std::uint64_t age = now_us - update_us;  // wraps like the clock difference it is
    std::uint64_t position = base_us;
    if (age < app::freshness_limit_us) {
        position = age > std::numeric_limits<std::uint64_t>::max() - base_us ? std::numeric_limits<std::uint64_t>::max()
                                                                              : base_us + age;
    }
    const std::uint64_t frames = fps == 0 ? 0 : (position % us_per_second) * fps / us_per_second;
    const std::uint64_t seconds = (position / us_per_second) % 60;
    const std::uint64_t minutes = (position / us_per_minute) % 60;
    const std::uint64_t hours = (position / us_per_hour) % 24;
    return app::pack_timecode({static_cast<std::uint8_t>(hours), static_cast<std::uint8_t>(minutes),
                               static_cast<std::uint8_t>(seconds), static_cast<std::uint8_t>(frames)});
}

void render_tick(app::LiveTimecodeState& state, std::uint64_t now_us) {
    // last_update_us first: the anchor update stores last_tc_us before it.
    const std::uint64_t update_us = state.last_update_us.load();
    if (update_us == 0) {
        return;
    }
    const std::uint64_t base_us = state.last_tc_us.load();
    const std::uint8_t fps = state.fps.load();
    state.display_timecode.store(project(base_us, update_us, fps, now_us));
}

}  // namespace quic
