/*
 * Checks the MIDI timecode messages byte by byte and the moments their pieces fall due. Quarter
 * frames are decoded back into the label they came from; the rest is compared with worked values.
 */
#include <gtest/gtest.h>

#include "mtc/timecode_messages.hpp"

namespace {

TEST(MidiTimecode, FullFrameCarriesTheRateInTheHoursByte) {
    // The rate code sits above the five hour bits: code 1 with hour 1 gives 0x20 | 0x01 = 0x21,
    // and code 2 with hour 23 gives 0x40 | 0x17 = 0x57.
    EXPECT_EQ(mtc::full_frame({1, 2, 3, 4}, 1),
              (mtc::FullFrame{0xF0, 0x7F, 0x7F, 0x01, 0x01, 0x21, 0x02, 0x03, 0x04, 0xF7}));
    EXPECT_EQ(mtc::full_frame({23, 59, 59, 29}, 2),
              (mtc::FullFrame{0xF0, 0x7F, 0x7F, 0x01, 0x01, 0x57, 0x3B, 0x3B, 0x1D, 0xF7}));
}

// The eight pieces put back together as a receiver does.
TEST(MidiTimecode, EightQuarterFramesSpellTheLabelAndRate) {
    for (const auto& [label, code] :
         {std::pair{ltc::Label{23, 59, 59, 29}, std::uint8_t{2}}, std::pair{ltc::Label{0, 0, 0, 0}, std::uint8_t{0}},
          std::pair{ltc::Label{17, 31, 46, 24}, std::uint8_t{1}}}) {
        unsigned nibbles[8] = {};
        for (unsigned piece = 0; piece < 8; ++piece) {
            const auto message = mtc::quarter_frame(piece, label, code);
            ASSERT_EQ(message[0], 0xF1);
            ASSERT_EQ(message[1] >> 4, piece);
            ASSERT_EQ(message[1] & 0x80, 0) << "a data byte";
            nibbles[piece] = message[1] & 0x0Fu;
        }
        EXPECT_EQ(nibbles[0] | (nibbles[1] << 4), label.frames);
        EXPECT_EQ(nibbles[2] | (nibbles[3] << 4), label.seconds);
        EXPECT_EQ(nibbles[4] | (nibbles[5] << 4), label.minutes);
        // Hour 23 is 0x17: piece 6 carries 7, and piece 7 carries the top bit below code 2, making
        // 5.
        EXPECT_EQ(nibbles[6] | ((nibbles[7] & 1u) << 4), label.hours);
        EXPECT_EQ(nibbles[7] >> 1, code);
    }
}

TEST(MidiTimecode, QuarterFramesFourAFrameCarryingTheCyclesFirstFrame) {
    using Slot = mtc::QuarterFrameSlot;
    EXPECT_EQ(mtc::quarter_frame_slot(100, 0), (Slot{100.0, 0, 100}));
    EXPECT_EQ(mtc::quarter_frame_slot(100, 3), (Slot{100.75, 3, 100}));
    EXPECT_EQ(mtc::quarter_frame_slot(100, 4), (Slot{101.0, 4, 100}));
    EXPECT_EQ(mtc::quarter_frame_slot(100, 7), (Slot{101.75, 7, 100}));
    EXPECT_EQ(mtc::quarter_frame_slot(100, 8), (Slot{102.0, 0, 102}));
    // Index 17 is two cycles of eight plus piece 1: two frames a cycle give 105, and 17 / 4 puts
    // it at 105.25.
    EXPECT_EQ(mtc::quarter_frame_slot(101, 17), (Slot{105.25, 1, 105}));
}

}  // namespace
