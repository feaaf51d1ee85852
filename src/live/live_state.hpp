#pragma once
// The live state: the lock-free objects that cross threads. The live link (run-time workers) stores
// into LiveTimecodeState; the window's handlers store the control cells (gain, mute, channel mask, output
// options), which the render callback loads once per buffer; the render callback stores the status cell,
// which the window's thread loads.
//
// Each timecode payload takes two ways through LiveTimecodeState, one for each kind of reader:
// - The read-out's projection (whole frame rate, the newest payload; the link's 4 ms read-out task):
//   readout_fps, last_tc_us and last_update_us hold the newest payload as the anchor, and
//   display_timecode the anchor projected to now. The window's refresh timer shows display_timecode
//   and readout_fps.
// - The LTC's timeline (the real, fractional rate; a line fitted over many payloads): ltc_timeline. The
//   audio render callback plays it on the audio thread; the Art-Net sender and the MIDI timecode
//   callback play it by the same rule (timeline_play.hpp); the status line reads it, and the read-out
//   shows it through a hold-over.
// link_status, reconnect_attempt and next_retry_us are the link's own state, for the window.
//
// Every field is a std::atomic: no lock, and no data race under the C++ model. The anchor fields are
// stored as one group under a sequence counter so that a reader can take them as one consistent snapshot
// (load_anchor); single fields may still be loaded on their own.

#include <atomic>
#include <bit>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "live/seqlock.hpp"

namespace live {

// A received timecode is current while its age (process-clock microseconds since its arrival) is below
// this: the projection extrapolates it and the audio plays it; older data is neither.
inline constexpr std::uint64_t freshness_limit_us = 200'001;

enum class LinkStatus : std::uint8_t { Idle = 0, Connecting = 1, Connected = 2, Failed = 3 };

// The source's timeline as the LTC follows it: position(t) = position + (t - reference_us) × frames_per_us,
// in frames since 00:00:00:00 (not wrapped at 24 hours), t on the process clock.
struct SourceTimeline {
    std::uint64_t reference_us = 0;
    double position = 0.0;
    double frames_per_us = 0.0;
    // The real frame rate the source announces (30000/1001 for 29.97) and its labels a second.
    double frames_per_second = 0.0;
    std::uint8_t labels_per_second = 0;
    bool drop_frame = false;
    // Process-clock arrival of the newest payload the line was fitted to: the LTC is fresh while that
    // payload is, whatever else the live record was given since.
    std::uint64_t updated_us = 0;
    // The user ended the link (Disconnect, a stop): the line is kept for what it was, but nothing plays
    // it, whatever the hold-over; a hold-over is for a link that failed.
    bool ended = false;
    // Time the machine had slept (timesync::asleep_us) when the line was stored: a line from before a
    // sleep is off by the time asleep, since the process clock stopped meanwhile.
    std::uint64_t asleep_us = 0;
    friend bool operator==(const SourceTimeline&, const SourceTimeline&) = default;
};

// A SourceTimeline shared between the live link (writer) and the render callback (reader), read whole.
class SharedTimeline {
public:
    void store(SourceTimeline timeline);
    // Nothing before the first store, or when every try overlapped a store. The store stamps the line with
    // the time asleep so far.
    std::optional<SourceTimeline> load() const;

private:
    SeqLocked<7> words_;
};

// Lets one task sleep while nothing is fresh and be woken by the next anchor. The task attaches a
// waker, parks, reads the anchor once more (load_anchor), and then waits; the anchor update calls
// notify() after its stores, which wakes a parked task once. Neither side can miss the other: the
// parked flag and the anchor's sequence count are each stored before the other is loaded, all four
// accesses sequentially consistent, so either the task sees the new anchor or the update sees the task
// parked.
class AnchorWake {
public:
    struct Waker {
        // Called from the anchor update's thread; must not block.
        virtual void wake() = 0;

    protected:
        ~Waker() = default;
    };

    void attach(Waker& waker) { waker_.store(&waker, std::memory_order_release); }
    // After this returns, no wake() runs or will run: the waker may go.
    void detach() {
        waker_.store(nullptr, std::memory_order_seq_cst);
        while (notifying_.load(std::memory_order_seq_cst) != 0) {
            std::this_thread::yield();
        }
    }

    // The task, before its last look at the anchor: from here on an anchor wakes it.
    void park() { parked_.store(true, std::memory_order_seq_cst); }
    // The task did not wait after all, or woke; a wake-up already on its way is harmless.
    void unpark() { parked_.store(false, std::memory_order_relaxed); }

    // The anchor update, after its stores. One load unless a task is parked.
    void notify() {
        if (!parked_.load(std::memory_order_seq_cst)) {
            return;
        }
        notifying_.fetch_add(1, std::memory_order_seq_cst);
        if (parked_.exchange(false, std::memory_order_acq_rel)) {
            if (Waker* waker = waker_.load(std::memory_order_seq_cst)) {
                waker->wake();
            }
        }
        notifying_.fetch_sub(1, std::memory_order_release);
    }

private:
    std::atomic<bool> parked_{false};
    std::atomic<Waker*> waker_{nullptr};
    std::atomic<std::uint32_t> notifying_{0};
};

// How a source whose rate has drop-frame counting (29.97, 59.94) counts, for a session's first payloads,
// before a minute boundary has shown it.
enum class DropFrameHint : std::uint8_t {
    guess = 0,         // never learnt for this live code: plain labels until a boundary shows otherwise
    learnt_plain = 1,  // learnt on an earlier connect (a boundary may still show otherwise)
    learnt_drop = 2,
    always_plain = 3,  // the user's choice: never changed by what the labels show
    always_drop = 4,
};

// What a minute boundary showed of the counting: nothing yet, plain labels or drop-frame.
enum class LearntCounting : std::uint8_t { none = 0, plain = 1, drop = 2 };

struct LiveTimecodeState {
    // The read-out's projection. Packed timecode the read-out shows (see pack_timecode): the anchor's,
    // then, every 4 ms while the anchor is fresh, its projection to now by the read-out task.
    std::atomic<std::uint64_t> display_timecode{0};
    // The anchor: position of the last received payload, microseconds since 00:00:00:00.
    std::atomic<std::uint64_t> last_tc_us{0};
    // Process-clock time at which that payload arrived; 0 = nothing received yet.
    std::atomic<std::uint64_t> last_update_us{0};
    // Whole frames per second the projection counts and the read-out shows; 0 = unknown. The LTC's rate
    // is ltc_timeline's, fractional.
    std::atomic<std::uint8_t> readout_fps{0};
    // A LinkStatus value, for the window (Connect's colour) and the status line.
    std::atomic<std::uint8_t> link_status{0};
    // The LTC's timeline, fitted over many payloads: what the render callback, the Art-Net and MIDI
    // timecode outputs and the status line follow.
    SharedTimeline ltc_timeline;
    // Around every anchor update's stores of readout_fps, last_tc_us, last_update_us and display_timecode.
    SeqLock anchor_sequence;
    // Wakes the read-out task when an anchor arrives while it sleeps.
    AnchorWake anchor_wake;
    // When the link reconnects by itself: the try being waited for or under way, 0 when not
    // reconnecting (or once that try has connected).
    std::atomic<std::uint32_t> reconnect_attempt{0};
    // Process-clock time (now_us) of the next try; 0 when none is waiting.
    std::atomic<std::uint64_t> next_retry_us{0};
    // Tries the link started by itself since the program started (each reconnection attempt).
    std::atomic<std::uint64_t> reconnections{0};
    // Set by the program before a connect (a DropFrameHint), read by each new session at its first rate.
    std::atomic<std::uint8_t> drop_frame_hint{0};
    // Written by the live link at each minute boundary that shows the counting (a LearntCounting), for the
    // program to remember per live code.
    std::atomic<std::uint8_t> drop_frame_learnt{0};
    // Whether the outputs play the timeline as the source sent it, the network's one-way delay (half the
    // probes' round trip) taken out of each arrival. Set by the options, read by the sessions.
    std::atomic<bool> compensate_network_delay{false};
    // The link as the session that speaks for it measured it, updated with each of its payloads: the
    // round trip (the minimum of its window) and the delay taken out of the timeline now; 0 before any.
    std::atomic<std::uint32_t> round_trip_us{0};
    std::atomic<std::uint32_t> delay_taken_out_us{0};
    // The rest of the link's figures from the same session: the jitter each way (µs), the share of probes
    // lost (per mille), payloads that came after a later one, and the grade (timesync::LinkGrade).
    std::atomic<std::uint32_t> jitter_us{0};
    std::atomic<std::uint32_t> probes_lost_permille{0};
    std::atomic<std::uint32_t> payloads_late{0};
    std::atomic<std::uint8_t> link_grade{0};
    // The session that delivers heard nothing (no probe reply, no datagram) for `path_lost_after_us`.
    std::atomic<bool> link_lost{false};
};

// One anchor of the read-out's projection as a single snapshot: never the position of one payload with
// the arrival of another.
struct Anchor {
    std::uint64_t tc_us = 0;
    std::uint64_t update_us = 0;  // 0 = nothing received yet
    std::uint8_t fps = 0;
};

// Wait-free (bounded retries); nullopt when anchor updates kept overlapping the loads.
inline std::optional<Anchor> load_anchor(const LiveTimecodeState& state, int attempts = 64) {
    Anchor anchor;
    const bool consistent = state.anchor_sequence.try_read(
        [&] {
            anchor.update_us = state.last_update_us.load(std::memory_order_acquire);
            anchor.tc_us = state.last_tc_us.load(std::memory_order_acquire);
            anchor.fps = state.readout_fps.load(std::memory_order_acquire);
        },
        attempts);
    return consistent ? std::optional<Anchor>(anchor) : std::nullopt;
}

static_assert(std::atomic<std::uint64_t>::is_always_lock_free);
static_assert(std::atomic<std::uint8_t>::is_always_lock_free);
static_assert(std::atomic<bool>::is_always_lock_free);
static_assert(std::atomic<std::uint32_t>::is_always_lock_free);
static_assert(std::atomic<AnchorWake::Waker*>::is_always_lock_free);

// Linear output gain, held as the bits of a 32-bit float so the render callback reads it wait-free.
class GainCell {
public:
    explicit GainCell(float gain = 1.0f) : bits_(std::bit_cast<std::uint32_t>(gain)) {}
    void store(float gain) { bits_.store(std::bit_cast<std::uint32_t>(gain), std::memory_order_relaxed); }
    float load() const { return std::bit_cast<float>(bits_.load(std::memory_order_relaxed)); }

private:
    std::atomic<std::uint32_t> bits_;
};

using MuteCell = std::atomic<bool>;

// How the LTC output runs beyond what the live timecode says: written by the UI handlers, read by the
// render callback once per buffer.
struct OutputOptionsCell {
    // After the timecode goes stale, the LTC plays the learnt timeline on for this long; 0 = not at all.
    std::atomic<std::uint64_t> hold_over_us{0};
    // The LTC plays this far ahead of the timeline (negative: behind), to make up for a receiver chain's delay.
    std::atomic<double> offset_us{0.0};
    // What the LTC's user bits carry: an ltc::UserBitsChoice as ltc::pack_user_bits packs it; 0 = off.
    std::atomic<std::uint64_t> user_bits{0};
    // The machine's time zone now, in seconds east of UTC, for a date in the user bits: the UI thread looks
    // it up (the render callback may not), and keeps it current across a change to or from summer time.
    std::atomic<std::int32_t> local_utc_offset_s{0};
    // When the timeline stops playing (no fresh timecode, the hold-over ran out, Disconnect), the LTC
    // repeats its last whole frame rather than fall silent, as a stopped transport does.
    std::atomic<bool> still_when_stopped{false};
};

// What the render callback last did, for the window's status line and level meter. Written by the render
// callback only (relaxed single stores), read on the UI thread.
enum class OutputState : std::uint8_t {
    no_timecode = 0,   // no timeline learnt yet: silent
    stale = 1,         // the timecode went stale (and any hold-over ran out): silent
    locked = 2,        // playing the live timeline
    holding_over = 3,  // playing the learnt timeline through a gap
    muted = 4,         // the generator runs, every channel silent
    no_channel = 5,    // the generator runs, no selected channel on this device
    still = 6,         // the timeline stopped: the LTC repeats its last frame ("still" when stopped)
};

// What the audio stream's error report said; the stream then plays silence.
enum class OutputStreamError : std::uint8_t { none = 0, device_gone = 1, failed = 2 };

struct OutputStatusCell {
    std::atomic<std::uint8_t> state{0};
    std::atomic<OutputStreamError> stream_error{OutputStreamError::none};
    // Peak of what was rendered on the selected channels since the reader last took it (the bits of a
    // non-negative float, which order like the float itself).
    std::atomic<std::uint32_t> peak_bits{0};
    // The user bits of the last frame encoded (low 32 bits), its binary group flags (bits 32 to 34), and
    // bit 40 set while the user bits are on.
    std::atomic<std::uint64_t> user_bits_sent{0};

    OutputState load_state() const { return static_cast<OutputState>(state.load(std::memory_order_relaxed)); }
    // The reader's side: the peak since the last call, and a fresh start for the next.
    float take_peak() { return std::bit_cast<float>(peak_bits.exchange(0, std::memory_order_relaxed)); }
};

static_assert(std::atomic<double>::is_always_lock_free);
// Bit i selects output channel i; channels 64 and above can never be selected.
using ChannelMaskCell = std::atomic<std::uint64_t>;

struct Timecode {
    std::uint8_t hours = 0;
    std::uint8_t minutes = 0;
    std::uint8_t seconds = 0;
    std::uint8_t frames = 0;
    friend bool operator==(const Timecode&, const Timecode&) = default;
};

// Hours in bits 48..63, minutes 32..47, seconds 16..31, frames 0..15.
constexpr std::uint64_t pack_timecode(Timecode tc) {
    return (std::uint64_t{tc.hours} << 48) | (std::uint64_t{tc.minutes} << 32) | (std::uint64_t{tc.seconds} << 16) |
           std::uint64_t{tc.frames};
}

// Readers take the low 8 bits of each lane.
constexpr Timecode unpack_timecode(std::uint64_t packed) {
    return Timecode{static_cast<std::uint8_t>(packed >> 48), static_cast<std::uint8_t>(packed >> 32),
                    static_cast<std::uint8_t>(packed >> 16), static_cast<std::uint8_t>(packed)};
}

// "HH:MM:SS:FF", each field zero-padded to at least two digits (255 shows as three).
std::string format_timecode(Timecode tc);

}  // namespace live
