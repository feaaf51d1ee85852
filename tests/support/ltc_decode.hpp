#pragma once
// LTC decoded back from float samples with libltc's decoder, as a recorder would read it.

#include <array>
#include <bitset>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace test_support {

struct DecodedLtcFrame {
    std::uint8_t hours = 0;
    std::uint8_t minutes = 0;
    std::uint8_t seconds = 0;
    std::uint8_t frames = 0;
    bool drop_frame = false;
    // Sample positions of the frame's first and last sample in the decoded signal.
    std::int64_t start_sample = 0;
    std::int64_t end_sample = 0;
    // The frame's 80 bits as libltc's decoder read them, bit 0 first, and its reading of the user bits
    // (binary group 8 in the top four) and the date (LTC_USE_DATE: years, months, days, zone).
    std::bitset<80> bits;
    std::uint32_t user_bits = 0;
    std::array<int, 3> date{};
    std::string zone;

    // Frames since 00:00:00:00 when each second holds `labels_per_second` labels, none skipped.
    std::int64_t label_index(int labels_per_second) const {
        return ((hours * 60LL + minutes) * 60 + seconds) * labels_per_second + frames;
    }
};

// Every frame in one mono signal, in order. `samples_per_frame` primes the decoder's speed estimate.
std::vector<DecodedLtcFrame> decode_ltc(std::span<const float> mono, int samples_per_frame);

// The same over a signal handed in parts, for runs too long to hold: each part gives the frames that ended
// in it; sample positions count from the first part's first sample.
class LtcDecoder {
public:
    explicit LtcDecoder(int samples_per_frame);
    ~LtcDecoder();
    LtcDecoder(const LtcDecoder&) = delete;
    LtcDecoder& operator=(const LtcDecoder&) = delete;
    std::vector<DecodedLtcFrame> write(std::span<const float> part);

private:
    struct State;
    std::unique_ptr<State> state_;
};

// A reader of its own, sharing nothing with libltc: the bi-phase mark code read from the signal's zero
// crossings (a bit period without a crossing in its middle is a 0, one with is a 1), a frame wherever the
// sync word ends. For a clean signal at `samples_per_bit` (sample rate / frame rate / 80) and a pace
// within a few per cent of it.
struct LtcBits {
    std::bitset<80> bits;       // bit 0 first, as sent
    double start_sample = 0.0;  // the frame's first transition
    // The signal's sign just after that transition: the same for every frame when the parity is right.
    bool starts_high = false;
};
std::vector<LtcBits> read_ltc_bits(std::span<const float> mono, double samples_per_bit);

// The same over a signal handed in parts.
class LtcBitReader {
public:
    explicit LtcBitReader(double samples_per_bit) : samples_per_bit_(samples_per_bit) {}
    std::vector<LtcBits> write(std::span<const float> part);

private:
    double samples_per_bit_;
    std::bitset<80> window_;                            // the last 80 bits read, the newest at 79
    std::array<std::pair<double, bool>, 80> starts_{};  // where each of them began, and the sign after
    std::uint16_t last16_ = 0;
    std::int64_t bits_read_ = 0;
    double previous_ = -1.0;  // the last transition
    bool half_pending_ = false;
    double half_start_ = 0.0;
    float last_sample_ = 0.0f;     // the part before's last sample
    std::int64_t silent_run_ = 2;  // exact zeros just before: the signal may rise out of silence
    std::int64_t written_ = 0;
};

// Fields of a frame's bits by SMPTE 12M's layout: a BCD label, the eight binary groups (group 8 in the top
// four bits) and the flag bits, here by bit number.
DecodedLtcFrame label_of_bits(const std::bitset<80>& bits);
std::uint32_t user_bits_of(const std::bitset<80>& bits);

}  // namespace test_support

namespace test_support {

// How straight the signal's bit grid runs, second by second, as a receiver resolving to the LTC sees it:
// every transition (a zero crossing, placed between samples by linear interpolation) is given its
// half-bit number, a straight line is fitted through each second's transitions, and the largest distance
// of a transition from that line is that second's deviation, in microseconds. A second with a break
// (silence, a resync's jump) counts from the break on as a new grid. `fps` is the LTC's frame rate.
std::vector<double> bit_grid_deviation_us(std::span<const float> mono, double sample_rate, double fps);

}  // namespace test_support
