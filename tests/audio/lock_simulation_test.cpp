// The LTC as a recorder hears it, in a deterministic simulation: a source publishing timecode payloads
// over a jittery network, the live link's timeline fit, and the render function driven by a sound card
// whose clock runs off the computer's, with late callbacks and a noisy latency report. The output is
// decoded with libltc's decoder and each frame's first edge is set against the source's timeline.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/audio/audio_render.hpp"
#include "ltc/frame_rate.hpp"
#include "quic/ltc_timeline.hpp"
#include "quic/projection.hpp"
#include "support/ltc_decode.hpp"
#include "timesync/sync.hpp"

namespace {

std::uint64_t simulated_now_us = 0;
std::uint64_t simulated_clock() { return simulated_now_us; }

constexpr double nominal_rate = 48000.0;
// The quickest way from the source to us: what "arrival" means for the timeline.
constexpr double fastest_path_us = 200.0;

struct Scenario {
    std::string name;
    double fps = 25;                 // as the source announces it
    double source_ppm = 0;           // the source's clock against ours
    double card_ppm = 0;             // the sound card's clock against ours
    bool drop_frame_labels = false;  // the source counts drop-frame labels
    double seconds = 12;
    double gap_at_s = -1;       // the service goes away for a second, then a new session starts
    double jump_at_s = -1;      // the source jumps ten seconds ahead
    double handover_at_s = -1;  // Connect pressed on the running session: a new one takes over
    double start_frames = 10.0 * 3600 * 25;
    // 0: the source publishes each frame as it begins; otherwise this many payloads a second of its own.
    double publish_hz = 0;
    // Edges before this are not judged (drop-frame labels are only known at the first minute).
    double judge_from_s = 0;
    // The network loses every payload for the last `drop_for_s` of every `drop_every_s` seconds; with
    // `reconnect_after_drop` the payloads after each loss come through a new session.
    double drop_every_s = 0;
    double drop_for_s = 0;
    bool reconnect_after_drop = false;
    // The audio server's latency reports start this far below the truth and settle exponentially with this
    // time constant (a server that learns its own timing after a stream starts).
    double report_bias_ms = 0;
    double report_settle_s = 1;
    // A server that learns its sink's pace after the stream starts: its reports are right at first, drift
    // this far low by `report_drift_peak_s` and come back over some more seconds, as a smoother does.
    double report_drift_ms = 0;
    double report_drift_peak_s = 2.5;
    // The output's options.
    double hold_over_s = 0;
    double offset_ms = 0;
    // What the program knows of the counting at the connect: nothing (the first connect of the code: the
    // first boundary may be guessed wrong, and then costs one resync), learnt before, or set.
    live::DropFrameHint drop_frame_hint = live::DropFrameHint::guess;
    bool guessed_wrong = false;  // the first minute boundary is allowed its one resync
    // The path beyond the quickest: this much longer each way, and from `route_change_at_s` on (until
    // `route_back_at_s`) `changed_path_ms` instead; with `uniform_jitter_ms` each datagram (payload or
    // probe) takes up to that much less or more. Probes go out every 50 ms and their round trips feed the
    // session's window; with `compensate` the timeline takes out half its minimum.
    double path_ms = 0;
    double route_change_at_s = -1;
    double route_back_at_s = 1e300;
    double changed_path_ms = 0;
    double uniform_jitter_ms = 0;
    bool compensate = false;
    // The path this much slower for the first `slow_start_s` seconds, as a wire on a busy machine is now and
    // then while a session starts.
    double slow_start_ms = 0;
    double slow_start_s = 0;
};

// The source's real timeline: frames since 00:00:00:00 at a local time.
struct Source {
    double start_us;
    double start_frames;
    double frames_per_us;
    double jump_at_us;

    double position(double t_us) const {
        const double p = start_frames + (t_us - start_us) * frames_per_us;
        return t_us >= jump_at_us ? p + 10.0 * frames_per_us * 1e6 : p;
    }
};

struct Edge {
    double time_s;    // since the start, when the frame's first edge is heard
    double error_ms;  // against the source's timeline
    std::int64_t frame;
};

struct Outcome {
    std::vector<Edge> edges;
    // Frames repeated, skipped or cut; the decoder takes a few frames to find its feet again after one,
    // so faults within a quarter second make one event.
    std::vector<std::string> faults;
    std::size_t fault_events = 0;
    double last_fault_s = -1.0;
    std::uint32_t resyncs = 0;
    std::vector<test_support::DecodedLtcFrame> frames;
    std::vector<float> recording;
};

// `network_delay_us`: how much the network adds to the fastest path on average (exponentially distributed).
Outcome simulate(const Scenario& s, std::uint32_t seed, double network_delay_us) {
    std::mt19937_64 random(seed);
    std::exponential_distribution<double> network_jitter_us(1.0 / network_delay_us);
    std::uniform_real_distribution<double> send_jitter_us(0.0, 200.0);
    std::uniform_real_distribution<double> path_jitter_us(-s.uniform_jitter_ms * 1e3, s.uniform_jitter_ms * 1e3);
    const auto path_us = [&](double at_us) {
        const double since_s = (at_us - 1'000'000.0) * 1e-6;
        const bool changed = s.route_change_at_s >= 0 && since_s >= s.route_change_at_s && since_s < s.route_back_at_s;
        // No draw without jitter: the other scenarios keep their draws of the rest.
        return (changed ? s.changed_path_ms : s.path_ms) * 1e3 +
               (since_s < s.slow_start_s ? s.slow_start_ms * 1e3 : 0.0) +
               (s.uniform_jitter_ms > 0 ? path_jitter_us(random) : 0.0);
    };
    std::uniform_real_distribution<double> callback_lateness_us(0.0, 3000.0);
    std::normal_distribution<double> latency_noise_us(0.0, 150.0);

    const ltc::FrameRate rate = *ltc::frame_rate_of(s.fps);
    const double t0 = 1'000'000.0;
    const Source source{t0, s.start_frames, rate.frames_per_second * (1.0 + s.source_ppm * 1e-6) * 1e-6,
                        s.jump_at_s >= 0 ? t0 + s.jump_at_s * 1e6 : 1e300};

    auto live = std::make_shared<live::LiveTimecodeState>();
    auto options = std::make_shared<live::OutputOptionsCell>();
    options->hold_over_us.store(static_cast<std::uint64_t>(s.hold_over_s * 1e6));
    options->offset_us.store(s.offset_ms * 1e3);
    app::AudioControls controls{live, std::make_shared<live::MuteCell>(false),
                                std::make_shared<live::ChannelMaskCell>(1), std::make_shared<live::GainCell>(1.0f),
                                options};
    app::RenderState state = app::make_render_state(nominal_rate, 1, controls);
    state.clock = &simulated_clock;
    // A session's tracker, told the counting the program knows for the live code (as each session is).
    const auto new_tracker = [&s] {
        auto made = std::make_unique<quic::LtcTimelineTracker>();
        made->drop_frame_hint = s.drop_frame_hint;
        return made;
    };
    auto tracker = new_tracker();
    auto sync = std::make_unique<timesync::TimeSyncState>();
    auto quality = std::make_unique<timesync::LinkQuality>();

    // Payloads leave the source as each frame begins (or at a pace of their own), up to 0.2 ms late, and
    // arrive after the network.
    struct Arrival {
        double at_us;
        quic::TimecodePayload payload;
        bool new_session = false;
        double probe_sent_us = -1;  // a probe's reply, not a payload
    };
    std::vector<Arrival> arrivals;
    const double end_us = t0 + s.seconds * 1e6;
    const double publish_us =
        s.publish_hz > 0 ? 1e6 / s.publish_hz / (1.0 + s.source_ppm * 1e-6) : 1.0 / source.frames_per_us;
    bool lost_before = false;
    for (double sent = t0; sent < end_us; sent += publish_us) {
        const double leaves = sent + send_jitter_us(random);
        if (s.gap_at_s >= 0 && leaves >= t0 + s.gap_at_s * 1e6 && leaves < t0 + (s.gap_at_s + 1.0) * 1e6) {
            continue;
        }
        if (s.drop_every_s > 0 &&
            std::fmod(leaves - t0, s.drop_every_s * 1e6) >= (s.drop_every_s - s.drop_for_s) * 1e6) {
            lost_before = true;
            continue;
        }
        const bool new_session = lost_before && s.reconnect_after_drop;
        lost_before = false;
        const auto frames = static_cast<std::int64_t>(std::floor(source.position(leaves)));
        const ltc::Label label = ltc::label_of(frames, rate.labels_per_second, s.drop_frame_labels);
        quic::TimecodePayload payload{label.hours, label.minutes, label.seconds, label.frames, 0, s.fps};
        arrivals.push_back(
            {leaves + fastest_path_us + network_jitter_us(random) + path_us(leaves), payload, new_session});
    }
    for (double sent = t0; sent < end_us; sent += 50'000.0) {
        const double there = sent + fastest_path_us + path_us(sent);
        arrivals.push_back({there + fastest_path_us + path_us(there), {}, false, sent});
    }
    std::sort(arrivals.begin(), arrivals.end(), [](const Arrival& a, const Arrival& b) { return a.at_us < b.at_us; });

    // The card plays its samples back to back at its own rate, 5 ms after they leave its buffer; the
    // buffer is topped up to 80 ms by callbacks every 10 ms that run up to 3 ms late.
    const double card_us_per_sample = 1e6 / (nominal_rate * (1.0 + s.card_ppm * 1e-6));
    const double device_latency_us = 5000.0;
    const double card_start_us = t0 + 20'000.0;
    const std::uint64_t buffer_samples = 3840;
    std::vector<float> recording;
    std::size_t next_arrival = 0;
    std::uint64_t written = 0;
    double session_ends_us = s.gap_at_s >= 0        ? t0 + (s.gap_at_s + 0.5) * 1e6
                             : s.handover_at_s >= 0 ? t0 + s.handover_at_s * 1e6
                                                    : 1e300;
    for (double tick = card_start_us; tick < end_us; tick += 10'000.0) {
        const double now = tick + callback_lateness_us(random);
        if (now >= session_ends_us) {
            tracker = new_tracker();  // Connect pressed again
            sync = std::make_unique<timesync::TimeSyncState>();
            quality = std::make_unique<timesync::LinkQuality>();
            session_ends_us = 1e300;
        }
        for (; next_arrival < arrivals.size() && arrivals[next_arrival].at_us <= now; ++next_arrival) {
            const auto& arrival = arrivals[next_arrival];
            if (arrival.new_session) {
                tracker = new_tracker();
                sync = std::make_unique<timesync::TimeSyncState>();
                quality = std::make_unique<timesync::LinkQuality>();
            }
            simulated_now_us = static_cast<std::uint64_t>(arrival.at_us);
            if (arrival.probe_sent_us >= 0) {
                sync->on_probe(timesync::tick_stamp(static_cast<std::uint64_t>(arrival.probe_sent_us)),
                               simulated_now_us);
                timesync::add_reply(*quality, simulated_now_us,
                                    static_cast<std::uint32_t>(simulated_now_us - arrival.probe_sent_us));
                continue;
            }
            const quic::NetworkDelay delay{s.compensate, quic::one_way_delay_us(*quality, *sync, simulated_now_us)};
            quic::track_ltc_timeline(*tracker, live->ltc_timeline, arrival.payload, simulated_now_us, delay);
            quic::apply_anchor(*live, arrival.payload, simulated_now_us,
                               tracker->published ? static_cast<std::uint64_t>(tracker->applied_delay_us) : 0);
        }
        simulated_now_us = static_cast<std::uint64_t>(now);
        const double played = std::max(0.0, (now - card_start_us) / card_us_per_sample);
        const double buffered = static_cast<double>(written) - played;
        const auto wanted = static_cast<std::int64_t>(static_cast<double>(buffer_samples) - buffered);
        if (wanted <= 0) {
            continue;
        }
        const double stream_age_s = (now - card_start_us) * 1e-6;
        const double report_bias_us = -s.report_bias_ms * 1e3 * std::exp(-stream_age_s / s.report_settle_s) -
                                      s.report_drift_ms * 1e3 * (stream_age_s / s.report_drift_peak_s) *
                                          std::exp(1.0 - stream_age_s / s.report_drift_peak_s);
        const double latency_s = (std::max(buffered, 0.0) * 1e6 / nominal_rate + device_latency_us +
                                  latency_noise_us(random) + report_bias_us) *
                                 1e-6;
        std::vector<float> buffer(static_cast<std::size_t>(wanted));
        app::render_audio(state, buffer, latency_s);
        recording.insert(recording.end(), buffer.begin(), buffer.end());
        written += buffer.size();
    }

    Outcome outcome;
    outcome.resyncs = state.report.resyncs;
    outcome.frames = test_support::decode_ltc(recording, static_cast<int>(nominal_rate / rate.frames_per_second));
    const double day = static_cast<double>(ltc::frames_per_day(rate.labels_per_second, s.drop_frame_labels));
    for (std::size_t i = 0; i < outcome.frames.size(); ++i) {
        const auto& f = outcome.frames[i];
        const std::int64_t frame =
            ltc::frames_of({f.hours, f.minutes, f.seconds, f.frames}, rate.labels_per_second, s.drop_frame_labels);
        const double heard_us =
            card_start_us + static_cast<double>(f.start_sample) * card_us_per_sample + device_latency_us;
        // Where the source's timeline (as it arrives by the quickest path, or as it was sent when the
        // delay is taken out) puts that frame's edge.
        const double late_us = s.compensate ? 0.0 : fastest_path_us + (s.path_ms - s.uniform_jitter_ms) * 1e3;
        const double expected_frames = source.position(heard_us + s.offset_ms * 1e3 - late_us);
        const double error_frames = std::remainder(expected_frames - static_cast<double>(frame), day);
        outcome.edges.push_back({(heard_us - t0) * 1e-6, error_frames / source.frames_per_us * 1e-3, frame});
        if (i > 0) {
            const auto& before = outcome.frames[i - 1];
            const std::int64_t previous = outcome.edges[i - 1].frame;
            const double length = static_cast<double>(f.start_sample - before.start_sample);
            const double nominal_length = nominal_rate / rate.frames_per_second;
            const bool next = std::remainder(static_cast<double>(frame - previous - 1), day) == 0.0;
            if (!next || std::fabs(length / nominal_length - 1.0) > 0.02) {
                if (outcome.last_fault_s < 0 || outcome.edges[i].time_s - outcome.last_fault_s > 0.25) {
                    ++outcome.fault_events;
                }
                outcome.last_fault_s = outcome.edges[i].time_s;
                outcome.faults.push_back("at " + std::to_string(outcome.edges[i].time_s) + " s: frame " +
                                         std::to_string(previous) + " then " + std::to_string(frame) + " after " +
                                         std::to_string(length) + " samples");
            }
        }
    }
    outcome.recording = std::move(recording);
    return outcome;
}

double percentile(std::vector<double> values, double p) {
    if (values.empty())
        return 0.0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<std::size_t>(p * static_cast<double>(values.size())))];
}

// Edges heard from `from_s` on, away from a gap or a jump by at least `settle_s`.
std::vector<double> settled_errors(const Outcome& outcome, const Scenario& s, double settle_s) {
    std::vector<double> errors;
    for (const Edge& e : outcome.edges) {
        const bool near_gap = s.gap_at_s >= 0 && e.time_s >= s.gap_at_s && e.time_s < s.gap_at_s + 1.0 + settle_s;
        const bool near_jump = s.jump_at_s >= 0 && e.time_s >= s.jump_at_s && e.time_s < s.jump_at_s + settle_s;
        if (e.time_s >= settle_s && e.time_s >= s.judge_from_s && !near_gap && !near_jump) {
            errors.push_back(std::fabs(e.error_ms));
        }
    }
    return errors;
}

TEST(LockedLtc, FrameEdgesStayOnTheSourcesTimelineWhateverTheClocks) {
    const std::vector<Scenario> scenarios = {
        {.name = "25 fps"},
        {.name = "24 fps", .fps = 24, .start_frames = 10.0 * 3600 * 24},
        {.name = "30 fps", .fps = 30, .start_frames = 10.0 * 3600 * 30},
        {.name = "23.976 fps", .fps = 23.976, .start_frames = 10.0 * 3600 * 24},
        {.name = "29.97 fps", .fps = 29.97, .start_frames = 10.0 * 3600 * 30},
        {.name = "card -1000 ppm", .card_ppm = -1000},
        {.name = "card -50 ppm", .card_ppm = -50},
        {.name = "card +50 ppm", .card_ppm = 50},
        {.name = "card +1000 ppm", .card_ppm = 1000},
        {.name = "source -1000 ppm", .source_ppm = -1000},
        {.name = "source +1000 ppm, card -50 ppm", .source_ppm = 1000, .card_ppm = -50},
        {.name = "29.97 fps, card +1000 ppm, source -1000 ppm",
         .fps = 29.97,
         .source_ppm = -1000,
         .card_ppm = 1000,
         .start_frames = 10.0 * 3600 * 30},
        {.name = "reconnect", .seconds = 16, .gap_at_s = 6},
        {.name = "reconnect at 29.97 fps, source +1000 ppm",
         .fps = 29.97,
         .source_ppm = 1000,
         .seconds = 16,
         .gap_at_s = 6,
         .start_frames = 10.0 * 3600 * 30},
        {.name = "source jump", .seconds = 14, .jump_at_s = 6},
        {.name = "Connect on a running session", .seconds = 12, .handover_at_s = 6},
        {.name = "across midnight", .start_frames = 24.0 * 3600 * 25 - 5 * 25},
        // Across the first minute boundary that is not a tenth (the source starts 6 s before 01:01:00;00 in
        // drop-frame labels, 10:00:54:00 in plain ones). On a first connect plain labels are guessed: right
        // for a plain source throughout; a drop-frame source costs one clean resync at that boundary.
        {.name = "29.97 drop-frame labels, first connect",
         .fps = 29.97,
         .drop_frame_labels = true,
         .seconds = 16,
         .start_frames = 1800 - 6 * 30 + 17982 * 6,
         .judge_from_s = 11,
         .guessed_wrong = true},
        {.name = "29.97 plain labels, first connect",
         .fps = 29.97,
         .seconds = 16,
         .start_frames = 10.0 * 3600 * 30 + 54 * 30},
        // Learnt on an earlier connect, or set: every label is one the source published, from the first frame.
        {.name = "29.97 drop-frame labels, counting learnt",
         .fps = 29.97,
         .drop_frame_labels = true,
         .seconds = 16,
         .start_frames = 1800 - 6 * 30 + 17982 * 6,
         .drop_frame_hint = live::DropFrameHint::learnt_drop},
        {.name = "29.97 drop-frame labels, set to drop-frame",
         .fps = 29.97,
         .drop_frame_labels = true,
         .seconds = 16,
         .start_frames = 1800 - 6 * 30 + 17982 * 6,
         .drop_frame_hint = live::DropFrameHint::always_drop},
        {.name = "29.97 plain labels, set to plain",
         .fps = 29.97,
         .seconds = 16,
         .start_frames = 10.0 * 3600 * 30 + 54 * 30,
         .drop_frame_hint = live::DropFrameHint::always_plain},

    };
    // Each scenario with three draws of the jitter, so that no single lucky draw carries it, over two
    // networks. Where the network adds half a millisecond on average, every edge is within half a
    // millisecond of the timeline 2 s after a start. Where it adds 2 ms, the fit's window needs a few
    // seconds to find the quickest arrivals: from 2 s on 99 % of the edges are within half a millisecond
    // and none beyond 1 ms, from 4 s on every one.
    struct Network {
        double delay_us;
        double lock_s;  // from here on every edge is within lock_max_ms
        double lock_max_ms;
        double settled_s;  // from here on every edge is within 0.5 ms
    };
    constexpr Network networks[] = {{500.0, 2.0, 0.5, 2.0}, {2000.0, 2.0, 1.0, 4.0}};
    constexpr int draws = 3;
    for (const Network& network : networks) {
        std::vector<double> all_locked;
        for (std::size_t i = 0; i < scenarios.size(); ++i) {
            for (int draw = 0; draw < draws; ++draw) {
                const Scenario& s = scenarios[i];
                SCOPED_TRACE(s.name + ", draw " + std::to_string(draw) + ", network delay " +
                             std::to_string(network.delay_us) + " us");
                const Outcome outcome =
                    simulate(s, static_cast<std::uint32_t>(1234 + i + 100 * draw), network.delay_us);
                ASSERT_GT(outcome.edges.size(), static_cast<std::size_t>((s.seconds - 2) * s.fps * 0.9));
                const auto locked = settled_errors(outcome, s, network.lock_s);
                ASSERT_FALSE(locked.empty());
                all_locked.insert(all_locked.end(), locked.begin(), locked.end());
                EXPECT_LT(percentile(locked, 1.0), network.lock_max_ms) << "a frame edge too far off after lock";
                const auto errors = settled_errors(outcome, s, network.settled_s);
                ASSERT_FALSE(errors.empty());

                const double median = percentile(errors, 0.5);
                const double p99 = percentile(errors, 0.99);
                const double worst = percentile(errors, 1.0);
                if (const char* dir = std::getenv("LOCK_SIMULATION_CSV_DIR")) {
                    std::string file = std::string(dir) + "/" + std::to_string(static_cast<int>(network.delay_us)) +
                                       "-" + std::to_string(i) + "-" + std::to_string(draw) + ".csv";
                    if (FILE* out = std::fopen(file.c_str(), "w")) {
                        std::fprintf(out, "# %s\ntime_s,error_ms\n", s.name.c_str());
                        for (const Edge& e : outcome.edges)
                            std::fprintf(out, "%.6f,%.4f\n", e.time_s, e.error_ms);
                        std::fclose(out);
                    }
                }
                std::printf(
                    "%4.0f us %-45s %d frames %5zu  |edge error| after %.1f s: median %.3f ms  p99 %.3f ms  "
                    "max %.3f ms  (after %.1f s: max %.3f ms)  resyncs %u\n",
                    network.delay_us, s.name.c_str(), draw, outcome.edges.size(), network.settled_s, median, p99, worst,
                    network.lock_s, percentile(locked, 1.0), outcome.resyncs);
                EXPECT_LT(worst, 0.5) << "a frame edge more than half a millisecond off once settled";

                // No frame is repeated, skipped or cut, except where the source itself broke off or jumped.
                const std::size_t allowed =
                    (s.gap_at_s >= 0 ? 1 : 0) + (s.jump_at_s >= 0 ? 1 : 0) + (s.guessed_wrong ? 1 : 0);
                EXPECT_LE(outcome.fault_events, allowed);
                if (outcome.fault_events > allowed) {
                    for (const auto& fault : outcome.faults)
                        ADD_FAILURE() << fault;
                }
                EXPECT_EQ(outcome.resyncs, 1u + allowed) << "the LTC started afresh where nothing called for it";
                if (s.fps == 29.97) {
                    EXPECT_EQ(outcome.frames.back().drop_frame, s.drop_frame_labels) << "the drop-frame bit";
                }
            }
        }
        const double within = static_cast<double>(std::count_if(all_locked.begin(), all_locked.end(),
                                                                [](double e) { return e <= 0.5; })) /
                              static_cast<double>(all_locked.size());
        std::printf("network delay %.0f us, after %.1f s: %.2f %% of %zu edges within 0.5 ms, p99 %.3f ms\n",
                    network.delay_us, network.lock_s, 100.0 * within, all_locked.size(), percentile(all_locked, 0.99));
        EXPECT_GE(within, 0.99) << "more than 1 % of the edges off by over half a millisecond after lock";
    }
}

// Payloads lost for three seconds of every ten: with a hold-over the LTC plays on through each loss as
// one unbroken stretch, on the timeline throughout; a source that jumped meanwhile is met with one
// resync; without a hold-over the losses are silent. A new session after each loss (the network came
// back through a reconnect) changes nothing of that.
TEST(LockedLtc, HoldOverPlaysThroughLostPayloads) {
    struct Case {
        Scenario scenario;
        std::size_t faults;     // frame breaks a recorder sees
        std::uint32_t resyncs;  // times the LTC started afresh
        bool silent_in_gaps;
    };
    const std::vector<Case> cases = {
        {{.name = "25 fps, hold-over 5 s", .seconds = 32, .drop_every_s = 10, .drop_for_s = 3, .hold_over_s = 5},
         0,
         1,
         false},
        {{.name = "29.97 fps, source +1000 ppm, card -50 ppm, hold-over 5 s",
          .fps = 29.97,
          .source_ppm = 1000,
          .card_ppm = -50,
          .seconds = 32,
          .start_frames = 10.0 * 3600 * 30,
          .drop_every_s = 10,
          .drop_for_s = 3,
          .hold_over_s = 5},
         0,
         1,
         false},
        {{.name = "25 fps, hold-over 5 s, a new session after each loss",
          .seconds = 32,
          .drop_every_s = 10,
          .drop_for_s = 3,
          .reconnect_after_drop = true,
          .hold_over_s = 5},
         0,
         1,
         false},
        {{.name = "25 fps, hold-over 5 s, the source jumps in a loss",
          .seconds = 22,
          .jump_at_s = 8.5,
          .drop_every_s = 10,
          .drop_for_s = 3,
          .hold_over_s = 5},
         1,
         2,
         false},
        {{.name = "25 fps, no hold-over", .seconds = 22, .drop_every_s = 10, .drop_for_s = 3}, 2, 3, true},
    };
    for (const Case& c : cases) {
        const Scenario& s = c.scenario;
        for (const double delay_us : {500.0, 2000.0}) {
            SCOPED_TRACE(s.name + ", network delay " + std::to_string(delay_us) + " us");
            const Outcome outcome = simulate(s, 77, delay_us);
            std::vector<double> errors;
            std::size_t in_gaps = 0;
            for (const Edge& e : outcome.edges) {
                const double into_cycle = std::fmod(e.time_s, s.drop_every_s);
                // Edges played from what was learnt before each loss, and the first seconds of the
                // new data after it, are judged like any other.
                in_gaps += into_cycle >= s.drop_every_s - s.drop_for_s + 0.3 ? 1 : 0;
                const bool near_jump = s.jump_at_s >= 0 && e.time_s >= s.jump_at_s && e.time_s < s.drop_every_s + 1.0;
                // Without a hold-over the LTC starts afresh after each loss, and is judged once locked again.
                const bool restarting = s.hold_over_s == 0 && into_cycle < 2.0;
                if (e.time_s >= 4.0 && !near_jump && !restarting) {
                    errors.push_back(std::fabs(e.error_ms));
                }
            }
            std::printf(
                "%4.0f us %-55s edges %5zu  |edge error| after 4 s: median %.3f ms  p99 %.3f ms  max %.3f ms  "
                "breaks %zu  resyncs %u\n",
                delay_us, s.name.c_str(), outcome.edges.size(), percentile(errors, 0.5), percentile(errors, 0.99),
                percentile(errors, 1.0), outcome.fault_events, outcome.resyncs);
            EXPECT_LT(percentile(errors, 1.0), 0.5) << "a frame edge more than half a millisecond off";
            EXPECT_EQ(outcome.fault_events, c.faults);
            if (outcome.fault_events != c.faults) {
                for (const auto& fault : outcome.faults)
                    ADD_FAILURE() << fault;
            }
            EXPECT_EQ(outcome.resyncs, c.resyncs);
            EXPECT_EQ(in_gaps == 0, c.silent_in_gaps) << in_gaps << " edges heard in the losses";
        }
    }
}

// The output offset moves every edge by that much against the timeline: measured against the timeline
// moved by the offset, the edges stand where they stand without one.
TEST(LockedLtc, TheOffsetMovesTheEdges) {
    const auto mean_error = [](const Outcome& outcome) {
        double sum = 0;
        std::size_t n = 0;
        for (const Edge& e : outcome.edges) {
            if (e.time_s >= 4.0) {
                sum += e.error_ms;
                ++n;
            }
        }
        return n > 0 ? sum / static_cast<double>(n) : 1e9;
    };
    const double without = mean_error(simulate(Scenario{.name = "no offset", .seconds = 10}, 5, 500.0));
    for (const double offset_ms : {-33.3, 12.5, 250.0}) {
        SCOPED_TRACE(offset_ms);
        const Outcome outcome = simulate(Scenario{.name = "offset", .seconds = 10, .offset_ms = offset_ms}, 5, 500.0);
        const double with = mean_error(outcome);
        std::printf("offset %+.1f ms: edges moved by the offset to within %.3f ms\n", offset_ms, with - without);
        EXPECT_LT(std::fabs(with - without), 0.1) << "the edges are not where the offset puts them";
        EXPECT_EQ(outcome.fault_events, 0u);
    }
}

// Second by second, the transitions lie on a straight bit grid: the LTC's speed does not flutter with
// each small step of the estimates that steer it.
TEST(LockedLtc, TheSpeedIsSteadySecondBySecond) {
    for (const double delay_us : {500.0, 2000.0}) {
        Scenario s{.name = "29.97 fps, card +40 ppm",
                   .fps = 29.97,
                   .card_ppm = 40,
                   .seconds = 90,
                   .start_frames = 10.0 * 3600 * 30};
        SCOPED_TRACE(delay_us);
        const Outcome outcome = simulate(s, 11, delay_us);
        const auto deviations = test_support::bit_grid_deviation_us(outcome.recording, nominal_rate, 30000.0 / 1001.0);
        ASSERT_GT(deviations.size(), 80u);
        // From the first lock's settling on (the timeline settles within a second, the acquisition's quick
        // steering ends 2.5 s later).
        const std::vector<double> judged(deviations.begin() + 4, deviations.end());
        const double quantum_us = 1e6 / nominal_rate;
        const auto over = [&](double limit) {
            return 100.0 *
                   static_cast<double>(
                       std::count_if(judged.begin(), judged.end(), [&](double d) { return d > limit; })) /
                   static_cast<double>(judged.size());
        };
        if (const char* dir = std::getenv("LOCK_SIMULATION_CSV_DIR")) {
            std::string file = std::string(dir) + "/steadiness-" + std::to_string(static_cast<int>(delay_us)) + ".csv";
            if (FILE* out = std::fopen(file.c_str(), "w")) {
                std::fprintf(out, "# %s\nsecond,deviation_us\n", s.name.c_str());
                for (std::size_t i = 0; i < deviations.size(); ++i)
                    std::fprintf(out, "%zu,%.2f\n", i, deviations[i]);
                std::fclose(out);
            }
        }
        const auto errors = settled_errors(outcome, s, 4.0);
        std::printf(
            "%4.0f us %s, %zu s: bit grid off by more than 2 samples in %.1f %% of the seconds, more than "
            "100 us in %.1f %%, median %.1f us, worst %.1f us; |edge error| max %.3f ms\n",
            delay_us, s.name.c_str(), judged.size(), over(2 * quantum_us), over(100.0), percentile(judged, 0.5),
            percentile(judged, 1.0), percentile(errors, 1.0));
        EXPECT_LE(percentile(judged, 1.0), quantum_us) << "a second whose bit grid bends by more than a sample";
        EXPECT_LT(percentile(errors, 1.0), 0.5);
    }
}

// The audio server's latency reports move while the server learns its timing after a stream starts: in
// one shape they start a millisecond low and settle over some seconds; in the one the test audio server
// shows (its client's smoother fitting the sink's clock over its first readings), they are right at first,
// drift by up to 0.8 ms either way over the first 2-3 s and come back by about 12 s. The edges follow the
// reports (nothing else tells when a sample is heard); once the reports are right, the edges are back on
// the timeline, not held off it for tens of seconds by the card's pace that the first readings suggested
// (0.24-0.28 ms at 8 s when the card's pace weighed every reading since the start alike).
TEST(LockedLtc, EdgesComeBackOnceTheLatencyReportsSettle) {
    struct Reports {
        const char* shape;
        double bias_ms, settle_s, drift_ms, drift_peak_s;
        // From when the reports are within 20 us of the truth.
        double right_from_s;
    };
    const Reports shapes[] = {
        {"1 ms low, settling over 2 s", 1.0, 2.0, 0.0, 2.5, 8.0},
        {"1 ms low, settling over 4 s", 1.0, 4.0, 0.0, 2.5, 16.0},
        {"drifting 0.8 ms low by 2.5 s and back", 0.0, 1.0, 0.8, 2.5, 16.0},
        {"drifting 0.4 ms high by 2.5 s and back", 0.0, 1.0, -0.4, 2.5, 14.0},
    };
    for (const double fps : {25.0, 29.97}) {
        for (const Reports& reports : shapes) {
            for (const double delay_us : {500.0, 2000.0}) {
                const Scenario s{.name = "reports settling",
                                 .fps = fps,
                                 .card_ppm = -40,
                                 .seconds = 40,
                                 .start_frames = 10.0 * 3600 * std::round(fps),
                                 .report_bias_ms = reports.bias_ms,
                                 .report_settle_s = reports.settle_s,
                                 .report_drift_ms = reports.drift_ms,
                                 .report_drift_peak_s = reports.drift_peak_s};
                SCOPED_TRACE(testing::Message()
                             << fps << " fps, latency reports " << reports.shape << ", network " << delay_us << " us");
                const Outcome outcome = simulate(s, 31, delay_us);
                std::vector<double> settled;
                double worst_ms = 0.0;
                for (const Edge& e : outcome.edges) {
                    if (e.time_s >= reports.right_from_s)
                        settled.push_back(std::fabs(e.error_ms));
                    worst_ms = std::max(worst_ms, std::fabs(e.error_ms));
                }
                ASSERT_FALSE(settled.empty());
                std::printf(
                    "%4.0f us %.2f fps, latency reports %s: from %.0f s on every edge within %.3f ms (before: %.3f "
                    "ms); resyncs %u\n",
                    delay_us, fps, reports.shape, reports.right_from_s, percentile(settled, 1.0), worst_ms,
                    outcome.resyncs);
                EXPECT_LT(percentile(settled, 1.0), 0.2);
                EXPECT_EQ(outcome.resyncs, 1u);
            }
        }
    }
}

// A source publishing ten payloads a second at a pace of its own, its sessions started again every 7 s:
// the LTC never starts tens of milliseconds off to slew for seconds. How close it starts is what the
// payloads' phases allow: at 25 fps they fall at two phases half a frame apart, which pins the frame
// within about a millisecond; at 29.97 fps each comes a tenth of a millisecond earlier in its frame than
// the one before, so for the half minute they take to go round the frame nothing tells a frame's start
// from a later phase, and the LTC stands up to a fifth of a frame from where it settles (the fit takes
// that drift for no clock of the source's own, so a hold-over does not run off with it).
TEST(LockedLtc, EachSessionStartsWhereItSettles) {
    for (const double fps : {25.0, 29.97}) {
        for (const double hold_over_s : {0.0, 5.0}) {
            Scenario s{.name = "10 payloads a second",
                       .fps = fps,
                       .seconds = 29,
                       .start_frames = 10.0 * 3600 * std::round(fps),
                       .publish_hz = 10,
                       .drop_every_s = 7,
                       .drop_for_s = 0.3,
                       .reconnect_after_drop = true,
                       .hold_over_s = hold_over_s};
            for (const double delay_us : {500.0, 2000.0}) {
                SCOPED_TRACE(testing::Message()
                             << fps << " fps, hold-over " << hold_over_s << " s, network " << delay_us << " us");
                const Outcome outcome = simulate(s, 21, delay_us);
                double worst = 0.0;
                for (int session = 0; session < 4; ++session) {
                    const double start = session * s.drop_every_s;
                    const double end = start + s.drop_every_s - s.drop_for_s;
                    std::vector<double> settled;
                    std::vector<double> from_a_second;
                    for (const Edge& e : outcome.edges) {
                        if (e.time_s >= end - 1.5 && e.time_s < end)
                            settled.push_back(e.error_ms);
                        if (e.time_s >= start + 1.0 + (session == 0 ? 1.0 : 0.0) && e.time_s < end) {
                            from_a_second.push_back(e.error_ms);
                        }
                    }
                    ASSERT_FALSE(settled.empty()) << "session " << session;
                    const double where = percentile(settled, 0.5);
                    for (const double e : from_a_second)
                        worst = std::max(worst, std::fabs(e - where));
                }
                std::printf(
                    "%4.0f us %.2f fps, hold-over %.0f s, 10 payloads a second, a new session every 7 s: from "
                    "1 s after each start every edge within %.3f ms of where it settles; resyncs %u\n",
                    delay_us, fps, hold_over_s, worst, outcome.resyncs);
                EXPECT_LT(worst, fps == 25.0 ? 1.5 : 8.0);
            }
        }
    }
}

// Sites on paths of their own: with the network delay taken out each plays the timeline as the source sent
// it, from its first frame (the LTC waits for the first round trip), whatever its path; without, each plays
// it as it arrives. Jitter of the path (datagrams overtaking one another) is ridden without a break; taken
// out, the delay is known to within what the jitter leaves of the probes' minimum round trip. A route that
// changes is ridden without a cut.
TEST(LockedLtc, TheNetworkDelayTakenOutGivesEverySiteOneTimeline) {
    // A route that changes under the session moves the arrivals by 25 ms: as they arrive, the edges follow
    // at 0.1 % of speed, without a cut, so they stand off the timeline for a while. Taken out, the step shows
    // in the round trip as in the arrivals, at the same moment, and the two cancel: the edges stay on the
    // timeline through both steps, whether they come 23 s or 12 s apart (both in one window of the fit).
    constexpr double no_bound = std::numeric_limits<double>::infinity();
    struct Row {
        Scenario s;
        double judge_from_s;
        double max_error_ms;
        // Judged against where the edges settle (the median of the last 10 s), from the first edge on.
        bool from_where_it_settles = false;
    };
    const std::vector<Row> rows = {
        {{.name = "1 ms each way", .seconds = 14, .path_ms = 1, .compensate = true}, 0.5, 0.5},
        {{.name = "40 ms each way", .seconds = 14, .path_ms = 40, .compensate = true}, 0.5, 0.5},
        {{.name = "40 ms each way at 29.97 fps",
          .fps = 29.97,
          .seconds = 14,
          .start_frames = 10.0 * 3600 * 30,
          .path_ms = 40,
          .compensate = true},
         0.5,
         0.5},
        {{.name = "40 ms each way, as it arrives", .seconds = 14, .path_ms = 40}, 0.5, 1.0},
        {{.name = "40 ms each way, 30 ms of jitter", .seconds = 40, .path_ms = 40, .uniform_jitter_ms = 30}, 2.0, 3.0},
        {{.name = "20 ms each way, 10 ms of jitter", .seconds = 30, .path_ms = 20, .uniform_jitter_ms = 10},
         0.0,
         0.5,
         true},
        {{.name = "20 ms each way, 10 ms of jitter at 29.97 fps",
          .fps = 29.97,
          .seconds = 30,
          .start_frames = 10.0 * 3600 * 30,
          .path_ms = 20,
          .uniform_jitter_ms = 10},
         0.0,
         0.5,
         true},
        // The first seconds of a session slower: the LTC waits them out rather than start on their floor.
        {{.name = "20 ms each way, 10 ms of jitter, the first 2.5 s slower by 2.5 ms",
          .fps = 29.97,
          .seconds = 30,
          .start_frames = 10.0 * 3600 * 30,
          .path_ms = 20,
          .uniform_jitter_ms = 10,
          .slow_start_ms = 2.5,
          .slow_start_s = 2.5},
         0.0,
         0.5,
         true},
        {{.name = "20 ms each way, 10 ms of jitter, taken out",
          .seconds = 30,
          .path_ms = 20,
          .uniform_jitter_ms = 10,
          .compensate = true},
         2.0,
         1.5},
        {{.name = "route 5 -> 30 -> 5 ms, as it arrives",
          .seconds = 60,
          .path_ms = 5,
          .route_change_at_s = 12,
          .route_back_at_s = 35,
          .changed_path_ms = 30},
         0.5,
         no_bound},
        {{.name = "route 5 -> 30 -> 5 ms, taken out",
          .seconds = 60,
          .path_ms = 5,
          .route_change_at_s = 12,
          .route_back_at_s = 35,
          .changed_path_ms = 30,
          .compensate = true},
         0.5,
         1.0},
        {{.name = "route 5 -> 30 -> 5 ms 12 s apart, taken out",
          .fps = 29.97,
          .seconds = 40,
          .start_frames = 10.0 * 3600 * 30,
          .path_ms = 5,
          .route_change_at_s = 12,
          .route_back_at_s = 24,
          .changed_path_ms = 30,
          .compensate = true},
         0.5,
         1.0},
        {{.name = "route 5 -> 30 -> 5 ms 12 s apart, 2 ms jitter, taken out",
          .fps = 29.97,
          .seconds = 40,
          .start_frames = 10.0 * 3600 * 30,
          .path_ms = 5,
          .route_change_at_s = 12,
          .route_back_at_s = 24,
          .changed_path_ms = 30,
          .uniform_jitter_ms = 2,
          .compensate = true},
         2.0,
         1.0},
        {{.name = "route 20 -> 45 -> 20 ms, 10 ms jitter, taken out",
          .seconds = 60,
          .path_ms = 20,
          .route_change_at_s = 12,
          .route_back_at_s = 35,
          .changed_path_ms = 45,
          .uniform_jitter_ms = 10,
          .compensate = true},
         2.0,
         2.5},
        {{.name = "route 5 -> 30 -> 5 ms, a source 300 ppm fast, taken out",
          .source_ppm = 300,
          .seconds = 60,
          .path_ms = 5,
          .route_change_at_s = 12,
          .route_back_at_s = 35,
          .changed_path_ms = 30,
          .compensate = true},
         0.5,
         1.0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.s.name);
        const Outcome outcome = simulate(row.s, 77, 500.0);
        std::vector<double> last;
        for (const Edge& e : outcome.edges) {
            if (e.time_s >= row.s.seconds - 10)
                last.push_back(e.error_ms);
        }
        const double settled = row.from_where_it_settles ? percentile(last, 0.5) : 0.0;
        std::vector<double> errors;
        for (const Edge& e : outcome.edges) {
            if (e.time_s >= row.judge_from_s)
                errors.push_back(std::fabs(e.error_ms - settled));
        }
        ASSERT_FALSE(errors.empty());
        std::printf(
            "%-45s first edge at %.2f s, |edge error| from %.1f s: median %.3f ms max %.3f ms; resyncs %u, "
            "faults %zu\n",
            row.s.name.c_str(), outcome.edges.front().time_s, row.judge_from_s, percentile(errors, 0.5),
            percentile(errors, 1.0), outcome.resyncs, outcome.fault_events);
        for (std::size_t i = 0; i < std::min<std::size_t>(outcome.faults.size(), 5); ++i)
            std::printf("  %s\n", outcome.faults[i].c_str());
        EXPECT_LT(percentile(errors, 1.0), row.max_error_ms);
        EXPECT_EQ(outcome.fault_events, 0u);
    }
}

}  // namespace

// The delay taken out of the timeline: nothing reaches the LTC before the first round trip (for up to a
// second), the first timeline takes the whole delay at once, and a new estimate moves it no faster than
// the slew rate, whichever way. The payloads arrive at the start of their frame or just before its end, so
// that the phase is known soon.
TEST(LockedLtc, TheDelayTakenOutWaitsForItsRoundTripThenMovesAtTheSlewRate) {
    constexpr double frames_per_us = 25e-6;
    constexpr std::int64_t first_frame = 10 * 3600 * 25;
    const auto play = [&](quic::LtcTimelineTracker& tracker, live::SharedTimeline& timeline, std::int64_t k,
                          std::optional<double> one_way_us) {
        const ltc::Label label = ltc::label_of(first_frame + k, 25, false);
        const auto at = static_cast<std::uint64_t>(1'000'000 + k * 40'000 + (k % 2) * 39'500);
        quic::track_ltc_timeline(
            tracker, timeline, quic::TimecodePayload{label.hours, label.minutes, label.seconds, label.frames, 0, 25.0},
            at, quic::NetworkDelay{true, one_way_us});
    };
    live::SharedTimeline timeline;
    quic::LtcTimelineTracker tracker;
    std::int64_t k = 0;
    for (; k < 10; ++k) {
        play(tracker, timeline, k, std::nullopt);
    }
    EXPECT_FALSE(timeline.load()) << "played before the round trip was known";
    while (!timeline.load() && k < 25) {
        play(tracker, timeline, k++, 20'000.0);
    }
    auto played = timeline.load();
    ASSERT_TRUE(played);
    // Where the source stood 20 ms before a frame's start arrived: that frame, 20 ms on.
    const double reference_us = 1'000'000.0 + 8 * 40'000;
    EXPECT_NEAR(live::position_at(*played, reference_us), first_frame + 8 + 20'000 * frames_per_us, 0.02);
    double was = live::position_at(*played, reference_us);
    for (const double estimate : {40'000.0, 5'000.0}) {
        for (int i = 0; i < 25; ++i, ++k) {
            play(tracker, timeline, k, estimate);
            const double now = live::position_at(*timeline.load(), reference_us);
            EXPECT_LE(std::fabs(now - was) / frames_per_us, quic::delay_slew_per_us * 40'000 * 2 + 5.0) << k;
            was = now;
        }
    }
    EXPECT_NEAR(tracker.applied_delay_us, 20'000.0, 100.0) << "a second of +1 ms/s, then one of -1 ms/s";

    // Without a round trip for a second the timeline plays as it arrives rather than not at all.
    quic::LtcTimelineTracker unmeasured;
    live::SharedTimeline arrived;
    for (k = 0; k < 28; ++k) {
        play(unmeasured, arrived, k, std::nullopt);
    }
    EXPECT_TRUE(arrived.load());
}
