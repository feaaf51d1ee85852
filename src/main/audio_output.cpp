/*
 * Joins the callers that pick and play an output device to the back end that talks to the audio
 * system. Device queries enumerate afresh on every call, so no list is cached here and nothing
 * goes stale. Starting a stream hands the shared controls to the back end, which is expected to
 * come back through prepare_render_state with the device's configuration before it builds the
 * stream.
 */
#include "main/audio_output.hpp"

#include <utility>

#include "main/audio_backend.hpp"

namespace app {

std::string_view sample_format_name(SampleFormat format) {
    switch (format) {
        case SampleFormat::I8: return "I8";
        case SampleFormat::I16: return "I16";
        case SampleFormat::I24: return "I24";
        case SampleFormat::I32: return "I32";
        case SampleFormat::I64: return "I64";
        case SampleFormat::U8: return "U8";
        case SampleFormat::U16: return "U16";
        case SampleFormat::U24: return "U24";
        case SampleFormat::U32: return "U32";
        case SampleFormat::U64: return "U64";
        case SampleFormat::F32: return "F32";
        case SampleFormat::F64: return "F64";
        case SampleFormat::DsdU8: return "DsdU8";
        case SampleFormat::DsdU16: return "DsdU16";
        case SampleFormat::DsdU32: return "DsdU32";
        case SampleFormat::Unknown: break;
    }
    // Reached for Unknown and for a value outside the enumeration, so the caller always gets
    // printable text.
    return "Unknown";
}

common::Result<std::unique_ptr<RenderState>> prepare_render_state(const OutputConfig& config,
                                                                  AudioControls controls) {
    auto state = std::make_unique<RenderState>(
        make_render_state(static_cast<double>(config.sample_rate), config.channels, std::move(controls)));
    // Only F32 passes; an I16 device, for example, ends with "unsupported sample format I16", and
    // the state built above is freed on return.
    if (config.format != SampleFormat::F32) {
        return common::Error{"unsupported sample format " + std::string(sample_format_name(config.format))};
    }
    return state;
}

std::vector<std::string> list_output_devices() {
    auto devices = backend::enumerate_output_devices();
    std::vector<std::string> texts;
    // A failed enumeration looks the same to the caller as a host without devices: an empty list.
    if (!devices) {
        return texts;
    }
    texts.reserve(devices->size());
    for (auto& device : *devices) {
        texts.push_back(std::move(device.display_text));
    }
    return texts;
}

std::optional<OutputDevice> find_output_device(std::string_view name) {
    auto devices = backend::enumerate_output_devices();
    if (!devices) {
        return std::nullopt;
    }
    for (auto& device : *devices) {
        // The match is exact, and when two devices share a display text the first in the host's
        // order wins.
        if (device.display_text == name) {
            return std::move(device);
        }
    }
    return std::nullopt;
}

common::Result<StartedStream> start_audio_stream(const OutputDevice& device,
                                                 std::shared_ptr<LiveTimecodeState> live,
                                                 std::shared_ptr<MuteCell> mute,
                                                 std::shared_ptr<ChannelMaskCell> channel_mask,
                                                 std::shared_ptr<GainCell> gain) {
    auto started = backend::start_stream(
        device, AudioControls{std::move(live), std::move(mute), std::move(channel_mask), std::move(gain)});
    if (!started) {
        return started.error();
    }
    AudioStream stream(std::move(started.value()));
    // Asked before the return: the braces below are evaluated left to right, so a query placed
    // there would reach a stream already moved from.
    const std::uint16_t channels = stream.channel_count();
    return StartedStream{std::move(stream), channels};
}


// These four dereference impl_ unchecked, so they may be called only on a stream that still holds
// its implementation.
std::uint16_t AudioStream::channel_count() const { return backend::channel_count(*impl_); }
std::uint32_t AudioStream::sample_rate() const { return backend::sample_rate(*impl_); }
double AudioStream::buffer_latency_s() const { return backend::buffer_latency_s(*impl_); }
double AudioStream::measured_latency_s() const { return backend::measured_latency_s(*impl_); }

}  // namespace app
