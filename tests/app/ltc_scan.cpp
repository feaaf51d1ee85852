// Reads a raw recording (interleaved 32-bit float, CHANNELS channels, 48 kHz) and prints every LTC frame
// decoded from each channel, for the end-to-end test to judge:
//   frame CHANNEL START_SAMPLE FRAMES_SINCE_MIDNIGHT_AT_FPS USER_BITS FLAG_BITS DATE ZONE END_SAMPLE DROP
// USER_BITS in hex (binary group 8 first); FLAG_BITS the bits 27, 43, 58 and 59 as four digits; DATE the
// user bits read as a SMPTE 309 date (YY-MM-DD) and ZONE its time zone, as libltc reads them; END_SAMPLE
// the frame's last sample (a whole frame spans a frame's worth of samples); DROP its drop-frame flag.
// Usage: ltc_scan FILE CHANNELS FPS
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

#include "support/ltc_decode.hpp"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: ltc_scan FILE CHANNELS FPS\n");
        return 2;
    }
    const int channels = std::atoi(argv[2]);
    const int fps = std::atoi(argv[3]);
    if (channels < 1 || fps < 1) {
        std::fprintf(stderr, "CHANNELS and FPS must be positive\n");
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", argv[1]);
        return 2;
    }
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t frames = bytes.size() / (sizeof(float) * static_cast<std::size_t>(channels));
    std::vector<float> samples(frames * static_cast<std::size_t>(channels));
    std::copy_n(bytes.data(), samples.size() * sizeof(float), reinterpret_cast<char*>(samples.data()));

    for (int c = 0; c < channels; ++c) {
        std::vector<float> mono(frames);
        for (std::size_t i = 0; i < frames; ++i) {
            mono[i] = samples[i * static_cast<std::size_t>(channels) + static_cast<std::size_t>(c)];
        }

        for (const auto& frame : test_support::decode_ltc(mono, 48000 / fps)) {
            std::printf("frame %d %lld %lld %08X %d%d%d%d %02d-%02d-%02d %s %lld %d\n", c,
                        static_cast<long long>(frame.start_sample), static_cast<long long>(frame.label_index(fps)),
                        frame.user_bits, int{frame.bits[27]}, int{frame.bits[43]}, int{frame.bits[58]},
                        int{frame.bits[59]}, frame.date[0], frame.date[1], frame.date[2],
                        frame.zone.empty() ? "-" : frame.zone.c_str(), static_cast<long long>(frame.end_sample),
                        int{frame.drop_frame});
        }
    }
    return 0;
}
