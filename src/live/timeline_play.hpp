#pragma once
// Whether the source's timeline plays now, and where: the one rule every output (LTC, Art-Net, MIDI
// timecode) follows, so that they fall silent, hold over and play ahead together.
//
// Plain arithmetic on a snapshot: no lock, no allocation; safe on the audio render thread.

#include <cstdint>

#include "live/live_state.hpp"

namespace live {

enum class TimelinePlay : std::uint8_t {
    none,   // nothing learnt yet (or no usable rate)
    stale,  // the timecode went stale and any hold-over ran out, or the user ended the link
    fresh,  // the newest payload is younger than freshness_limit_us
    held,   // stale, but within the hold-over: the learnt timeline plays on
};

// Time asleep that a line survives: the clock pair's reading error, far below any real suspend.
inline constexpr std::uint64_t max_unslept_us = 50'000;

// The state at `now_us` (process clock) with `hold_over_us` of hold-over; a line stored before the machine
// slept is stale whatever the hold-over (timesync::asleep_us). A payload stamped just after the
// clock reading (the reading can overtake the load) counts as fresh, not as ancient.
TimelinePlay timeline_play(const SourceTimeline& line, std::uint64_t now_us, std::uint64_t hold_over_us);

constexpr bool plays(TimelinePlay play) { return play == TimelinePlay::fresh || play == TimelinePlay::held; }

// The timeline's position in frames (not wrapped at 24 hours) at process-clock time `at_us`. Not finite
// when the timeline is not usable.
double position_at(const SourceTimeline& line, double at_us);

// The process-clock time at which the timeline reaches `position`; not finite for a timeline that stands.
double time_at(const SourceTimeline& line, double position);

// An output's offset as it plays: a value that is not finite plays as none.
double playable_offset_us(double offset_us);

// What the outputs play at one instant: the one answer the LTC, Art-Net, MIDI timecode and the status line
// ask, so that they start, hold over, play ahead and stop together.
struct PlayNow {
    TimelinePlay play = TimelinePlay::none;
    // The offset that plays (finite), and the timeline's position in frames at the instant plus it; the
    // position is finite whenever the timeline plays (a line whose position is not is answered as none).
    double offset_us = 0.0;
    double position = 0.0;
    // The timeline's own position at the instant, without the offset: the source's timecode, which the
    // read-out shows.
    double source_position = 0.0;
    // The process-clock time from which the timecode is stale (its newest payload's arrival plus the
    // freshness limit): the hold-over counts from here. 0 while nothing is learnt.
    std::uint64_t stale_from_us = 0;
};

// The process-clock time from which the line's timecode is stale; 0 while nothing is learnt.
constexpr std::uint64_t stale_from_us(const SourceTimeline& line) {
    return line.updated_us == 0 ? 0 : line.updated_us + freshness_limit_us;
}

// The answer for process-clock time `at_us` (the instant the output is heard or sent), with the options
// as they are now.
PlayNow play_now(const SourceTimeline& line, double at_us, const OutputOptionsCell& options);

constexpr bool plays(const PlayNow& now) { return plays(now.play); }

}  // namespace live
