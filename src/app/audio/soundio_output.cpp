// The device back end over libsoundio: devices of the first real audio server that answers (PulseAudio,
// then JACK, then ALSA), an interleaved 32-bit float output stream, and a watch over the device list.

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <span>
#include <string>
#include <thread>
#include <utility>

#include <pthread.h>
#include <sched.h>

#include <soundio/soundio.h>

#include "app/audio/audio_backend.hpp"
#include "common/logging.hpp"
#include "common/untrusted_text.hpp"
#include "timesync/clock.hpp"
#include "timesync/sample_clock.hpp"

namespace app {

namespace {

// Long enough to ride out a busy machine (20 ms ran dry under two busy programs on two cores, and so did
// 80 ms with the test audio server itself starved); the LTC does not lag for it, since each buffer is
// generated for the moment it will be heard. Mute, gain and channels take effect this much later.
// libsoundio's own default (about 2 s) would make that seconds.
constexpr double requested_latency_s = 0.15;
// The close's bounds: the render reaches its frame edge within a frame (23.976 fps is the longest common
// one) and a period; the edge is heard after the device's latency (believed up to a limit), and a little
// more is let through for the server's own hand-over to the card.
constexpr auto max_edge_wait = std::chrono::milliseconds(120);
constexpr std::int64_t max_drain_ns = 250'000'000;
constexpr std::int64_t drain_margin_ns = 5'000'000;
// The most buffer room taken ahead, whatever the server grants (its default is about 2 s).
constexpr double max_reserved_period_s = 4.0;

// The render thread's real-time priority: low among real-time threads, above every ordinary one, so that
// the audio server's own threads still come first.
constexpr int render_thread_priority = 10;

// Real-time scheduling for the thread that renders, where the system grants it; nothing changes where
// it does not.
void ask_for_realtime_priority() {
    sched_param param{};
    param.sched_priority = std::max(sched_get_priority_min(SCHED_FIFO), render_thread_priority);
    (void)pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
}

// Never the dummy back end: it would "play" LTC nowhere while looking like a working device. PulseAudio
// before JACK: a PipeWire desktop answers both, and a JACK stream on PipeWire fails for good whenever the
// graph's buffer size changes (another program starting to record is enough), where PipeWire's
// PulseAudio service simply adapts. JACK serves only where no PulseAudio service runs.
constexpr SoundIoBackend host_order[] = {SoundIoBackendPulseAudio, SoundIoBackendJack, SoundIoBackendAlsa};

void ignore_rtprio_warning() {}
void ignore_backend_disconnect(SoundIo*, int) {}

struct ContextDeleter {
    void operator()(SoundIo* context) const noexcept { soundio_destroy(context); }
};
using Context = std::unique_ptr<SoundIo, ContextDeleter>;

struct DeviceDeleter {
    void operator()(SoundIoDevice* device) const noexcept { soundio_device_unref(device); }
};
using Device = std::unique_ptr<SoundIoDevice, DeviceDeleter>;

common::Result<Context> connect_host() {
    Context context(soundio_create());
    if (!context) {
        return common::Error{soundio_strerror(SoundIoErrorNoMem)};
    }
    context->app_name = "TessalineConnector";
    context->emit_rtprio_warning = ignore_rtprio_warning;
    // The default handler aborts the process.
    context->on_backend_disconnect = ignore_backend_disconnect;
    int last_error = SoundIoErrorBackendUnavailable;
    for (const SoundIoBackend host : host_order) {
        if (!soundio_have_backend(host)) {
            continue;
        }
        last_error = soundio_connect_backend(context.get(), host);
        if (last_error == SoundIoErrorNone) {
            soundio_flush_events(context.get());
            return context;
        }
    }
    return common::Error{std::string("no audio server: ") + soundio_strerror(last_error)};
}

// Raw devices bypass the sound server and would take the interface away from every other program.
bool is_listed_output(const SoundIoDevice& device) {
    return device.aim == SoundIoDeviceAimOutput && !device.is_raw && device.id != nullptr;
}

// The one rendering of a device's display text, for listing, saving and matching alike: the back end's
// human-readable name (PulseAudio: the sink's description). Empty when the device has none. Any user can
// name a sink: bytes that are not UTF-8 become U+FFFD here, so that the window shows, the settings file
// stores and the next start matches one and the same text.
std::string display_text(const SoundIoDevice& device) {
    return device.name != nullptr ? common::valid_utf8(device.name) : "";
}

SampleFormat to_sample_format(SoundIoFormat format) {
    switch (format) {
    case SoundIoFormatS8: return SampleFormat::I8;
    case SoundIoFormatU8: return SampleFormat::U8;
    case SoundIoFormatS16LE:
    case SoundIoFormatS16BE: return SampleFormat::I16;
    case SoundIoFormatU16LE:
    case SoundIoFormatU16BE: return SampleFormat::U16;
    case SoundIoFormatS24LE:
    case SoundIoFormatS24BE: return SampleFormat::I24;
    case SoundIoFormatU24LE:
    case SoundIoFormatU24BE: return SampleFormat::U24;
    case SoundIoFormatS32LE:
    case SoundIoFormatS32BE: return SampleFormat::I32;
    case SoundIoFormatU32LE:
    case SoundIoFormatU32BE: return SampleFormat::U32;
    case SoundIoFormatFloat32LE:
    case SoundIoFormatFloat32BE: return SampleFormat::F32;
    case SoundIoFormatFloat64LE:
    case SoundIoFormatFloat64BE: return SampleFormat::F64;
    default: return SampleFormat::Unknown;
    }
}

// The device's current rate and channel count; 32-bit float whenever the device takes it (the server
// converts), otherwise the device's own format, which the render state then refuses.
OutputConfig default_output_config(SoundIoDevice& device) {
    OutputConfig config;
    config.sample_rate = device.sample_rate_current > 0 ? static_cast<std::uint32_t>(device.sample_rate_current) : 0;
    config.channels =
        device.current_layout.channel_count > 0 ? static_cast<std::uint16_t>(device.current_layout.channel_count) : 0;
    config.format = soundio_device_supports_format(&device, SoundIoFormatFloat32NE)
                        ? SampleFormat::F32
                        : to_sample_format(device.current_format);
    return config;
}

}  // namespace

class AudioStreamImpl {
public:
    AudioStreamImpl(Context context, Device device, std::unique_ptr<RenderState> render, OutputConfig config)
        : context_(std::move(context)),
          device_(std::move(device)),
          render_(std::move(render)),
          config_(config),
          device_id_(device_->id),
          display_text_(display_text(*device_)),
          zero_latency_unknown_(context_->current_backend == SoundIoBackendPulseAudio) {}

    AudioStreamImpl(const AudioStreamImpl&) = delete;
    AudioStreamImpl& operator=(const AudioStreamImpl&) = delete;

    ~AudioStreamImpl() {
        end_on_frame_edge();
        stop_monitor();
        stop_watch();
        if (stream_ != nullptr) {
            soundio_outstream_destroy(stream_);
        }
        stop_error_watch();
        device_.reset();
        context_.reset();
    }

    common::Status open_and_start() {
        start_error_watch();
        stream_ = soundio_outstream_create(device_.get());
        if (stream_ == nullptr) {
            return common::Error{soundio_strerror(SoundIoErrorNoMem)};
        }
        stream_->format = SoundIoFormatFloat32NE;
        stream_->sample_rate = static_cast<int>(config_.sample_rate);
        stream_->layout = device_->current_layout;  // stream channel i is device channel i
        stream_->software_latency = requested_latency_s;
        stream_->name = "LTC";
        stream_->userdata = this;
        stream_->write_callback = &AudioStreamImpl::on_write;
        stream_->error_callback = &AudioStreamImpl::on_stream_error;
        stream_->underflow_callback = &AudioStreamImpl::on_underflow;
        if (const int error = soundio_outstream_open(stream_)) {
            return common::Error{soundio_strerror(error)};
        }
        if (stream_->layout_error != SoundIoErrorNone) {
            return common::Error{std::string("cannot keep the device's channel layout: ") +
                                 soundio_strerror(stream_->layout_error)};
        }
        // The largest period the server asks for is its whole buffer: room for that now, off the render thread.
        // (A server's figure beyond any sane buffer is not believed; such a period still grows the room.)
        const double period_s =
            stream_->software_latency > 0.0 ? std::min(stream_->software_latency, max_reserved_period_s) : 0.0;
        const auto period_frames =
            static_cast<std::size_t>(std::ceil(period_s * static_cast<double>(config_.sample_rate)));
        reserve_render_frames(*render_, period_frames);
        interleave_.reserve(period_frames * config_.channels);
        if (const int error = soundio_outstream_start(stream_)) {
            return common::Error{soundio_strerror(error)};
        }
        started_ = true;
        start_watch();
        if (render_->controls.monitor_tap) {
            start_monitor();
        }
        return common::success();
    }

    std::uint16_t channel_count() const { return config_.channels; }
    std::uint32_t sample_rate() const { return config_.sample_rate; }
    double buffer_latency_s() const { return stream_ != nullptr ? stream_->software_latency : 0.0; }
    double measured_latency_s() const { return measured_latency_s_.load(std::memory_order_relaxed); }

private:
    // Real-time thread: adapts the back end's buffers to one interleaved float buffer for render_audio.
    static void on_write(SoundIoOutStream* stream, int /*frame_count_min*/, int frame_count_max) {
        auto& self = *static_cast<AudioStreamImpl*>(stream->userdata);
        if (!self.priority_asked_) {
            self.priority_asked_ = true;
            ask_for_realtime_priority();
        }
        const int channels = stream->layout.channel_count;
        // How long the next sample written takes to be heard: the server's reading of its own timing, or not
        // a number where it has none. The render places such a buffer on its clock's own prediction.
        const double latency = self.read_latency_s(stream);
        if (std::isfinite(latency)) {
            self.measured_latency_s_.store(latency, std::memory_order_relaxed);
            self.last_latency_s_ = latency;
        }
        int frames_left = frame_count_max;
        while (frames_left > 0) {
            int frame_count = frames_left;
            SoundIoChannelArea* areas = nullptr;
            if (const int error = soundio_outstream_begin_write(stream, &areas, &frame_count)) {
                self.report_error(soundio_strerror(error));
                return;
            }
            if (frame_count <= 0 || areas == nullptr) {
                break;
            }
            const double written_s = static_cast<double>(frame_count_max - frames_left) / stream->sample_rate;
            self.write_areas(areas, channels, frame_count, latency + written_s);
            const int error = soundio_outstream_end_write(stream);
            if (error != SoundIoErrorNone && error != SoundIoErrorUnderflow) {
                self.report_error(soundio_strerror(error));
                return;
            }
            frames_left -= frame_count;
        }
    }

    // PulseAudio (and PipeWire's service of it) reads 0 before its first timing update of a stream, and
    // after the stream ran dry (a stall of the server): what is written then lies behind what the sink has
    // played already, a negative latency that it gives as 0. Neither says when the samples are heard.
    double read_latency_s(SoundIoOutStream* stream) const {
        double latency = 0.0;
        if (soundio_outstream_get_latency(stream, &latency) != SoundIoErrorNone ||
            (zero_latency_unknown_ && !(latency > 0.0))) {
            return std::numeric_limits<double>::quiet_NaN();
        }
        return latency;
    }

    void write_areas(SoundIoChannelArea* areas, int channels, int frame_count, double latency_s) {
        const std::size_t samples = static_cast<std::size_t>(frame_count) * static_cast<std::size_t>(channels);
        bool interleaved = true;
        for (int c = 0; c < channels; ++c) {
            interleaved = interleaved && areas[c].step == channels * static_cast<int>(sizeof(float)) &&
                          areas[c].ptr == areas[0].ptr + c * static_cast<int>(sizeof(float));
        }
        if (interleaved) {
            render_into({reinterpret_cast<float*>(areas[0].ptr), samples}, latency_s);
            return;
        }
        // Back ends with one buffer per channel (JACK) go through our own interleaved buffer, which grows
        // only for a buffer larger than any before it.
        if (interleave_.size() < samples) {
            interleave_.resize(samples);
        }
        const std::span<float> buffer(interleave_.data(), samples);
        render_into(buffer, latency_s);
        for (int f = 0; f < frame_count; ++f) {
            for (int c = 0; c < channels; ++c) {
                std::memcpy(areas[c].ptr + static_cast<std::ptrdiff_t>(f) * areas[c].step,
                            &buffer[static_cast<std::size_t>(f * channels + c)], sizeof(float));
            }
        }
    }

    void render_into(std::span<float> buffer, double latency_s) {
        if (silenced_.load(std::memory_order_relaxed)) {
            std::fill(buffer.begin(), buffer.end(), 0.0f);
            return;
        }
        const bool was_sounding = ltc_sounding(*render_);
        render_->ending = ending_.load(std::memory_order_relaxed);
        render_audio(*render_, buffer, latency_s);
        const bool sounding = ltc_sounding(*render_);
        const std::int64_t now_ns = steady_ns();
        const auto channels = static_cast<std::size_t>(std::max<int>(config_.channels, 1));
        const double known_latency_s = std::isfinite(latency_s) ? latency_s : last_latency_s_;
        const auto heard_after = [&](std::size_t frames) {
            const double heard_s = std::max(known_latency_s, 0.0) + static_cast<double>(frames) / config_.sample_rate;
            return now_ns + static_cast<std::int64_t>(heard_s * 1e9);
        };
        if (was_sounding && !sounding) {
            // The LTC ended in this buffer: its last sound is the frame's edge.
            const auto last = std::find_if(buffer.rbegin(), buffer.rend(), [](float x) { return x != 0.0f; });
            last_heard_ns_ = heard_after(static_cast<std::size_t>(buffer.rend() - last) / channels);
        } else if (sounding) {
            last_heard_ns_ = heard_after(buffer.size() / channels);
        }
        if (render_->ending && !sounding && !ended_.load(std::memory_order_relaxed)) {
            heard_until_ns_.store(last_heard_ns_, std::memory_order_relaxed);
            ended_.store(true, std::memory_order_release);
        }
    }

    // Before the stream closes (on the thread that closes it): the LTC ends on a frame edge, and what was
    // written up to that edge plays out on the device, rather than a frame cut short when the stream goes.
    // Bounded: at most a frame and a period for the edge, then the device's latency and a frame.
    void end_on_frame_edge() {
        if (stream_ == nullptr || silenced_.load(std::memory_order_relaxed) || !started_) {
            return;
        }
        ending_.store(true, std::memory_order_relaxed);
        const auto asked = std::chrono::steady_clock::now();
        while (!ended_.load(std::memory_order_acquire) && std::chrono::steady_clock::now() - asked < max_edge_wait) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (!ended_.load(std::memory_order_acquire)) {
            return;  // the server stopped asking for samples: nothing more will be heard anyway
        }
        const std::int64_t wait_ns = std::clamp<std::int64_t>(
            heard_until_ns_.load(std::memory_order_relaxed) + drain_margin_ns - steady_ns(), 0, max_drain_ns);
        std::this_thread::sleep_for(std::chrono::nanoseconds(wait_ns));
    }

    static std::int64_t steady_ns() {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }

    // A failed stream, a lost server or a vanished device: one log line, silence from then on. The stream
    // is neither stopped nor restarted; the user chooses a device again. Called on the render thread too,
    // so it only stores the back end's static error text and wakes the error watch, which logs.
    void report_error(const char* text) {
        silenced_.store(true, std::memory_order_relaxed);
        const char* none = nullptr;
        if (error_text_.compare_exchange_strong(none, text)) {
            error_raised_.store(error_raised, std::memory_order_release);
            error_raised_.notify_one();
        }
    }

    // The server ran out of samples (its thread, or the render thread): counted for the decoder on the
    // output, which groups the reports of one stall into one underrun.
    static void on_underflow(SoundIoOutStream* stream) {
        if (const auto& tap = static_cast<AudioStreamImpl*>(stream->userdata)->render_->controls.tap) {
            tap->underflows.fetch_add(1, std::memory_order_relaxed);
        }
    }

    static void on_stream_error(SoundIoOutStream* stream, int error) {
        static_cast<AudioStreamImpl*>(stream->userdata)->report_error(soundio_strerror(error));
    }

    // The error watch: a thread of its own that waits for the first error and logs it, so that the render
    // thread never formats, allocates or waits on a blocked standard output.
    void start_error_watch() {
        error_watch_ = std::thread([this] {
            error_raised_.wait(error_none, std::memory_order_acquire);
            if (error_raised_.load(std::memory_order_acquire) != error_raised) {
                return;  // the stream is going
            }
            const char* text = error_text_.load(std::memory_order_acquire);
            if (const auto& status = render_->controls.status) {
                status->stream_error.store(
                    text == device_gone ? live::OutputStreamError::device_gone : live::OutputStreamError::failed,
                    std::memory_order_relaxed);
            }
            if (text == device_gone) {
                common::logger(common::target_app)
                    ->error("audio stream error: output device \"{}\" is gone; its stream plays silence",
                            common::loggable_name(display_text_));
            } else {
                common::logger(common::target_app)->error("audio stream error: {}", text);
            }
        });
    }

    void stop_error_watch() {
        if (!error_watch_.joinable()) {
            return;
        }
        int none = error_none;
        if (error_raised_.compare_exchange_strong(none, error_stopping)) {
            error_raised_.notify_one();
        }
        error_watch_.join();
    }

    // The watch runs libsoundio's event loop for this stream's own connection, so that a lost server and
    // changes of the device list arrive. PulseAudio moves the stream of a removed sink to the default
    // sink, which would put LTC on the user's speakers: a stream whose device is gone plays silence.
    void start_watch() {
        context_->userdata = this;
        context_->on_devices_change = &AudioStreamImpl::on_devices_change;
        context_->on_backend_disconnect = &AudioStreamImpl::on_backend_disconnect;
        watcher_ = std::thread([this] {
            while (!stopping_.load()) {
                soundio_wait_events(context_.get());
            }
            watcher_done_.store(true);
        });
    }

    void stop_watch() {
        if (!watcher_.joinable()) {
            return;
        }
        stopping_.store(true);
        // A wake-up sent just before the watcher starts waiting is lost, so keep sending until it is out.
        while (!watcher_done_.load()) {
            soundio_wakeup(context_.get());
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        watcher_.join();
    }

    static void on_devices_change(SoundIo* context) {
        auto& self = *static_cast<AudioStreamImpl*>(context->userdata);
        const int count = soundio_output_device_count(context);
        for (int i = 0; i < count; ++i) {
            const Device device(soundio_get_output_device(context, i));
            if (device && is_listed_output(*device) && self.device_id_ == device->id) {
                return;
            }
        }
        self.report_error(device_gone);
    }

    static void on_backend_disconnect(SoundIo* context, int error) {
        static_cast<AudioStreamImpl*>(context->userdata)->report_error(soundio_strerror(error));
    }

    // The audio server's monitor of this device, recorded for the decoder on what the card played: one
    // channel (the first that carries LTC) of the device's monitor source, where the server has one.
    void start_monitor() {
        auto& tap = *render_->controls.monitor_tap;
        const std::string monitor_id = device_id_ + ".monitor";
        const int count = soundio_input_device_count(context_.get());
        for (int i = 0; i < count && !monitor_device_; ++i) {
            Device candidate(soundio_get_input_device(context_.get(), i));
            if (candidate && candidate->id != nullptr && monitor_id == candidate->id) {
                monitor_device_ = std::move(candidate);
            }
        }
        const auto none = [&](const std::string& why) {
            tap.monitor.store(verify::OutputTap::Monitor::none, std::memory_order_relaxed);
            common::logger(common::target_app)->warn("verify_monitor: {}; only what the program plays is decoded", why);
        };
        if (!monitor_device_) {
            none("the audio server offers no monitor of \"" + common::loggable_name(display_text_) + "\"");
            return;
        }
        monitor_ = soundio_instream_create(monitor_device_.get());
        if (monitor_ == nullptr) {
            none("no memory for the monitor's stream");
            return;
        }
        const std::uint64_t mask = render_->controls.channel_mask->load(std::memory_order_relaxed);
        monitor_channel_ = mask != 0 ? std::countr_zero(mask) : 0;
        monitor_->format = SoundIoFormatFloat32NE;
        monitor_->sample_rate = static_cast<int>(config_.sample_rate);
        monitor_->layout = monitor_device_->current_layout;
        monitor_->software_latency = 0.05;
        monitor_->name = "LTC check";
        monitor_->userdata = this;
        monitor_->read_callback = &AudioStreamImpl::on_monitor_read;
        monitor_->error_callback = [](SoundIoInStream*, int) {};
        if (const int error = soundio_instream_open(monitor_); error != SoundIoErrorNone) {
            none(std::string("the monitor does not open: ") + soundio_strerror(error));
            soundio_instream_destroy(std::exchange(monitor_, nullptr));
            return;
        }
        if (monitor_channel_ >= monitor_->layout.channel_count) {
            monitor_channel_ = 0;
        }
        monitor_mono_.resize(static_cast<std::size_t>(std::ceil(4.0 * config_.sample_rate)));
        monitor_clock_ = timesync::make_sample_clock(static_cast<double>(config_.sample_rate));
        monitor_stream_ = tap.streams.fetch_add(1, std::memory_order_relaxed) + 1;
        if (const int error = soundio_instream_start(monitor_); error != SoundIoErrorNone) {
            none(std::string("the monitor does not start: ") + soundio_strerror(error));
            soundio_instream_destroy(std::exchange(monitor_, nullptr));
            return;
        }
        tap.monitor.store(verify::OutputTap::Monitor::recording, std::memory_order_relaxed);
        common::logger(common::target_app)
            ->info("verify_monitor: decoding what \"{}\" plays, from its monitor (channel {})",
                   common::loggable_name(display_text_), monitor_channel_ + 1);
    }

    void stop_monitor() {
        if (monitor_ != nullptr) {
            soundio_instream_destroy(std::exchange(monitor_, nullptr));
        }
        monitor_device_.reset();
    }

    // The recording thread: one channel of what the server read from the monitor, with its record.
    static void on_monitor_read(SoundIoInStream* stream, int /*frame_count_min*/, int frame_count_max) {
        auto& self = *static_cast<AudioStreamImpl*>(stream->userdata);
        const auto& controls = self.render_->controls;
        const double us_per_sample = 1e6 / stream->sample_rate;
        // The newest of what waits was recorded about now, so the first of it that long before; a delay-locked
        // loop over the sample count smooths the callbacks' jitter, as for the output.
        const double first_heard_us =
            timesync::track_sample_time(self.monitor_clock_, self.monitor_samples_,
                                        static_cast<double>(timesync::now_us()) - frame_count_max * us_per_sample);
        int read = 0;
        while (read < frame_count_max) {
            int frames = std::min(frame_count_max - read, static_cast<int>(self.monitor_mono_.size()));
            SoundIoChannelArea* areas = nullptr;
            if (soundio_instream_begin_read(stream, &areas, &frames) != SoundIoErrorNone || frames <= 0) {
                return;
            }
            const std::span<float> mono(self.monitor_mono_.data(), static_cast<std::size_t>(frames));
            for (int i = 0; i < frames; ++i) {
                float value = 0.0f;  // a hole in the recording is silence
                if (areas != nullptr) {
                    std::memcpy(&value,
                                areas[self.monitor_channel_].ptr +
                                    static_cast<std::ptrdiff_t>(i) * areas[self.monitor_channel_].step,
                                sizeof value);
                }
                mono[static_cast<std::size_t>(i)] = value;
            }
            soundio_instream_end_read(stream);
            const verify::TapBlock block =
                monitor_block(controls, timesync::now_us(), self.monitor_samples_, static_cast<std::uint32_t>(frames),
                              first_heard_us + read * self.monitor_clock_.us_per_sample,
                              self.monitor_clock_.us_per_sample, self.monitor_stream_);
            verify::tap_block(*controls.monitor_tap, block, mono);
            self.monitor_samples_ += static_cast<std::uint64_t>(frames);
            read += frames;
        }
    }

    Device monitor_device_;
    SoundIoInStream* monitor_ = nullptr;
    int monitor_channel_ = 0;
    std::uint32_t monitor_stream_ = 0;
    std::uint64_t monitor_samples_ = 0;  // recording thread only, as is its clock
    timesync::SampleClock monitor_clock_;
    std::vector<float> monitor_mono_;

    Context context_;
    Device device_;
    SoundIoOutStream* stream_ = nullptr;
    std::unique_ptr<RenderState> render_;
    OutputConfig config_;
    std::string device_id_;
    std::string display_text_;
    std::vector<float> interleave_;
    std::atomic<double> measured_latency_s_{0.0};
    // Whether the back end reads 0 where it does not know the latency; the last latency it did know (render
    // thread only).
    bool zero_latency_unknown_ = false;
    double last_latency_s_ = 0.0;
    static_assert(std::atomic<double>::is_always_lock_free);
    std::atomic<bool> silenced_{false};
    // The close asks the render to end on a frame edge; the render says it has.
    std::atomic<bool> ending_{false};
    std::atomic<bool> ended_{false};
    std::atomic<std::int64_t> heard_until_ns_{0};  // steady clock: when the frame edge is heard
    std::int64_t last_heard_ns_ = 0;               // render thread only: when the LTC written last is heard
    bool started_ = false;                         // the stream was started (the closing thread's own)
    bool priority_asked_ = false;                  // render thread only
    // The first error's text (the back end's static strings, or device_gone) and the watch's wake-up.
    static constexpr char device_gone[] = "device gone";
    static constexpr int error_none = 0;
    static constexpr int error_raised = 1;
    static constexpr int error_stopping = 2;
    std::atomic<const char*> error_text_{nullptr};
    std::atomic<int> error_raised_{error_none};
    static_assert(std::atomic<const char*>::is_always_lock_free && std::atomic<int>::is_always_lock_free);
    std::thread error_watch_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> watcher_done_{false};
    std::thread watcher_;
};

void AudioStreamImplDeleter::operator()(AudioStreamImpl* stream) const noexcept { delete stream; }

namespace backend {

common::Result<std::vector<OutputDevice>> enumerate_output_devices() {
    auto context = connect_host();
    if (!context) {
        return context.error();
    }
    std::vector<OutputDevice> devices;
    const int count = soundio_output_device_count(context->get());
    if (count < 0) {
        return common::Error{"the audio server has no device list"};
    }
    for (int i = 0; i < count; ++i) {
        const Device device(soundio_get_output_device(context->get(), i));
        if (!device || !is_listed_output(*device) || device->name == nullptr) {
            continue;
        }
        devices.push_back(OutputDevice{display_text(*device), device->id,
                                       static_cast<std::uint16_t>(std::max(device->current_layout.channel_count, 0))});
    }
    return devices;
}

common::Result<AudioStreamHandle> start_stream(const OutputDevice& wanted, AudioControls controls) {
    auto context = connect_host();
    if (!context) {
        return context.error();
    }
    Device device;
    const int count = soundio_output_device_count(context->get());
    for (int i = 0; i < count && !device; ++i) {
        Device candidate(soundio_get_output_device(context->get(), i));
        if (candidate && is_listed_output(*candidate) && wanted.id == candidate->id) {
            device = std::move(candidate);
        }
    }
    if (!device) {
        return common::Error{"output device \"" + common::loggable_name(wanted.display_text) +
                             "\" is no longer available"};
    }
    if (device->probe_error != SoundIoErrorNone) {
        return common::Error{soundio_strerror(device->probe_error)};
    }
    const OutputConfig config = default_output_config(*device);
    if (config.sample_rate == 0 || config.channels == 0) {
        return common::Error{"the device reports no default output configuration"};
    }
    auto render = prepare_render_state(config, std::move(controls));
    if (!render) {
        return render.error();
    }
    AudioStreamHandle stream(
        new AudioStreamImpl(std::move(context.value()), std::move(device), std::move(render.value()), config));
    if (auto started = stream->open_and_start(); !started) {
        return started.error();
    }
    return stream;
}

std::uint16_t channel_count(const AudioStreamImpl& stream) { return stream.channel_count(); }
std::uint32_t sample_rate(const AudioStreamImpl& stream) { return stream.sample_rate(); }
double buffer_latency_s(const AudioStreamImpl& stream) { return stream.buffer_latency_s(); }
double measured_latency_s(const AudioStreamImpl& stream) { return stream.measured_latency_s(); }

}  // namespace backend

}  // namespace app
