#pragma once
// What the audio output and its device back end share: the device record, the back end's stream handle,
// the stream configuration, and the render state a stream is built with. Both sides include this; neither
// includes the other.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "app/audio/audio_render.hpp"
#include "common/result.hpp"

namespace app {

// An output device as the device list knows it. Plain data: holding one keeps no device open.
struct OutputDevice {
    // The one text by which the device is listed, saved and looked up.
    std::string display_text;
    // The back end's stable identifier, used to open the same device again.
    std::string id;
    // The device's default output channel count.
    std::uint16_t channel_count = 0;
};

// The back end's stream, complete only in the back end's own file.
class AudioStreamImpl;
struct AudioStreamImplDeleter {
    void operator()(AudioStreamImpl* stream) const noexcept;
};
using AudioStreamHandle = std::unique_ptr<AudioStreamImpl, AudioStreamImplDeleter>;

enum class SampleFormat : std::uint8_t {
    I8,
    I16,
    I24,
    I32,
    U8,
    U16,
    U24,
    U32,
    F32,
    F64,
    Unknown,
};

// "I16", "F32", ...; the name that the "unsupported sample format {}" error shows.
std::string_view sample_format_name(SampleFormat format);

struct OutputConfig {
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;
    SampleFormat format = SampleFormat::Unknown;
};

// Builds the render state for a stream in `config`; fails for any sample format but 32-bit float.
common::Result<std::unique_ptr<RenderState>> prepare_render_state(const OutputConfig& config, AudioControls controls);

}  // namespace app
