#include "support/ltc_decode.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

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
            ltc_frame_to_time(&tc, &frame.ltc, LTC_USE_DATE);
            DecodedLtcFrame out;
            out.hours = tc.hours;
            out.minutes = tc.mins;
            out.seconds = tc.secs;
            out.frames = tc.frame;
            out.drop_frame = frame.ltc.dfbit != 0;
            out.start_sample = static_cast<std::int64_t>(frame.off_start);
            out.end_sample = static_cast<std::int64_t>(frame.off_end);
            const auto* bytes = reinterpret_cast<const unsigned char*>(&frame.ltc);
            for (std::size_t bit = 0; bit < 80; ++bit) {
                out.bits[bit] = ((bytes[bit / 8] >> (bit % 8)) & 1u) != 0;
            }
            out.user_bits = static_cast<std::uint32_t>(ltc_frame_get_user_bits(&frame.ltc));
            out.date = {tc.years, tc.months, tc.days};
            out.zone = std::string(tc.timezone, strnlen(tc.timezone, sizeof tc.timezone));
            decoded.push_back(std::move(out));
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
    const double half_bit = sample_rate / fps / 160.0;
    const auto second = static_cast<std::size_t>(sample_rate);
    std::vector<double> deviations;
    for (std::size_t start = 0; start + second <= mono.size(); start += second) {
        double worst = 0;
        std::vector<Transition> grid;
        for (std::size_t i = start; i + 1 < start + second; ++i) {
            const float a = mono[i], b = mono[i + 1];
            if ((a < 0.0f) == (b < 0.0f) || a == b) {
                continue;
            }
            const double at = static_cast<double>(i) + static_cast<double>(a) / static_cast<double>(a - b);
            if (!grid.empty()) {
                const double steps = (at - grid.back().at) / half_bit;
                // One or two half-bits apart on a running grid; anything else is a break.
                if (steps < 0.5 || steps > 2.5) {
                    worst = std::max(worst, largest_residual(grid));
                    grid.clear();
                }
            }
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

namespace test_support {

std::vector<LtcBits> read_ltc_bits(std::span<const float> mono, double samples_per_bit) {
    // The sync word's 16 bits as sent: 0011 1111 1111 1101.
    constexpr std::uint16_t sync = 0b0011'1111'1111'1101;
    std::vector<LtcBits> frames;
    std::bitset<80> window;                                         // the last 80 bits read, the newest at 79
    std::vector<std::pair<double, bool>> starts(80, {0.0, false});  // where each of them began
    std::uint16_t last16 = 0;
    int bits_read = 0;
    double previous = -1.0;  // the last transition
    bool half_pending = false;
    double half_start = 0.0;
    for (std::size_t i = 0; i + 1 < mono.size(); ++i) {
        const float a = mono[i], b = mono[i + 1];
        if ((a < 0.0f) == (b < 0.0f) || a == b) {
            continue;
        }
        const double at = static_cast<double>(i) + static_cast<double>(a) / static_cast<double>(a - b);
        const bool high_after = b > 0.0f;
        if (previous < 0.0) {
            previous = at;
            continue;
        }
        const double gap = (at - previous) / samples_per_bit;
        const double begun = previous;
        previous = at;
        int bit = -1;
        if (gap > 1.4) {  // silence or a break: start again
            half_pending = false;
            bits_read = 0;
            continue;
        }
        if (gap > 0.75) {
            bit = 0;
            half_pending = false;
        } else if (half_pending) {
            bit = 1;
            half_pending = false;
        } else {
            half_pending = true;
            half_start = begun;
            continue;
        }
        const double bit_start = bit == 1 ? half_start : begun;
        window >>= 1;
        window[79] = bit == 1;
        // The sign during a 0, and during a 1's first half, is the one before its last transition.
        starts[static_cast<std::size_t>(bits_read % 80)] = {bit_start, bit == 1 ? high_after : !high_after};
        last16 = static_cast<std::uint16_t>((last16 << 1) | static_cast<unsigned>(bit));
        ++bits_read;
        if (bits_read >= 80 && last16 == sync) {
            const auto& first = starts[static_cast<std::size_t>(bits_read % 80)];  // the oldest of the 80
            LtcBits frame;
            frame.bits = window;
            frame.start_sample = first.first;
            frame.starts_high = first.second;
            frames.push_back(frame);
        }
    }
    return frames;
}

namespace {

unsigned field(const std::bitset<80>& bits, int first, int count) {
    unsigned value = 0;
    for (int i = count - 1; i >= 0; --i) {
        value = (value << 1) | (bits[static_cast<std::size_t>(first + i)] ? 1u : 0u);
    }
    return value;
}

}  // namespace

DecodedLtcFrame label_of_bits(const std::bitset<80>& bits) {
    DecodedLtcFrame frame;
    frame.frames = static_cast<std::uint8_t>(field(bits, 0, 4) + 10 * field(bits, 8, 2));
    frame.seconds = static_cast<std::uint8_t>(field(bits, 16, 4) + 10 * field(bits, 24, 3));
    frame.minutes = static_cast<std::uint8_t>(field(bits, 32, 4) + 10 * field(bits, 40, 3));
    frame.hours = static_cast<std::uint8_t>(field(bits, 48, 4) + 10 * field(bits, 56, 2));
    frame.drop_frame = bits[10];
    frame.bits = bits;
    frame.user_bits = user_bits_of(bits);
    return frame;
}

std::uint32_t user_bits_of(const std::bitset<80>& bits) {
    std::uint32_t value = 0;
    for (int group = 8; group >= 1; --group) {
        value = (value << 4) | field(bits, 4 + 8 * (group - 1), 4);
    }
    return value;
}

}  // namespace test_support
