#pragma once
// The seam between the audio output and one device back end (libsoundio here). A port to another audio
// system replaces the file that implements these, nothing else.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/audio/stream_types.hpp"
#include "common/result.hpp"

namespace app {

// Implemented by the back end.
namespace backend {

// Output devices in the host's order, each with its display text; an error when there is no list.
common::Result<std::vector<OutputDevice>> enumerate_output_devices();

// Opens the device again by its id, asks for its default configuration, prepares the render state with
// prepare_render_state, then builds and starts the stream.
common::Result<AudioStreamHandle> start_stream(const OutputDevice& device, AudioControls controls);

std::uint16_t channel_count(const AudioStreamImpl& stream);
std::uint32_t sample_rate(const AudioStreamImpl& stream);
double buffer_latency_s(const AudioStreamImpl& stream);
double measured_latency_s(const AudioStreamImpl& stream);

}  // namespace backend

}  // namespace app
