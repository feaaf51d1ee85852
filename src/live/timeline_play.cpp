/*
 * Judges a timeline snapshot by its age and extrapolates its position in a straight line from a
 * reference point. play_now ties the two together: the age is taken at the plain instant, while
 * the output's offset shifts only the position.
 */
#include "live/timeline_play.hpp"

#include <cmath>

#include "timesync/clock.hpp"

namespace live {

TimelinePlay timeline_play(const SourceTimeline& line, std::uint64_t now_us, std::uint64_t hold_over_us) {
    // Written as a negated comparison so that a NaN rate is refused too.
    if (line.updated_us == 0 || line.labels_per_second == 0 || !(line.frames_per_second > 0.0)) {
        return TimelinePlay::none;
    }
    // A line from before a sleep would play off by the time asleep, with or without a hold-over: only fresh
    // timecode plays again.
    if (line.ended || timesync::asleep_us() > line.asleep_us + max_unslept_us) {
        return TimelinePlay::stale;
    }
    // Clamped because the unsigned difference would wrap to a huge age.
    const std::uint64_t age_us = now_us > line.updated_us ? now_us - line.updated_us : 0;
    if (age_us < freshness_limit_us) {
        return TimelinePlay::fresh;
    }
    // Subtracting cannot wrap here, and unlike adding the limit to a very large hold-over it
    // cannot overflow; a hold-over of 0 gives stale at once.
    return age_us - freshness_limit_us < hold_over_us ? TimelinePlay::held : TimelinePlay::stale;
}

double position_at(const SourceTimeline& line, double at_us) {
    return line.position + (at_us - static_cast<double>(line.reference_us)) * line.frames_per_us;
}

double time_at(const SourceTimeline& line, double position) {
    return static_cast<double>(line.reference_us) + (position - line.position) / line.frames_per_us;
}

double playable_offset_us(double offset_us) { return std::isfinite(offset_us) ? offset_us : 0.0; }

PlayNow play_now(const SourceTimeline& line, double at_us, const OutputOptionsCell& options) {
    PlayNow now;
    now.stale_from_us = stale_from_us(line);
    now.offset_us = playable_offset_us(options.offset_us.load(std::memory_order_relaxed));
    // Converting a negative or NaN double to unsigned is undefined, so both become 0.
    const auto at = static_cast<std::uint64_t>(at_us > 0.0 ? at_us : 0.0);  // also NaN
    now.play = timeline_play(line, at, options.hold_over_us.load(std::memory_order_relaxed));
    // At 25 frames a second, an offset of 40000 us plays one frame ahead.
    now.position = position_at(line, at_us + now.offset_us);
    now.source_position = position_at(line, at_us);
    // Only a playing state is withdrawn; stale stays stale.
    if (!std::isfinite(now.position)) {
        now.play = plays(now.play) ? TimelinePlay::none : now.play;
    }
    return now;
}

}  // namespace live
