/*
 * Packs labels into message bytes and works out the place of each quarter-frame, with pure
 * functions that keep no state.
 */
#include "mtc/timecode_messages.hpp"

namespace mtc {

// The masks keep every data byte below 0x80, as MIDI requires. Code 3 with hour 10 gives an hour
// byte of 0x6A.
FullFrame full_frame(ltc::Label label, std::uint8_t code) {
    return FullFrame{0xF0,
                     0x7F,
                     0x7F,
                     0x01,
                     0x01,
                     static_cast<std::uint8_t>(((code & 3u) << 5) | (label.hours & 0x1Fu)),
                     static_cast<std::uint8_t>(label.minutes & 0x3Fu),
                     static_cast<std::uint8_t>(label.seconds & 0x3Fu),
                     static_cast<std::uint8_t>(label.frames & 0x1Fu),
                     0xF7};
}

// Hour 23 with code 1 goes out as 0x67 for piece 6 and 0x73 for piece 7.
QuarterFrame quarter_frame(unsigned piece, ltc::Label label, std::uint8_t code) {
    unsigned nibble = 0;
    switch (piece & 7u) {
    case 0: nibble = label.frames & 0x0Fu; break;
    case 1: nibble = (label.frames >> 4) & 0x01u; break;
    case 2: nibble = label.seconds & 0x0Fu; break;
    case 3: nibble = (label.seconds >> 4) & 0x03u; break;
    case 4: nibble = label.minutes & 0x0Fu; break;
    case 5: nibble = (label.minutes >> 4) & 0x03u; break;
    case 6: nibble = label.hours & 0x0Fu; break;
    default: nibble = ((label.hours >> 4) & 0x01u) | ((code & 3u) << 1); break;
    }
    return QuarterFrame{0xF1, static_cast<std::uint8_t>(((piece & 7u) << 4) | nibble)};
}

// With cycle_start 100, q = 9 is piece 1 of the second cycle: position 102.25, label frame 102.
QuarterFrameSlot quarter_frame_slot(std::int64_t cycle_start, std::uint64_t q) {
    const auto cycle = static_cast<std::int64_t>(q / 8);
    return QuarterFrameSlot{static_cast<double>(cycle_start) + static_cast<double>(q) / 4.0,
                            static_cast<unsigned>(q % 8), cycle_start + 2 * cycle};
}

}  // namespace mtc
