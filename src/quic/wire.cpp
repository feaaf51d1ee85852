#include "quic/wire.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <new>
#include <optional>
#include <string>

#include <msgpack.hpp>

#include "timesync/sync.hpp"

namespace quic {

std::array<std::uint8_t, probe_size> encode_probe(std::uint32_t sent_ticks, std::uint32_t min_rtt_ticks) {
    sent_ticks &= timesync::tick_mask;
    min_rtt_ticks &= timesync::tick_mask;
    std::array<std::uint8_t, probe_size> probe{};
    probe[0] = kind_probe;
    for (int i = 0; i < 4; ++i) {
        probe[1 + i] = static_cast<std::uint8_t>(sent_ticks >> (8 * i));
        probe[5 + i] = static_cast<std::uint8_t>(min_rtt_ticks >> (8 * i));
    }
    return probe;
}

ReceivedDatagram classify_datagram(std::span<const std::uint8_t> datagram) {
    if (datagram.empty()) {
        return Dropped{};
    }
    switch (datagram[0]) {
    case kind_probe: {
        if (datagram.size() < probe_size) {
            return Dropped{};
        }
        std::uint32_t echo = 0;
        for (int i = 0; i < 4; ++i) {
            echo |= std::uint32_t{datagram[1 + i]} << (8 * i);
        }
        return ProbeReply{echo};
    }
    case kind_envelope:
        return EnvelopeBytes{datagram.subspan(1)};
    default:
        return Dropped{};
    }
}

namespace {

using msgpack::object;
namespace mtype = msgpack::type;

// Errors inside one field read; the record decoder prefixes the field name.
using FieldProblem = std::optional<std::string>;

std::string type_name(const object& o) {
    switch (o.type) {
    case mtype::NIL: return "nil";
    case mtype::BOOLEAN: return "boolean";
    case mtype::POSITIVE_INTEGER: return "integer";
    case mtype::NEGATIVE_INTEGER: return "negative integer";
    case mtype::FLOAT32:
    case mtype::FLOAT64: return "float";
    case mtype::STR: return "str";
    case mtype::BIN: return "bin";
    case mtype::ARRAY: return "array";
    case mtype::MAP: return "map";
    case mtype::EXT: return "ext";
    }
    return "unknown type";
}

FieldProblem read_unsigned(const object& o, std::uint64_t max, std::uint64_t& out) {
    switch (o.type) {
    case mtype::POSITIVE_INTEGER:
        if (o.via.u64 > max) {
            return "value " + std::to_string(o.via.u64) + " out of range 0.." + std::to_string(max);
        }
        out = o.via.u64;
        return std::nullopt;
    case mtype::NEGATIVE_INTEGER:
        return "negative value " + std::to_string(o.via.i64) + " not accepted";
    default:
        return "expected an integer, found " + type_name(o);
    }
}

template <class T>
FieldProblem read_uint_field(const object& o, T& out) {
    std::uint64_t value = 0;
    if (auto problem = read_unsigned(o, std::numeric_limits<T>::max(), value)) {
        return problem;
    }
    out = static_cast<T>(value);
    return std::nullopt;
}

FieldProblem read_float(const object& o, double& out) {
    switch (o.type) {
    case mtype::POSITIVE_INTEGER: out = static_cast<double>(o.via.u64); return std::nullopt;
    case mtype::NEGATIVE_INTEGER: out = static_cast<double>(o.via.i64); return std::nullopt;
    case mtype::FLOAT32:
    case mtype::FLOAT64: out = o.via.f64; return std::nullopt;
    default: return "expected a number, found " + type_name(o);
    }
}

bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t extra = 0;
        std::uint32_t cp = 0;
        if (c < 0x80) { ++i; continue; }
        if ((c & 0xE0) == 0xC0) { extra = 1; cp = c & 0x1F; }
        else if ((c & 0xF0) == 0xE0) { extra = 2; cp = c & 0x0F; }
        else if ((c & 0xF8) == 0xF0) { extra = 3; cp = c & 0x07; }
        else { return false; }
        if (i + extra >= s.size()) { return false; }
        for (std::size_t k = 1; k <= extra; ++k) {
            const auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) { return false; }
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
        static constexpr std::uint32_t min_for_length[] = {0, 0x80, 0x800, 0x10000};
        if (cp < min_for_length[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) { return false; }
        i += extra + 1;
    }
    return true;
}

// Text fields take str, or bin holding valid UTF-8. The view points into the unpacked input.
FieldProblem read_text(const object& o, std::string_view& out) {
    if (o.type == mtype::STR) {
        out = {o.via.str.ptr, o.via.str.size};
    } else if (o.type == mtype::BIN) {
        out = {o.via.bin.ptr, o.via.bin.size};
    } else {
        return "expected text, found " + type_name(o);
    }
    if (!valid_utf8(out)) {
        return "text is not valid UTF-8";
    }
    return std::nullopt;
}

// An envelope as read from the input: text and bytes are views into it. Only the array-of-integers
// form of Data needs storage of its own.
struct EnvelopeView {
    std::string_view type;
    std::string_view hash;
    std::uint32_t total = 0;
    std::uint32_t order = 0;
    std::span<const std::uint8_t> data;
    std::vector<std::uint8_t> data_storage;
};

// Byte fields take bin, str, or an array of integers 0..255.
FieldProblem read_bytes(const object& o, EnvelopeView& out) {
    if (o.type == mtype::BIN || o.type == mtype::STR) {
        const char* p = o.type == mtype::BIN ? o.via.bin.ptr : o.via.str.ptr;
        const std::size_t n = o.type == mtype::BIN ? o.via.bin.size : o.via.str.size;
        out.data = {reinterpret_cast<const std::uint8_t*>(p), n};
        return std::nullopt;
    }
    if (o.type != mtype::ARRAY) {
        return "expected bytes, found " + type_name(o);
    }
    out.data_storage.clear();
    out.data_storage.reserve(o.via.array.size);
    for (std::uint32_t i = 0; i < o.via.array.size; ++i) {
        std::uint8_t byte = 0;
        if (auto problem = read_uint_field(o.via.array.ptr[i], byte)) {
            return "byte " + std::to_string(i) + ": " + *problem;
        }
        out.data_storage.push_back(byte);
    }
    out.data = out.data_storage;
    return std::nullopt;
}

template <class Record>
struct Field {
    std::string_view name;
    bool required;
    FieldProblem (*read)(const object&, Record&);
};

std::string field_error(std::string_view name, const std::string& problem) {
    return "field `" + std::string(name) + "`: " + problem;
}

// Reading with references into the caller's buffer avoids copying str and bin values.
bool reference_input(mtype::object_type, std::size_t, void*) { return true; }

// One MessagePack value from the front of `bytes`; whatever follows it is ignored.
common::Result<object> unpack_value(msgpack::zone& zone, std::span<const std::uint8_t> bytes) {
    // A value of n bytes cannot hold more than n elements; the limits stop a forged length from
    // reserving memory far beyond the datagram.
    const std::size_t most = std::max<std::size_t>(bytes.size(), 1);
    const msgpack::unpack_limit limit(most, most, most, most, most, 32);
    try {
        std::size_t offset = 0;
        return msgpack::unpack(zone, reinterpret_cast<const char*>(bytes.data()), bytes.size(), offset,
                               &reference_input, nullptr, limit);
    } catch (const msgpack::insufficient_bytes&) {
        return common::Error{bytes.empty() ? "no MessagePack data" : "truncated MessagePack data"};
    } catch (const msgpack::size_overflow&) {
        return common::Error{"MessagePack length or nesting beyond the datagram"};
    } catch (const msgpack::parse_error&) {
        return common::Error{"invalid MessagePack data"};
    } catch (const std::bad_alloc&) {
        return common::Error{"MessagePack data too large"};
    } catch (const std::exception& e) {
        return common::Error{std::string("invalid MessagePack data: ") + e.what()};
    }
}

template <class Record, std::size_t N>
common::Result<Record> decode_record(const object& root, const std::array<Field<Record>, N>& fields) {
    Record record{};
    if (root.type == mtype::MAP) {
        std::array<bool, N> seen{};
        for (std::uint32_t i = 0; i < root.via.map.size; ++i) {
            const auto& entry = root.via.map.ptr[i];
            std::string_view key;
            if (entry.key.type == mtype::STR) {
                key = {entry.key.via.str.ptr, entry.key.via.str.size};
            } else if (entry.key.type == mtype::BIN) {
                key = {entry.key.via.bin.ptr, entry.key.via.bin.size};
            } else {
                continue;  // not a field name: skipped with its value
            }
            const auto it = std::find_if(fields.begin(), fields.end(), [&](const auto& f) { return f.name == key; });
            if (it == fields.end()) {
                continue;
            }
            const auto index = static_cast<std::size_t>(it - fields.begin());
            if (seen[index]) {
                return common::Error{"duplicate field `" + std::string(key) + "`"};
            }
            seen[index] = true;
            if (auto problem = it->read(entry.val, record)) {
                return common::Error{field_error(key, *problem)};
            }
        }
        for (std::size_t f = 0; f < N; ++f) {
            if (fields[f].required && !seen[f]) {
                return common::Error{"missing field `" + std::string(fields[f].name) + "`"};
            }
        }
        return record;
    }
    if (root.type == mtype::ARRAY) {
        const std::size_t count = root.via.array.size;
        const std::size_t needed = static_cast<std::size_t>(
            std::count_if(fields.begin(), fields.end(), [](const auto& f) { return f.required; }));
        if (count < needed) {
            return common::Error{"array of " + std::to_string(count) + " elements, expected at least " +
                                 std::to_string(needed) + " (missing field `" + std::string(fields[count].name) + "`)"};
        }
        // Elements past the last field are ignored, like unknown keys of the map form.
        for (std::size_t f = 0; f < std::min(count, N); ++f) {
            if (auto problem = fields[f].read(root.via.array.ptr[f], record)) {
                return common::Error{field_error(fields[f].name, *problem)};
            }
        }
        return record;
    }
    return common::Error{"expected a map or an array, found " + type_name(root)};
}

template <class Record, std::size_t N>
common::Result<Record> unpack_record(msgpack::zone& zone, std::span<const std::uint8_t> bytes,
                                     const std::array<Field<Record>, N>& fields) {
    auto root = unpack_value(zone, bytes);
    if (!root) {
        return root.error();
    }
    return decode_record(*root, fields);
}

const std::array<Field<EnvelopeView>, 5> envelope_fields{{
    {"Type", true, [](const object& o, EnvelopeView& r) { return read_text(o, r.type); }},
    {"Hash", true, [](const object& o, EnvelopeView& r) { return read_text(o, r.hash); }},
    {"Total", true, [](const object& o, EnvelopeView& r) { return read_uint_field(o, r.total); }},
    {"Order", true, [](const object& o, EnvelopeView& r) { return read_uint_field(o, r.order); }},
    {"Data", true, [](const object& o, EnvelopeView& r) { return read_bytes(o, r); }},
}};

const std::array<Field<TimecodePayload>, 6> timecode_fields{{
    {"hour", true, [](const object& o, TimecodePayload& r) { return read_uint_field(o, r.hour); }},
    {"minute", true, [](const object& o, TimecodePayload& r) { return read_uint_field(o, r.minute); }},
    {"second", true, [](const object& o, TimecodePayload& r) { return read_uint_field(o, r.second); }},
    {"frame", true, [](const object& o, TimecodePayload& r) { return read_uint_field(o, r.frame); }},
    {"ts23", false, [](const object& o, TimecodePayload& r) { return read_uint_field(o, r.ts23); }},
    {"fps", false, [](const object& o, TimecodePayload& r) { return read_float(o, r.fps); }},
}};

// Room for both records of a typical envelope in one allocation.
constexpr std::size_t zone_chunk = 2048;

}  // namespace

common::Result<Envelope> decode_envelope(std::span<const std::uint8_t> bytes) {
    msgpack::zone zone(zone_chunk);
    auto view = unpack_record(zone, bytes, envelope_fields);
    if (!view) {
        return view.error();
    }
    return Envelope{std::string(view->type), std::string(view->hash), view->total, view->order,
                    std::vector<std::uint8_t>(view->data.begin(), view->data.end())};
}

common::Result<TimecodePayload> decode_timecode_payload(std::span<const std::uint8_t> bytes) {
    msgpack::zone zone(zone_chunk);
    return unpack_record(zone, bytes, timecode_fields);
}

EnvelopeDecode decode_envelope_datagram(std::span<const std::uint8_t> body) {
    msgpack::zone zone(zone_chunk);
    auto envelope = unpack_record(zone, body, envelope_fields);
    if (!envelope) {
        return {EnvelopeDecode::envelope_error, {}, envelope.error_text()};
    }
    if (envelope->type != "timecode") {
        return {EnvelopeDecode::other_type, {}, {}};
    }
    auto payload = unpack_record(zone, envelope->data, timecode_fields);
    if (!payload) {
        return {EnvelopeDecode::timecode_error, {}, payload.error_text()};
    }
    return {EnvelopeDecode::timecode, *payload, {}};
}

}  // namespace quic
