#pragma once
// For tests and fuzzing only: decoders that copy an envelope's text and bytes into owned values, so that a
// test can look at every field and a fuzzer can compare them with the one-pass decoder's verdict. The
// program never uses them; it decodes with decode_envelope_datagram (wire.hpp), which does not allocate.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "quic/wire.hpp"

namespace quic {

struct Envelope {
    std::string type;
    std::string hash;
    std::uint32_t total = 0;
    std::uint32_t order = 0;
    std::vector<std::uint8_t> data;
};

common::Result<Envelope> decode_envelope(std::span<const std::uint8_t> bytes);
common::Result<TimecodePayload> decode_timecode_payload(std::span<const std::uint8_t> bytes);

}  // namespace quic
