// The audio output on a real PulseAudio server with null sinks (started by scripts/test-services):
// devices by display text, LTC recorded from a sink's monitor and decoded, and a sink that disappears.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <soundio/soundio.h>

#include "app/audio/audio_output.hpp"
#include "common/logging.hpp"
#include "support/log_capture.hpp"
#include "support/ltc_decode.hpp"
#include "support/private_pulse.hpp"
#include "support/test_audio_server.hpp"
#include "timesync/clock.hpp"

extern char** environ;

// The back end's write entry, wrapped for this test binary: counts the render thread's buffers and fails
// one on demand, the way a server that loses a stream does.
namespace {
std::atomic<long> begin_write_calls{0};
std::atomic<bool> fail_next_begin_write{false};
}  // namespace

extern "C" int soundio_outstream_begin_write(SoundIoOutStream* stream, SoundIoChannelArea** areas, int* frames) {
    using BeginWrite = int (*)(SoundIoOutStream*, SoundIoChannelArea**, int*);
    static const auto next = reinterpret_cast<BeginWrite>(dlsym(RTLD_NEXT, "soundio_outstream_begin_write"));
    begin_write_calls.fetch_add(1);
    if (fail_next_begin_write.exchange(false)) {
        return SoundIoErrorStreaming;
    }
    return next(stream, areas, frames);
}

namespace {

using namespace std::chrono_literals;

constexpr double rate = 48000;
constexpr const char* stereo_text = "Tessaline Test Stereo";
constexpr const char* eight_text = "Tessaline Test 8ch";

std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

// The test server's devices and one of them by its text; the server must answer.
std::vector<std::string> list_devices() {
    auto texts = app::list_output_devices();
    if (!texts) {
        ADD_FAILURE() << texts.error_text();
        return {};
    }
    return std::move(texts.value());
}

std::optional<app::OutputDevice> find_device(std::string_view text) {
    auto found = app::find_output_device(text);
    if (!found) {
        ADD_FAILURE() << found.error_text();
        return std::nullopt;
    }
    return std::move(found.value());
}

// Skips when no test server runs (the test command always starts both).
#define REQUIRE_TEST_SERVER()                                                                       \
    do {                                                                                            \
        if (!test_support::use_test_audio_server() || env("TESSALINE_TEST_SINK_8CH").empty())       \
            GTEST_SKIP() << "no test audio server: source scripts/test-services/pulseaudio.sh (or " \
                            "pipewire.sh) first";                                                   \
    } while (0)

// Runs a program to completion and returns its standard output (its complaints are dropped).
std::string run(std::vector<std::string> args) {
    int out[2];
    if (pipe(out) != 0)
        return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    std::string text;
    char chunk[512];
    ssize_t n = 0;
    while (spawned == 0 && (n = read(out[0], chunk, sizeof chunk)) > 0)
        text.append(chunk, static_cast<std::size_t>(n));
    close(out[0]);
    if (spawned == 0)
        waitpid(pid, nullptr, 0);
    return text;
}

// parec on a sink's monitor, raw float samples in the sink's own channel map (parec remixes otherwise).
class Recorder {
public:
    Recorder(const std::string& sink, int channels, const std::string& channel_map) : channels_(channels) {
        int out[2];
        EXPECT_EQ(pipe(out), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        std::vector<std::string> args = {"parec",
                                         "--device=" + sink + ".monitor",
                                         "--format=float32le",
                                         "--rate=48000",
                                         "--channels=" + std::to_string(channels),
                                         "--channel-map=" + channel_map,
                                         "--raw",
                                         "--latency-msec=20"};
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        EXPECT_EQ(posix_spawnp(&pid_, "parec", &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        fd_ = out[0];
        reader_ = std::thread([this] {
            std::vector<char> bytes(1 << 16);
            ssize_t n = 0;
            while ((n = read(fd_, bytes.data(), bytes.size())) > 0)
                raw_.insert(raw_.end(), bytes.begin(), bytes.begin() + n);
        });
    }

    ~Recorder() { stop(); }

    // Interleaved samples recorded so far; ends the recording.
    std::vector<float> stop() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            reader_.join();
            waitpid(pid_, nullptr, 0);
            close(fd_);
            pid_ = 0;
        }
        std::vector<float> samples(raw_.size() / sizeof(float));
        std::memcpy(samples.data(), raw_.data(), samples.size() * sizeof(float));
        return samples;
    }

    int channels() const { return channels_; }

private:
    int channels_;
    pid_t pid_ = 0;
    int fd_ = -1;
    std::thread reader_;
    std::vector<char> raw_;
};

std::vector<float> channel(const std::vector<float>& interleaved, int channels, int c) {
    std::vector<float> out;
    out.reserve(interleaved.size() / static_cast<std::size_t>(channels));
    for (std::size_t i = static_cast<std::size_t>(c); i < interleaved.size(); i += static_cast<std::size_t>(channels))
        out.push_back(interleaved[i]);
    return out;
}

// A live link stand-in: 25 fps timecode and its timeline that follow the process clock, anchored 25 times
// a second while publishing (the way received payloads update the shared record).
class LiveSource {
public:
    static constexpr std::uint64_t start_position_us = 10ull * 3600 * 1'000'000;  // 10:00:00:00

    explicit LiveSource(std::shared_ptr<live::LiveTimecodeState> live) : live_(std::move(live)) {
        origin_us_ = timesync::now_us();
        publish_now();
        thread_ = std::thread([this] {
            while (!stop_) {
                if (publishing_)
                    publish_now();
                std::this_thread::sleep_for(40ms);
            }
        });
    }
    ~LiveSource() {
        stop_ = true;
        thread_.join();
    }
    void set_publishing(bool on) { publishing_ = on; }

    // The live position at a process-clock reading.
    std::uint64_t position_at(std::uint64_t now_us) const { return start_position_us + (now_us - origin_us_); }

private:
    void publish_now() {
        const std::uint64_t now = timesync::now_us();
        const std::uint64_t position = position_at(now);
        const std::uint64_t frame = position / 40'000;
        live_->readout_fps.store(25);
        live_->last_tc_us.store(position);
        live_->last_update_us.store(now);
        live_->display_timecode.store(live::pack_timecode(
            {static_cast<std::uint8_t>(frame / 25 / 3600 % 24), static_cast<std::uint8_t>(frame / 25 / 60 % 60),
             static_cast<std::uint8_t>(frame / 25 % 60), static_cast<std::uint8_t>(frame % 25)}));
        live_->ltc_timeline.store(
            live::SourceTimeline{now, static_cast<double>(position) * 25e-6, 25e-6, 25.0, 25, false, now});
    }

    std::shared_ptr<live::LiveTimecodeState> live_;
    std::uint64_t origin_us_ = 0;
    std::atomic<bool> publishing_{true};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

struct Controls {
    std::shared_ptr<live::LiveTimecodeState> live = std::make_shared<live::LiveTimecodeState>();
    std::shared_ptr<live::MuteCell> mute = std::make_shared<live::MuteCell>(false);
    std::shared_ptr<live::ChannelMaskCell> mask = std::make_shared<live::ChannelMaskCell>(1);
    std::shared_ptr<live::GainCell> gain = std::make_shared<live::GainCell>(1.0f);
};

common::Result<app::StartedStream> start(const app::OutputDevice& device, const Controls& c) {
    return app::start_audio_stream(device, app::AudioControls{c.live, c.mute, c.mask, c.gain});
}

struct DecodedFrame {
    std::int64_t frame_index;  // frames since 00:00:00:00 at 25 fps
    std::int64_t start_sample;
};

std::vector<DecodedFrame> decode(const std::vector<float>& mono) {
    std::vector<DecodedFrame> frames;
    for (const auto& f : test_support::decode_ltc(mono, 1920)) {
        frames.push_back({f.label_index(25), f.start_sample});
    }
    return frames;
}

// Stretches of a mono signal that carry LTC, with gaps shorter than `bridge` (an underrun on a busy
// machine) closed.
struct Stretch {
    std::size_t begin, end;  // samples
};

std::vector<Stretch> ltc_stretches(const std::vector<float>& mono, std::size_t bridge) {
    constexpr std::size_t block = 480;
    std::vector<Stretch> stretches;
    for (std::size_t at = 0; at + block <= mono.size(); at += block) {
        float peak = 0;
        for (std::size_t i = at; i < at + block; ++i)
            peak = std::max(peak, std::fabs(mono[i]));
        if (peak < 0.1f)
            continue;
        if (!stretches.empty() && at - stretches.back().end <= bridge) {
            stretches.back().end = at + block;
        } else {
            stretches.push_back({at, at + block});
        }
    }
    return stretches;
}

// Each run talks to the server it is registered for, so that the PipeWire run does not quietly test the
// PulseAudio server a second time.
TEST(AudioServer, TalksToTheServerOfItsRun) {
    REQUIRE_TEST_SERVER();
    const std::string info = run({"pactl", "info"});
    const bool on_pipewire = info.find("on PipeWire") != std::string::npos;
    EXPECT_EQ(on_pipewire, env("TESSALINE_TEST_AUDIO_SERVER") == "pipewire") << info;
}

TEST(AudioServer, ListsOutputDevicesByDisplayTextAndFindsThemByIt) {
    REQUIRE_TEST_SERVER();
    const auto texts = list_devices();
    EXPECT_NE(std::find(texts.begin(), texts.end(), stereo_text), texts.end());
    EXPECT_NE(std::find(texts.begin(), texts.end(), eight_text), texts.end());
    for (const auto& text : texts) {
        EXPECT_EQ(text.find("Monitor"), std::string::npos) << "a monitor is not an output: " << text;
    }

    const auto eight = find_device(eight_text);
    ASSERT_TRUE(eight.has_value());
    EXPECT_EQ(eight->display_text, eight_text);
    EXPECT_EQ(eight->channel_count, 8);
    EXPECT_EQ(eight->id, env("TESSALINE_TEST_SINK_8CH"));

    // Exact, case-sensitive, untrimmed.
    EXPECT_FALSE(find_device("tessaline test 8ch").has_value());
    EXPECT_FALSE(find_device(std::string(eight_text) + " ").has_value());
    EXPECT_FALSE(find_device("").has_value());
}

// The buffer rides out a busy machine but stays far below libsoundio's default of about 2 s, which would
// make mute and gain that late.
TEST(AudioServer, StreamOpensInTheDeviceConfigurationWithABoundedBuffer) {
    REQUIRE_TEST_SERVER();
    const auto stereo = find_device(stereo_text);
    ASSERT_TRUE(stereo.has_value());
    Controls controls;
    auto started = start(*stereo, controls);
    ASSERT_TRUE(started.ok()) << started.error_text();
    EXPECT_EQ(started->channel_count, 2);
    EXPECT_EQ(started->stream.sample_rate(), 48000u);
    EXPECT_GT(started->stream.buffer_latency_s(), 0.0);
    EXPECT_LT(started->stream.buffer_latency_s(), 0.25);

    // A device that went away between the lookup and the start.
    app::OutputDevice gone = *stereo;
    gone.id = "tessaline_no_such_sink";
    auto refused = start(gone, controls);
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error_text().find(stereo_text), std::string::npos) << refused.error_text();
}

TEST(AudioServer, LtcFollowsTheLiveTimecodeOnTheMaskedChannelsAndFallsSilentWhenStaleOrMuted) {
    REQUIRE_TEST_SERVER();
    const auto device = find_device(eight_text);
    ASSERT_TRUE(device.has_value());
    Controls controls;
    controls.mask->store(0b00100100);  // channels 2 and 5
    controls.gain->store(0.5f);

    Recorder recorder(env("TESSALINE_TEST_SINK_8CH"), 8, env("TESSALINE_TEST_SINK_8CH_MAP"));
    std::this_thread::sleep_for(2s);  // an idle null sink takes a while to take on a new client
    {
        LiveSource source(controls.live);
        auto started = start(*device, controls);
        ASSERT_TRUE(started.ok()) << started.error_text();
        ASSERT_EQ(started->channel_count, 8);
        std::this_thread::sleep_for(3s);
        source.set_publishing(false);  // the link goes quiet: stale after 200 ms
        std::this_thread::sleep_for(2s);
        source.set_publishing(true);
        std::this_thread::sleep_for(2500ms);
        controls.mute->store(true);
        std::this_thread::sleep_for(2s);
        controls.mute->store(false);
        std::this_thread::sleep_for(2500ms);
    }
    std::this_thread::sleep_for(300ms);
    const auto recording = recorder.stop();
    ASSERT_GT(recording.size(), static_cast<std::size_t>(8 * rate * 12)) << "parec recorded too little";

    // LTC on channels 2 and 5 only, the same signal on both, at half scale.
    for (int c : {0, 1, 3, 4, 6, 7}) {
        const auto other = channel(recording, 8, c);
        const float loudest = std::fabs(*std::max_element(
            other.begin(), other.end(), [](float a, float b) { return std::fabs(a) < std::fabs(b); }));
        EXPECT_LT(loudest, 1e-6f) << "channel " << c << " is not in the mask";
    }
    const auto ltc = channel(recording, 8, 2);
    const auto twin = channel(recording, 8, 5);
    float difference = 0;
    float peak = 0;
    for (std::size_t i = 0; i < ltc.size(); ++i) {
        difference = std::max(difference, std::fabs(ltc[i] - twin[i]));
        peak = std::max(peak, std::fabs(ltc[i]));
    }
    EXPECT_LT(difference, 1e-6f);
    EXPECT_GT(peak, 0.45f);
    EXPECT_LE(peak, 0.5f);

    // Three stretches of LTC (fresh, fresh again, unmuted) parted by the stale and the muted silence.
    const auto stretches = ltc_stretches(ltc, static_cast<std::size_t>(0.25 * rate));
    ASSERT_EQ(stretches.size(), 3u) << "expected LTC, silence (stale), LTC, silence (muted), LTC";
    for (std::size_t i = 0; i < stretches.size(); ++i) {
        EXPECT_GT(stretches[i].end - stretches[i].begin, static_cast<std::size_t>(1.0 * rate)) << "stretch " << i;
        if (i > 0) {
            const std::size_t gap = stretches[i].begin - stretches[i - 1].end;
            EXPECT_GT(gap, static_cast<std::size_t>(1.2 * rate)) << "silence before stretch " << i;
            for (std::size_t s = stretches[i - 1].end + 480; s + 480 < stretches[i].begin; ++s) {
                ASSERT_EQ(ltc[s], 0.0f) << "silence is exact zeros, sample " << s;
            }
        }
    }

    // Decoded, the LTC is consecutive frames whose timecode keeps one fixed offset from the moment they
    // were recorded: it follows the live timecode in real time, and after the stale and the muted
    // silence it resumes where real time has got to, not where it stopped.
    const auto frames = decode(ltc);
    ASSERT_GT(frames.size(), 150u);
    std::vector<double> offsets_ms;
    std::size_t consecutive = 0;
    std::size_t neighbours = 0;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        offsets_ms.push_back(static_cast<double>(frames[i].frame_index) * 40.0 -
                             static_cast<double>(frames[i].start_sample) * 1000.0 / rate);
        if (i > 0 && std::llabs(frames[i].start_sample - frames[i - 1].start_sample - 1920) < 40) {
            ++neighbours;
            consecutive += frames[i].frame_index == frames[i - 1].frame_index + 1 ? 1 : 0;
        }
    }
    EXPECT_GT(consecutive, neighbours * 9 / 10) << consecutive << " of " << neighbours << " neighbours";
    std::vector<double> sorted = offsets_ms;
    std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() / 2), sorted.end());
    const double median = sorted[sorted.size() / 2];
    std::size_t on_time = 0;
    for (double o : offsets_ms)
        on_time += std::fabs(o - median) <= 80.0 ? 1 : 0;
    EXPECT_GT(on_time, offsets_ms.size() * 9 / 10) << on_time << " of " << offsets_ms.size() << " frames on time";
    std::printf("decoded %zu frames: %zu of %zu neighbours consecutive, %zu on time (offset %.1f ms)\n", frames.size(),
                consecutive, neighbours, on_time, median);
    for (const auto& stretch : stretches) {
        std::size_t inside = 0;
        std::size_t inside_on_time = 0;
        for (std::size_t i = 0; i < frames.size(); ++i) {
            const auto at = static_cast<std::size_t>(frames[i].start_sample);
            if (at < stretch.begin || at >= stretch.end)
                continue;
            ++inside;
            inside_on_time += std::fabs(offsets_ms[i] - median) <= 80.0 ? 1 : 0;
        }
        EXPECT_GT(inside, 20u) << "stretch at " << stretch.begin;
        EXPECT_GT(inside_on_time, inside * 8 / 10) << "stretch at " << stretch.begin;
    }
}

TEST(AudioServer, ARemovedSinkLogsOnceAndItsStreamPlaysSilenceWhereverTheServerMovesIt) {
    REQUIRE_TEST_SERVER();
    const std::string suffix = std::to_string(getpid());
    const std::string sink = "tessaline_gone_" + suffix;
    const std::string text = "Tessaline Test Gone " + suffix;
    const std::string module = run({"pactl", "load-module", "module-null-sink", "sink_name=" + sink, "format=float32le",
                                    "rate=48000", "channels=2", "channel_map=front-left,front-right",
                                    "sink_properties='device.description=\"" + text + "\"'"});
    ASSERT_FALSE(module.empty());
    const auto device = find_device(text);
    ASSERT_TRUE(device.has_value());

    test_support::LogCapture log(common::target_app);
    Controls controls;
    LiveSource source(controls.live);
    std::vector<float> moved_to;
    {
        auto started = start(*device, controls);
        ASSERT_TRUE(started.ok()) << started.error_text();
        std::this_thread::sleep_for(1s);
        // The server moves the stream of a removed sink to its default sink, the stereo test sink.
        Recorder recorder(env("TESSALINE_TEST_SINK_STEREO"), 2, "front-left,front-right");
        std::this_thread::sleep_for(2s);
        run({"pactl", "unload-module", module.substr(0, module.find_first_of("\r\n"))});
        for (int i = 0; i < 100 && log.messages().empty(); ++i)
            std::this_thread::sleep_for(50ms);
        std::this_thread::sleep_for(3s);
        moved_to = recorder.stop();
    }
    std::this_thread::sleep_for(200ms);  // the program goes on after the stream is dropped

    const auto lines = log.lines();
    EXPECT_EQ(lines.size(), 1u);
    if (!lines.empty()) {
        EXPECT_EQ(lines[0].level, spdlog::level::err);
        EXPECT_EQ(lines[0].message.rfind("audio stream error: ", 0), 0u) << lines[0].message;
        EXPECT_NE(lines[0].message.find(text), std::string::npos) << lines[0].message;
    }

    // At most what was already buffered when the sink went may reach the default sink.
    // The monitor of an idle sink may take up to two seconds to deliver; the last seconds are what counts.
    ASSERT_GT(moved_to.size(), static_cast<std::size_t>(2 * rate * 2));
    const auto left = channel(moved_to, 2, 0);
    const auto loud =
        static_cast<std::size_t>(std::count_if(left.begin(), left.end(), [](float x) { return std::fabs(x) > 1e-6f; }));
    EXPECT_LT(loud, static_cast<std::size_t>(0.25 * rate)) << "LTC reached the default sink";
    const auto tail_begin = left.end() - static_cast<std::ptrdiff_t>(rate);
    EXPECT_TRUE(std::all_of(tail_begin, left.end(), [](float x) { return x == 0.0f; }));
}

TEST(AudioServer, ALostServerLogsOnceAndTheProgramGoesOn) {
    REQUIRE_TEST_SERVER();
    test_support::LogCapture log(common::target_app);
    {
        test_support::PrivatePulse server("lost", {"Tessaline Test Lost"});
        ASSERT_TRUE(server.running());
        const auto device = find_device("Tessaline Test Lost");
        ASSERT_TRUE(device.has_value());
        Controls controls;
        LiveSource source(controls.live);
        auto started = start(*device, controls);
        ASSERT_TRUE(started.ok()) << started.error_text();
        std::this_thread::sleep_for(1s);
        server.kill_now();
        for (int i = 0; i < 100 && log.messages().empty(); ++i)
            std::this_thread::sleep_for(50ms);
        std::this_thread::sleep_for(1s);  // no second report
    }                                     // the stream on the dead server is dropped here
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, spdlog::level::err);
    EXPECT_EQ(lines[0].message.rfind("audio stream error: ", 0), 0u) << lines[0].message;

    // The program carries on with the other server.
    const auto texts = list_devices();
    EXPECT_NE(std::find(texts.begin(), texts.end(), stereo_text), texts.end());
}

// With the server gone, listing and finding devices say that it did not answer, not that there is no
// such device.
TEST(AudioServer, AServerThatIsGoneIsNamedAsSuch) {
    REQUIRE_TEST_SERVER();
    test_support::PrivatePulse server("gone", {"Tessaline Test Gone"});
    ASSERT_TRUE(server.running());
    ASSERT_TRUE(find_device("Tessaline Test Gone").has_value());
    server.kill_now();
    const auto listed = app::list_output_devices();
    if (listed.ok()) {
        GTEST_SKIP() << "another audio system of this machine answered";
    }
    const auto found = app::find_output_device("Tessaline Test Gone");
    ASSERT_FALSE(found.ok());
    for (const std::string& text : {listed.error_text(), found.error_text()}) {
        EXPECT_EQ(text.rfind(std::string(app::server_did_not_answer) + ": ", 0), 0u) << text;
    }
}

// Standard output that nobody reads: a full pipe in its place, so that every write to it blocks until
// release() drains it and puts the real one back.
class BlockedStdout {
public:
    BlockedStdout() {
        std::fflush(stdout);
        saved_ = dup(STDOUT_FILENO);
        EXPECT_EQ(pipe(pipe_), 0);
        fcntl(pipe_[1], F_SETFL, O_NONBLOCK);
        const std::vector<char> filler(4096, 'x');
        while (write(pipe_[1], filler.data(), filler.size()) > 0) {
        }
        fcntl(pipe_[1], F_SETFL, 0);
        dup2(pipe_[1], STDOUT_FILENO);
    }
    ~BlockedStdout() { release(); }

    void release() {
        if (saved_ < 0)
            return;
        std::thread drain([fd = pipe_[0]] {
            char bytes[4096];
            while (read(fd, bytes, sizeof bytes) > 0) {
            }
        });
        dup2(saved_, STDOUT_FILENO);
        close(saved_);
        close(pipe_[1]);
        drain.join();
        close(pipe_[0]);
        saved_ = -1;
    }

private:
    int saved_ = -1;
    int pipe_[2] = {-1, -1};
};

TEST(AudioServer, AnErrorOnTheRenderThreadIsLoggedOnceWithoutStallingTheAudio) {
    REQUIRE_TEST_SERVER();
    const auto device = find_device(stereo_text);
    ASSERT_TRUE(device.has_value());
    test_support::LogCapture log(common::target_app);
    Controls controls;
    auto started = start(*device, controls);
    ASSERT_TRUE(started.ok()) << started.error_text();
    std::this_thread::sleep_for(300ms);

    long buffers_after_error = 0;
    {
        BlockedStdout blocked;  // nothing in here may print
        fail_next_begin_write = true;
        for (int i = 0; i < 5000 && fail_next_begin_write; ++i)
            std::this_thread::sleep_for(1ms);
        const long at_error = begin_write_calls.load();
        fail_next_begin_write = true;  // a second error is not logged again
        // Nothing was written for the failed buffer, so the server asks again soon after.
        for (int i = 0; i < 300 && begin_write_calls.load() < at_error + 2; ++i)
            std::this_thread::sleep_for(10ms);
        buffers_after_error = begin_write_calls.load() - at_error;
        blocked.release();
    }
    for (int i = 0; i < 100 && log.lines().empty(); ++i)
        std::this_thread::sleep_for(20ms);
    std::this_thread::sleep_for(200ms);

    // A render thread stuck in the log would take no further buffer.
    EXPECT_GE(buffers_after_error, 2) << "the render thread waited for standard output";
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, spdlog::level::err);
    EXPECT_EQ(lines[0].message, std::string("audio stream error: ") + soundio_strerror(SoundIoErrorStreaming));
}

}  // namespace
