#include "verify/output_check.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include <pthread.h>

#include <ltc.h>

#include "ltc/frame_rate.hpp"

namespace verify {

namespace {

// Samples handed to the decoder at once; the worker's buffer never grows beyond it.
constexpr std::size_t feed_chunk = 4096;

std::int64_t wrap(std::int64_t frames, std::int64_t day) {
    frames %= day;
    if (frames < 0) {
        frames += day;
    }
    return frames;
}

// The signed distance from `from` to `to` within a day, the short way round.
std::int64_t distance(std::int64_t from, std::int64_t to, std::int64_t day) {
    std::int64_t d = wrap(to - from, day);
    if (d > day / 2) {
        d -= day;
    }
    return d;
}

std::string label_text(std::int64_t frames, const TapBlock& block) {
    const ltc::Label label = ltc::label_of(frames, block.labels_per_second, block.drop_frame);
    char text[16];
    std::snprintf(text, sizeof text, block.drop_frame ? "%02d:%02d:%02d;%02d" : "%02d:%02d:%02d:%02d", label.hours,
                  label.minutes, label.seconds, label.frames);
    return text;
}

const char* cause_name(ResyncCause cause) {
    switch (cause) {
    case ResyncCause::first_lock: return "first_lock";
    case ResyncCause::output_broke: return "output_broke";
    case ResyncCause::source_moved: return "source_moved";
    case ResyncCause::none: break;
    }
    return "none";
}

bool unverified(Verdict verdict) { return verdict == Verdict::no_ltc || verdict == Verdict::wrong_label; }

}  // namespace

const char* verdict_warning(Verdict verdict) {
    switch (verdict) {
    case Verdict::no_ltc: return "Not verified · no LTC on the output";
    case Verdict::wrong_label: return "Not verified · wrong timecode on the output";
    case Verdict::idle:
    case Verdict::verified: break;
    }
    return "";
}

void OutputChecker::DecoderDeleter::operator()(LTCDecoder* decoder) const noexcept { ltc_decoder_free(decoder); }

OutputChecker::OutputChecker(std::shared_ptr<OutputTap> tap, std::shared_ptr<Tally> tally,
                             std::shared_ptr<EventLog> events, Options options)
    : tap_(std::move(tap)), tally_(std::move(tally)), events_(std::move(events)), options_(options) {
    samples_.resize(feed_chunk);
    if (options_.run_thread) {
        worker_ = std::thread([this] {
            ::pthread_setname_np(::pthread_self(), "output check");
            std::unique_lock lock(wait_mutex_);
            while (!stopping_) {
                lock.unlock();
                drain();
                lock.lock();
                wait_.wait_for(lock, options_.period, [this] { return stopping_; });
            }
        });
    }
}

OutputChecker::~OutputChecker() {
    {
        const std::lock_guard lock(wait_mutex_);
        stopping_ = true;
    }
    wait_.notify_all();
    if (worker_.joinable()) {
        worker_.join();
    }
}

void OutputChecker::post(std::string_view event, nlohmann::json fields,
                         std::optional<std::chrono::system_clock::time_point> time) {
    if (events_) {
        if (options_.source != nullptr) {
            if (!fields.is_object()) {
                fields = nlohmann::json::object();
            }
            fields["on"] = options_.source;
        }
        events_->post(event, std::move(fields), time);
    }
}

void OutputChecker::drain() {
    if (const std::uint64_t lost = tap_->lost_samples.load(std::memory_order_relaxed); lost != lost_seen_) {
        const std::uint64_t more = lost - lost_seen_;
        lost_seen_ = lost;
        tally_->update([&](Counts& c) { c.decoder_lost_samples += more; });
        post("decoder_lost", {{"samples", more}});
    }
    TapBlock block;
    while (tap_->blocks.pop(std::span<TapBlock>(&block, 1)) == 1) {
        take_block(block);
        count_unexplained_stretch(block);
    }
    // The server's own underflow reports come from its thread, between buffers.
    if (const std::uint64_t reports = tap_->underflows.load(std::memory_order_relaxed); reports != underflows_seen_) {
        underflows_seen_ = reports;
        if (have_last_ && last_.playing) {
            note_stall(last_, 0.0);
        }
    }
    if (stall_open_ &&
        std::chrono::steady_clock::now() - stall_last_wall_ > std::chrono::duration<double>(underrun_episode_gap_s)) {
        stall_open_ = false;
        post("underrun", {{"lost_ms", std::round(stall_lost_us_ / 100.0) / 10.0}}, stall_began_);
    }
}

void OutputChecker::note_stall(const TapBlock& block, double lost_us) {
    if (!stall_open_) {
        stall_open_ = true;
        stall_lost_us_ = 0.0;
        stall_began_ = std::chrono::system_clock::now();
        tally_->update([](Counts& c) { ++c.underrun_episodes; });
    }
    stall_last_us_ = block.heard_us;
    stall_last_wall_ = std::chrono::steady_clock::now();
    stall_lost_us_ += lost_us;
    tally_->update([&](Counts& c) { c.underrun_lost_ms += lost_us / 1000.0; });
}

void OutputChecker::reset_decoder(const TapBlock& block) {
    const int samples_per_frame =
        block.frames_per_sample > 0.0 ? static_cast<int>(std::lround(1.0 / block.frames_per_sample)) : 1920;
    decoder_.reset(ltc_decoder_create(samples_per_frame, 8));
    decoder_samples_per_frame_ = samples_per_frame;
    history_count_ = 0;
    playing_ = false;
}

void OutputChecker::take_block(const TapBlock& block) {
    const bool continuous =
        have_last_ && block.stream == last_.stream && block.first_sample == last_.first_sample + last_.frames;
    // A receiver hears the silence of a gap or a stall and starts afresh after it; the decoder does the
    // same, rather than join the bits before the gap to those after it into a label of neither.
    if (!continuous || (block.playing && (block.resync != ResyncCause::none || !last_.playing))) {
        reset_decoder(block);
    }
    // A new recording of a monitor knows nothing of the old one's timing: its run starts afresh.
    if (!continuous && options_.source != nullptr) {
        previous_.reset();
    }
    // Only the LTC's stalls count: one before it plays costs no receiver anything, and in a stream's first
    // seconds the server's latency reports still find their feet (a null sink takes only the prefill for
    // up to two seconds while they read 0), so a break of the output's clock then is the estimate's.
    const bool settled = static_cast<double>(block.first_sample) * block.us_per_sample >= stream_settling_s * 1e6;
    if (continuous && settled && block.output_restarted && (last_.playing || block.playing)) {
        const double due_us = last_.heard_us + static_cast<double>(last_.frames) * last_.us_per_sample;
        if (block.heard_us > due_us) {
            note_stall(block, block.heard_us - due_us);
        }
    }
    // Samples the server dropped because they came too late: the time it played without them.
    if (continuous && settled && block.unheard_frames > 0 && (last_.playing || block.playing)) {
        note_stall(block, static_cast<double>(block.unheard_frames) * block.us_per_sample);
    }
    if (block.resync != ResyncCause::none) {
        tally_->update([&](Counts& c) {
            switch (block.resync) {
            case ResyncCause::first_lock: ++c.resyncs_first_lock; break;
            case ResyncCause::output_broke: ++c.resyncs_output_broke; break;
            case ResyncCause::source_moved: ++c.resyncs_source_moved; break;
            case ResyncCause::none: break;
            }
            if (block.cut) {
                ++c.frames_cut;
            }
        });
        post("resync", {{"cause", cause_name(block.resync)}});
        source_moved_since_ = source_moved_since_ || block.resync == ResyncCause::source_moved;
        output_broke_since_ = output_broke_since_ || block.resync == ResyncCause::output_broke;
        first_lock_since_ = first_lock_since_ || block.resync == ResyncCause::first_lock;
    }
    if (block.playing && (!playing_ || block.resync != ResyncCause::none)) {
        playing_since_ = static_cast<std::int64_t>(block.first_sample);
    }
    if (block.playing && block.unheard_frames > 0) {
        playing_since_ = static_cast<std::int64_t>(block.first_sample + block.unheard_frames);
    }
    if (block.playing && !playing_) {
        verified_in_stretch_ = false;
    }
    playing_ = block.playing;
    if (!block.playing) {
        silent_run_ = 0;
    }
    history_[history_next_] = block;
    history_next_ = (history_next_ + 1) % history_.size();
    history_count_ = std::min(history_count_ + 1, history_.size());
    have_last_ = true;
    last_ = block;
    if (block.playing) {
        feed(block);
    }
    if (!block.playing || !block.should_play) {
        set_verdict(block, Verdict::idle);
        return;
    }
    const double per_frame = block.frames_per_sample > 0.0 ? 1.0 / block.frames_per_sample : 0.0;
    const auto end = static_cast<std::int64_t>(block.first_sample + block.frames);
    const std::int64_t since = std::max(last_good_end_, playing_since_);
    // The first whole frame after a start ends within two frames; each later one a frame after the last.
    // A monitor hears the LTC only a buffer after the timeline starts to play: it is judged once it has.
    const bool judged = options_.source == nullptr || verified_in_stretch_;
    if (judged && static_cast<double>(end - since) > (unverified_after_frames + 0.25) * per_frame) {
        set_verdict(block, verdict_.load(std::memory_order_relaxed) == Verdict::wrong_label ? Verdict::wrong_label
                                                                                            : Verdict::no_ltc);
    }
}

void OutputChecker::watch_silence(const TapBlock& block, std::size_t count) {
    // LTC changes sign at least every bit: a run of silent samples longer than a few bits is silence.
    const double per_frame = block.frames_per_sample > 0.0 ? 1.0 / block.frames_per_sample : 1920.0;
    const auto shortest = static_cast<std::uint64_t>(per_frame / 4.0);
    for (std::size_t i = 0; i < count; ++i) {
        if (std::fabs(samples_[i]) < silence_level) {
            ++silent_run_;
            continue;
        }
        if (silent_run_ >= shortest) {
            stretch_explained_ = stretch_explained_ || stretch_open_;
            // The card played this long without LTC where it should have played: an underrun. The decoder
            // starts afresh after it, as a receiver does, rather than join the bits on either side. A server
            // back from a stall may run dry again a little later: silences less than underrun_episode_gap_s
            // apart are one episode, said once.
            const double lost_ms = static_cast<double>(silent_run_) * block.us_per_sample / 1000.0;
            const auto at = static_cast<double>(block.first_sample + i);
            const bool same_episode = block.stream == silence_stream_ &&
                                      (at - silence_ended_at_) * block.us_per_sample < underrun_episode_gap_s * 1e6;
            if (block.should_play && verified_in_stretch_) {
                tally_->update([&](Counts& c) {
                    c.underrun_episodes += same_episode ? 0 : 1;
                    c.underrun_lost_ms += lost_ms;
                });
                if (!same_episode) {
                    post("underrun", {{"lost_ms", std::round(lost_ms * 10.0) / 10.0}});
                }
                silence_ended_at_ = at;
                silence_stream_ = block.stream;
            }
            decoder_.reset(ltc_decoder_create(decoder_samples_per_frame_, 8));
        }
        silent_run_ = 0;
    }
    // A silence under way explains the stretch as much as one that ended: the card plays nothing.
    stretch_explained_ = stretch_explained_ || (stretch_open_ && silent_run_ >= shortest);
}

void OutputChecker::feed(const TapBlock& block) {
    std::size_t done = 0;
    LTCFrameExt frame;
    // What the server dropped is not decoded: a receiver heard the silence of the stall there instead, and
    // starts afresh after it.
    const std::size_t unheard = std::min<std::size_t>(block.unheard_frames, block.frames);
    while (done < unheard) {
        const std::size_t n =
            tap_->samples.pop(std::span<float>(samples_.data(), std::min<std::size_t>(feed_chunk, unheard - done)));
        if (n == 0) {
            break;
        }
        done += n;
    }
    if (unheard > 0 && decoder_) {
        decoder_.reset(ltc_decoder_create(decoder_samples_per_frame_, 8));
    }
    while (done < block.frames) {
        const std::size_t n = tap_->samples.pop(
            std::span<float>(samples_.data(), std::min<std::size_t>(feed_chunk, block.frames - done)));
        if (n == 0) {
            break;  // never: the record follows its samples
        }
        if (options_.source != nullptr) {
            watch_silence(block, n);
        }
        if (decoder_) {
            ltc_decoder_write_float(decoder_.get(), samples_.data(), n,
                                    static_cast<ltc_off_t>(block.first_sample + done));
            while (ltc_decoder_read(decoder_.get(), &frame) > 0) {
                SMPTETimecode time;
                ltc_frame_to_time(&time, &frame.ltc, 0);
                // libltc ends the last frame before a silence at the next edge it hears, after the silence:
                // a frame ends a frame's length after its start.
                const auto length = static_cast<ltc_off_t>(std::lround(1.0 / block.frames_per_sample));
                const ltc_off_t end = std::min(frame.off_end, frame.off_start + length - 1);
                // Such a frame was heard before the silence: it says nothing of the output now.
                const bool late = frame.off_end > end + length / 8;
                judge(block, frame.off_start, end, time.hours, time.mins, time.secs, time.frame, frame.ltc.dfbit != 0,
                      late);
            }
        }
        done += n;
    }
}

void OutputChecker::judge(const TapBlock& current, std::int64_t start_sample, std::int64_t end_sample, int hours,
                          int minutes, int seconds, int frames, bool dfbit, bool late) {
    // The buffer the frame began in says what the timeline wanted at that sample.
    const TapBlock* at = nullptr;
    for (std::size_t i = 0; i < history_count_ && at == nullptr; ++i) {
        const TapBlock& b = history_[(history_next_ + history_.size() - 1 - i) % history_.size()];
        if (b.stream == current.stream && static_cast<std::int64_t>(b.first_sample) <= start_sample &&
            start_sample < static_cast<std::int64_t>(b.first_sample + b.frames)) {
            at = &b;
        }
    }
    if (at == nullptr || !at->playing || at->labels_per_second == 0) {
        return;  // begun before the decoder's history, or in silence: not judged
    }
    const TapBlock& b = *at;
    const double into = static_cast<double>(start_sample - static_cast<std::int64_t>(b.first_sample));
    const double position = b.position + into * b.frames_per_sample;
    const double heard_us = b.heard_us + into * b.us_per_sample;
    const std::int64_t day = ltc::frames_per_day(b.labels_per_second, b.drop_frame);
    const ltc::Label label{static_cast<std::uint8_t>(hours), static_cast<std::uint8_t>(minutes),
                           static_cast<std::uint8_t>(seconds), static_cast<std::uint8_t>(frames)};
    const std::int64_t heard = wrap(ltc::frames_of(label, b.labels_per_second, b.drop_frame), day);
    const auto nearest = static_cast<std::int64_t>(std::llround(position));
    const std::int64_t expected = wrap(nearest, day);
    const double edge_error_ms = (position - static_cast<double>(nearest)) / b.frames_per_second * 1000.0;
    // A monitor is read in the blocks the server hands it, so when a sample was heard is known only to within
    // a block or so: its labels are set against the timeline that loosely, and their run against its samples.
    const bool monitor = options_.source != nullptr;
    const std::int64_t tolerance =
        monitor ? static_cast<std::int64_t>(std::ceil(monitor_timing_s * b.frames_per_second)) : 0;
    const bool mislabelled =
        (b.drop_frame && ltc::is_dropped_label(label, b.labels_per_second)) || dfbit != b.drop_frame;
    tally_->update([&](Counts& c) {
        ++c.frames_played;
        c.worst_edge_error_ms = std::max(c.worst_edge_error_ms, std::fabs(edge_error_ms));
    });
    if (mislabelled) {
        // A label that cannot be says nothing of the frames around it: it is judged alone.
        tally_->update([](Counts& c) { ++c.frames_mislabelled; });
        post("mislabelled", {{"expected", label_text(expected, b)},
                             {"heard", label_text(heard, b) + (dfbit ? " (drop-frame bit)" : "")}});
        if (current.should_play) {
            set_verdict(current, Verdict::wrong_label);
        }
        return;
    }
    // What the timeline says, to within what the recording's timing allows.
    const bool as_the_timeline_says = std::llabs(distance(expected, heard, day)) <= tolerance;
    if (previous_) {
        // Against the frame before. The time between the two starts: as heard, which takes in a stall the
        // card spent silent, but never less than the samples between them take to play (a receiver hears
        // them in order, whatever a later estimate of the output's latency says).
        // A monitor's samples are the card's own time: the samples between the two starts are the time.
        const double samples_us = static_cast<double>(start_sample - previous_->start_sample) * b.us_per_sample;
        double between_us = heard_us - previous_->heard_us;
        if (previous_->stream == b.stream) {
            between_us = monitor ? samples_us : std::max(between_us, samples_us);
        }
        const auto elapsed = static_cast<std::int64_t>(std::llround(between_us * b.frames_per_second / 1e6));
        const std::int64_t advanced = distance(previous_->expected, expected, day);
        const std::int64_t stepped = distance(previous_->label, heard, day);
        // The source moved: its resync says so, or, across a silence, the timeline advanced otherwise than
        // the time did. Then only the labels' agreement with the timeline counts, not their run.
        const bool source_moved = source_moved_since_ ||
                                  (first_lock_since_ && !output_broke_since_ && std::llabs(advanced - elapsed) > 1) ||
                                  (monitor && (std::llabs(advanced - elapsed) > tolerance ||
                                               (as_the_timeline_says && std::llabs(stepped - elapsed) > tolerance)));
        // After a break of the output the labels should run on with the time; while they stand on the
        // timeline, with the timeline; off it (the render steers them back after a late estimate of the
        // output's latency), with the samples, as a receiver hears them.
        const bool on_the_timeline = as_the_timeline_says && previous_->on_the_timeline;
        const auto samples_elapsed = static_cast<std::int64_t>(std::llround(samples_us * b.frames_per_second / 1e6));
        const std::int64_t due = output_broke_since_ || monitor ? elapsed
                                 : on_the_timeline              ? advanced
                                                                : samples_elapsed;
        if (source_moved) {
            if (stepped != elapsed) {
                stretch_explained_ = stretch_explained_ || stretch_open_;
                tally_->update([](Counts& c) { ++c.source_discontinuities; });
                post("discontinuity", {{"expected", label_text(previous_->label + elapsed, b)},
                                       {"heard", label_text(heard, b)},
                                       {"cause", "source"}});
            }
        } else if (stepped != due) {
            const std::string due_label = label_text(previous_->label + due, b);
            tally_->update([&](Counts& c) {
                ++c.discontinuities;
                if (stepped > due) {
                    c.frames_skipped += static_cast<std::uint64_t>(stepped - due);
                } else {
                    c.frames_repeated += static_cast<std::uint64_t>(due - stepped);
                }
            });
            post(stepped > due ? "skipped" : "repeated",
                 {{"expected", due_label}, {"heard", label_text(heard, b)}, {"frames", std::llabs(stepped - due)}});
            post("discontinuity", {{"expected", due_label}, {"heard", label_text(heard, b)}, {"cause", "output"}});
        }
    }
    previous_ = Judged{heard, expected, heard_us, start_sample, b.stream, as_the_timeline_says};
    source_moved_since_ = false;
    output_broke_since_ = false;
    first_lock_since_ = false;
    if (late) {
        last_good_end_ = as_the_timeline_says ? std::max(last_good_end_, end_sample) : last_good_end_;
        return;
    }
    if (as_the_timeline_says) {
        verified_in_stretch_ = true;
        last_good_end_ = end_sample;
        if (current.should_play) {
            set_verdict(current, Verdict::verified);
        }
    } else if (current.should_play) {
        set_verdict(current, Verdict::wrong_label);
    }
}

void OutputChecker::set_verdict(const TapBlock& block, Verdict verdict) {
    const Verdict was = verdict_.exchange(verdict, std::memory_order_relaxed);
    if (was == verdict) {
        return;
    }
    if (unverified(verdict) && !unverified(was)) {
        if (options_.source == nullptr) {
            tally_->update([](Counts& c) { ++c.not_verified_episodes; });
        } else {
            // Counted once it is plainly ours (count_unexplained_stretch), or when it ends unexplained.
            stretch_open_ = true;
            stretch_explained_ = false;
            stretch_counted_ = false;
            stretch_began_us_ = block.heard_us;
        }
        post("not_verified", {{"reason", verdict == Verdict::no_ltc ? "no_ltc" : "wrong_label"}});
    } else if (!unverified(verdict) && unverified(was)) {
        if (stretch_open_ && !stretch_explained_ && !stretch_counted_) {
            tally_->update([](Counts& c) { ++c.not_verified_episodes; });
        }
        stretch_open_ = false;
        if (verdict == Verdict::verified) {
            post("verified", nullptr);
        }
    }
}

void OutputChecker::count_unexplained_stretch(const TapBlock& block) {
    if (!stretch_open_ || stretch_explained_ || stretch_counted_) {
        return;
    }
    const double heard_to_us = block.heard_us + static_cast<double>(block.frames) * block.us_per_sample;
    if (heard_to_us - stretch_began_us_ >= monitor_explain_within_s * 1e6) {
        stretch_counted_ = true;
        tally_->update([](Counts& c) { ++c.not_verified_episodes; });
    }
}

}  // namespace verify
