// The settings' text: the JSON reading rules and the written form.
#include "settings/settings.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/untrusted_text.hpp"
#include "ltc/user_bits.hpp"
#include "settings/fields.hpp"

namespace settings {

namespace {

using nlohmann::json;

// The four fields older builds share, in the array form's order.
constexpr std::array<std::string_view, 4> keys{field_key(&Settings::device_name), field_key(&Settings::channel_mask),
                                               field_key(&Settings::tc_live_code), field_key(&Settings::gain)};

// The four readers share one signature so that `readers` can hold them. An error from one of them
// fails the whole text, unlike an option's bad value. Null stands for no chosen device and is what
// serialize_settings writes for an empty optional.
common::Status read_device_name(const json& value, Settings& out) {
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
    // The parser keeps a non-negative integer as unsigned, so all 64 bits arrive exactly. 3.0 or
    // 1e3 is a floating-point number to it and is refused, as is a negative integer.
    if (value.is_number_unsigned()) {
        out.channel_mask = value.get<std::uint64_t>();
    } else if (value.is_number_integer() && value.get<std::int64_t>() == 0) {
        out.channel_mask = 0;  // "-0" is still the integer zero
    } else {
        return common::Error{"channel_mask: expected an integer from 0 to 2^64-1"};
    }
    return common::success();
}

// Any string is taken, the empty one included; its length is not judged here.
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
    // The float's largest value is exact as a double, so the clamp comes before the narrowing:
    // 1e39 becomes about 3.4028235e38, and -1e39 the same with a minus.
    constexpr double largest = std::numeric_limits<float>::max();
    return static_cast<float>(std::clamp(value, -largest, largest));
}

// Integers and fractions both pass, so 1 reads as 1.0. Only the float's own limits are applied, no
// gain range.
common::Status read_gain(const json& value, Settings& out) {
    if (!value.is_number()) {
        return common::Error{"gain: expected a number"};
    }
    out.gain = nearest_float(value.get<double>());
    return common::success();
}

using FieldReader = common::Status (*)(const json&, Settings&);
// Must stay in the order of `keys`: parse_settings uses one index for both, and in the array form
// that index is also the element's position.
constexpr std::array<FieldReader, 4> readers{read_device_name, read_channel_mask, read_live_code, read_gain};

// Shortest text that reads back as the same value, always with a fraction or an exponent.
template <typename Number>
std::string number_text(Number value) {
    // JSON has no word for NaN or an infinity. Only the gain can get here with one, because a
    // number option outside its range counts as default and is not written.
    if (!std::isfinite(value)) {
        return "null";
    }
    // The shortest form of a double takes at most 24 characters, so the buffer cannot run out and
    // `ec` needs no check.
    char buffer[40];
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    std::string text(buffer, end);
    const auto e = text.find('e');
    // Without an exponent, a whole number gets a fraction: 1 becomes "1.0", while 0.5 stays "0.5".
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
    // Drops leading zeros but keeps the last digit, even if all are zeros: "07" becomes "7", "20"
    // stays, "00" would become "0".
    exponent.erase(0, std::min(exponent.find_first_not_of('0'), exponent.size() - 1));
    return text.substr(0, e + 1) + (negative ? "-" : "") + exponent;
}

// The options after "gain". Each is read on its own: a bad value costs that option alone, so that a file
// written by a newer build (or edited by hand) never loses the four fields older builds share.
struct Option {
    std::string_view key;
    std::string (*wanted)();  // what the reader accepts, for the log line
    // Returns false for a value it refuses and then leaves the record as it was, so the default
    // stands.
    bool (*read)(const json&, Settings&);
    bool (*is_default)(const Settings&);  // a default or invalid value is not written
    // The value as JSON, quotes and escapes included: serialize_settings puts it in the file as it
    // is.
    std::string (*text)(const Settings&);
};

// Built once, on first use, from the record's own member initialisers, so that a default changed
// there also changes what is left out of the file.
const Settings& default_record() {
    static const Settings record{};
    return record;
}

// An exact comparison, for numbers too. Its signature is that of Option::is_default, so the flags
// and choices use it directly.
template <auto member>
bool at_default(const Settings& s) {
    return s.*member == default_record().*member;
}

// Cuts off a fraction, so it suits range ends that are whole: 86400.0 gives "86400".
std::string whole(double value) { return std::to_string(static_cast<long>(value)); }

// The member and its range are template arguments because the table holds plain function pointers:
// a lambda converts to one only if it captures nothing.
template <auto member, NumberRange range>
constexpr Option number_option() {
    return {field_key(member), [] { return "a number from " + whole(range.low) + " to " + whole(range.high); },
            [](const json& value, Settings& out) {
                // Both ends belong to the range: for hold_over_s, 0 and 86400 are taken, -1 and
                // 86400.5 refused. Nothing is clamped.
                if (!value.is_number() || !range.holds(value.get<double>())) {
                    return false;
                }
                out.*member = value.get<double>();
                return true;
            },
            [](const Settings& s) { return at_default<member>(s) || !range.holds(s.*member); },
            [](const Settings& s) { return number_text(s.*member); }};
}

template <auto member>
constexpr Option flag_option() {
    return {field_key(member), [] { return std::string("true or false"); },
            [](const json& value, Settings& out) {
                // Only JSON's true and false pass; 1, 0 and "true" are refused.
                if (!value.is_boolean()) {
                    return false;
                }
                out.*member = value.get<bool>();
                return true;
            },
            at_default<member>, [](const Settings& s) { return std::string(s.*member ? "true" : "false"); }};
}

// A text of up to `max_chars` bytes; an empty one is off.
template <auto member, std::size_t max_chars>
constexpr Option text_option() {
    return {field_key(member), [] { return "a text of up to " + std::to_string(max_chars) + " characters"; },
            [](const json& value, Settings& out) {
                // The type is tested first because get_ref throws for anything but a string, and
                // parse_settings reads the options outside its try block. The size counts bytes.
                if (!value.is_string() || value.get_ref<const std::string&>().size() > max_chars) {
                    return false;
                }
                out.*member = value.get<std::string>();
                return true;
            },
            [](const Settings& s) { return at_default<member>(s) || (s.*member).size() > max_chars; },
            [](const Settings& s) { return json(common::valid_utf8(s.*member)).dump(); }};
}

// One of a few words; `wanted` lists them.
template <auto member, auto from_text, auto to_text>
constexpr Option choice_option(std::string (*wanted)()) {
    // `from_text` and `to_text` must be each other's inverse, or a saved choice would be refused
    // or read back as another one.
    return {field_key(member), wanted,
            [](const json& value, Settings& out) {
                const auto choice = value.is_string() ? from_text(value.get_ref<const std::string&>()) : std::nullopt;
                if (!choice) {
                    return false;
                }
                out.*member = *choice;
                return true;
            },
            at_default<member>, [](const Settings& s) { return json(std::string(to_text(s.*member))).dump(); }};
}

// The user bits' text in its written form, or false for one that names no form.
bool read_user_bits(const json& value, Settings& out) {
    if (!value.is_string()) {
        return false;
    }
    const auto choice = ltc::parse_user_bits(value.get_ref<const std::string&>());
    if (!choice) {
        return false;
    }
    // What the parser understood is stored, not the words as typed.
    out.user_bits = ltc::user_bits_text(*choice);
    return true;
}

bool read_learnt(const json& value, Settings& out) {
    // The whole table stands or falls together: 64 codes are taken, 65 refused, and one bad entry
    // refuses them all. Hence the local map, moved into the record only at the end.
    if (!value.is_object() || value.size() > max_learnt_codes) {
        return false;
    }
    std::map<std::string, bool> learnt;
    for (const auto& [code, drop] : value.items()) {
        if (code.empty() || code.size() > max_learnt_code_chars || !drop.is_boolean()) {
            return false;
        }
        learnt[code] = drop.get<bool>();
    }
    out.drop_frame_learnt = std::move(learnt);
    return true;
}

std::string learnt_text(const Settings& s) {
    json object = json::object();
    for (const auto& [code, drop] : s.drop_frame_learnt) {
        // dump throws on bytes that are not UTF-8, so the codes are repaired first. Two codes that
        // come out the same share one entry, with the later one's value.
        object[common::valid_utf8(code)] = drop;
    }
    return object.dump();
}

// The order here is the order in the file. Parsing and writing both run over this table, so a new
// field of the record needs an entry here as well as its line in for_each_field; without one it is
// neither read nor saved.
constexpr auto options = std::to_array<Option>({
    number_option<&Settings::hold_over_s, hold_over_range>(),
    flag_option<&Settings::auto_reconnect>(),
    number_option<&Settings::ltc_offset_ms, ltc_offset_range>(),
    text_option<&Settings::artnet_target, max_artnet_target_chars>(),
    text_option<&Settings::mtc_port, max_mtc_port_chars>(),
    text_option<&Settings::status_listen, max_status_listen_chars>(),
    text_option<&Settings::status_token, max_status_token_chars>(),
    {field_key(&Settings::user_bits), [] { return std::string("off, hex:XXXXXXXX, date, date:+HHMM or text:ABCD"); },
     read_user_bits,
     [](const Settings& s) { return at_default<&Settings::user_bits>(s) || !ltc::parse_user_bits(s.user_bits); },
     [](const Settings& s) { return json(s.user_bits).dump(); }},
    choice_option<&Settings::stopped_output, stopped_output_from_text, stopped_output_text>(
        [] { return std::string(R"("silence" or "still")"); }),
    choice_option<&Settings::drop_frame, drop_frame_from_text, drop_frame_text>(
        [] { return std::string(R"("auto", "yes" or "no")"); }),
    {field_key(&Settings::drop_frame_learnt),
     [] { return "an object of up to " + std::to_string(max_learnt_codes) + " live codes, each true or false"; },
     read_learnt,
     [](const Settings& s) {
         // read_learnt would refuse a table this large, so it is not written.
         return at_default<&Settings::drop_frame_learnt>(s) || s.drop_frame_learnt.size() > max_learnt_codes;
     },
     learnt_text},
    flag_option<&Settings::verify_monitor>(),
    flag_option<&Settings::compensate_network_delay>(),
});

}  // namespace

// Works in two passes: the parser's callback counts the top-level keys while the document is
// built, then the readers take their values from the finished document.
common::Result<Settings> parse_settings(std::string_view text, std::vector<std::string>* ignored) {
    // A key of the record given twice is an error (an option given twice takes its default); the parser
    // alone would keep the last one.
    std::array<int, 4> seen{};
    std::array<int, options.size()> seen_options{};
    bool duplicate = false;
    json document;
    try {
        document = json::parse(text, [&](int depth, json::parse_event_t event, json& parsed) {
            // Depth 1 is the outermost object. A live code named "gain" inside drop_frame_learnt
            // is deeper and does not count as the key "gain".
            if (event == json::parse_event_t::key && depth == 1 && parsed.is_string()) {
                const auto& key = parsed.get_ref<const std::string&>();
                for (std::size_t i = 0; i < keys.size(); ++i) {
                    // The count rises only when the key matches, so the second occurrence makes it
                    // 2 and sets the flag.
                    if (key == keys[i] && ++seen[i] > 1) {
                        duplicate = true;
                    }
                }
                for (std::size_t i = 0; i < options.size(); ++i) {
                    seen_options[i] += key == options[i].key ? 1 : 0;
                }
            }
            return true;
        });
    } catch (const json::exception& e) {
        return common::Error{e.what()};
    }
    if (duplicate) {
        return common::Error{"a key is given twice"};
    }

    // Starts from the defaults, so a key that is absent, even one of the four, is no error: "{}"
    // gives the default record.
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
        for (std::size_t i = 0; i < options.size(); ++i) {
            const auto member = document.find(std::string(options[i].key));
            if (member == document.end()) {
                continue;
            }
            // The document holds only the last of two equal keys, so the count decides: at 2 the
            // option is not read at all, even if both values were good.
            const bool once = seen_options[i] == 1;
            if (once && options[i].read(*member, record)) {  // a read that fails leaves the default
                continue;
            }
            if (ignored) {
                ignored->push_back("ignoring " + std::string(options[i].key) + ": " +
                                   (once ? "expected " + options[i].wanted() : "given twice"));
            }
        }
        return record;
    }
    if (document.is_array()) {
        if (document.size() > keys.size()) {
            return common::Error{"an array of more than four elements"};
        }
        // Elements go by position and a shorter array leaves the rest at their defaults: ["Card",
        // 3] sets the device and channels 0 and 1, with the gain still 1.0. Options have no place
        // in this form.
        for (std::size_t i = 0; i < document.size(); ++i) {
            if (auto status = readers[i](document[i], record); !status) {
                return status.error();
            }
        }
        return record;
    }
    return common::Error{"expected an object or an array"};
}

// Exact, case-sensitive words; "Still" gives nullopt.
std::optional<StoppedOutput> stopped_output_from_text(std::string_view text) {
    if (text == "silence") {
        return StoppedOutput::silence;
    }
    if (text == "still") {
        return StoppedOutput::still;
    }
    return std::nullopt;
}

std::string_view stopped_output_text(StoppedOutput choice) {
    return choice == StoppedOutput::still ? "still" : "silence";
}

std::optional<DropFrame> drop_frame_from_text(std::string_view text) {
    if (text == "auto") {
        return DropFrame::automatic;
    }
    if (text == "yes") {
        return DropFrame::yes;
    }
    if (text == "no") {
        return DropFrame::no;
    }
    return std::nullopt;
}

std::string_view drop_frame_text(DropFrame choice) {
    switch (choice) {
    case DropFrame::yes: return "yes";
    case DropFrame::no: return "no";
    // Leaves the switch for the common return, which also gives "auto" for a value outside the
    // enumeration.
    case DropFrame::automatic: break;
    }
    return "auto";
}

common::Result<std::string> serialize_settings(const Settings& record) {
    try {
        const auto quoted = [](const std::string& s) { return json(s).dump(); };
        // A device's name comes from the audio server, where any user can set it: bytes that are not
        // UTF-8 are replaced (as the audio back end does) rather than lose the whole save.
        std::string text = "{\n";
        text += "  \"device_name\": " +
                (record.device_name ? quoted(common::valid_utf8(*record.device_name)) : std::string("null")) + ",\n";
        // Written as an integer, since a double could not hold every mask above 2^53.
        text += "  \"channel_mask\": " + std::to_string(record.channel_mask) + ",\n";
        text += "  \"tc_live_code\": " + quoted(record.tc_live_code) + ",\n";
        // No comma follows the gain: each option written brings its own in front, so the text is
        // valid JSON with no options too.
        text += "  \"gain\": " + number_text(record.gain);
        for (const auto& option : options) {
            if (!option.is_default(record)) {
                text += ",\n  \"" + std::string(option.key) + "\": " + option.text(record);
            }
        }
        text += "\n}";
        return text;
    } catch (const json::exception& e) {
        // dump throws for a string that is not UTF-8. As an error, it makes save_to log the
        // failure and return before it touches the existing file.
        return common::Error{e.what()};
    }
}

}  // namespace settings
