#pragma once
// The status endpoint as the program runs it: started from the settings (with the window or without),
// fed a snapshot of the output's state on each status tick, stopped when the setting is cleared. Event
// loop only.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/audio/audio_render.hpp"
#include "app/core/output_status.hpp"
#include "common/result.hpp"
#include "settings/settings.hpp"
#include "status/server.hpp"
#include "status/snapshot.hpp"
#include "verify/event_log.hpp"
#include "verify/tally.hpp"

namespace app {

struct StatusEndpoint {
    std::shared_ptr<status::SnapshotCell> snapshots = std::make_shared<status::SnapshotCell>();
    std::unique_ptr<status::Server> server;  // none while off
    std::string listen;                      // what the running server was started with
    std::string token;
    // Where /events reads from; empty while the program keeps no event log (the answer is an empty list).
    status::EventSource events;
};

// The endpoint follows `listen` and `token`: off when `listen` is empty, started again when either
// changed. A refusal (not an address, beyond loopback without a token, the port taken) leaves it off
// and comes back as the error, which is logged; a start is logged with the port it listens on.
common::Status apply_status_listen(StatusEndpoint& endpoint, std::string_view listen, std::string_view token);

// The snapshot of this moment: the status line and its state, the timeline, the link, the outputs and
// the counters (the output check's since the start, when it runs). `level_dbfs` is the peak the LTC
// played lately (nullopt: nothing).
status::Snapshot make_status_snapshot(const settings::Settings& record, const AudioControls& cells,
                                      const OutputStatusInputs& in, const OutputStatus& output,
                                      std::optional<double> level_dbfs, const verify::Counts* counts = nullptr);

// What /events answers from: the event log's numbered lines (none without a log).
status::EventSource event_source(std::shared_ptr<const verify::EventLog> events);

// The peak the render callback reported since the last call, in dBFS, while the LTC plays.
std::optional<double> take_output_level(const AudioControls& cells, const OutputStatusInputs& in);

}  // namespace app
