#pragma once
// The output's proof and story: the decoder on the output with its counters and the event log, and the
// watch that turns what the status line sees (the link's state, the outputs' state) into the night's
// events and the time spent holding over or silent.
//
// Threads: made on the UI thread; note_output runs on the thread of the status watch (the UI thread).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app/core/output_status.hpp"
#include "verify/event_log.hpp"
#include "verify/output_check.hpp"
#include "verify/tally.hpp"

namespace app {

struct OutputProof {
    std::shared_ptr<verify::OutputTap> tap;
    std::shared_ptr<verify::Tally> tally;
    std::shared_ptr<verify::EventLog> events;
    std::shared_ptr<verify::OutputChecker> checker;
    // The same for the audio server's monitor of the device, when verify_monitor asks for it.
    std::shared_ptr<verify::OutputTap> monitor_tap = {};
    std::shared_ptr<verify::Tally> monitor_tally = {};
    std::shared_ptr<verify::OutputChecker> monitor_checker = {};
};

// The tap, the counters, the event log in `event_log_folder` (none: in memory only) and the decoder's
// worker, running.
OutputProof make_output_proof(std::optional<std::filesystem::path> event_log_folder, bool verify_monitor = false);

// What the story last saw.
struct OutputStory {
    std::optional<verify::SilentReason> silent_reason;
    bool locked = false;
    bool holding_over = false;
    bool device_lost = false;
    std::uint8_t link_status = 0;
    std::uint32_t reconnect_attempt = 0;
    std::uint32_t connections = 0;
    std::optional<std::chrono::steady_clock::time_point> last_look;
};

// One look at the output: the events of what changed since the last, and the time since it spent in the
// state it was in.
void note_output(OutputStory& story, const OutputProof& proof, const OutputStatusInputs& in, std::uint8_t link_status,
                 std::uint32_t reconnect_attempt);

// The headless run's summary line: the counters since the session started.
std::string summary_line(const OutputProof& proof);

// The window's report: the counters since the start and since the last reset, and the last `events`
// events, one a line ("21:14:03.125 underrun lost_ms=152.4").
std::string report_text(const OutputProof& proof, std::size_t events = 12);

// The user's reset: the counters since the reset start again, and the event log says so.
void reset_counters(const OutputProof& proof);

}  // namespace app
