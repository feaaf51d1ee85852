#pragma once
// The record's fields one by one, for code that treats them all alike: a run's overrides, the edits of a
// re-read file, the names of what changed.

#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "settings/settings.hpp"

namespace settings {

// One member of the record: its key in the settings file and where it is in the record.
template <typename Value>
struct Field {
    std::string_view key;
    Value Settings::*member;

    constexpr Value& of(Settings& record) const { return record.*member; }
    constexpr const Value& of(const Settings& record) const { return record.*member; }
    bool same(const Settings& a, const Settings& b) const { return a.*member == b.*member; }
};

// Calls visit(field) for each member of the record, in the record's order.
template <typename Visit>
constexpr void for_each_field(Visit&& visit) {
    visit(Field<std::optional<std::string>>{"device_name", &Settings::device_name});
    visit(Field<std::uint64_t>{"channel_mask", &Settings::channel_mask});
    visit(Field<std::string>{"tc_live_code", &Settings::tc_live_code});
    visit(Field<float>{"gain", &Settings::gain});
    visit(Field<double>{"hold_over_s", &Settings::hold_over_s});
    visit(Field<bool>{"auto_reconnect", &Settings::auto_reconnect});
    visit(Field<double>{"ltc_offset_ms", &Settings::ltc_offset_ms});
    visit(Field<std::string>{"artnet_target", &Settings::artnet_target});
    visit(Field<std::string>{"mtc_port", &Settings::mtc_port});
    visit(Field<std::string>{"status_listen", &Settings::status_listen});
    visit(Field<std::string>{"status_token", &Settings::status_token});
    visit(Field<std::string>{"user_bits", &Settings::user_bits});
    visit(Field<StoppedOutput>{"stopped_output", &Settings::stopped_output});
    visit(Field<DropFrame>{"drop_frame", &Settings::drop_frame});
    visit(Field<std::map<std::string, bool>>{"drop_frame_learnt", &Settings::drop_frame_learnt});
    visit(Field<bool>{"verify_monitor", &Settings::verify_monitor});
    visit(Field<bool>{"compensate_network_delay", &Settings::compensate_network_delay});
}

inline constexpr std::size_t field_count = [] {
    std::size_t count = 0;
    for_each_field([&count](const auto&) { ++count; });
    return count;
}();

// A member added to the record without its line in for_each_field stops the build here.
inline void every_member_is_a_field(const Settings& record) {
    [[maybe_unused]] const auto& [device_name, channel_mask, tc_live_code, gain, hold_over_s, auto_reconnect,
                                  ltc_offset_ms, artnet_target, mtc_port, status_listen, status_token, user_bits,
                                  stopped_output, drop_frame, drop_frame_learnt, verify_monitor,
                                  compensate_network_delay] = record;
    static_assert(field_count == 17);
}

// The key of the field at `member`; empty for a pointer that is not one of them.
template <typename Value>
constexpr std::string_view field_key(Value Settings::*member) {
    std::string_view key;
    for_each_field([&](const auto& field) {
        if constexpr (std::is_same_v<decltype(field.member), Value Settings::*>) {
            if (field.member == member) {
                key = field.key;
            }
        }
    });
    return key;
}

// The keys of the fields whose values differ between the two records, in the record's order.
inline std::vector<std::string_view> changed_fields(const Settings& before, const Settings& after) {
    std::vector<std::string_view> keys;
    for_each_field([&](const auto& field) {
        if (!field.same(before, after)) {
            keys.push_back(field.key);
        }
    });
    return keys;
}

}  // namespace settings
