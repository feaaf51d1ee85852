// Plays a click every 4800 samples on one PulseAudio sink through libsoundio, open loop (the samples go out back
// to back, nothing steered by the readings), with the program's requested latency, and writes for each buffer
// the monotonic time, its first sample and the latency the back end reports: what the render's output clock is
// fed. bench/latency_reports.py sets these against the device's monitor. Judges nothing.
//
//   latency_report_probe DEVICE_ID SECONDS OUT.csv
#include <soundio/soundio.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

namespace {

constexpr int click_every = 4800;
constexpr double requested_latency_s = 0.15;  // as the program asks

struct Reading {
    long long now_ns;
    unsigned long long sample;
    double latency_s;
};

struct Probe {
    std::vector<Reading> readings = std::vector<Reading>(100'000);  // room for minutes; nothing grows later
    std::atomic<std::size_t> count{0};
    unsigned long long written = 0;
};

long long steady_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void on_write(SoundIoOutStream* stream, int /*frame_count_min*/, int frame_count_max) {
    auto& probe = *static_cast<Probe*>(stream->userdata);
    double latency = 0.0;
    if (soundio_outstream_get_latency(stream, &latency) != SoundIoErrorNone) {
        latency = -1.0;
    }
    const long long now = steady_ns();
    int left = frame_count_max;
    while (left > 0) {
        int frames = left;
        SoundIoChannelArea* areas = nullptr;
        if (soundio_outstream_begin_write(stream, &areas, &frames) != SoundIoErrorNone || frames <= 0) {
            return;
        }
        const std::size_t k = probe.count.load(std::memory_order_relaxed);
        if (k < probe.readings.size()) {
            // A buffer split in parts: each part's first sample is heard that much later, as in the program.
            const double written_s = static_cast<double>(frame_count_max - left) / stream->sample_rate;
            probe.readings[k] = {now, probe.written, latency + written_s};
            probe.count.store(k + 1, std::memory_order_release);
        }
        for (int f = 0; f < frames; ++f) {
            const float value = (probe.written + static_cast<unsigned>(f)) % click_every == 0 ? 0.9f : 0.0f;
            for (int c = 0; c < stream->layout.channel_count; ++c) {
                std::memcpy(areas[c].ptr + static_cast<std::ptrdiff_t>(f) * areas[c].step, &value, sizeof value);
            }
        }
        probe.written += static_cast<unsigned>(frames);
        const int error = soundio_outstream_end_write(stream);
        if (error != SoundIoErrorNone && error != SoundIoErrorUnderflow) {
            return;
        }
        left -= frames;
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s DEVICE_ID SECONDS OUT.csv\n", argv[0]);
        return 2;
    }
    std::unique_ptr<SoundIo, decltype(&soundio_destroy)> sio(soundio_create(), &soundio_destroy);
    if (!sio || soundio_connect_backend(sio.get(), SoundIoBackendPulseAudio) != SoundIoErrorNone) {
        std::fprintf(stderr, "no PulseAudio server\n");
        return 1;
    }
    soundio_flush_events(sio.get());
    SoundIoDevice* device = nullptr;
    for (int i = 0; i < soundio_output_device_count(sio.get()) && device == nullptr; ++i) {
        SoundIoDevice* candidate = soundio_get_output_device(sio.get(), i);
        if (!candidate->is_raw && std::strcmp(candidate->id, argv[1]) == 0) {
            device = candidate;
        } else {
            soundio_device_unref(candidate);
        }
    }
    if (device == nullptr) {
        std::fprintf(stderr, "no output device %s\n", argv[1]);
        return 1;
    }
    Probe probe;
    SoundIoOutStream* stream = soundio_outstream_create(device);
    stream->format = SoundIoFormatFloat32NE;
    stream->sample_rate = 48000;
    stream->layout = device->current_layout;
    stream->software_latency = requested_latency_s;
    stream->name = "latency report probe";
    stream->userdata = &probe;
    stream->write_callback = &on_write;
    if (soundio_outstream_open(stream) != SoundIoErrorNone || soundio_outstream_start(stream) != SoundIoErrorNone) {
        std::fprintf(stderr, "cannot open a stream on %s\n", argv[1]);
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(std::atof(argv[2])));
    soundio_outstream_destroy(stream);
    soundio_device_unref(device);
    FILE* out = std::fopen(argv[3], "w");
    if (out == nullptr) {
        std::fprintf(stderr, "cannot write %s\n", argv[3]);
        return 1;
    }
    std::fprintf(out, "now_ns,sample,latency_s\n");
    for (std::size_t k = 0; k < probe.count.load(std::memory_order_acquire); ++k) {
        const Reading& r = probe.readings[k];
        std::fprintf(out, "%lld,%llu,%.9f\n", r.now_ns, r.sample, r.latency_s);
    }
    std::fclose(out);
    return 0;
}
