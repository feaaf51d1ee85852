#pragma once
// The datagrams of the live link: probes, probe replies and MessagePack envelopes. A record is accepted
// as a map keyed by field name or as an array in field order; bytes after the record are ignored.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "common/result.hpp"

namespace quic {

inline constexpr std::uint8_t kind_probe = 0x00;
inline constexpr std::uint8_t kind_envelope = 0x01;
inline constexpr std::size_t probe_size = 9;
// Probe stamps and round trips are 24-bit counts of 8-microsecond ticks (timesync::tick_mask).

// Sent by the viewer when it ends a session, on the connection and then on the endpoint.
inline constexpr std::uint64_t close_error_code = 0;
inline constexpr std::string_view close_reason = "bye";

// 0x00, sent_ticks, min_rtt_ticks; integers little-endian, both reduced to 24 bits.
std::array<std::uint8_t, probe_size> encode_probe(std::uint32_t sent_ticks, std::uint32_t min_rtt_ticks);

struct ProbeReply {
    std::uint32_t echo_ticks = 0;  // as received; the clock synchronisation uses its low 24 bits
};
struct EnvelopeBytes {
    std::span<const std::uint8_t> body;  // the bytes after the kind byte, valid while the datagram is
};
struct Dropped {};  // empty, short probe reply or unknown kind: nothing for the viewer, no message
using ReceivedDatagram = std::variant<Dropped, ProbeReply, EnvelopeBytes>;

ReceivedDatagram classify_datagram(std::span<const std::uint8_t> datagram);

struct TimecodePayload {
    std::uint8_t hour = 0;
    std::uint8_t minute = 0;
    std::uint8_t second = 0;
    std::uint8_t frame = 0;
    std::uint32_t ts23 = 0;
    double fps = 0.0;
};

// Why a record was not accepted, as plain data: building it costs nothing, so a flood of bad datagrams
// costs no memory; describe() renders it for the log.
struct WireError {
    enum class Problem : std::uint8_t {
        no_data,          // nothing where a record begins
        truncated,        // the input ends inside a value
        beyond_input,     // a length, count or nesting that the input cannot hold
        invalid_byte,     // 0xc1, never used by MessagePack
        not_a_record,     // neither map nor array (`found`)
        missing_field,    // `field`
        duplicate_field,  // `field`
        short_array,      // `count` elements, `needed` at least; `field` is the first one missing
        out_of_range,     // `value` above `max`
        negative,         // `negative_value`
        not_an_integer,   // `found`
        not_a_number,     // `found`
        not_text,         // `found`
        not_utf8,
        not_bytes,  // `found`
    };
    Problem problem = Problem::no_data;
    std::string_view field;  // the field the problem is in, empty for the record itself
    std::string_view found;  // the MessagePack type that was found
    std::uint64_t value = 0;
    std::uint64_t max = 0;
    std::int64_t negative_value = 0;
    std::uint32_t count = 0;
    std::uint32_t needed = 0;
    std::int64_t byte_index = -1;  // which element of an array-of-integers `Data`, or -1
};

// The error text: names the field and the value or type that was not accepted.
std::string describe(const WireError& error);

// The receive path (the program's only decoder; wire_copying.hpp has copying ones for tests and fuzzing): the envelope
// after the kind byte and, for "timecode", its payload, decoded in one pass over the bytes, without allocating and
// without copying the envelope's text or bytes. Nothing that the input claims (lengths, counts, nesting) is reserved:
// each is checked against the bytes actually there.
struct EnvelopeDecode {
    enum Kind { timecode, other_type, envelope_error, timecode_error };
    Kind kind = envelope_error;
    TimecodePayload payload;  // when kind is timecode
    WireError error;          // when kind is one of the errors
};
EnvelopeDecode decode_envelope_datagram(std::span<const std::uint8_t> body);

}  // namespace quic
