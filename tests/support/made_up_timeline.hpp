#pragma once
// A source's timeline for the output tests' players: it starts now, a third of a way into a frame as a
// real fit stands, and stays fresh while the player keeps it so, as a source that then falls silent.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <thread>

#include "live/live_state.hpp"
#include "ltc/frame_rate.hpp"
#include "timesync/clock.hpp"

namespace test_support {

inline live::SourceTimeline made_up_timeline(const ltc::FrameRate& rate, bool drop_frame, double start_frame) {
    live::SourceTimeline line;
    line.reference_us = timesync::now_us() + 1;
    line.position = start_frame + 0.37;
    line.frames_per_second = rate.frames_per_second;
    line.frames_per_us = rate.frames_per_second / 1e6;
    line.labels_per_second = rate.labels_per_second;
    line.drop_frame = drop_frame;
    line.updated_us = line.reference_us;
    return line;
}

// A payload every 40 ms until `until_us` on the process clock; `line` ends with the last one's arrival.
inline void keep_fresh_until(live::LiveTimecodeState& live, live::SourceTimeline& line, std::uint64_t until_us) {
    while (timesync::now_us() < until_us) {
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
        line.updated_us = std::min(timesync::now_us(), until_us);
        live.ltc_timeline.store(line);
    }
}

}  // namespace test_support
