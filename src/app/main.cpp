// TessalineConnector: start-up, the event loop, and the release at the end.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include <spdlog/cfg/env.h>
#include <spdlog/spdlog.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "app/core/link_start.hpp"
#include "app/core/single_instance.hpp"
#include "app/headless/headless.hpp"
#include "app/shell/readout_refresh.hpp"
#include "app/shell/shell.hpp"
#include "cli/command_line.hpp"
#include "common/logging.hpp"
#include "live/live_state.hpp"
#include "mtc/jack_output.hpp"
#include "quic/readout_task.hpp"
#include "quic/tls_gnutls.hpp"
#include "runtime/runtime.hpp"
#include "settings/settings.hpp"
#include "timesync/clock.hpp"
#include "ui/window.hpp"
#include "updater.h"

namespace {

int fail_start(const std::string& error) {
    std::fprintf(stderr, "Error: %s\n", error.c_str());
    return EXIT_FAILURE;
}

[[noreturn]] void fatal(const char* message) {
    std::fprintf(stderr, "%s\n", message);
    std::fflush(stderr);
    std::_Exit(EXIT_FAILURE);
}

// One logger per target on standard output, the first as the process default; the filter comes from
// SPDLOG_LEVEL, "info" when it is unset or cannot be read.
void install_logging() {
    try {
        spdlog::set_default_logger(common::logger(common::target_app));
        common::logger(common::target_quic);
        common::logger(common::target_settings);
        spdlog::set_level(spdlog::level::info);
        spdlog::cfg::load_env_levels();
    } catch (const std::exception&) {
        fatal("Unable to install global subscriber");  // the program's established wording: kept as it is
    }
}

void start_process() {
    install_logging();
    mtc::route_jack_messages();
    timesync::start();
    if (const auto tls = quic::install_tls_crypto_provider(); !tls) {  // the window runs; no session can connect
        common::logger(common::target_quic)->error("{}", tls.error_text());
    }
    updater_init();
}

// --headless or --list-devices: no toolkit, no display.
int run_without_window(const cli::CommandLine& line) {
    if (line.request == cli::Request::usage_error) {
        return cli::answer(line);
    }
    if (line.request == cli::Request::list_devices) {
        app::release_stop_signals();  // a listing has nothing to close: Ctrl+C ends it as it always did
        start_process();
        return app::list_devices();
    }
    start_process();
    return app::run_headless(line.headless);
}

int run(std::vector<std::string> arguments) {
    start_process();

    auto toolkit = ui::start_toolkit(arguments);
    if (!toolkit) {
        // Without a display the toolkit took none of its options out: a usage error among the rest is
        // still a usage error.
        if (const auto line = cli::read_command_line(cli::without_toolkit_options(arguments));
            line.request == cli::Request::usage_error) {
            return cli::answer(line);
        }
        return fail_start(toolkit.error_text());
    }
    // What the toolkit left of the arguments is ours: anything there is a usage error.
    if (const auto line = cli::read_command_line((*toolkit)->unused_arguments()); line.request != cli::Request::run) {
        return cli::answer(line);
    }
    // A second program would open the same device and race the first on the settings file.
    auto claim = app::claim_single_instance(app::instance_folder());
    if (!claim.instance && claim.answered) {
        common::logger(common::target_app)
            ->info("TessalineConnector is already running for this user; {}", claim.other);
        return EXIT_SUCCESS;
    }
    if (!claim.instance) {
        return fail_start("TessalineConnector is already running for this user, but " + claim.other);
    }
    if (!claim.other.empty()) {
        common::logger(common::target_app)->warn("running without the one-instance check: {}", claim.other);
    }
    if (auto renderer = ui::select_renderer(**toolkit); !renderer) {
        // The program's established log wording, whatever renderer is asked for now: kept as it is.
        common::logger(common::target_app)
            ->warn("failed to select skia renderer, falling back: {}", renderer.error_text());
    }

    auto saved = settings::load();
    auto created = ui::create_window(**toolkit);
    if (!created) {
        return fail_start(created.error_text());
    }
    std::shared_ptr<ui::Window> window = std::move(*created);
    auto link = app::start_link();
    if (!link) {
        std::fprintf(stderr, "the async run time could not be built: %s\n", link.error_text().c_str());
        std::_Exit(EXIT_FAILURE);
    }
    runtime::Runtime* const live_link = link->run_time;
    const auto live_state = link->live_state;
    app::Shell shell = app::make_shell(std::move(saved.settings), live_state,
                                       app::system_ports(std::move(saved.file), app::link_ports(link->supervisor)));
    app::seed_window(shell, *window);

    asio::co_spawn(live_link->executor(), quic::run_readout_task(live_state), asio::detached);
    auto refresh_timer = app::start_readout_refresh(window->handle(), live_state, shell.cells.options);
    auto device_scan_timer = app::start_device_scan(shell.scan);
    auto status_timer = app::start_status_refresh(app::output_watch(shell), window->handle());
    auto mtc_watch_timer = app::start_mtc_watch(shell, window->handle());
    auto drop_frame_memory = app::start_drop_frame_memory(shell);
    app::restart_saved_device(shell, *window);
    app::install_handlers(shell, *window);
    app::connect_at_start(shell);
    app::raise_on_request(*claim.instance, window->handle());

    app::release_stop_signals();  // the window's run keeps the signals' default actions
    const auto outcome = window->run();
    // A start while this one shuts down (the audio may take a while to stop) runs as the first.
    claim.instance.reset();

    drop_frame_memory.reset();
    mtc_watch_timer.reset();
    status_timer.reset();
    device_scan_timer.reset();
    refresh_timer.reset();
    window.reset();         // the window and its handlers go
    app::shut_down(shell);  // the last gain is saved; the audio stops off the UI thread, in bounded time
    return outcome ? EXIT_SUCCESS : fail_start(outcome.error_text());
}

}  // namespace

// Before the libraries' own start-up code, which may start threads: each thread starts with the mask of
// the one that made it.
extern "C" void hold_stop_signals_early(int, char**, char**) { app::hold_stop_signals(); }
__attribute__((section(".preinit_array"),
               used)) void (*const hold_stop_signals_at_load)(int, char**, char**) = hold_stop_signals_early;

int main(int argc, char** argv) {
    app::hold_stop_signals();  // a SIGHUP in the first moments of a start must not end it
    std::vector<std::string> arguments(argv + 1, argv + argc);
    // Help and version need no display: answer them before the toolkit starts.
    const auto line = cli::read_command_line(arguments);
    if (line.request == cli::Request::help || line.request == cli::Request::version) {
        return cli::answer(line);
    }
    const int status = line.without_window ? run_without_window(line) : run(std::move(arguments));
    // Detached sessions and the read-out task may still be running: leave without tearing down what they
    // use (loggers, the run time), as a process exit does.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
}
