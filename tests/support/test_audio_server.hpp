#pragma once
// Which test audio server a test talks to. The audio and end-to-end tests run once against the test
// PulseAudio and once against PipeWire's PulseAudio service: the PipeWire run is registered with
// TESSALINE_TEST_AUDIO_SERVER=pipewire, and PULSE_SERVER (which libpulse, pactl and parec read) is then
// pointed at TESSALINE_TEST_PIPEWIRE_SERVER (scripts/test-services/pipewire.sh exports it).

#include <cstdlib>
#include <string_view>

namespace test_support {

// Points PULSE_SERVER at the chosen server; false when that server is not running (the test skips).
inline bool use_test_audio_server() {
    const char* chosen = std::getenv("TESSALINE_TEST_AUDIO_SERVER");
    if (chosen != nullptr && std::string_view(chosen) == "pipewire") {
        const char* address = std::getenv("TESSALINE_TEST_PIPEWIRE_SERVER");
        if (address == nullptr || *address == '\0') {
            return false;
        }
        setenv("PULSE_SERVER", address, 1);
    }
    const char* server = std::getenv("PULSE_SERVER");
    return server != nullptr && *server != '\0';
}

}  // namespace test_support
