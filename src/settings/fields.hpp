#pragma once
// What the field visitor (settings.hpp's for_each_field) answers about the record: a field's key, the
// fields that differ between two records.

#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "settings/settings.hpp"

namespace settings {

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
