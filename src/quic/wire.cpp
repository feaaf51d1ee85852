#include "quic/wire.hpp"
#include "quic/wire_copying.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <string>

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
    case kind_envelope: return EnvelopeBytes{datagram.subspan(1)};
    default: return Dropped{};
    }
}

namespace {

using Problem = WireError::Problem;

// Deeper nesting than this is refused; the records themselves need two levels, unknown keys the rest.
constexpr int max_nesting = 32;

enum class Format : std::uint8_t { nil, boolean, uint, nint, floating, str, bin, array, map, ext };

std::string_view format_name(Format format) {
    switch (format) {
    case Format::nil: return "nil";
    case Format::boolean: return "boolean";
    case Format::uint: return "integer";
    case Format::nint: return "negative integer";
    case Format::floating: return "float";
    case Format::str: return "str";
    case Format::bin: return "bin";
    case Format::array: return "array";
    case Format::map: return "map";
    case Format::ext: return "ext";
    }
    return "unknown type";
}

bool is_container(Format format) { return format == Format::array || format == Format::map; }
bool has_bytes(Format format) { return format == Format::str || format == Format::bin || format == Format::ext; }

// The field names of a record, with each name's bytes packed into one word so that a key is matched
// by comparing integers. Required fields come first: an array may end early only where the rest is
// optional.
constexpr std::size_t longest_field_name = 8;

constexpr std::uint64_t packed_name(std::string_view name) {
    std::uint64_t packed = 0;
    for (std::size_t k = 0; k < name.size(); ++k) {
        packed |= std::uint64_t{static_cast<std::uint8_t>(name[k])} << (8 * k);
    }
    return packed | std::uint64_t{name.size()} << 59;  // no name fills all 8 bytes: room for the length
}

// A key is looked up by a perfect hash of its packed word into 16 slots, found when the table is
// built: one multiply and one compare per key, no search loop whose exit the processor must guess.
template <std::size_t N>
struct FieldTable {
    static constexpr int slot_bits = 4;
    std::array<std::string_view, N> names;
    std::size_t required;
    std::uint64_t multiplier = 0;
    std::array<std::uint64_t, 1 << slot_bits> slot_word{};
    std::array<std::uint8_t, 1 << slot_bits> slot_field{};

    constexpr FieldTable(std::array<std::string_view, N> field_names, std::size_t required_fields)
        : names(field_names), required(required_fields) {
        for (const auto name : names) {
            if (name.size() >= longest_field_name) {
                throw "field name too long to be matched as one word";  // fails the constant evaluation
            }
        }
        // Candidates from a linear congruential sequence: neighbouring odd numbers would hash alike.
        for (std::uint64_t candidate = 0x9E37'79B9'7F4A'7C15u;;
             candidate = candidate * 6364136223846793005u + 1442695040888963407u) {
            multiplier = candidate | 1;
            slot_word.fill(0);
            slot_field.fill(static_cast<std::uint8_t>(N));
            bool collision = false;
            for (std::size_t f = 0; f < N && !collision; ++f) {
                const std::uint64_t word = packed_name(names[f]);
                const std::size_t s = slot(word);
                collision = slot_field[s] != N;
                slot_word[s] = word;
                slot_field[s] = static_cast<std::uint8_t>(f);
            }
            if (!collision) {
                break;
            }
        }
    }

    constexpr std::size_t slot(std::uint64_t word) const {
        return static_cast<std::size_t>((word * multiplier) >> (64 - slot_bits));
    }
    // The index of the field named by a packed key, or N.
    constexpr std::size_t find(std::uint64_t word) const {
        const std::size_t s = slot(word);
        return slot_word[s] == word ? slot_field[s] : N;
    }
};

// The head of one MessagePack value.
struct Head {
    Format format = Format::nil;
    std::uint64_t u = 0;  // uint: the value; str, bin, ext: bytes that follow; array, map: element count
    std::int64_t i = 0;   // nint: the value
    double f = 0.0;       // floating: the value
};

// MessagePack bytes in one piece.
class ByteSource {
public:
    explicit ByteSource(std::span<const std::uint8_t> bytes) : at_(bytes.data()), end_(bytes.data() + bytes.size()) {}
    std::size_t remaining() const { return static_cast<std::size_t>(end_ - at_); }
    std::uint8_t next() { return *at_++; }
    void skip(std::size_t n) { at_ += n; }
    const std::uint8_t* position() const { return at_; }
    // The next `length` (below 8) bytes as one little-endian word, consumed.
    // The next `width` (1, 2, 4 or 8) bytes as a big-endian number, consumed.
    std::uint64_t take_big_endian(std::size_t width) {
        std::uint64_t value = 0;
        if constexpr (std::endian::native == std::endian::little) {
            switch (width) {
            case 2: {
                std::uint16_t v;
                std::memcpy(&v, at_, 2);
                at_ += 2;
                return __builtin_bswap16(v);
            }
            case 4: {
                std::uint32_t v;
                std::memcpy(&v, at_, 4);
                at_ += 4;
                return __builtin_bswap32(v);
            }
            case 8: {
                std::uint64_t v;
                std::memcpy(&v, at_, 8);
                at_ += 8;
                return __builtin_bswap64(v);
            }
            default: break;
            }
        }
        for (std::size_t k = 0; k < width; ++k) {
            value = (value << 8) | next();
        }
        return value;
    }
    std::uint64_t take_word(std::size_t length) {
        std::uint64_t word = 0;
        if constexpr (std::endian::native == std::endian::little) {
            if (remaining() >= sizeof word) {
                std::memcpy(&word, at_, sizeof word);
                at_ += length;
                return word & ((std::uint64_t{1} << (8 * length)) - 1);
            }
        }
        for (std::size_t k = 0; k < length; ++k) {
            word |= std::uint64_t{next()} << (8 * k);
        }
        return word;
    }

private:
    const std::uint8_t* at_;
    const std::uint8_t* end_;
};

// The elements of a MessagePack array of integers 0..255, already checked, read as the bytes they stand
// for: a payload sent that way is decoded where it lies.
class IntArraySource {
public:
    IntArraySource(const std::uint8_t* elements, std::size_t count) : at_(elements), count_(count) {}
    std::size_t remaining() const { return count_; }
    std::uint8_t next() {
        --count_;
        const std::uint8_t head = *at_++;
        std::size_t width = 0;
        switch (head) {
        case 0xcc:
        case 0xd0: width = 1; break;
        case 0xcd:
        case 0xd1: width = 2; break;
        case 0xce:
        case 0xd2: width = 4; break;
        case 0xcf:
        case 0xd3: width = 8; break;
        default: return head;  // positive fixint
        }
        at_ += width;
        return at_[-1];  // big-endian: the last byte is the low one
    }
    void skip(std::size_t n) {
        while (n-- > 0) {
            next();
        }
    }
    std::uint64_t take_word(std::size_t length) {
        std::uint64_t word = 0;
        for (std::size_t k = 0; k < length; ++k) {
            word |= std::uint64_t{next()} << (8 * k);
        }
        return word;
    }
    std::uint64_t take_big_endian(std::size_t width) {
        std::uint64_t value = 0;
        for (std::size_t k = 0; k < width; ++k) {
            value = (value << 8) | next();
        }
        return value;
    }

private:
    const std::uint8_t* at_;
    std::size_t count_;
};

template <class Source>
class Reader {
public:
    explicit Reader(Source source) : in_(source), input_size_(source.remaining()) {}

    Source& source() { return in_; }
    const WireError& error() const { return error_; }

    // Starts a new error; the caller fills in its details.
    WireError& raise(Problem problem) {
        error_ = WireError{};
        error_.problem = problem;
        return error_;
    }
    bool fail(Problem problem) {
        raise(problem);
        return false;
    }
    bool fail_found(Problem problem, Format found) {
        raise(problem).found = format_name(found);
        return false;
    }
    // Says which element of an array-of-integers payload the error just raised is in.
    bool at_byte(std::uint64_t index) {
        error_.byte_index = static_cast<std::int64_t>(index);
        return false;
    }
    // Marks the error just raised as one in the value of `field`.
    bool in_field(std::string_view field) {
        error_.field = field;
        return false;
    }

    // Reads the head of the next value: a scalar whole; str, bin and ext up to their bytes, which are
    // there (checked) for the caller to take or skip; array and map up to their first element.
    [[gnu::always_inline]] bool head(Head& h) {
        if (in_.remaining() == 0) {
            return fail(Problem::truncated);
        }
        const std::uint8_t b = in_.next();
        h = Head{};
        if (b <= 0x7f) {
            h.format = Format::uint;
            h.u = b;
            return true;
        }
        if (b >= 0xe0) {
            h.format = Format::nint;
            h.i = static_cast<std::int8_t>(b);
            return true;
        }
        if (b <= 0x8f) {
            return container(h, Format::map, b & 0x0f);
        }
        if (b <= 0x9f) {
            return container(h, Format::array, b & 0x0f);
        }
        if (b <= 0xbf) {
            return sized(h, Format::str, b & 0x1f);
        }
        std::uint64_t n = 0;
        switch (b) {
        case 0xc0: h.format = Format::nil; return true;
        case 0xc1: return fail(Problem::invalid_byte);
        case 0xc2:
        case 0xc3:
            h.format = Format::boolean;
            h.u = b & 1;
            return true;
        case 0xc4:
        case 0xc5:
        case 0xc6: return big_endian(std::size_t{1} << (b - 0xc4), n) && sized(h, Format::bin, n);
        case 0xc7:
        case 0xc8:
        case 0xc9:  // and a type byte before the data
            return big_endian(std::size_t{1} << (b - 0xc7), n) && sized(h, Format::ext, n + 1);
        case 0xca:
            if (!big_endian(4, n))
                return false;
            h.format = Format::floating;
            h.f = std::bit_cast<float>(static_cast<std::uint32_t>(n));
            return true;
        case 0xcb:
            if (!big_endian(8, n))
                return false;
            h.format = Format::floating;
            h.f = std::bit_cast<double>(n);
            return true;
        case 0xcc:
        case 0xcd:
        case 0xce:
        case 0xcf:
            if (!big_endian(std::size_t{1} << (b - 0xcc), n))
                return false;
            h.format = Format::uint;
            h.u = n;
            return true;
        case 0xd0:
        case 0xd1:
        case 0xd2:
        case 0xd3: {
            const std::size_t width = std::size_t{1} << (b - 0xd0);
            if (!big_endian(width, n))
                return false;
            // Sign-extend from the encoded width; a value that is not negative is an ordinary integer.
            const int unused_bits = static_cast<int>(64 - 8 * width);
            const auto value = static_cast<std::int64_t>(n << unused_bits) >> unused_bits;
            if (value >= 0) {
                h.format = Format::uint;
                h.u = static_cast<std::uint64_t>(value);
            } else {
                h.format = Format::nint;
                h.i = value;
            }
            return true;
        }
        case 0xd4:
        case 0xd5:
        case 0xd6:
        case 0xd7:
        case 0xd8: return sized(h, Format::ext, (std::uint64_t{1} << (b - 0xd4)) + 1);
        case 0xd9:
        case 0xda:
        case 0xdb: return big_endian(std::size_t{1} << (b - 0xd9), n) && sized(h, Format::str, n);
        case 0xdc:
        case 0xdd: return big_endian(std::size_t{2} << (b - 0xdc), n) && container(h, Format::array, n);
        case 0xde:
        case 0xdf: return big_endian(std::size_t{2} << (b - 0xde), n) && container(h, Format::map, n);
        default: return fail(Problem::invalid_byte);  // not reached: every byte is covered above
        }
    }

    // Skips what follows the head `h` of a value nested `depth` levels deep (the record is level 1),
    // without recursion: one count of values still to read per open level.
    bool skip_rest(const Head& h, int depth) {
        if (has_bytes(h.format)) {
            in_.skip(static_cast<std::size_t>(h.u));
            return true;
        }
        if (!is_container(h.format)) {
            return true;
        }
        if (depth > max_nesting) {
            return fail(Problem::beyond_input);
        }
        std::array<std::uint64_t, max_nesting + 1> pending{};
        int top = 0;
        pending[0] = element_values(h);
        while (top >= 0) {
            if (pending[static_cast<std::size_t>(top)] == 0) {
                --top;
                continue;
            }
            --pending[static_cast<std::size_t>(top)];
            Head inner;
            if (!head(inner)) {
                return false;
            }
            if (has_bytes(inner.format)) {
                in_.skip(static_cast<std::size_t>(inner.u));
            } else if (is_container(inner.format)) {
                if (depth + top + 1 > max_nesting) {
                    return fail(Problem::beyond_input);
                }
                pending[static_cast<std::size_t>(++top)] = element_values(inner);
            }
        }
        return true;
    }

    // A key of the map form: the index of the field it names, or N; the key is consumed.
    template <std::size_t N>
    std::size_t match_key(const Head& key, const FieldTable<N>& fields) {
        if (key.u >= longest_field_name) {
            in_.skip(static_cast<std::size_t>(key.u));
            return N;
        }
        const auto length = static_cast<std::size_t>(key.u);
        return fields.find(in_.take_word(length) | std::uint64_t{length} << 59);
    }

private:
    static std::uint64_t element_values(const Head& h) { return h.format == Format::map ? 2 * h.u : h.u; }

    bool big_endian(std::size_t width, std::uint64_t& out) {
        if (in_.remaining() < width) {
            return fail(Problem::truncated);
        }
        out = in_.take_big_endian(width);
        return true;
    }

    // Nothing the input claims is larger than the input itself; within that, the bytes must be there.
    bool sized(Head& h, Format format, std::uint64_t length) {
        if (length > input_size_) {
            return fail(Problem::beyond_input);
        }
        if (length > in_.remaining()) {
            return fail(Problem::truncated);
        }
        h.format = format;
        h.u = length;
        return true;
    }

    // Every element takes a byte at least, a map entry two.
    bool container(Head& h, Format format, std::uint64_t count) {
        if (count > input_size_) {
            return fail(Problem::beyond_input);
        }
        if ((format == Format::map ? 2 * count : count) > in_.remaining()) {
            return fail(Problem::truncated);
        }
        h.format = format;
        h.u = count;
        return true;
    }

    Source in_;
    std::size_t input_size_;
    WireError error_;
};

template <class Source>
bool read_unsigned(Reader<Source>& r, const Head& h, std::uint64_t max, std::uint64_t& out) {
    switch (h.format) {
    case Format::uint:
        if (h.u > max) {
            auto& error = r.raise(Problem::out_of_range);
            error.value = h.u;
            error.max = max;
            return false;
        }
        out = h.u;
        return true;
    case Format::nint: r.raise(Problem::negative).negative_value = h.i; return false;
    default: return r.fail_found(Problem::not_an_integer, h.format);
    }
}

template <class T, class Source>
bool read_uint_field(Reader<Source>& r, const Head& h, T& out) {
    std::uint64_t value = 0;
    if (!read_unsigned(r, h, std::numeric_limits<T>::max(), value)) {
        return false;
    }
    out = static_cast<T>(value);
    return true;
}

template <class Source>
bool read_float(Reader<Source>& r, const Head& h, double& out) {
    switch (h.format) {
    case Format::uint: out = static_cast<double>(h.u); return true;
    case Format::nint: out = static_cast<double>(h.i); return true;
    case Format::floating: out = h.f; return true;
    default: return r.fail_found(Problem::not_a_number, h.format);
    }
}

bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    // Plain ASCII, eight bytes at a time: no byte has its top bit set.
    for (std::uint64_t word = 0; i + sizeof word <= s.size(); i += sizeof word) {
        std::memcpy(&word, s.data() + i, sizeof word);
        if (word & 0x8080'8080'8080'8080u) {
            break;
        }
    }
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t extra = 0;
        std::uint32_t cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        }
        if ((c & 0xE0) == 0xC0) {
            extra = 1;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (i + extra >= s.size()) {
            return false;
        }
        for (std::size_t k = 1; k <= extra; ++k) {
            const auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) {
                return false;
            }
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
        static constexpr std::uint32_t min_for_length[] = {0, 0x80, 0x800, 0x10000};
        if (cp < min_for_length[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            return false;
        }
        i += extra + 1;
    }
    return true;
}

std::span<const std::uint8_t> take_bytes(Reader<ByteSource>& r, const Head& h) {
    const std::span<const std::uint8_t> bytes(r.source().position(), static_cast<std::size_t>(h.u));
    r.source().skip(bytes.size());
    return bytes;
}

// Text fields take str, or bin holding valid UTF-8. The view points into the input.
bool read_text(Reader<ByteSource>& r, const Head& h, std::string_view& out) {
    if (h.format != Format::str && h.format != Format::bin) {
        return r.fail_found(Problem::not_text, h.format);
    }
    const auto bytes = take_bytes(r, h);
    out = {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
    if (!valid_utf8(out)) {
        return r.fail(Problem::not_utf8);
    }
    return true;
}

// The payload bytes of an envelope: bin or str where they lie, or the encoded elements of an array of
// integers 0..255.
struct PayloadBytes {
    std::span<const std::uint8_t> bytes;
    bool int_array = false;
    std::size_t count = 0;  // elements, when int_array
};

bool read_payload_bytes(Reader<ByteSource>& r, const Head& h, PayloadBytes& out) {
    if (h.format == Format::bin || h.format == Format::str) {
        out = {take_bytes(r, h), false, 0};
        return true;
    }
    if (h.format != Format::array) {
        return r.fail_found(Problem::not_bytes, h.format);
    }
    const std::uint8_t* first = r.source().position();
    for (std::uint64_t i = 0; i < h.u; ++i) {
        Head element;
        std::uint64_t byte = 0;
        if (!r.head(element)) {
            return false;
        }
        if (!read_unsigned(r, element, 255, byte)) {
            return r.at_byte(i);
        }
    }
    out = {{first, r.source().position()}, true, static_cast<std::size_t>(h.u)};
    return true;
}

// Reads one record, in map or array form, handing each field's value to read_field(reader, index,
// head, record). Unknown keys and elements past the last field are skipped with their values.
template <class Source, class Record, std::size_t N, class ReadField>
bool read_record(Reader<Source>& r, const FieldTable<N>& fields, Record& record, ReadField read_field) {
    static_assert(N <= 32);
    const auto& names = fields.names;
    const std::size_t required = fields.required;
    if (r.source().remaining() == 0) {
        return r.fail(Problem::no_data);
    }
    Head root;
    if (!r.head(root)) {
        return false;
    }
    if (root.format == Format::map) {
        std::uint32_t seen = 0;
        for (std::uint64_t i = 0; i < root.u; ++i) {
            Head key;
            if (!r.head(key)) {
                return false;
            }
            std::size_t index = N;
            if (key.format == Format::str || key.format == Format::bin) {
                index = r.match_key(key, fields);
            } else if (!r.skip_rest(key, 2)) {  // not a field name: skipped with its value
                return false;
            }
            Head value;
            if (!r.head(value)) {
                return false;
            }
            if (index == N) {
                if (!r.skip_rest(value, 2)) {
                    return false;
                }
                continue;
            }
            if (seen & (1u << index)) {
                r.fail(Problem::duplicate_field);
                return r.in_field(names[index]);
            }
            seen |= 1u << index;
            if (!read_field(r, index, value, record)) {
                return r.in_field(names[index]);
            }
        }
        for (std::size_t f = 0; f < required; ++f) {
            if (!(seen & (1u << f))) {
                r.fail(Problem::missing_field);
                return r.in_field(names[f]);
            }
        }
        return true;
    }
    if (root.format == Format::array) {
        if (root.u < required) {
            // A short array that is not even well-formed MessagePack is reported as such.
            for (std::uint64_t i = 0; i < root.u; ++i) {
                Head value;
                if (!r.head(value) || !r.skip_rest(value, 2)) {
                    return false;
                }
            }
            auto& error = r.raise(Problem::short_array);
            error.count = static_cast<std::uint32_t>(root.u);
            error.needed = static_cast<std::uint32_t>(required);
            return r.in_field(names[static_cast<std::size_t>(root.u)]);
        }
        for (std::uint64_t i = 0; i < root.u; ++i) {
            Head value;
            if (!r.head(value)) {
                return false;
            }
            if (i >= N) {  // past the last field, like unknown keys of the map form
                if (!r.skip_rest(value, 2)) {
                    return false;
                }
            } else if (!read_field(r, static_cast<std::size_t>(i), value, record)) {
                return r.in_field(names[static_cast<std::size_t>(i)]);
            }
        }
        return true;
    }
    return r.fail_found(Problem::not_a_record, root.format);
}

constexpr FieldTable<5> envelope_fields({"Type", "Hash", "Total", "Order", "Data"}, 5);
constexpr FieldTable<6> timecode_fields({"hour", "minute", "second", "frame", "ts23", "fps"}, 4);

// An envelope as read from the input: text and bytes are views into it.
struct EnvelopeView {
    std::string_view type;
    std::string_view hash;
    std::uint32_t total = 0;
    std::uint32_t order = 0;
    PayloadBytes data;
};

bool read_envelope_field(Reader<ByteSource>& r, std::size_t index, const Head& h, EnvelopeView& e) {
    switch (index) {
    case 0: return read_text(r, h, e.type);
    case 1: return read_text(r, h, e.hash);
    case 2: return read_uint_field(r, h, e.total);
    case 3: return read_uint_field(r, h, e.order);
    default: return read_payload_bytes(r, h, e.data);
    }
}

template <class Source>
bool read_timecode_field(Reader<Source>& r, std::size_t index, const Head& h, TimecodePayload& p) {
    switch (index) {
    case 0: return read_uint_field(r, h, p.hour);
    case 1: return read_uint_field(r, h, p.minute);
    case 2: return read_uint_field(r, h, p.second);
    case 3: return read_uint_field(r, h, p.frame);
    case 4: return read_uint_field(r, h, p.ts23);
    default: return read_float(r, h, p.fps);
    }
}

bool read_envelope(std::span<const std::uint8_t> bytes, EnvelopeView& out, WireError& error) {
    Reader<ByteSource> reader{ByteSource(bytes)};
    if (read_record(reader, envelope_fields, out,
                    [](auto& r, std::size_t i, const Head& h, auto& e) { return read_envelope_field(r, i, h, e); })) {
        return true;
    }
    error = reader.error();
    return false;
}

template <class Source>
bool read_timecode_from(Source source, TimecodePayload& out, WireError& error) {
    Reader<Source> reader(source);
    if (read_record(reader, timecode_fields, out,
                    [](auto& r, std::size_t i, const Head& h, auto& p) { return read_timecode_field(r, i, h, p); })) {
        return true;
    }
    error = reader.error();
    return false;
}

bool read_timecode(const PayloadBytes& data, TimecodePayload& out, WireError& error) {
    if (data.int_array) {
        return read_timecode_from(IntArraySource(data.bytes.data(), data.count), out, error);
    }
    return read_timecode_from(ByteSource(data.bytes), out, error);
}

std::string problem_text(const WireError& e) {
    switch (e.problem) {
    case Problem::no_data: return "no MessagePack data";
    case Problem::truncated: return "truncated MessagePack data";
    case Problem::beyond_input: return "MessagePack length or nesting beyond the datagram";
    case Problem::invalid_byte: return "invalid MessagePack data";
    case Problem::not_a_record: return "expected a map or an array, found " + std::string(e.found);
    case Problem::missing_field: return "missing field `" + std::string(e.field) + "`";
    case Problem::duplicate_field: return "duplicate field `" + std::string(e.field) + "`";
    case Problem::short_array:
        return "array of " + std::to_string(e.count) + " elements, expected at least " + std::to_string(e.needed) +
               " (missing field `" + std::string(e.field) + "`)";
    case Problem::out_of_range: return "value " + std::to_string(e.value) + " out of range 0.." + std::to_string(e.max);
    case Problem::negative: return "negative value " + std::to_string(e.negative_value) + " not accepted";
    case Problem::not_an_integer: return "expected an integer, found " + std::string(e.found);
    case Problem::not_a_number: return "expected a number, found " + std::string(e.found);
    case Problem::not_text: return "expected text, found " + std::string(e.found);
    case Problem::not_utf8: return "text is not valid UTF-8";
    case Problem::not_bytes: return "expected bytes, found " + std::string(e.found);
    }
    return "unknown problem";
}

// Problems with a field's value; the others concern the record or the MessagePack data itself.
bool is_value_problem(Problem problem) {
    switch (problem) {
    case Problem::out_of_range:
    case Problem::negative:
    case Problem::not_an_integer:
    case Problem::not_a_number:
    case Problem::not_text:
    case Problem::not_utf8:
    case Problem::not_bytes: return true;
    default: return false;
    }
}

}  // namespace

std::string describe(const WireError& error) {
    if (!is_value_problem(error.problem) || error.field.empty()) {
        return problem_text(error);
    }
    std::string text = "field `" + std::string(error.field) + "`: ";
    if (error.byte_index >= 0) {
        text += "byte " + std::to_string(error.byte_index) + ": ";
    }
    return text + problem_text(error);
}

// The copying decoders of wire_copying.hpp, for tests and fuzzing; they share the reader with the receive
// path below so that both judge a record alike.
common::Result<Envelope> decode_envelope(std::span<const std::uint8_t> bytes) {
    EnvelopeView view;
    WireError error;
    if (!read_envelope(bytes, view, error)) {
        return common::Error{describe(error)};
    }
    Envelope envelope{std::string(view.type), std::string(view.hash), view.total, view.order, {}};
    if (view.data.int_array) {
        IntArraySource elements(view.data.bytes.data(), view.data.count);
        envelope.data.reserve(view.data.count);
        while (elements.remaining() > 0) {
            envelope.data.push_back(elements.next());
        }
    } else {
        envelope.data.assign(view.data.bytes.begin(), view.data.bytes.end());
    }
    return envelope;
}

common::Result<TimecodePayload> decode_timecode_payload(std::span<const std::uint8_t> bytes) {
    TimecodePayload payload;
    WireError error;
    if (!read_timecode_from(ByteSource(bytes), payload, error)) {
        return common::Error{describe(error)};
    }
    return payload;
}

EnvelopeDecode decode_envelope_datagram(std::span<const std::uint8_t> body) {
    EnvelopeDecode decoded;
    EnvelopeView envelope;
    if (!read_envelope(body, envelope, decoded.error)) {
        decoded.kind = EnvelopeDecode::envelope_error;
        return decoded;
    }
    if (envelope.type != "timecode") {
        decoded.kind = EnvelopeDecode::other_type;
        return decoded;
    }
    decoded.kind = read_timecode(envelope.data, decoded.payload, decoded.error) ? EnvelopeDecode::timecode
                                                                                : EnvelopeDecode::timecode_error;
    return decoded;
}

}  // namespace quic
