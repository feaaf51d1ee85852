#pragma once
// The seam between the audio output and one device back end (libsoundio here). A port to another audio
// system replaces the file that implements these, nothing else.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "main/audio_output.hpp"

namespace app {

enum class SampleFormat : std::uint8_t {
    I8, I16, I24, I32, I64, U8, U16, U24, U32, U64, F32, F64, DsdU8, DsdU16, DsdU32, Unknown,
};

// "I16", "F32", ...; the name that the "unsupported sample format {}" error shows.
std::string_view sample_format_name(SampleFormat format);

struct OutputConfig {
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;
    SampleFormat format = SampleFormat::Unknown;
};

// Builds the render state for a stream in `config`; fails for any sample format but 32-bit float.
common::Result<std::unique_ptr<RenderState>> prepare_render_state(const OutputConfig& config,
                                                                  AudioControls controls);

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
