/*
 * Admits only 32-bit float configurations to the renderer: any other sample format becomes an
 * error that carries the format's printable name.
 */
#include "app/audio/stream_types.hpp"

#include <utility>

namespace app {

std::string_view sample_format_name(SampleFormat format) {
    switch (format) {
    case SampleFormat::I8: return "I8";
    case SampleFormat::I16: return "I16";
    case SampleFormat::I24: return "I24";
    case SampleFormat::I32: return "I32";
    case SampleFormat::U8: return "U8";
    case SampleFormat::U16: return "U16";
    case SampleFormat::U24: return "U24";
    case SampleFormat::U32: return "U32";
    case SampleFormat::F32: return "F32";
    case SampleFormat::F64: return "F64";
    // Leaves the switch, so a value outside the enumerators also ends as "Unknown".
    case SampleFormat::Unknown: break;
    }
    return "Unknown";
}

common::Result<std::unique_ptr<RenderState>> prepare_render_state(const OutputConfig& config, AudioControls controls) {
    // Checked before the state is built, so a refused format costs no generators.
    if (config.format != SampleFormat::F32) {
        return common::Error{"unsupported sample format " + std::string(sample_format_name(config.format))};
    }
    return std::make_unique<RenderState>(
        make_render_state(static_cast<double>(config.sample_rate), config.channels, std::move(controls)));
}

}  // namespace app
