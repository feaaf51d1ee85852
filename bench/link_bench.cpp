// One viewer session on loopback against the Python test service: how many envelopes per CPU-second
// its receive path (QUIC read, classify, decode, anchor) sustains, and what an idle connected session
// at 25 envelopes per second plus probes costs per minute.
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <span>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <asio/co_spawn.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_future.hpp>

#include "live/live_state.hpp"
#include "lone_session.hpp"
#include "quic/client.hpp"
#include "quic/receive.hpp"
#include "quic/session.hpp"
#include "quic/wire.hpp"
#include "runtime/runtime.hpp"
#include "timecode_service.hpp"
#include "timesync/clock.hpp"

namespace {

using namespace std::chrono_literals;
using link_test::TimecodeService;

// Joins the two parts of a timeval: tv_sec 2 with tv_usec 500000 gives 2.5.
double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

// User plus kernel time of all threads of this process since it started, so only the difference
// between two readings means anything. RUSAGE_SELF leaves child processes out, which keeps the
// test service's own work out of the figures.
double process_cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The kernel part of what process_cpu_seconds() sums, so over the same window it can be divided by
// that figure to give a share.
double process_system_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return seconds(usage.ru_stime);
}

// Every time one of this process's threads sleeps and is woken again counts one voluntary switch.
double process_wakeups() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // ru_nvcsw leaves out the switches where the scheduler took the core from a running thread;
    // those are counted in ru_nivcsw.
    return static_cast<double>(usage.ru_nvcsw);
}

// Must succeed before a service or client is set up: the script is told to work in LINK_PKI_DIR,
// and test_config() names ca.pem in that same directory. The inner quotes keep paths with spaces
// whole in the shell.
bool make_pki() {
    const std::string command =
        std::string("\"") + LINK_SERVICE_PYTHON + "\" \"" + LINK_SERVICE_SCRIPT + "\" pki \"" + LINK_PKI_DIR + "\"";
    // A missing interpreter also ends here as false, because the shell then exits with a non-zero
    // status.
    return std::system(command.c_str()) == 0;
}

quic::ClientConfigResult test_config() { return quic::make_client_config(quic::TlsTrust{LINK_PKI_DIR "/ca.pem"}); }

// The service publishes as fast as it can; the viewer reads, classifies, decodes and anchors each
// datagram as the session does. Figures: envelopes received per wall second, and per CPU-second of
// this process (the sustained rate of one core).
void BM_LoopbackReceivePath(benchmark::State& state) {
    if (!make_pki()) {
        state.SkipWithError("the test service's Python environment is missing (scripts/install-deps.sh --test)");
        return;
    }
    std::unique_ptr<TimecodeService> service;
    try {
        // The service starts at rate 0; the loop raises it to 20000 just before connecting and
        // sets it back to 0 once the figures are in.
        service = std::make_unique<TimecodeService>(std::vector<std::string>{"--rate", "0"});
    } catch (const std::exception& error) {
        state.SkipWithError(error.what());
        return;
    }
    auto runtime = std::move(runtime::Runtime::create().value());
    auto live = std::make_shared<live::LiveTimecodeState>();
    const auto port = service->port();
    for (auto _ : state) {
        // Carried out of the coroutine through the future. A failed connection returns it with
        // received still 0, which the check after get() turns into a skipped benchmark.
        struct Figures {
            std::uint64_t received = 0;
            double cpu_seconds = 0;
            double wall_seconds = 0;
        };
        if (!service->command("rate 20000")) {
            state.SkipWithError("the test service took no command");
            return;
        }
        // The endpoint and the window timer both take this strand as their executor, since
        // this_coro::executor inside the coroutine yields it.
        auto strand = asio::make_strand(runtime->executor());
        auto running = asio::co_spawn(
            strand,
            [port, live]() -> asio::awaitable<Figures> {
                using asio::ip::udp;
                // Port 0 lets the system pick a free local port.
                auto endpoint = quic::Endpoint::create(co_await asio::this_coro::executor, udp::endpoint(udp::v4(), 0));
                (*endpoint)->set_default_client_config(test_config().value());
                auto connection =
                    (*endpoint)->connect(udp::endpoint(asio::ip::address_v4::loopback(), port), "localhost");
                if (!connection || !co_await (*connection)->handshake()) {
                    co_return Figures{};
                }
                // Measuring starts with the first envelope. Datagrams are handled as the session does:
                // in the wake-up that reads them.
                Figures figures;
                // Both start marks are set by the datagram handler. If no envelope comes they stay
                // unset, and the figures made from them are dropped because received is 0.
                double cpu_start = 0;
                std::chrono::steady_clock::time_point wall_start;
                quic::DecodeWarnings decode_warnings;
                quic::LtcTimelineTracker ltc_timeline;
                (*connection)->set_datagram_handler([&](std::span<const std::uint8_t> datagram) {
                    // received grows only for envelopes, so a datagram of another kind that comes
                    // first sets the marks again until one envelope has counted. The marks are
                    // read before handling, so the first envelope's own cost is included.
                    if (figures.received == 0) {
                        cpu_start = process_cpu_seconds();
                        wall_start = std::chrono::steady_clock::now();
                    }
                    const auto received = quic::classify_datagram(datagram);
                    // Other kinds of datagram cost their classification but are not counted. The
                    // outcome of handle_envelope is not looked at, so the count is of envelopes
                    // handled, whatever came of them.
                    if (const auto* envelope = std::get_if<quic::EnvelopeBytes>(&received)) {
                        quic::handle_envelope(envelope->body, *live, timesync::now_us(), decode_warnings, ltc_timeline);
                        ++figures.received;
                    }
                });
                // The 5 s run from here, not from the first envelope: if that comes after 0.2 s,
                // wall_seconds is about 4.8. Awaiting the timer instead of sleeping leaves the
                // strand free for other work meanwhile.
                asio::steady_timer window(co_await asio::this_coro::executor, 5s);
                co_await window.async_wait(asio::use_awaitable);
                (*connection)->set_datagram_handler(nullptr);
                // Read after the handler is removed, since that handler refers to locals of this
                // coroutine and would go on changing the count.
                figures.cpu_seconds = process_cpu_seconds() - cpu_start;
                figures.wall_seconds =
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
                (*endpoint)->close(quic::close_error_code, quic::close_reason);
                co_return figures;
            },
            asio::use_future);
        // Blocks the benchmark thread until the coroutine ends, and rethrows an exception that
        // left it.
        const auto figures = running.get();
        (void)service->command("rate 0");
        if (figures.received == 0) {
            state.SkipWithError("no envelopes received");
            return;
        }
        state.counters["envelopes"] = static_cast<double>(figures.received);
        // For example, 100000 envelopes in 5 s of wall time and 2 s of CPU give 20000 per wall
        // second, 50000 per CPU-second and 20 us of CPU each.
        state.counters["envelopes/s(wall)"] = static_cast<double>(figures.received) / figures.wall_seconds;
        state.counters["envelopes/cpu-s"] = static_cast<double>(figures.received) / figures.cpu_seconds;
        state.counters["us-cpu/envelope"] = figures.cpu_seconds * 1e6 / static_cast<double>(figures.received);
    }
}
// One iteration, because the body times its own fixed window. Real time is used since the
// benchmark thread mostly waits and its CPU time would say little.
BENCHMARK(BM_LoopbackReceivePath)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// A connected session at 25 envelopes per second plus its probes every 50 ms, for 20 seconds.
void BM_ConnectedSessionCpu(benchmark::State& state) {
    if (!make_pki()) {
        state.SkipWithError("the test service's Python environment is missing (scripts/install-deps.sh --test)");
        return;
    }
    std::unique_ptr<TimecodeService> service;
    try {
        service = std::make_unique<TimecodeService>(std::vector<std::string>{"--rate", "25"});
    } catch (const std::exception& error) {
        state.SkipWithError(error.what());
        return;
    }
    auto runtime = std::move(runtime::Runtime::create().value());
    auto live = std::make_shared<live::LiveTimecodeState>();
    constexpr auto window = 20s;
    for (auto _ : state) {
        auto session = asio::co_spawn(runtime->executor(),
                                      link_test::run_lone_session("localhost", live, "", service->port(), test_config),
                                      asio::use_future);
        // Polls the status the session shares through live, in 1000 steps of 10 ms, so the wait is
        // bounded at about 10 s.
        for (int i = 0; i < 1000 && live->link_status.load() != static_cast<std::uint8_t>(live::LinkStatus::Connected);
             ++i) {
            std::this_thread::sleep_for(10ms);
        }
        std::this_thread::sleep_for(1s);  // past the handshake
        const double cpu_start = process_cpu_seconds();
        const double system_start = process_system_seconds();
        const double wakeups_start = process_wakeups();
        // Probes are counted at the service's end; those seen before the window are subtracted
        // below.
        const auto probes_start = service->events("probe").size();
        std::this_thread::sleep_for(window);
        const double cpu = process_cpu_seconds() - cpu_start;
        const double system = process_system_seconds() - system_start;
        const double wakeups = process_wakeups() - wakeups_start;
        const auto probes = service->events("probe").size() - probes_start;
        (void)service->command("close 0 done");
        // The service has just been told to close the connection, which lets the session finish;
        // the wait for it is bounded.
        session.wait_for(10s);
        // For example, 0.1 CPU seconds over the 20 s window make 0.3 s per minute, shown as 300
        // cpu-ms/minute and 0.5 %core.
        const double per_minute = cpu * 60.0 / std::chrono::duration<double>(window).count();
        state.counters["cpu-ms/minute"] = per_minute * 1e3;
        state.counters["%core"] = per_minute / 60.0 * 100.0;
        // Guards the division when the window used no measurable CPU time.
        state.counters["%in-kernel"] = cpu > 0 ? system / cpu * 100.0 : 0.0;
        const double window_seconds = std::chrono::duration<double>(window).count();
        state.counters["wakeups/s"] = wakeups / window_seconds;
        // A probe every 50 ms should show as about 20 per second, or 400 in the window.
        state.counters["probes/s"] = static_cast<double>(probes) / window_seconds;
    }
}
BENCHMARK(BM_ConnectedSessionCpu)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The same window with the run time alone, for comparison with the session's figure.
void BM_IdleRuntimeCpu(benchmark::State& state) {
    // Nothing is spawned on it, so what is measured is the run time's own threads and this
    // thread's single sleep.
    auto runtime = std::move(runtime::Runtime::create().value());
    constexpr auto window = 5s;
    for (auto _ : state) {
        const double cpu_start = process_cpu_seconds();
        const double wakeups_start = process_wakeups();
        std::this_thread::sleep_for(window);
        const double cpu = process_cpu_seconds() - cpu_start;
        const double window_seconds = std::chrono::duration<double>(window).count();
        // Scaling to a minute makes this 5 s window comparable with the session's 20 s one: 0.01
        // CPU seconds here give 120 cpu-ms/minute.
        state.counters["cpu-ms/minute"] = cpu * 60.0 / window_seconds * 1e3;
        state.counters["wakeups/s"] = (process_wakeups() - wakeups_start) / window_seconds;
    }
}
BENCHMARK(BM_IdleRuntimeCpu)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
