#pragma once
// MIDI timecode: the full-frame and quarter-frame messages for a label, and where on the timeline each
// quarter-frame belongs. No transport here; see the README's MIDI timecode notes.

#include <array>
#include <cstdint>

#include "ltc/frame_rate.hpp"

namespace mtc {

// F0 7F 7F 01 01 hh mm ss ff F7, hh carrying the rate code (ltc::timecode_rate_code) in bits 5 and 6:
// sent at a start, after a jump or a resync, and when playing resumes after a silence.
using FullFrame = std::array<std::uint8_t, 10>;
FullFrame full_frame(ltc::Label label, std::uint8_t code);

// F1 0n .. F1 7n: piece 0 and 1 the frames (low, high nibble), 2 and 3 the seconds, 4 and 5 the minutes,
// 6 and 7 the hours, piece 7 also the rate code.
using QuarterFrame = std::array<std::uint8_t, 2>;
QuarterFrame quarter_frame(unsigned piece, ltc::Label label, std::uint8_t code);

// Eight quarter-frames span two frames and carry the label of the first: piece 0 goes out at the start of
// an even frame of the cycle, each next piece a quarter of a frame later. The q-th quarter-frame after a
// (re)start at frame `cycle_start` (q = 0, 1, ...): its place on the timeline in frames, its piece and the
// frame whose label it carries.
struct QuarterFrameSlot {
    double position = 0.0;
    unsigned piece = 0;
    std::int64_t label_frame = 0;
    friend bool operator==(const QuarterFrameSlot&, const QuarterFrameSlot&) = default;
};
QuarterFrameSlot quarter_frame_slot(std::int64_t cycle_start, std::uint64_t q);

}  // namespace mtc
