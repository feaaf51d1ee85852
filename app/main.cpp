// Start-up: logging, the shared record, the run time with the render task. The window and the rest of
// the start-up sequence join as they are built.
#include <cstdio>
#include <memory>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <spdlog/cfg/env.h>

#include "common/logging.hpp"
#include "main/live_state.hpp"
#include "main/runtime.hpp"
#include "quic/projection.hpp"
#include "quic/render_task.hpp"
#include "timesync/clock.hpp"

int main() {
    spdlog::cfg::load_env_levels();
    timesync::start();
    auto log = common::logger(common::target_app);
    auto state = std::make_shared<app::LiveTimecodeState>();
    auto runtime = app::Runtime::create();
    if (!runtime) {
        std::fprintf(stderr, "Error: %s\n", runtime.error_text().c_str());
        return 1;
    }
    asio::co_spawn((*runtime)->executor(), quic::run_render_task(state), asio::detached);
    log->info("the window is not built yet");
    return 0;
}
