#pragma once
// What went right and wrong since the session started, and since the user last reset the report: frames
// played and faulted, resyncs by cause, underruns, hold-overs, silence by reason, reconnections. A fault
// the source caused (it jumped) is counted as the source's, never as one of ours.
//
// Threads: the output's decoder (a worker) and the status watch (the UI thread) add to it; any thread
// takes a snapshot. A mutex guards it: the audio thread never touches it.

#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

namespace verify {

enum class SilentReason : std::uint8_t {
    no_device = 0,
    device_lost,
    stream_error,
    no_timecode,
    timecode_stopped,
    muted,
    no_channel,
};
inline constexpr std::size_t silent_reasons = 7;
// "no_device", "device_lost", ...: the names the event log and the report use.
const char* silent_reason_name(SilentReason reason);

struct Counts {
    // Frames the decoder read on the output.
    std::uint64_t frames_played = 0;
    // Ours: labels skipped or repeated against the timeline, frames with a label that cannot be (a
    // dropped drop-frame label), discontinuities (episodes of skips and repeats).
    std::uint64_t frames_skipped = 0;
    std::uint64_t frames_repeated = 0;
    std::uint64_t frames_mislabelled = 0;
    std::uint64_t discontinuities = 0;
    // The source's: its timeline moved at once, and the frames cut short to follow it.
    std::uint64_t source_discontinuities = 0;
    std::uint64_t frames_cut = 0;
    // Starts of the LTC afresh, by cause.
    std::uint64_t resyncs_first_lock = 0;
    std::uint64_t resyncs_output_broke = 0;
    std::uint64_t resyncs_source_moved = 0;
    // Stalls of the output (one stall is one episode, however many reports it gave) and the time lost.
    std::uint64_t underrun_episodes = 0;
    double underrun_lost_ms = 0.0;
    // Samples the decoder could not be given (its ring was full).
    std::uint64_t decoder_lost_samples = 0;
    // The decoder lost the output while it should play.
    std::uint64_t not_verified_episodes = 0;
    double worst_edge_error_ms = 0.0;
    std::uint64_t holdover_episodes = 0;
    double held_s = 0.0;
    std::array<double, silent_reasons> silent_s{};
    std::uint64_t reconnections = 0;

    // Faults of ours: what a clean night has none of.
    std::uint64_t faults() const {
        return frames_skipped + frames_repeated + frames_mislabelled + not_verified_episodes;
    }
};

// `now` minus `before`, field by field (the worst edge error is now's).
Counts difference(const Counts& now, const Counts& before);

// The summary line of the log and the report: the figures that matter, in a few words.
std::string describe_counts(const Counts& counts);

class Tally {
public:
    Tally();

    template <class Change>
    void update(Change&& change) {
        const std::lock_guard lock(mutex_);
        change(total_);
    }

    // Since the session started, and since the last reset (the start when never reset).
    Counts since_start() const;
    Counts since_reset() const;
    std::chrono::system_clock::time_point started() const { return started_; }
    std::chrono::system_clock::time_point reset_at() const;
    void reset();

private:
    mutable std::mutex mutex_;
    Counts total_;
    Counts at_reset_;
    std::chrono::system_clock::time_point started_;
    std::chrono::system_clock::time_point reset_at_;
};

}  // namespace verify
