// Plays a made-up timeline through the JACK MIDI timecode output for the recorder test: fresh for a
// while, then silent, as a source that stops. Prints the timeline on JACK's microsecond clock as one JSON
// line once the port is connected, then what was sent.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "live/live_state.hpp"
#include "ltc/frame_rate.hpp"
#include "mtc/jack_output.hpp"
#include "support/made_up_timeline.hpp"
#include "timesync/clock.hpp"

namespace {

// Gives the word after the first match of name. The loop stops one short of the end, so a name in
// last place, with no word after it, gets the fallback.
const char* arg(int argc, char** argv, const char* name, const char* fallback) {
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], name) == 0) {
            return argv[i + 1];
        }
    }
    return fallback;
}

}  // namespace

int main(int argc, char** argv) {
    const double fps = std::strtod(arg(argc, argv, "--fps", "25"), nullptr);
    const bool drop = std::strcmp(arg(argc, argv, "--drop", "0"), "1") == 0;
    const double fresh_s = std::strtod(arg(argc, argv, "--fresh-s", "2"), nullptr);
    const double run_s = std::strtod(arg(argc, argv, "--run-s", "3"), nullptr);
    const double start_frame = std::strtod(arg(argc, argv, "--start-frame", "0"), nullptr);
    const auto rate = ltc::frame_rate_of(fps);
    // A rate that is not supported ends the run with 2 before the port is opened; a failure to
    // open or connect ends it with 1 and a JSON error line.
    if (!rate) {
        return 2;
    }
    auto live = std::make_shared<live::LiveTimecodeState>();
    auto options = std::make_shared<live::OutputOptionsCell>();
    auto output = mtc::JackOutput::open(live, options, "mtc_play");
    if (!output) {
        std::printf("{\"error\": \"%s\"}\n", output.error_text().c_str());
        return 1;
    }
    if (auto connected = (*output)->connect_to(arg(argc, argv, "--connect", "")); !connected) {
        std::printf("{\"error\": \"%s\"}\n", connected.error_text().c_str());
        return 1;
    }
    live::SourceTimeline line = test_support::made_up_timeline(*rate, drop, start_frame);
    live->ltc_timeline.store(line);
    // Added to a time on this process's clock, this gives the time on JACK's clock.
    const std::int64_t origin = (*output)->process_clock_origin_us();
    // Counted from the reference and not from now: the default of 2 s ends 2,000,000 us after
    // reference_us.
    const auto fresh_until = line.reference_us + static_cast<std::uint64_t>(fresh_s * 1e6);
    test_support::keep_fresh_until(*live, line, fresh_until);
    std::printf(
        "{\"reference_jack_us\": %lld, \"position\": %.17g, \"frames_per_second\": %.17g, \"labels\": %u, "
        "\"drop\": %s, \"stale_jack_us\": %lld}\n",
        static_cast<long long>(origin + static_cast<std::int64_t>(line.reference_us)), line.position,
        line.frames_per_second, unsigned{line.labels_per_second}, drop ? "true" : "false",
        static_cast<long long>(origin + static_cast<std::int64_t>(line.updated_us + live::freshness_limit_us)));
    // Output to a pipe is fully buffered, so without the flush a reader would get the timeline
    // only when the program ends.
    std::fflush(stdout);
    // The run is also measured from the reference, so time already spent above counts towards
    // run_s. The output stays open through the sleep.
    std::this_thread::sleep_until(timesync::start() + std::chrono::microseconds(line.reference_us) +
                                  std::chrono::microseconds(static_cast<long long>(run_s * 1e6)));
    std::printf("{\"full_frames\": %llu}\n", static_cast<unsigned long long>((*output)->full_frames_sent()));
    return 0;
}
