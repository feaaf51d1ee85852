#include "support/ltc_decode.hpp"

#include <algorithm>

#include <ltc.h>

namespace test_support {

std::vector<DecodedLtcFrame> decode_ltc(std::span<const float> mono, int samples_per_frame) {
    LTCDecoder* decoder = ltc_decoder_create(samples_per_frame, 64);
    std::vector<DecodedLtcFrame> decoded;
    if (decoder == nullptr) {
        return decoded;
    }
    constexpr std::size_t block = 1024;
    LTCFrameExt frame;
    for (std::size_t at = 0; at < mono.size(); at += block) {
        const std::size_t n = std::min(block, mono.size() - at);
        // libltc takes a mutable pointer but only reads the samples.
        ltc_decoder_write_float(decoder, const_cast<float*>(mono.data() + at), n, static_cast<ltc_off_t>(at));
        while (ltc_decoder_read(decoder, &frame) > 0) {
            SMPTETimecode tc;
            ltc_frame_to_time(&tc, &frame.ltc, 0);
            decoded.push_back({tc.hours, tc.mins, tc.secs, tc.frame, frame.ltc.dfbit != 0,
                               static_cast<std::int64_t>(frame.off_start), static_cast<std::int64_t>(frame.off_end)});
        }
    }
    ltc_decoder_free(decoder);
    return decoded;
}

}  // namespace test_support
