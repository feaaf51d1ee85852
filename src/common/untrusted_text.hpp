#pragma once
// Text from outside (a peer's close reason, a file's contents) on its way into the log: printable ASCII
// passes, every other byte (controls, DEL, C1 controls, bidirectional overrides, any UTF-8) is written as
// \xNN, and so is the backslash, so that an escape in the log always means a byte that was escaped.

#include <cstddef>
#include <string>
#include <string_view>

namespace common {

// At most `max_bytes` of `text` are shown, never ending inside a UTF-8 sequence; a shortened text ends
// in "...". The result is at most 4 * max_bytes + 3 characters.
std::string printable_ascii(std::string_view text, std::size_t max_bytes);

// A name someone else chose (an audio device's, which any user can set) for a log line: readable UTF-8
// passes, but controls (C0, DEL, C1), bidirectional controls (U+061C, U+200E/F, U+202A..E, U+2066..9),
// the backslash and bytes that are not UTF-8 are written as \xNN per byte. Cut and marked as above.
std::string loggable_name(std::string_view text, std::size_t max_bytes = 256);

// `text` with every byte that is not part of well-formed UTF-8 replaced by U+FFFD, so that it can be
// shown, stored as JSON and compared with what came back from the window.
std::string valid_utf8(std::string_view text);

}  // namespace common
