#pragma once
// The live link's start-up, the same with a window and without: the async run time, the live record the
// link writes, and the one supervisor of the link for the process (Connect, Disconnect, the retries).

#include <memory>

#include "app/core/playout.hpp"
#include "common/result.hpp"
#include "live/live_state.hpp"
#include "quic/supervisor.hpp"
#include "runtime/runtime.hpp"

namespace app {

struct LinkStart {
    // Never shut down: sessions still open when the program ends end with the process.
    runtime::Runtime* run_time = nullptr;
    std::shared_ptr<live::LiveTimecodeState> live_state;
    std::shared_ptr<quic::LinkSupervisor> supervisor;
};

// The run time built and released, the live record and the supervisor on it; the error says why the run
// time could not be built.
common::Result<LinkStart> start_link();

// Connect, Disconnect and the reconnect option, as the floor reaches them: through the supervisor.
LinkPorts link_ports(std::shared_ptr<quic::LinkSupervisor> link);

}  // namespace app
