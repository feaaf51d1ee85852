// The window's costs: the 33 ms read-out refresh when nothing changed and when the timecode changes
// every tick, the time from window creation to its first frame, and the process's CPU share and frames
// drawn while the window sits idle and while the read-out runs live at 30 changes a second. Needs an X
// server; without DISPLAY it re-runs itself under xvfb-run. `--renderer=opengl` measures with OpenGL
// even where select_renderer would not choose it.
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QQuickWindow>
#include <QTimer>

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <dirent.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "alloc_counter.hpp"
#include "app/shell/readout_refresh.hpp"
#include "live/live_state.hpp"
#include "timesync/clock.hpp"
#include "ui/window.hpp"

namespace {

std::shared_ptr<ui::Window> bench_window;

void report_allocations(benchmark::State& state, std::size_t before) {
    state.counters["allocs/op"] =
        benchmark::Counter(static_cast<double>(bench::allocations() - before), benchmark::Counter::kAvgIterations);
}

void BM_RefreshNothingChanged(benchmark::State& state) {
    live::LiveTimecodeState live;
    live.display_timecode = live::pack_timecode({10, 20, 30, 12});
    live.readout_fps = 25;
    live.link_status = 2;
    live::OutputOptionsCell options;
    app::ReadoutCache cache;
    const ui::WindowHandle handle = bench_window->handle();
    app::refresh_readouts(handle, live, options, timesync::now_us(), cache);
    const auto before = bench::allocations();
    for (auto _ : state) {
        app::refresh_readouts(handle, live, options, timesync::now_us(), cache);
        benchmark::DoNotOptimize(cache);
    }
    report_allocations(state, before);
}
BENCHMARK(BM_RefreshNothingChanged);

// Includes what the window does with a new text (the read-out updating the characters that changed), not
// drawing.
void BM_RefreshTimecodeEveryTick(benchmark::State& state) {
    live::LiveTimecodeState live;
    live.readout_fps = 25;
    live.link_status = 2;
    live::OutputOptionsCell options;
    app::ReadoutCache cache;
    const ui::WindowHandle handle = bench_window->handle();
    std::uint64_t frame = 0;
    const auto before = bench::allocations();
    for (auto _ : state) {
        ++frame;
        live.display_timecode = live::pack_timecode(
            {10, 20, static_cast<std::uint8_t>((frame / 25) % 60), static_cast<std::uint8_t>(frame % 25)});
        app::refresh_readouts(handle, live, options, timesync::now_us(), cache);
    }
    report_allocations(state, before);
}
BENCHMARK(BM_RefreshTimecodeEveryTick);

double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The X server started for this run by xvfb-run: a sibling process named Xvfb; 0 when there is none.
int sibling_x_server() {
    const int parent = getppid();
    DIR* proc = opendir("/proc");
    if (proc == nullptr) {
        return 0;
    }
    int found = 0;
    while (dirent* entry = readdir(proc)) {
        const int pid = std::atoi(entry->d_name);
        if (pid <= 0) {
            continue;
        }
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        std::getline(stat, line);
        const auto open = line.find('(');
        const auto close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos) {
            continue;
        }
        std::istringstream rest(line.substr(close + 2));
        char state = 0;
        int ppid = 0;
        rest >> state >> ppid;
        if (line.substr(open + 1, close - open - 1) == "Xvfb" && ppid == parent) {
            found = pid;
            break;
        }
    }
    closedir(proc);
    return found;
}

// CPU seconds used so far by process `pid` (user + system).
double process_cpu_seconds(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    if (close == std::string::npos) {
        return 0;
    }
    std::istringstream rest(line.substr(close + 2));
    std::string field;
    double utime = 0;
    double stime = 0;
    // Fields after the name: state is field 3; utime and stime are fields 14 and 15.
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) {
            utime = std::stod(field);
        } else if (i == 15) {
            stime = std::stod(field);
        }
    }
    return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// CPU of this process and of the X server, and frames drawn, over one phase of the window's life.
struct PhaseMeter {
    int x_server = 0;
    double cpu = 0;
    double x_server_cpu = 0;
    qint64 wall_ns = 0;
    int frames = 0;

    void start(const QElapsedTimer& clock, int frames_so_far) {
        cpu = cpu_seconds();
        x_server_cpu = x_server != 0 ? process_cpu_seconds(x_server) : 0;
        wall_ns = clock.nsecsElapsed();
        frames = frames_so_far;
    }

    void print(const char* renderer, const char* phase, const QElapsedTimer& clock, int frames_so_far) const {
        const double wall = (clock.nsecsElapsed() - wall_ns) / 1e9;
        std::printf("[%s renderer] %s for %.1f s: process CPU %.2f %% of one core, %.1f frames/s\n", renderer, phase,
                    wall, 100.0 * (cpu_seconds() - cpu) / wall, (frames_so_far - frames) / wall);
        if (x_server != 0) {
            std::printf("[%s renderer]   the Xvfb server meanwhile: %.2f %% of one core\n", renderer,
                        100.0 * (process_cpu_seconds(x_server) - x_server_cpu) / wall);
        }
    }
};

// Creation to first frame on screen; then the window idle with the program's own 33 ms refresh timer
// running over a live state that does not change (nothing should be drawn); then a live read-out, while
// another timer advances the timecode like the read-out task does.
void measure_live_window(ui::Toolkit& toolkit, const char* renderer) {
    QElapsedTimer clock;
    clock.start();
    auto created = ui::create_window(toolkit);
    if (!created.ok()) {
        std::printf("window creation failed: %s\n", created.error_text().c_str());
        return;
    }
    const double created_ms = clock.nsecsElapsed() / 1e6;
    auto window = created.value();
    auto live = std::make_shared<live::LiveTimecodeState>();
    live->readout_fps = 30;
    live->link_status = 2;
    auto refresh = app::start_readout_refresh(window->handle(), live, std::make_shared<live::OutputOptionsCell>());

    double first_frame_ms = -1;
    int frames = 0;
    const int idle_seconds = 4;
    const int live_seconds = 5;
    PhaseMeter idle{sibling_x_server()};
    PhaseMeter running{idle.x_server};
    std::unique_ptr<ui::RepeatingTimer> advance;
    QQuickWindow& quick = window->quick_window();
    const auto advance_timecode = [&, started = std::chrono::steady_clock::now()] {
        const auto shown =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count() *
            30 / 1000;
        live->display_timecode.store(
            live::pack_timecode({1, static_cast<std::uint8_t>(shown / 30 / 60 % 60),
                                 static_cast<std::uint8_t>(shown / 30 % 60), static_cast<std::uint8_t>(shown % 30)}),
            std::memory_order_relaxed);
    };
    QObject::connect(&quick, &QQuickWindow::frameSwapped, &quick, [&] {
        ++frames;
        if (first_frame_ms >= 0) {
            return;
        }
        first_frame_ms = clock.nsecsElapsed() / 1e6;
        // Let start-up settle, then measure the idle window, then the live read-out.
        QTimer::singleShot(1000, &quick, [&] {
            idle.start(clock, frames);
            QTimer::singleShot(idle_seconds * 1000, &quick, [&] {
                idle.print(renderer, "idle window (refresh running, nothing changes)", clock, frames);
                advance = std::make_unique<ui::RepeatingTimer>(std::chrono::milliseconds(4), advance_timecode);
                running.start(clock, frames);
                QTimer::singleShot(live_seconds * 1000, &quick, [&] { quick.close(); });
            });
        });
    });
    (void)window->run();
    std::printf("[%s renderer] window creation: %.1f ms; creation to first frame: %.1f ms\n", renderer, created_ms,
                first_frame_ms);
    running.print(renderer, "live read-out (30 fps timecode, 33 ms refresh)", clock, frames);
}

}  // namespace

int main(int argc, char** argv) {
    bool force_opengl = false;
    std::vector<char*> bench_args;
    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], "--renderer=opengl") == 0) {
            force_opengl = true;
        } else {
            bench_args.push_back(argv[i]);
        }
    }
    if (std::getenv("DISPLAY") == nullptr) {
        std::vector<const char*> args = {"xvfb-run", "-a", "-s", "-screen 0 1024x768x24"};
        for (int i = 0; i < argc; ++i) {
            args.push_back(argv[i]);
        }
        args.push_back(nullptr);
        execvp("xvfb-run", const_cast<char* const*>(args.data()));
        std::perror("xvfb-run");
        return 1;
    }

    auto toolkit = ui::start_toolkit();
    if (!toolkit.ok()) {
        std::printf("toolkit: %s\n", toolkit.error_text().c_str());
        return 1;
    }
    std::string renderer = "OpenGL";
    if (force_opengl) {
        QQuickWindow::setGraphicsApi(QSGRendererInterface::OpenGL);
        renderer = "OpenGL (forced)";
    } else if (auto selected = ui::select_renderer(**toolkit); !selected.ok()) {
        renderer = "software: " + selected.error_text();
    }
    std::printf("selected renderer: %s\n", renderer.c_str());
    measure_live_window(**toolkit, force_opengl ? "OpenGL" : "selected");
    if (force_opengl) {
        return 0;
    }

    auto created = ui::create_window(**toolkit);
    if (!created.ok()) {
        return 1;
    }
    bench_window = created.value();
    int bench_argc = static_cast<int>(bench_args.size());
    benchmark::Initialize(&bench_argc, bench_args.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    bench_window.reset();

    // The same live measurement with OpenGL, for comparison where it was not selected.
    const std::string self = std::string(argv[0]) + " --renderer=opengl";
    std::fflush(stdout);
    return std::system(self.c_str()) == 0 ? 0 : 1;
}
