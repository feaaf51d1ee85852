#pragma once
// The decoder on the output: a worker that reads what the render callback played (verify::OutputTap),
// decodes it with libltc's decoder and sets each frame against the label the timeline says should be
// heard at that sample. It counts skips, repeats, mislabels and the source's own jumps into a Tally,
// groups the output's stalls into underrun episodes, and says whether the output is verified now.
//
// Threads: the worker owns the decoder and everything below; verdict() is one atomic load, any thread.
// drain() is for a caller that runs the checker without its thread (the simulation).

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "verify/event_log.hpp"
#include "verify/output_tap.hpp"
#include "verify/tally.hpp"

struct LTCDecoder;

namespace verify {

enum class Verdict : std::uint8_t {
    idle = 0,         // nothing should be heard (silent, muted, no channel), or not judged yet
    verified = 1,     // the decoder reads what the timeline says
    no_ltc = 2,       // the output should play and the decoder reads nothing
    wrong_label = 3,  // the decoder reads labels the timeline does not say
};

// "Not verified · no LTC on the output", "Not verified · wrong label on the output"; empty otherwise.
const char* verdict_warning(Verdict verdict);

// The output turns unverified when it should have played this many frames and none decoded right.
inline constexpr double unverified_after_frames = 2.0;
// Stalls less than this far apart are one underrun episode: an audio server back from a stall may
// report its latency off by some tens of milliseconds more than once over the next seconds.
inline constexpr double underrun_episode_gap_s = 3.0;
// A monitor hears the card late and a stall or a jump only as it ends: what it cannot verify is a fault of
// ours only once this much of the card's time has passed with nothing to explain it.
inline constexpr double monitor_explain_within_s = 1.0;
// How far a monitor's labels may stand from the timeline: the server hands a monitor its samples in
// blocks of up to a buffer, so when one was heard is known only that well.
inline constexpr double monitor_timing_s = 0.25;
// Below this a monitor's sample is silence (LTC's square wave is at the gain's level but at its edges).
inline constexpr float silence_level = 1e-4f;
// A stream's first seconds, in which a break of its clock is not counted as an underrun.
inline constexpr double stream_settling_s = 2.5;

class OutputChecker {
public:
    struct Options {
        // Start the worker (every `period`); without it, drain() does the work on the caller's thread.
        bool run_thread = true;
        std::chrono::milliseconds period{20};
        // Where the samples come from, when not the render itself: every event says so ("on": "monitor").
        const char* source = nullptr;
    };
    OutputChecker(std::shared_ptr<OutputTap> tap, std::shared_ptr<Tally> tally, std::shared_ptr<EventLog> events,
                  Options options);
    ~OutputChecker();
    OutputChecker(const OutputChecker&) = delete;
    OutputChecker& operator=(const OutputChecker&) = delete;

    Verdict verdict() const { return verdict_.load(std::memory_order_relaxed); }

    // Everything the tap holds now, judged; the worker's own step.
    void drain();

private:
    struct Judged {
        std::int64_t label = 0;     // frames since midnight of the label heard
        std::int64_t expected = 0;  // of the label the timeline says
        double heard_us = 0.0;
        std::int64_t start_sample = 0;
        std::uint32_t stream = 0;
        bool on_the_timeline = false;  // the label is the one the timeline says
    };
    void take_block(const TapBlock& block);
    void feed(const TapBlock& block);
    void judge(const TapBlock& block, std::int64_t start_sample, std::int64_t end_sample, int hours, int minutes,
               int seconds, int frames, bool dfbit, bool late);
    void note_stall(const TapBlock& block, double lost_us);
    void close_stall_if_over(const TapBlock& block);
    void set_verdict(const TapBlock& block, Verdict verdict);
    // A monitor's stretch without verified LTC that nothing explained within monitor_explain_within_s.
    void count_unexplained_stretch(const TapBlock& block);
    // A monitor's samples (the first `count` of samples_): a silence where LTC should play is an underrun.
    void watch_silence(const TapBlock& block, std::size_t count);
    void reset_decoder(const TapBlock& block);
    void post(std::string_view event, nlohmann::json fields,
              std::optional<std::chrono::system_clock::time_point> time = std::nullopt);

    std::shared_ptr<OutputTap> tap_;
    std::shared_ptr<Tally> tally_;
    std::shared_ptr<EventLog> events_;
    Options options_;
    std::atomic<Verdict> verdict_{Verdict::idle};

    // Worker only.
    struct DecoderDeleter {
        void operator()(LTCDecoder* decoder) const noexcept;
    };
    std::unique_ptr<LTCDecoder, DecoderDeleter> decoder_;
    int decoder_samples_per_frame_ = 0;
    std::vector<float> samples_;
    std::array<TapBlock, 256> history_{};
    std::size_t history_count_ = 0;
    std::size_t history_next_ = 0;
    bool have_last_ = false;
    TapBlock last_{};
    std::optional<Judged> previous_;
    // Since the last judged frame, the render resynced: the source moved, the output broke, or it started.
    bool source_moved_since_ = false;
    bool output_broke_since_ = false;
    bool first_lock_since_ = false;
    // Where, in the stream's samples, the last frame that decoded right ended, and the LTC (re)started.
    std::int64_t last_good_end_ = 0;
    std::int64_t playing_since_ = 0;
    bool playing_ = false;
    bool verified_in_stretch_ = false;
    // A monitor: samples of silence in a row, while the timeline plays.
    std::uint64_t silent_run_ = 0;
    // A monitor's stretch without verified LTC: where it began (the card's time), and whether what the card
    // played explains it (a silence: the underrun's; a label of a new timeline: the source's) or it was
    // counted as ours.
    bool stretch_open_ = false;
    bool stretch_explained_ = false;
    bool stretch_counted_ = false;
    double stretch_began_us_ = 0.0;
    // Where (in its stream's samples) the monitor's last underrun ended, for the episode the next belongs to.
    double silence_ended_at_ = 0.0;
    std::uint32_t silence_stream_ = 0;
    std::uint64_t underflows_seen_ = 0;
    std::uint64_t lost_seen_ = 0;
    // An underrun episode under way: when it began (the output's time and the wall clock) and what it lost.
    bool stall_open_ = false;
    double stall_last_us_ = 0.0;
    double stall_lost_us_ = 0.0;
    std::chrono::system_clock::time_point stall_began_{};
    std::chrono::steady_clock::time_point stall_last_wall_{};

    std::mutex wait_mutex_;
    std::condition_variable wait_;
    bool stopping_ = false;
    std::thread worker_;
};

}  // namespace verify
