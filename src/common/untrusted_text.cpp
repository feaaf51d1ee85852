/*
 * Turns text of unknown content into text fit for a log line or for a reader that needs valid
 * UTF-8. loggable_name and printable_ascii first limit the input with cut_position, then copy what
 * may be shown and write the rest as \x escapes; valid_utf8 cuts nothing and replaces bad bytes.
 * well_formed decides for loggable_name and valid_utf8 what counts as a character.
 */
#include "common/untrusted_text.hpp"

namespace common {
namespace {

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

std::size_t sequence_length(unsigned char lead) { return lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1; }

// Where to cut `text` so that at most `max_bytes` stay and a multi-byte sequence is kept whole or left out.
std::size_t cut_position(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) {
        return text.size();
    }
    // text[max_bytes] is the first byte left out. For "ab" plus a three-byte character and a limit
    // of 4, the search goes back from 4 to the lead byte at 2; 2 + 3 is beyond 4, so the cut is at
    // 2. Three steps suffice, as a sequence has at most three continuation bytes.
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

constexpr char hex[] = "0123456789abcdef";

void append_escaped(std::string& out, std::string_view bytes) {
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        out += "\\x";
        out += hex[byte >> 4];
        out += hex[byte & 0xF];
    }
}

// The length of the well-formed UTF-8 sequence at the start of `text` (no overlong forms, surrogates or
// code points beyond U+10FFFF) and its code point; 0 when there is none.
std::size_t well_formed(std::string_view text, char32_t& code_point) {
    const auto lead = static_cast<unsigned char>(text[0]);
    if (lead < 0x80) {
        code_point = lead;
        return 1;
    }
    // 0xC0 and 0xC1 could start only overlong forms, and 0xF5 and above only values beyond
    // U+10FFFF.
    const std::size_t length = lead >= 0xF5 || lead < 0xC2 ? 0 : sequence_length(lead);
    if (length == 0 || text.size() < length) {
        return 0;
    }
    // The shift keeps the lead's payload bits: E2 82 AC starts as 2, then becomes 0x82 and 0x20AC.
    char32_t value = lead & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (!is_continuation(byte)) {
            return 0;
        }
        value = (value << 6) | (byte & 0x3F);
    }
    constexpr char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (value < smallest[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
        return 0;
    }
    code_point = value;
    return length;
}

bool is_control_or_bidi(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c < 0xA0) || c == 0x061C || c == 0x200E || c == 0x200F ||
           (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

std::string loggable_name(std::string_view text, std::size_t max_bytes) {
    // The limit counts input bytes; an escaped byte takes four characters, so the result can be
    // longer than max_bytes.
    const std::size_t shown = cut_position(text, max_bytes);
    std::string out;
    out.reserve(shown + 3);
    for (std::size_t i = 0; i < shown;) {
        char32_t c = 0;
        const std::size_t length = well_formed(text.substr(i, shown - i), c);
        // The backslash is escaped too, so that a literal "\x0a" in the input comes out as
        // "\x5cx0a" and cannot be taken for an escaped line feed.
        if (length == 0 || c == '\\' || is_control_or_bidi(c)) {
            append_escaped(out, text.substr(i, length == 0 ? 1 : length));
            i += length == 0 ? 1 : length;
            continue;
        }
        out += text.substr(i, length);
        i += length;
    }
    if (shown < text.size()) {
        out += "...";
    }
    return out;
}

std::string valid_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        char32_t c = 0;
        const std::size_t length = well_formed(text.substr(i), c);
        if (length == 0) {
            out += "\xef\xbf\xbd";  // U+FFFD
            // Moves on by one byte only, so a valid character right after a broken sequence
            // survives: E2 82 41 gives two replacements and "A".
            ++i;
        } else {
            out += text.substr(i, length);
            i += length;
        }
    }
    return out;
}

std::string printable_ascii(std::string_view text, std::size_t max_bytes) {
    const std::size_t shown = cut_position(text, max_bytes);
    std::string out;
    out.reserve(shown + 3);
    for (std::size_t i = 0; i < shown; ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        // Judges single bytes, so a two-byte character comes out as two escapes.
        if (byte >= 0x20 && byte < 0x7F && byte != '\\') {
            out += static_cast<char>(byte);
        } else {
            append_escaped(out, text.substr(i, 1));
        }
    }
    if (shown < text.size()) {
        out += "...";
    }
    return out;
}

}  // namespace common
