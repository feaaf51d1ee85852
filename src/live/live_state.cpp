/*
 * Flattens a timeline into seven 64-bit words and rebuilds it from them, so store and load must
 * agree on word order and flag bits.
 */
#include "live/live_state.hpp"

#include <bit>
#include <cstdio>

#include "timesync/clock.hpp"

namespace live {

std::string format_timecode(Timecode tc) {
    // Four fields of up to three digits, three colons and the terminator need exactly 16 bytes.
    char text[16];
    const int n = std::snprintf(text, sizeof text, "%02u:%02u:%02u:%02u", unsigned{tc.hours}, unsigned{tc.minutes},
                                unsigned{tc.seconds}, unsigned{tc.frames});
    return std::string(text, static_cast<std::size_t>(n));
}

void SharedTimeline::store(SourceTimeline t) {
    t.asleep_us = timesync::asleep_us();
    // Word 4 holds the labels in bits 0 to 7, drop_frame in bit 8 and ended in bit 9: 30 labels
    // with drop-frame give 30 + 256 = 286.
    words_.store({t.reference_us, std::bit_cast<std::uint64_t>(t.position),
                  std::bit_cast<std::uint64_t>(t.frames_per_us), std::bit_cast<std::uint64_t>(t.frames_per_second),
                  std::uint64_t{t.labels_per_second} | (t.drop_frame ? std::uint64_t{1} << 8 : 0) |
                      (t.ended ? std::uint64_t{1} << 9 : 0),
                  t.updated_us, t.asleep_us});
}

std::optional<SourceTimeline> SharedTimeline::load() const {
    SeqLocked<7>::Snapshot w{};
    // A reference_us of 0 marks an empty cell, so a line stored with that reference reads as
    // nothing.
    if (!words_.try_load(w) || w[0] == 0) {
        return std::nullopt;
    }
    return SourceTimeline{w[0],
                          std::bit_cast<double>(w[1]),
                          std::bit_cast<double>(w[2]),
                          std::bit_cast<double>(w[3]),
                          static_cast<std::uint8_t>(w[4] & 0xFF),
                          ((w[4] >> 8) & 1) != 0,
                          w[5],
                          ((w[4] >> 9) & 1) != 0,
                          w[6]};
}

}  // namespace live
