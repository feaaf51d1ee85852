#pragma once
// ArtTimeCode: the Art-Net packet that carries one timecode label, and where it is sent.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <netinet/in.h>

#include "common/result.hpp"
#include "ltc/frame_rate.hpp"

namespace artnet {

inline constexpr std::uint16_t default_port = 6454;
inline constexpr std::size_t timecode_packet_size = 19;
using TimecodePacket = std::array<std::uint8_t, timecode_packet_size>;

// "Art-Net\0", OpCode 0x9700 (little-endian), protocol version 14, two filler bytes, then frames, seconds,
// minutes, hours and the type: Art-Net's four types are ltc::timecode_rate_code's (film 24, EBU 25,
// drop-frame 29.97, SMPTE 30).
TimecodePacket timecode_packet(ltc::Label label, std::uint8_t type);

// Where the packets go: an IPv4 address (unicast or broadcast, such as 2.255.255.255), optionally with
// ":port" (default 6454).
struct Target {
    sockaddr_in address{};
    std::string text;  // as the user gave it, for the status line and the log
};

// A clear message for anything that is not "a.b.c.d" or "a.b.c.d:port" (four numbers 0..255, port 1..65535).
common::Result<Target> parse_target(std::string_view text);

}  // namespace artnet
