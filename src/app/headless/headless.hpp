#pragma once
// The program without a window, for a machine nobody looks at: it plays on the chosen device and keeps
// the session going until it is told to stop, with every change of the output in the log.

#include <cstdint>
#include <string>

#include "common/result.hpp"

#include "cli/command_line.hpp"
#include "settings/settings.hpp"

namespace app {

// settings.json with what the command line sets for this run.
settings::Settings with_overrides(settings::Settings saved, const cli::HeadlessOptions& options);

// What SIGHUP applies: `now` with each value that changed in the file from `before` to `after`, but for the
// counting the run learnt (its own). An edit of the file wins over the command line, whose choices stay
// where the file was left alone.
settings::Settings with_file_edits(settings::Settings now, const settings::Settings& before,
                                   const settings::Settings& after);

// Each output device's display text and channel count, a tab between them, one per line.
common::Result<std::string> device_table();

// Prints device_table() on standard output; the exit status.
int list_devices();

// Plays and stays connected until SIGTERM or SIGINT (then 0: the session closed, the audio stopped); a
// second such signal ends the process at once. SIGHUP re-reads settings.json and applies what changed in
// it, over the command line's choice of the same value. 1 when another instance of the user runs, 2 for a choice that
// cannot work (no live code, no device, a --device that is not there, a channel the device lacks). The signals'
// dispositions change for the process.
int run_headless(const cli::HeadlessOptions& options);

// How often a device that is not there (yet) is looked for.
inline constexpr int device_wait_ms = 1000;
// A chosen MIDI port that is not reached is looked for every this many ticks.
inline constexpr unsigned mtc_retry_ticks = 2;
// How often the counters go into the log as one summary line (also at SIGUSR1 and at the end).
inline constexpr int summary_period_ms = 3600 * 1000;
// How long the sessions are given to say "bye" at the end.
inline constexpr int close_wait_ms = 2000;

}  // namespace app
