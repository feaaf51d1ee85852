#include "support/ltc_decode.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include <ltc.h>

namespace test_support {

struct LtcDecoder::State {
    LTCDecoder* decoder = nullptr;
    std::int64_t written = 0;
};

LtcDecoder::LtcDecoder(int samples_per_frame) : state_(std::make_unique<State>()) {
    state_->decoder = ltc_decoder_create(samples_per_frame, 64);
}

LtcDecoder::~LtcDecoder() {
    if (state_->decoder != nullptr) {
        ltc_decoder_free(state_->decoder);
    }
}

std::vector<DecodedLtcFrame> LtcDecoder::write(std::span<const float> part) {
    std::vector<DecodedLtcFrame> decoded;
    if (state_->decoder == nullptr) {
        return decoded;
    }
    constexpr std::size_t block = 1024;
    LTCFrameExt frame;
    for (std::size_t at = 0; at < part.size(); at += block) {
        const std::size_t n = std::min(block, part.size() - at);
        // libltc takes a mutable pointer but only reads the samples.
        ltc_decoder_write_float(state_->decoder, const_cast<float*>(part.data() + at), n,
                                static_cast<ltc_off_t>(state_->written + static_cast<std::int64_t>(at)));
        while (ltc_decoder_read(state_->decoder, &frame) > 0) {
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
    state_->written += static_cast<std::int64_t>(part.size());
    return decoded;
}

std::vector<DecodedLtcFrame> decode_ltc(std::span<const float> mono, int samples_per_frame) {
    LtcDecoder decoder(samples_per_frame);
    return decoder.write(mono);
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

namespace test_support {

std::vector<LtcBits> LtcBitReader::write(std::span<const float> part) {
    // The sync word's 16 bits as sent: 0011 1111 1111 1101.
    constexpr std::uint16_t sync = 0b0011'1111'1111'1101;
    std::vector<LtcBits> frames;
    for (std::size_t k = 0; k < part.size(); ++k) {
        const float a = last_sample_, b = part[k];
        last_sample_ = b;
        const double i = static_cast<double>(written_ + static_cast<std::int64_t>(k)) - 1.0;  // where `a` stood
        double at = 0.0;
        if (a == 0.0f && b != 0.0f && silent_run_ >= 2) {
            at = i + 1.0;  // the first edge, rising or falling out of silence
        } else if ((a < 0.0f) != (b < 0.0f) && a != b) {
            at = i + static_cast<double>(a) / static_cast<double>(a - b);
        } else {
            silent_run_ = b == 0.0f ? silent_run_ + 1 : 0;
            continue;
        }
        silent_run_ = b == 0.0f ? 1 : 0;
        const bool high_after = b > 0.0f;
        if (previous_ < 0.0) {
            previous_ = at;
            continue;
        }
        const double gap = (at - previous_) / samples_per_bit_;
        const double begun = previous_;
        previous_ = at;
        int bit = -1;
        if (gap > 1.4) {  // silence or a break: start again from this edge
            half_pending_ = false;
            bits_read_ = 0;
            continue;
        }
        if (gap > 0.75) {
            bit = 0;
            half_pending_ = false;
        } else if (half_pending_) {
            bit = 1;
            half_pending_ = false;
        } else {
            half_pending_ = true;
            half_start_ = begun;
            continue;
        }
        const double bit_start = bit == 1 ? half_start_ : begun;
        window_ >>= 1;
        window_[79] = bit == 1;
        // The sign during a 0, and during a 1's first half, is the one before its last transition.
        starts_[static_cast<std::size_t>(bits_read_ % 80)] = {bit_start, bit == 1 ? high_after : !high_after};
        last16_ = static_cast<std::uint16_t>((last16_ << 1) | static_cast<unsigned>(bit));
        ++bits_read_;
        if (bits_read_ >= 80 && last16_ == sync) {
            const auto& first = starts_[static_cast<std::size_t>(bits_read_ % 80)];  // the oldest of the 80
            LtcBits frame;
            frame.bits = window_;
            frame.start_sample = first.first;
            frame.starts_high = first.second;
            frames.push_back(frame);
        }
    }
    written_ += static_cast<std::int64_t>(part.size());
    return frames;
}

std::vector<LtcBits> read_ltc_bits(std::span<const float> mono, double samples_per_bit) {
    LtcBitReader reader(samples_per_bit);
    return reader.write(mono);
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
