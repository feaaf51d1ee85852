/*
 * Reads LTC out of float samples in two independent ways. One feeds the signal through libltc and
 * collects the frames it recognises. The other ignores the content and measures how evenly the
 * zero crossings sit on a straight line, one second at a time.
 */
#include "support/ltc_decode.hpp"

#include <algorithm>
#include <cmath>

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
    // Frames are drained after each block, so the decoder's queue of 64 does not fill up over a
    // long signal. Passing the block's offset makes frame positions count from the signal's start.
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

namespace test_support {

namespace {

struct Transition {
    double at;          // sample position
    std::int64_t half;  // half-bits since the grid's first transition
};

// Least-squares fit around the means, which needs no intercept. Transitions 0, 1, 2 at samples 0,
// 10, 23 give slope 11.5 and a worst residual of 1. A constant speed error goes into the slope and
// does not count. Fewer than three points always fit exactly, and a single one would make skk
// zero.
double largest_residual(const std::vector<Transition>& grid) {
    if (grid.size() < 3) {
        return 0.0;
    }
    double n = 0, sk = 0, st = 0;
    for (const auto& t : grid) {
        n += 1;
        sk += static_cast<double>(t.half);
        st += t.at;
    }
    const double mk = sk / n, mt = st / n;
    double skk = 0, skt = 0;
    for (const auto& t : grid) {
        skk += (static_cast<double>(t.half) - mk) * (static_cast<double>(t.half) - mk);
        skt += (static_cast<double>(t.half) - mk) * (t.at - mt);
    }
    const double slope = skt / skk;
    double worst = 0;
    for (const auto& t : grid) {
        worst = std::max(worst, std::fabs(t.at - mt - slope * (static_cast<double>(t.half) - mk)));
    }
    return worst;
}

}  // namespace

std::vector<double> bit_grid_deviation_us(std::span<const float> mono, double sample_rate, double fps) {
    // An LTC frame has 80 bits of two halves each: 48000 Hz at 25 fps gives 12 samples per
    // half-bit.
    const double half_bit = sample_rate / fps / 160.0;
    const auto second = static_cast<std::size_t>(sample_rate);
    std::vector<double> deviations;
    // Only whole seconds are measured; a shorter remainder yields no entry.
    for (std::size_t start = 0; start + second <= mono.size(); start += second) {
        double worst = 0;
        std::vector<Transition> grid;
        for (std::size_t i = start; i + 1 < start + second; ++i) {
            const float a = mono[i], b = mono[i + 1];
            if ((a < 0.0f) == (b < 0.0f) || a == b) {
                continue;
            }
            // The signs differ, so a - b cannot be zero. With a = -0.25 and b = 0.75 the crossing
            // lies at i + 0.25.
            const double at = static_cast<double>(i) + static_cast<double>(a) / static_cast<double>(a - b);
            if (!grid.empty()) {
                const double steps = (at - grid.back().at) / half_bit;
                // One or two half-bits apart on a running grid; anything else is a break.
                if (steps < 0.5 || steps > 2.5) {
                    // The finished grid is scored before it is dropped; the current transition
                    // then starts the next one at half-bit 0.
                    worst = std::max(worst, largest_residual(grid));
                    grid.clear();
                }
            }
            // Counting from the previous transition keeps a small speed error from adding up into
            // a wrong number.
            const std::int64_t half =
                grid.empty() ? 0 : grid.back().half + std::llround((at - grid.back().at) / half_bit);
            grid.push_back({at, half});
        }
        worst = std::max(worst, largest_residual(grid));
        deviations.push_back(worst * 1e6 / sample_rate);
    }
    return deviations;
}

}  // namespace test_support
