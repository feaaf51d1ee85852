#pragma once
// LTC decoded back from float samples with libltc's decoder, as a recorder would read it.

#include <cstdint>
#include <span>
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

    // Frames since 00:00:00:00 when each second holds `labels_per_second` labels, none skipped.
    std::int64_t label_index(int labels_per_second) const {
        return ((hours * 60LL + minutes) * 60 + seconds) * labels_per_second + frames;
    }
};

// Every frame in one mono signal, in order. `samples_per_frame` primes the decoder's speed estimate.
std::vector<DecodedLtcFrame> decode_ltc(std::span<const float> mono, int samples_per_frame);

}  // namespace test_support

namespace test_support {

// How straight the signal's bit grid runs, second by second, as a receiver resolving to the LTC sees it:
// every transition (a zero crossing, placed between samples by linear interpolation) is given its
// half-bit number, a straight line is fitted through each second's transitions, and the largest distance
// of a transition from that line is that second's deviation, in microseconds. A second with a break
// (silence, a resync's jump) counts from the break on as a new grid. `fps` is the LTC's frame rate.
std::vector<double> bit_grid_deviation_us(std::span<const float> mono, double sample_rate, double fps);

}  // namespace test_support
