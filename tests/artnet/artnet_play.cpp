// Plays a made-up timeline through the Art-Net sender for the listener test: the timeline stays fresh for
// a while (its payloads arriving every 40 ms), then stops, as a source that falls silent. Prints the
// timeline on the monotonic clock (which the listener shares) as one JSON line, then what was sent.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "artnet/sender.hpp"
#include "live/live_state.hpp"
#include "ltc/frame_rate.hpp"
#include "support/made_up_timeline.hpp"
#include "timesync/clock.hpp"

namespace {

// The first match wins. The bound i + 1 < argc means a name given last, with no value after it, is
// passed over and yields the fallback. Text that isn't a number comes back from strtod as 0, not
// as the fallback.
double number_arg(int argc, char** argv, const char* name, double fallback) {
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], name) == 0) {
            return std::strtod(argv[i + 1], nullptr);
        }
    }
    return fallback;
}

// An option that is absent or has no value gives an empty string, which main passes on to
// set_target unchanged.
std::string text_arg(int argc, char** argv, const char* name) {
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], name) == 0) {
            return argv[i + 1];
        }
    }
    return {};
}

}  // namespace

int main(int argc, char** argv) {
    const double fps = number_arg(argc, argv, "--fps", 25.0);
    // A number, not a bare switch: "--drop 1" turns it on, while a trailing "--drop" counts as
    // off.
    const bool drop = number_arg(argc, argv, "--drop", 0.0) != 0.0;
    const double fresh_s = number_arg(argc, argv, "--fresh-s", 2.0);
    const double run_s = number_arg(argc, argv, "--run-s", 3.0);
    const double hold_over_s = number_arg(argc, argv, "--hold-over-s", 0.0);
    const double offset_ms = number_arg(argc, argv, "--offset-ms", 0.0);
    const double start_frame = number_arg(argc, argv, "--start-frame", 0.0);
    const auto rate = ltc::frame_rate_of(fps);
    if (!rate) {
        std::fprintf(stderr, "no frame rate %g\n", fps);
        return 2;
    }

    auto live = std::make_shared<live::LiveTimecodeState>();
    auto options = std::make_shared<live::OutputOptionsCell>();
    options->hold_over_us.store(static_cast<std::uint64_t>(hold_over_s * 1e6));
    options->offset_us.store(offset_ms * 1e3);
    live::SourceTimeline line = test_support::made_up_timeline(*rate, drop, start_frame);
    // Stored before the sender is built, so the timeline is already there when it starts.
    live->ltc_timeline.store(line);

    artnet::Sender sender(live, options);
    // A refused target is reported on stdout as JSON, where the reader expects the timeline line,
    // and exits with 1; an unknown frame rate exits with 2.
    if (auto status = sender.set_target(text_arg(argc, argv, "--target")); !status) {
        std::printf("{\"error\": \"%s\"}\n", status.error_text().c_str());
        return 1;
    }
    const auto start_ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(timesync::start().time_since_epoch()).count();
    // Timeline times are microseconds since timesync::start(): 1500000 becomes start_ns +
    // 1500000000.
    const auto mono_ns = [&](std::uint64_t us) { return start_ns + static_cast<long long>(us) * 1000; };

    // Counted from the timeline's reference: "--fresh-s 2" ends 2000000 us after it.
    const auto fresh_until = line.reference_us + static_cast<std::uint64_t>(fresh_s * 1e6);
    test_support::keep_fresh_until(*live, line, fresh_until);
    const std::uint64_t last_update_us = line.updated_us;
    // %.17g carries enough digits for a double to be read back exactly. stale_ns leaves out the
    // hold-over, which is printed separately.
    std::printf(
        "{\"reference_ns\": %lld, \"position\": %.17g, \"frames_per_second\": %.17g, \"labels\": %u, "
        "\"drop\": %s, \"last_update_ns\": %lld, \"stale_ns\": %lld, \"hold_over_ns\": %lld, \"offset_ns\": %lld}\n",
        mono_ns(line.reference_us), line.position, line.frames_per_second, unsigned{line.labels_per_second},
        drop ? "true" : "false", mono_ns(last_update_us), mono_ns(last_update_us + live::freshness_limit_us),
        static_cast<long long>(hold_over_s * 1e9), static_cast<long long>(offset_ms * 1e6));
    // Stdout to a pipe is buffered in full, so without the flush the reader would not get the
    // timeline until after the sleep.
    std::fflush(stdout);
    // The deadline is absolute and counted from the reference, so time already spent keeping the
    // timeline fresh is part of run_s. If it has passed, the sleep returns at once.
    std::this_thread::sleep_until(timesync::start() + std::chrono::microseconds(line.reference_us) +
                                  std::chrono::microseconds(static_cast<long long>(run_s * 1e6)));
    std::printf("{\"packets_sent\": %llu}\n", static_cast<unsigned long long>(sender.packets_sent()));
    return sender.set_target("") ? 0 : 1;
}
