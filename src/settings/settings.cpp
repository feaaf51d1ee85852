/*
 * Turns a settings record into JSON text and back, and keeps that text in one file under a
 * configuration folder. Loading reads the file and hands its text to parse_settings, which runs
 * one reader per key; a missing file or a refused text gives the caller a default record. Saving
 * builds the complete text first, then replaces the file through a temporary one, and a failure
 * there ends as a logged warning.
 */
#include "settings/settings.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "common/logging.hpp"

namespace settings {

namespace {

using nlohmann::json;

constexpr std::string_view folder_name = "TessalineConnector";
constexpr std::string_view file_name = "settings.json";
// The order is part of the format: keys[i] is read by readers[i], and element i of an array record
// goes to that same reader.
constexpr std::array<std::string_view, 4> keys{"device_name", "channel_mask", "tc_live_code", "gain"};

common::Status read_device_name(const json& value, Settings& out) {
    // null and "" stay distinct: null leaves no name at all, while "" is stored as an empty name.
    if (value.is_null()) {
        out.device_name.reset();
    } else if (value.is_string()) {
        out.device_name = value.get<std::string>();
    } else {
        return common::Error{"device_name: expected a string or null"};
    }
    return common::success();
}

common::Status read_channel_mask(const json& value, Settings& out) {
    // The parser stores integers without a minus sign as unsigned, so 18446744073709551615 is
    // accepted. One more, 18446744073709551616, no longer fits and arrives as a floating-point
    // number, which is refused, as 1.0 is.
    if (value.is_number_unsigned()) {
        out.channel_mask = value.get<std::uint64_t>();
    } else if (value.is_number_integer() && value.get<std::int64_t>() == 0) {
        out.channel_mask = 0;  // "-0" is still the integer zero
    } else {
        return common::Error{"channel_mask: expected an integer from 0 to 2^64-1"};
    }
    return common::success();
}

common::Status read_live_code(const json& value, Settings& out) {
    if (!value.is_string()) {
        return common::Error{"tc_live_code: expected a string"};
    }
    out.tc_live_code = value.get<std::string>();
    return common::success();
}

// The nearest finite 32-bit float. A number beyond the float range saturates: an infinity would be
// saved as null, which the next start would refuse, losing every other setting with it.
float nearest_float(double value) {
    constexpr double largest = std::numeric_limits<float>::max();
    // The clamp works in double, before the cast, because converting an out-of-range double to
    // float is undefined. 1e39 becomes about 3.4028235e38.
    return static_cast<float>(std::clamp(value, -largest, largest));
}

common::Status read_gain(const json& value, Settings& out) {
    if (!value.is_number()) {
        return common::Error{"gain: expected a number"};
    }
    out.gain = nearest_float(value.get<double>());
    return common::success();
}

using FieldReader = common::Status (*)(const json&, Settings&);
constexpr std::array<FieldReader, 4> readers{read_device_name, read_channel_mask, read_live_code, read_gain};

// Shortest text that reads back as the same float, always with a fraction or an exponent.
std::string gain_text(float gain) {
    if (!std::isfinite(gain)) {
        return "null";
    }
    char buffer[32];
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, gain);
    std::string text(buffer, end);
    const auto e = text.find('e');
    // Without an exponent, 1 becomes 1.0 while 0.5 stays as it is.
    if (e == std::string::npos) {
        if (text.find('.') == std::string::npos) {
            text += ".0";
        }
        return text;
    }
    // 1e-07 and 1e+20 as 1e-7 and 1e20.
    std::string exponent = text.substr(e + 1);
    const bool negative = exponent.front() == '-';
    if (exponent.front() == '-' || exponent.front() == '+') {
        exponent.erase(0, 1);
    }
    // For 1e-07 the digits here are "07": the first nonzero is at index 1, so one character goes
    // and the result is 1e-7. The minimum keeps at least one digit even if all were zeros.
    exponent.erase(0, std::min(exponent.find_first_not_of('0'), exponent.size() - 1));
    return text.substr(0, e + 1) + (negative ? "-" : "") + exponent;
}

}  // namespace

// The first error refuses the whole text, so a caller never gets a partly read record. Settings
// that the text leaves out keep their defaults.
common::Result<Settings> parse_settings(std::string_view text) {
    // A key of the record given twice is an error; the parser alone would keep the last one.
    std::array<int, 4> seen{};
    bool duplicate = false;
    json document;
    try {
        document = json::parse(text, [&](int depth, json::parse_event_t event, json& parsed) {
            // Keys of the outermost object arrive at depth 1 and nested ones deeper, so
            // {"x":{"gain":1},"gain":2} does not count as a duplicate.
            if (event == json::parse_event_t::key && depth == 1 && parsed.is_string()) {
                const auto& key = parsed.get_ref<const std::string&>();
                for (std::size_t i = 0; i < keys.size(); ++i) {
                    if (key == keys[i] && ++seen[i] > 1) {
                        duplicate = true;
                    }
                }
            }
            // Returning false would drop the value from the document.
            return true;
        });
    } catch (const json::exception& e) {
        return common::Error{e.what()};
    }
    if (duplicate) {
        return common::Error{"a key is given twice"};
    }

    Settings record;
    if (document.is_object()) {
        for (std::size_t i = 0; i < keys.size(); ++i) {
            const auto member = document.find(std::string(keys[i]));
            if (member == document.end()) {
                continue;
            }
            if (auto status = readers[i](*member, record); !status) {
                return status.error();
            }
        }
        return record;
    }
    if (document.is_array()) {
        // A shorter array is fine: ["Out", 3] sets the device name and the mask, and leaves the
        // live code empty and the gain at 1.0.
        if (document.size() > keys.size()) {
            return common::Error{"an array of more than four elements"};
        }
        for (std::size_t i = 0; i < document.size(); ++i) {
            if (auto status = readers[i](document[i], record); !status) {
                return status.error();
            }
        }
        return record;
    }
    return common::Error{"expected an object or an array"};
}

// Joining the members by hand keeps them in this order, where a json object would sort them by
// name, and lets gain_text format the gain.
common::Result<std::string> serialize_settings(const Settings& record) {
    try {
        // dump() adds the quotes and escapes, and throws on text that is not valid UTF-8; the
        // catch below turns that into an error.
        const auto quoted = [](const std::string& s) { return json(s).dump(); };
        std::string text = "{\n";
        text += "  \"device_name\": " + (record.device_name ? quoted(*record.device_name) : std::string("null")) + ",\n";
        text += "  \"channel_mask\": " + std::to_string(record.channel_mask) + ",\n";
        text += "  \"tc_live_code\": " + quoted(record.tc_live_code) + ",\n";
        text += "  \"gain\": " + gain_text(record.gain) + "\n";
        text += "}";
        return text;
    } catch (const json::exception& e) {
        return common::Error{e.what()};
    }
}

std::filesystem::path settings_file(const std::filesystem::path& config_directory) {
    return config_directory / folder_name / file_name;
}

Settings load_from(const std::filesystem::path& config_directory) {
    std::ifstream in(settings_file(config_directory), std::ios::binary);
    if (!in) {
        return {};
    }
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
        return {};
    }
    auto parsed = parse_settings(text);
    // One bad value costs all the saved settings, since an error yields a fresh default record.
    // The reason is not logged here.
    return parsed ? *parsed : Settings{};
}

namespace {

common::Status write_all(int fd, std::string_view text) {
    // write may take fewer bytes than asked: if 60 of 100 go out, the next round sends the
    // remaining 40. EINTR means a signal came before anything was written, so the same bytes are
    // tried again.
    while (!text.empty()) {
        const auto written = ::write(fd, text.data(), text.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return common::Error{std::strerror(errno)};
        }
        text.remove_prefix(static_cast<std::size_t>(written));
    }
    return common::success();
}

// Writes beside the file and renames over it, so an interrupted write leaves the previous file whole.
common::Status replace_file(const std::filesystem::path& path, std::string_view text) {
    // The temporary file must share the folder with the real one, because rename cannot cross file
    // systems.
    auto temporary = path;
    temporary += ".tmp";
    // O_TRUNC empties a leftover from an interrupted save, so no old tail can follow the new text.
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        return common::Error{std::strerror(errno)};
    }
    auto status = write_all(fd, text);
    // close comes first in the condition so that it runs even after a failed write. Its own error
    // is recorded only when the write succeeded, which keeps the first cause.
    if (::close(fd) != 0 && status) {
        status = common::Error{std::strerror(errno)};
    }
    // The rename waits for a successful write and close; otherwise a partial file would replace
    // the good one.
    if (status && ::rename(temporary.c_str(), path.c_str()) != 0) {
        status = common::Error{std::strerror(errno)};
    }
    if (!status) {
        ::unlink(temporary.c_str());
    }
    return status;
}

}  // namespace

void save_to(const std::filesystem::path& config_directory, const Settings& record) {
    const auto path = settings_file(config_directory);
    std::error_code ignored;  // a folder that cannot be made shows up as the write's error
    std::filesystem::create_directories(path.parent_path(), ignored);

    const auto text = serialize_settings(record);
    // The settings file has not been touched yet, so a record that cannot be serialized leaves the
    // previous one in place.
    if (!text) {
        common::logger(common::target_settings)->warn("settings serialize failed: {}", text.error_text());
        return;
    }
    if (auto status = replace_file(path, *text); !status) {
        common::logger(common::target_settings)->warn("settings save failed: {}", status.error_text());
    }
}

Settings Settings::load() {
    const auto directory = user_config_directory();
    return directory ? load_from(*directory) : Settings{};
}

void Settings::save() const {
    // With no configuration folder the save is skipped without a log line, and load returns
    // defaults in the same case.
    if (const auto directory = user_config_directory()) {
        save_to(*directory, *this);
    }
}

}  // namespace settings
