/*
 * Turns the running totals into snapshots, differences and a summary line. total_ only grows
 * through update(); a reset copies it to at_reset_ and leaves it running, so the figures since the
 * reset are a subtraction made when asked for. The snapshots are copied under the same mutex
 * update() holds, so a change passed to update() must not call back into them.
 */
#include "verify/tally.hpp"

#include <cstdio>

namespace verify {

// Without a default case, a compiler that warns about unhandled enumerators points here when a
// reason is added.
const char* silent_reason_name(SilentReason reason) {
    switch (reason) {
    case SilentReason::no_device: return "no_device";
    case SilentReason::device_lost: return "device_lost";
    case SilentReason::stream_error: return "stream_error";
    case SilentReason::no_timecode: return "no_timecode";
    case SilentReason::timecode_stopped: return "timecode_stopped";
    case SilentReason::muted: return "muted";
    case SilentReason::no_channel: return "no_channel";
    }
    return "unknown";
}

// Starts from a copy of `now`, so a field with no line below keeps its running total; a new
// counter needs its own subtraction. `before` must be the earlier snapshot, or the unsigned
// counters wrap.
Counts difference(const Counts& now, const Counts& before) {
    Counts d = now;
    d.frames_played -= before.frames_played;
    d.frames_skipped -= before.frames_skipped;
    d.frames_repeated -= before.frames_repeated;
    d.frames_mislabelled -= before.frames_mislabelled;
    d.discontinuities -= before.discontinuities;
    d.source_discontinuities -= before.source_discontinuities;
    d.frames_cut -= before.frames_cut;
    d.resyncs_first_lock -= before.resyncs_first_lock;
    d.resyncs_output_broke -= before.resyncs_output_broke;
    d.resyncs_source_moved -= before.resyncs_source_moved;
    d.underrun_episodes -= before.underrun_episodes;
    d.underrun_lost_ms -= before.underrun_lost_ms;
    d.decoder_lost_samples -= before.decoder_lost_samples;
    d.not_verified_episodes -= before.not_verified_episodes;
    d.holdover_episodes -= before.holdover_episodes;
    d.held_s -= before.held_s;
    for (std::size_t i = 0; i < silent_reasons; ++i) {
        d.silent_s[i] -= before.silent_s[i];
    }
    d.reconnections -= before.reconnections;
    return d;
}

std::string describe_counts(const Counts& c) {
    double silent = 0.0;
    for (const double s : c.silent_s) {
        silent += s;
    }
    char text[512];
    // The casts make the 64-bit counters match %llu where uint64_t is unsigned long. snprintf cuts
    // a text that would pass the buffer and still terminates it.
    std::snprintf(
        text, sizeof text,
        "%llu frames played; %llu faults of ours (skipped %llu, repeated %llu, mislabelled %llu, "
        "not verified %llu); the source moved %llu times (%llu frames cut); resyncs: first lock %llu, "
        "output broke %llu, source moved %llu; underruns %llu (%.0f ms lost); hold-overs %llu "
        "(%.1f s); silent %.1f s; reconnections %llu",
        static_cast<unsigned long long>(c.frames_played), static_cast<unsigned long long>(c.faults()),
        static_cast<unsigned long long>(c.frames_skipped), static_cast<unsigned long long>(c.frames_repeated),
        static_cast<unsigned long long>(c.frames_mislabelled), static_cast<unsigned long long>(c.not_verified_episodes),
        static_cast<unsigned long long>(c.source_discontinuities), static_cast<unsigned long long>(c.frames_cut),
        static_cast<unsigned long long>(c.resyncs_first_lock), static_cast<unsigned long long>(c.resyncs_output_broke),
        static_cast<unsigned long long>(c.resyncs_source_moved), static_cast<unsigned long long>(c.underrun_episodes),
        c.underrun_lost_ms, static_cast<unsigned long long>(c.holdover_episodes), c.held_s, silent,
        static_cast<unsigned long long>(c.reconnections));
    return text;
}

Tally::Tally() : started_(std::chrono::system_clock::now()), reset_at_(started_) {}

Counts Tally::since_start() const {
    const std::lock_guard lock(mutex_);
    return total_;
}

Counts Tally::since_reset() const {
    const std::lock_guard lock(mutex_);
    // One lock covers both operands, so a reset cannot fall between reading them.
    return difference(total_, at_reset_);
}

std::chrono::system_clock::time_point Tally::reset_at() const {
    const std::lock_guard lock(mutex_);
    return reset_at_;
}

void Tally::reset() {
    const std::lock_guard lock(mutex_);
    // With 5 frames skipped before the reset and 2 after, since_start() gives 7 and since_reset()
    // gives 2.
    at_reset_ = total_;
    reset_at_ = std::chrono::system_clock::now();
}

}  // namespace verify
