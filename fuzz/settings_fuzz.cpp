// Any settings file text: the reader never crashes, and whatever it accepts is saved as text that
// reads back as the same record.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "settings/settings.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto parsed = settings::parse_settings(text);
    if (!parsed) {
        return 0;
    }
    const auto written = settings::serialize_settings(*parsed);
    if (!written) {
        std::abort();  // accepted text is valid UTF-8, so it can always be written
    }
    const auto reread = settings::parse_settings(*written);
    if (!reread || !(*reread == *parsed)) {
        std::abort();
    }
    return 0;
}
