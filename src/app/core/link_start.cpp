/*
 * Builds the run time, the live record and the supervisor in that order, then wraps the supervisor
 * in callbacks that each keep it alive by a shared pointer.
 */
#include "app/core/link_start.hpp"

#include <string>
#include <utility>

namespace app {

common::Result<LinkStart> start_link() {
    auto runtime = runtime::Runtime::create();
    if (!runtime) {
        return runtime.error();
    }
    // Gives up ownership, so leaving this scope does not destroy it.
    runtime::Runtime* const live_link = runtime->release();
    const auto live_state = std::make_shared<live::LiveTimecodeState>();
    return LinkStart{live_link, live_state, quic::LinkSupervisor::create(live_link->executor(), live_state)};
}

LinkPorts link_ports(std::shared_ptr<quic::LinkSupervisor> link) {
    return LinkPorts{
        [link](std::string code) { link->connect(std::move(code)); },
        [link] { link->disconnect(); },
        [link](bool on) { link->set_auto_reconnect(on); },
    };
}

}  // namespace app
