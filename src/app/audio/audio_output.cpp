/*
 * Forwards device and stream calls to the back end and wraps its results: both lookups enumerate
 * afresh on each call, and a started stream's handle goes into an AudioStream, whose getters pass
 * it back to the back end.
 */
#include "app/audio/audio_output.hpp"

#include <utility>

#include "app/audio/audio_backend.hpp"

namespace app {

namespace {

common::Error no_answer(const common::Error& cause) {
    return common::Error{std::string(server_did_not_answer) + ": " + cause.text};
}

}  // namespace

common::Result<std::vector<std::string>> list_output_devices() {
    auto devices = backend::enumerate_output_devices();
    if (!devices) {
        return no_answer(devices.error());
    }
    std::vector<std::string> texts;
    texts.reserve(devices->size());
    for (auto& device : *devices) {
        texts.push_back(std::move(device.display_text));
    }
    return texts;
}

common::Result<std::optional<OutputDevice>> find_output_device(std::string_view name) {
    auto devices = backend::enumerate_output_devices();
    if (!devices) {
        return no_answer(devices.error());
    }
    for (auto& device : *devices) {
        if (device.display_text == name) {
            // With duplicate display texts the first in the host's order wins; later ones cannot
            // be reached by name.
            return std::optional<OutputDevice>(std::move(device));
        }
    }
    // A missing device is a success holding an empty optional, so callers must check both levels.
    return std::optional<OutputDevice>();
}

common::Result<StartedStream> start_audio_stream(const OutputDevice& device, AudioControls controls) {
    auto started = backend::start_stream(device, std::move(controls));
    if (!started) {
        // Passed on unchanged, without the no_answer prefix: a start can fail for other reasons.
        return started.error();
    }
    AudioStream stream(std::move(started.value()));
    // Read before the move below, which takes the handle this getter dereferences.
    const std::uint16_t channels = stream.channel_count();
    return StartedStream{std::move(stream), channels};
}

std::uint16_t AudioStream::channel_count() const { return backend::channel_count(*impl_); }
std::uint32_t AudioStream::sample_rate() const { return backend::sample_rate(*impl_); }
double AudioStream::buffer_latency_s() const { return backend::buffer_latency_s(*impl_); }
double AudioStream::measured_latency_s() const { return backend::measured_latency_s(*impl_); }

}  // namespace app
