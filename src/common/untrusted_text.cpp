#include "common/untrusted_text.hpp"

namespace common {
namespace {

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

std::size_t sequence_length(unsigned char lead) {
    return lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
}

// Where to cut `text` so that at most `max_bytes` stay and a multi-byte sequence is kept whole or left out.
std::size_t cut_position(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) {
        return text.size();
    }
    std::size_t lead = max_bytes;
    while (lead > 0 && max_bytes - lead < 3 && is_continuation(static_cast<unsigned char>(text[lead]))) {
        --lead;
    }
    const auto first = static_cast<unsigned char>(text[lead]);
    if (lead < max_bytes && first >= 0xC0 && lead + sequence_length(first) > max_bytes) {
        return lead;
    }
    return max_bytes;
}

}  // namespace

std::string printable_ascii(std::string_view text, std::size_t max_bytes) {
    static constexpr char hex[] = "0123456789abcdef";
    const std::size_t shown = cut_position(text, max_bytes);
    std::string out;
    out.reserve(shown + 3);
    for (std::size_t i = 0; i < shown; ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte >= 0x20 && byte < 0x7F && byte != '\\') {
            out += static_cast<char>(byte);
        } else {
            out += "\\x";
            out += hex[byte >> 4];
            out += hex[byte & 0xF];
        }
    }
    if (shown < text.size()) {
        out += "...";
    }
    return out;
}

}  // namespace common
