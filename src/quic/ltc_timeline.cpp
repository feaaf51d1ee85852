#include "quic/ltc_timeline.hpp"

#include <algorithm>
#include <cmath>

#include "common/logging.hpp"

namespace quic {

namespace {

// How far outside its label's frame a payload may seem to fall (network delay, a label that rounds) and
// still confirm the timeline the LTC plays.
constexpr double confirm_tolerance_frames = 0.25;
// How far behind the newest payload one may come and still be taken for overtaken on the way; a source
// that steps back further is followed as before.
constexpr double overtaken_within_s = 0.25;

void restart(LtcTimelineTracker& tracker, ltc::FrameRate rate, bool drop_frame) {
    // A source that jumps keeps its clock: the slope learnt so far stays until the new points show theirs.
    const bool same_clock = tracker.rate == rate && tracker.fit.count > 0;
    timesync::restart_fit(tracker.fit, rate.frames_per_second * 1e-6,
                          same_clock ? tracker.fit.line.per_us : rate.frames_per_second * 1e-6);
    // A session's first rate waits to settle; a change of rate or a jump later on is news at once.
    tracker.settled = tracker.rate.has_value();
    tracker.rate = rate;
    tracker.drop_frame = drop_frame;
    tracker.newest_position.reset();
    tracker.restarted = true;
}

bool settled(const LtcTimelineTracker& tracker, std::uint64_t now_us, const NetworkDelay& delay) {
    const std::uint64_t waited_us = now_us - tracker.first_arrival_us;
    const bool paced = timesync::publishes_at_own_pace(tracker.fit.count, tracker.rate->frames_per_second * 1e-6,
                                                       static_cast<double>(waited_us));
    if (waited_us >= (paced ? timeline_paced_settle_wait_us : timeline_longest_settle_wait_us)) {
        return true;
    }
    const bool pinned = timesync::floor_uncertainty_us(tracker.fit) <= timeline_floor_pinned_us;
    if (waited_us >= timeline_settle_wait_us) {
        return pinned;
    }
    if (delay.compensate && !delay.one_way_us) {
        return false;  // started without the delay, the LTC would have to move later on
    }
    const double frame_us = 1e6 / tracker.rate->frames_per_second;
    return pinned && (1.0 - timesync::phase_spread(tracker.fit)) * frame_us <= timeline_settled_window_us;
}

// Labels that skip 00 and 01 (or 00 to 03 at 60 labels a second) at a new minute that is not a tenth:
// counted as plain labels, such a label stands that many frames ahead of the line.
bool shows_drop_frame_counting(const LtcTimelineTracker& tracker, ltc::Label label, std::uint64_t now_us) {
    const int dropped = ltc::dropped_labels_per_minute(tracker.rate->labels_per_second);
    if (dropped == 0 || tracker.drop_frame || tracker.fit.count == 0 || !tracker.last_label ||
        tracker.last_label->minutes == label.minutes || label.minutes % 10 == 0) {
        return false;
    }
    const ltc::FrameRate rate = *tracker.rate;
    const double plain = static_cast<double>(ltc::frames_of(label, rate.labels_per_second, false));
    const double day = static_cast<double>(ltc::frames_per_day(rate.labels_per_second, false));
    const double expected = timesync::position_at(tracker.fit.line, now_us);
    const double ahead = std::remainder(plain - expected, day);
    return std::fabs(ahead - dropped) < 0.5;
}

// A session still settling whose payload falls where the timeline the LTC plays says it should (the same
// rate and counting, within the frame the label names): that timeline stays fresh, so a hand-over from
// one session to the next leaves the LTC running as it was.
void confirm_playing(live::SharedTimeline& timeline, ltc::FrameRate rate, bool drop_frame, double position,
                     std::uint64_t now_us, double delay_us) {
    auto playing = timeline.load();
    if (!playing || playing->ended || playing->frames_per_second != rate.frames_per_second ||
        playing->labels_per_second != rate.labels_per_second || playing->drop_frame != drop_frame) {
        return;
    }
    const double day = static_cast<double>(ltc::frames_per_day(rate.labels_per_second, drop_frame));
    const double expected =
        playing->position +
        (static_cast<double>(static_cast<std::int64_t>(now_us - playing->reference_us)) - delay_us) *
            playing->frames_per_us;
    const double ahead = std::remainder(expected - position, day);
    if (ahead >= -confirm_tolerance_frames && ahead < 1.0 + confirm_tolerance_frames && now_us > playing->updated_us) {
        playing->updated_us = now_us;
        timeline.store(*playing);
    }
}

// The counting a rate starts with: the one told or learnt, else plain labels, as the service sends them.
// Guessing plain keeps the labels and the bit of a plain source right all through, and is wrong for a
// drop-frame source at its first minute boundary only, which then costs one clean resync, once per live
// code. A guess of drop-frame would instead set the drop-frame bit (and the status's "DF") for a plain
// source's whole first minute and play its labels two ahead from the boundary until the labels showed it.
bool starting_counting(live::DropFrameHint hint, ltc::FrameRate rate) {
    return ltc::dropped_labels_per_minute(rate.labels_per_second) > 0 &&
           (hint == live::DropFrameHint::learnt_drop || hint == live::DropFrameHint::always_drop);
}

bool counting_is_fixed(live::DropFrameHint hint) {
    return hint == live::DropFrameHint::always_plain || hint == live::DropFrameHint::always_drop;
}

// The delay the published timeline has taken out by `now_us`, as the status and the read-out tell it: the
// estimate at once when the timeline first reaches the LTC, then moving towards each new estimate no faster
// than the slew rate, as the glide gives a move of the estimate back.
void update_applied_delay(LtcTimelineTracker& tracker, double wanted_us, std::uint64_t now_us, bool first) {
    if (first) {
        tracker.applied_delay_us = wanted_us;
    } else {
        const double step = delay_slew_per_us * static_cast<double>(now_us - tracker.delay_moved_us);
        tracker.applied_delay_us += std::clamp(wanted_us - tracker.applied_delay_us, -step, step);
    }
    tracker.delay_moved_us = now_us;
}

// The glide on the line published at `now_us` (`target`, the fitted line moved on by `delay_us`, the delay
// estimated now): it takes up at once every move of the delay taken out, and a settled line's move at once by
// less than a frame, and gives them back at the slew rate, together. A new route steps the arrivals and the
// round trip alike: the line's move and the delay's then cancel in the glide, and the LTC stays where it was,
// whichever of the two shows the step first.
double glide_of(LtcTimelineTracker& tracker, const timesync::TimelineLine& target, double delay_us,
                std::uint64_t now_us, bool first, double frames_per_second) {
    const double frames_per_us = frames_per_second * 1e-6;
    const std::uint64_t span_us = tracker.fit.count > 0 ? now_us - tracker.fit.points[tracker.fit.first].arrival_us : 0;
    if (first || tracker.restarted) {
        tracker.glide_frames = 0.0;
    } else {
        const double step = delay_slew_per_us * static_cast<double>(now_us - tracker.glide_moved_us) * frames_per_us;
        tracker.glide_frames -= std::clamp(tracker.glide_frames, -step, step);
        const double moved = timesync::position_at(target, now_us) - timesync::position_at(tracker.last_target, now_us);
        const double delay_moved = (delay_us - tracker.glided_delay_us) * target.per_us;
        const double line_moved = moved - delay_moved;
        const double line_moved_us = line_moved / frames_per_us;
        const bool path_moved =
            span_us >= glide_after_span_us && std::fabs(line_moved_us) >= glide_from_us && std::fabs(line_moved) < 1.0;
        tracker.glide_frames -= path_moved ? moved : delay_moved;
        if (path_moved && std::fabs(line_moved_us) >= glide_logged_from_us) {
            common::logger(common::target_quic)
                ->info("the arrivals moved {:.1f} ms {}: the timeline follows at 0.1 %",
                       std::fabs(line_moved_us) * 1e-3, line_moved_us < 0 ? "later" : "earlier");
        }
    }
    tracker.restarted = false;
    tracker.last_target = target;
    tracker.glided_delay_us = delay_us;
    tracker.glide_moved_us = now_us;
    return tracker.glide_frames;
}

}  // namespace

std::optional<double> one_way_delay_us(const timesync::LinkQuality& quality, const timesync::TimeSyncState& sync,
                                       std::uint64_t now_us) {
    static_assert(timesync::LinkQuality::window_us == timesync::TimelineFit::offset_span_us);
    std::optional<std::uint32_t> least;
    for (std::size_t i = 0; i < quality.count; ++i) {
        const auto& reply = quality.replies[(quality.first + i) % timesync::LinkQuality::capacity];
        if (now_us - reply.at_us <= timesync::LinkQuality::window_us && (!least || reply.rtt_us < *least)) {
            least = reply.rtt_us;
        }
    }
    if (least) {
        return *least / 2.0;
    }
    if (sync.initialised) {
        return sync.best.rtt_ticks * double{timesync::us_per_tick} / 2;
    }
    return std::nullopt;
}

void track_ltc_timeline(LtcTimelineTracker& tracker, live::SharedTimeline& timeline, const TimecodePayload& payload,
                        std::uint64_t now_us, const NetworkDelay& delay) {
    const std::optional<ltc::FrameRate> announced = ltc::frame_rate_of(payload.fps);
    if (!tracker.rate) {
        // A new session carries on from the timeline the LTC plays now: a payload without a rate keeps
        // that rate, and the source's learnt pace stands until the new window shows its own.
        if (const auto playing = timeline.load(); playing && playing->labels_per_second != 0) {
            const ltc::FrameRate rate{playing->frames_per_second, playing->labels_per_second};
            if (!announced || *announced == rate) {
                tracker.rate = rate;
                tracker.drop_frame = counting_is_fixed(tracker.drop_frame_hint)
                                         ? starting_counting(tracker.drop_frame_hint, rate)
                                         : playing->drop_frame;
                timesync::restart_fit(tracker.fit, rate.frames_per_second * 1e-6, playing->frames_per_us);
            }
        }
    }
    if (announced && announced != tracker.rate) {
        restart(tracker, *announced, starting_counting(tracker.drop_frame_hint, *announced));
    }
    if (!tracker.rate) {
        return;
    }
    const ltc::FrameRate rate = *tracker.rate;
    const ltc::Label label{payload.hour, payload.minute, payload.second, payload.frame};
    const bool fixed = counting_is_fixed(tracker.drop_frame_hint);
    if (!fixed && tracker.drop_frame && ltc::is_dropped_label(label, rate.labels_per_second)) {
        restart(tracker, rate, false);  // a label drop-frame counting never sends: plain labels after all
    } else if (!fixed && shows_drop_frame_counting(tracker, label, now_us)) {
        restart(tracker, rate, true);
    }
    // A new minute that is not a tenth shows the counting: what the line counts now is what the source does.
    if (ltc::dropped_labels_per_minute(rate.labels_per_second) > 0 && tracker.last_label &&
        tracker.last_label->minutes != label.minutes && label.minutes % 10 != 0) {
        tracker.learnt = tracker.drop_frame ? live::LearntCounting::drop : live::LearntCounting::plain;
    }
    tracker.last_label = label;

    double position = static_cast<double>(ltc::frames_of(label, rate.labels_per_second, tracker.drop_frame));
    if (tracker.fit.count > 0) {
        // Positions do not wrap at midnight: take the day nearest the line.
        const double day = static_cast<double>(ltc::frames_per_day(rate.labels_per_second, tracker.drop_frame));
        const double expected = timesync::position_at(tracker.fit.line, now_us);
        position += day * std::round((expected - position) / day);
        // A payload older than one already taken was overtaken on the way: it neither moves the line
        // nor tells of a jump.
        if (tracker.newest_position && position < *tracker.newest_position &&
            *tracker.newest_position - position <= overtaken_within_s * rate.frames_per_second) {
            ++tracker.late_payloads;
            return;
        }
        if (std::fabs(position - expected) > timeline_jump_s * rate.frames_per_second) {
            restart(tracker, rate, tracker.drop_frame);
        }
    }
    tracker.newest_position = position;
    timesync::add_point(tracker.fit, timesync::TimelinePoint{now_us, position});
    if (tracker.first_arrival_us == 0) {
        tracker.first_arrival_us = now_us;
    }
    if (!tracker.settled && !settled(tracker, now_us, delay)) {
        const double wanted = delay.compensate ? delay.one_way_us.value_or(0.0) : 0.0;
        confirm_playing(timeline, rate, tracker.drop_frame, position, now_us, wanted);
        return;
    }
    const bool first = !tracker.published;
    tracker.settled = true;
    tracker.published = true;
    const timesync::TimelineLine& line = tracker.fit.line;
    // Taking the delay out plays the line that much further on: where the source stands as it arrives.
    const double delay_us = delay.compensate ? std::max(0.0, delay.one_way_us.value_or(0.0)) : 0.0;
    update_applied_delay(tracker, delay_us, now_us, first);
    const timesync::TimelineLine target{line.reference_us, line.position + delay_us * line.per_us, line.per_us};
    const double glide = glide_of(tracker, target, delay_us, now_us, first, rate.frames_per_second);
    timeline.store(live::SourceTimeline{target.reference_us, target.position + glide, target.per_us,
                                        rate.frames_per_second, rate.labels_per_second, tracker.drop_frame, now_us});
}

}  // namespace quic
