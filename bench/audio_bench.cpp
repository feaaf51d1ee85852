// The render function's cost per second of 48 kHz audio (stereo and 64 channels) next to libltc's own
// encode of the same 25 frames, and the output latency a stream on the test server is granted.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <ltc.h>

#include "alloc_counter.hpp"
#include "app/audio/audio_output.hpp"
#include "app/audio/audio_render.hpp"

namespace {

constexpr double rate = 48000;
constexpr std::size_t frames_per_buffer = 512;
constexpr std::size_t buffers_per_second = 94;  // 94 x 512 frames, just over one second

// Simulated time in microseconds, shared by all OneSecond objects and advanced only by their
// run(). Rendering therefore sees the same steps however fast the machine is.
std::uint64_t clock_us = 1'000'000;
std::uint64_t bench_clock() { return clock_us; }

// One second of audio through render_audio, the live timecode and its timeline following the clock.
class OneSecond {
public:
    explicit OneSecond(std::size_t channels)
        : controls_{std::make_shared<live::LiveTimecodeState>(), std::make_shared<live::MuteCell>(false),
                    std::make_shared<live::ChannelMaskCell>(1), std::make_shared<live::GainCell>(0.8f)},
          state_(app::make_render_state(rate, channels, controls_)),
          buffer_(channels * frames_per_buffer) {
        // Swapped in before the first run(), so that the render state reads the simulated clock,
        // the same one that stamps the timeline below.
        state_.clock = &bench_clock;
    }

    void run() {
        for (std::size_t b = 0; b < buffers_per_second; ++b) {
            // Integer division gives 10666 us for a buffer that lasts 10666.67 us, so one run()
            // advances 94 x 10666 = 1002604 us. Clock and position must take the same step, or the
            // timecode would drift against the clock.
            clock_us += frames_per_buffer * 1'000'000 / 48000;
            position_us_ += frames_per_buffer * 1'000'000 / 48000;
            // At 25 fps a frame lasts 40000 us. The starting position of 36000 s is frame 900000,
            // and 900000 / 90000 frames per hour gives 10:00:00:00. The divisors below are frames
            // per hour, minute and second.
            const std::uint64_t frame = position_us_ / 40'000;
            controls_.live->readout_fps.store(25, std::memory_order_relaxed);
            controls_.live->last_update_us.store(clock_us, std::memory_order_relaxed);
            controls_.live->display_timecode.store(
                live::pack_timecode(
                    {static_cast<std::uint8_t>(frame / 90000 % 24), static_cast<std::uint8_t>(frame / 1500 % 60),
                     static_cast<std::uint8_t>(frame / 25 % 60), static_cast<std::uint8_t>(frame % 25)}),
                std::memory_order_relaxed);
            // 25e-6 is 25 fps expressed in frames per microsecond, so position_us_ times it is the
            // position in fractional frames: 40000 us gives 1.0. The timeline is anchored anew at
            // the current clock for each buffer.
            controls_.live->ltc_timeline.store(live::SourceTimeline{clock_us, static_cast<double>(position_us_) * 25e-6,
                                                                    25e-6, 25.0, 25, false, clock_us});
            app::render_audio(state_, buffer_, 0.05);
            benchmark::DoNotOptimize(buffer_.data());
        }
    }

private:
    // Must stay declared before state_: members are initialized in declaration order and state_ is
    // built from these controls. run() later writes the live timecode through the same shared
    // pointers.
    app::AudioControls controls_;
    app::RenderState state_;
    std::vector<float> buffer_;
    std::uint64_t position_us_ = 36000ull * 1'000'000;
};

// libltc alone: the same 25 frames a second, encoded and taken out of its buffer, no conversion.
class LibltcSecond {
public:
    // The volume is in dBFS, so 0.0 means full scale and not silence.
    LibltcSecond() : encoder_(ltc_encoder_create(rate, 25, LTC_TV_525_60, 0)) { ltc_encoder_set_volume(encoder_, 0.0); }
    ~LibltcSecond() { ltc_encoder_free(encoder_); }
    // The object owns the encoder and frees it in the destructor; a copy would free the same
    // encoder twice.
    LibltcSecond(const LibltcSecond&) = delete;
    LibltcSecond& operator=(const LibltcSecond&) = delete;

    void run() {
        // At 48 kHz a frame takes 48000 / 25 = 1920 samples, so the loop produces 48000 samples,
        // against 94 x 512 = 48128 per channel in OneSecond::run().
        for (int f = 0; f < 25; ++f) {
            SMPTETimecode tc{};
            tc.hours = 10;
            // Only the seconds move between runs. Minutes stay at zero, so the timecodes repeat
            // after 60 runs.
            tc.secs = static_cast<unsigned char>(second_ % 60);
            tc.frame = static_cast<unsigned char>(f);
            ltc_encoder_set_timecode(encoder_, &tc);
            ltc_encoder_encode_frame(encoder_);
            ltcsnd_sample_t* samples = nullptr;
            // The last argument flushes: it resets the encoder's write position so that the next
            // frame starts in an empty buffer. The pointer refers to the encoder's own memory and
            // must not be freed here.
            benchmark::DoNotOptimize(ltc_encoder_get_bufferptr(encoder_, &samples, 1));
            benchmark::DoNotOptimize(samples);
        }
        ++second_;
    }

private:
    LTCEncoder* encoder_;
    int second_ = 0;
};

void BM_RenderOneSecond(benchmark::State& state) {
    OneSecond second(static_cast<std::size_t>(state.range(0)));
    second.run();  // the generator is made here
    // Read after the warm-up run, so that one-time allocations stay out of the figure.
    // kAvgIterations divides the difference by the iteration count: 0 means the measured runs
    // allocated nothing.
    const auto before = bench::allocations();
    for (auto _ : state)
        second.run();
    state.counters["allocs/op"] =
        benchmark::Counter(static_cast<double>(bench::allocations() - before), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_RenderOneSecond)->Arg(2)->Arg(64)->Unit(benchmark::kMicrosecond);

void BM_LibltcEncodeOneSecond(benchmark::State& state) {
    LibltcSecond second;
    for (auto _ : state)
        second.run();
}
BENCHMARK(BM_LibltcEncodeOneSecond)->Unit(benchmark::kMicrosecond);

// Returns the seconds per run() of the fastest repeat, each repeat being an average over `rounds`
// runs. Taking the minimum drops repeats slowed by other load on the machine. Both `rounds` and
// `repeats` must be at least 1.
template <class Work>
double best_seconds(Work& work, int rounds, int repeats) {
    double best = 1e9;
    for (int r = 0; r < repeats; ++r) {
        const auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < rounds; ++i)
            work.run();
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / rounds);
    }
    return best;
}

void print_ratios() {
    LibltcSecond encode;
    OneSecond stereo(2);
    OneSecond wide(64);
    // Warm-up: the first run of each renderer also does its one-time set-up, which the timings
    // below should not contain.
    stereo.run();
    wide.run();
    const double encode_s = best_seconds(encode, 20, 7);
    const double stereo_s = best_seconds(stereo, 20, 7);
    const double wide_s = best_seconds(wide, 20, 7);
    std::printf(
        "render per second of 48 kHz audio: stereo %.1f us, 64 channels %.1f us; libltc encode of the "
        "same 25 frames %.1f us\n",
        stereo_s * 1e6, wide_s * 1e6, encode_s * 1e6);
    std::printf("render / libltc encode: stereo %.2fx, 64 channels %.2fx\n", stereo_s / encode_s, wide_s / encode_s);
}

// Needs the test audio server; says so when there is none.
void print_output_latency() {
    const char* server = std::getenv("PULSE_SERVER");
    if (server == nullptr) {
        std::printf("output latency: no test audio server (PULSE_SERVER unset)\n");
        return;
    }
    const auto found = app::find_output_device("Tessaline Test Stereo");
    // A failed lookup and a lookup without a match both end as an empty optional, so both print
    // the same message below.
    const auto device = found ? found.value() : std::nullopt;
    if (!device) {
        std::printf("output latency: no \"Tessaline Test Stereo\" device on %s\n", server);
        return;
    }
    auto started = app::start_audio_stream(
        *device,
        app::AudioControls{std::make_shared<live::LiveTimecodeState>(), std::make_shared<live::MuteCell>(false),
                           std::make_shared<live::ChannelMaskCell>(1), std::make_shared<live::GainCell>()});
    if (!started) {
        std::printf("output latency: stream failed: %s\n", started.error_text().c_str());
        return;
    }
    // The server's latency readings over two seconds of playing, from the render thread.
    double lowest = 1e9;
    double highest = 0;
    double sum = 0;
    int readings = 0;
    // 200 waits of 10 ms make the two seconds; sleeps may overrun, so it can take a little longer.
    for (int i = 0; i < 200; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const double latency = started->stream.measured_latency_s();
        // Readings that are zero or negative are left out, so they pull down neither the mean nor
        // the minimum.
        if (latency <= 0)
            continue;
        lowest = std::min(lowest, latency);
        highest = std::max(highest, latency);
        sum += latency;
        ++readings;
    }
    // With no usable reading, `lowest` still holds its 1e9 start value and the mean would divide
    // by zero, hence the guards. `highest` starts at 0 and needs none.
    std::printf(
        "output latency: %.1f ms granted for the stream buffer (%u Hz, %u channels); measured %.1f ms "
        "mean, %.1f to %.1f ms over %d readings\n",
        started->stream.buffer_latency_s() * 1e3, started->stream.sample_rate(), unsigned{started->channel_count},
        readings > 0 ? sum / readings * 1e3 : 0.0, readings > 0 ? lowest * 1e3 : 0.0, highest * 1e3, readings);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // These two reports do their own timing outside the benchmark library, so they run even when a
    // filter selects no benchmark.
    print_ratios();
    print_output_latency();
    return 0;
}
