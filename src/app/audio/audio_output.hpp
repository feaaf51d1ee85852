#pragma once
// Output devices and the LTC audio stream, as the UI thread sees them.
//
// Threads: every function here runs on the UI thread, and an AudioStream stays there. The stream's render
// callback runs on the audio library's real-time thread and reaches the rest of the program only through
// the shared cells in AudioControls.
//
// The device back end sits behind audio_backend.hpp; this header and audio_output.cpp do not depend on
// which one is built, and the back end knows nothing of this API: the two share stream_types.hpp only.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/audio/audio_render.hpp"
#include "app/audio/stream_types.hpp"
#include "common/result.hpp"

namespace app {

// A running output stream. Destroying it stops the audio and frees the render state with its generator.
class AudioStream {
public:
    explicit AudioStream(AudioStreamHandle impl) : impl_(std::move(impl)) {}

    std::uint16_t channel_count() const;
    std::uint32_t sample_rate() const;
    // Output latency the back end granted for the stream's buffer, in seconds.
    double buffer_latency_s() const;
    // Latest output latency the back end reported from the render thread (0 before the first buffer).
    double measured_latency_s() const;

private:
    AudioStreamHandle impl_;
};

struct StartedStream {
    AudioStream stream;
    std::uint16_t channel_count;
};

// How an error of listing or finding devices begins when no audio server answers, so that the log tells
// a silent server from a missing device; the cause follows after a colon.
inline constexpr std::string_view server_did_not_answer = "the audio server did not answer";

// Display texts of the output devices, in the host's order; an error when no audio server answers.
common::Result<std::vector<std::string>> list_output_devices();

// The first output device whose display text equals `name` byte for byte; nothing when no device has it,
// an error when no audio server answers.
common::Result<std::optional<OutputDevice>> find_output_device(std::string_view name);

// Opens `device` in its default configuration (its sample rate and channel count, 32-bit float samples)
// and starts LTC on it, reading `controls`. The error text says why it could not start.
common::Result<StartedStream> start_audio_stream(const OutputDevice& device, AudioControls controls);

}  // namespace app
