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

}  // namespace common
