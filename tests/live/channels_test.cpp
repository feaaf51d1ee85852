/*
 * Checks how a saved 64-bit channel mask is fitted to a device's channel count and converted to
 * and from a list of toggles, chiefly at the 64-bit edge.
 */
#include <algorithm>

#include <gtest/gtest.h>

#include "live/channels.hpp"

namespace {

TEST(Channels, SavedMaskFittedToTheDevice) {
    struct Row {
        std::uint64_t saved;
        std::size_t channels;
        std::uint64_t stored;
        std::vector<bool> toggles;
    };
    // 0b1100 on two channels loses both bits, and an empty result falls back to channel 0, hence
    // 0b01. With no channels there is nothing to fall back to, so 5 becomes 0.
    const Row rows[] = {
        {0b1100, 2, 0b01, {true, false}},
        {0b0110, 4, 0b0110, {false, true, true, false}},
        {0, 2, 1, {true, false}},
        {5, 0, 0, {}},
        {0, 8, 1, {true, false, false, false, false, false, false, false}},
        {~std::uint64_t{0}, 63, ~std::uint64_t{0} >> 1, std::vector<bool>(63, true)},
        {~std::uint64_t{0}, 64, ~std::uint64_t{0}, std::vector<bool>(64, true)},
    };
    for (const auto& row : rows) {
        const auto stored = live::clamp_mask_to_device(row.saved, row.channels);
        EXPECT_EQ(stored, row.stored) << row.saved << " on " << row.channels;
        EXPECT_EQ(live::toggles_for_mask(stored, row.channels), row.toggles);
    }
    // 70 channels with mask 1: channel 0 on, 1 to 69 off.
    const auto wide = live::toggles_for_mask(live::clamp_mask_to_device(1, 70), 70);
    ASSERT_EQ(wide.size(), 70u);
    EXPECT_TRUE(wide[0]);
    EXPECT_EQ(std::count(wide.begin(), wide.end(), true), 1);
}

TEST(Channels, MaskFromTogglesIgnoresChannelsFrom64On) {
    std::vector<bool> toggles(70, false);
    EXPECT_EQ(live::mask_from_toggles(toggles), 0u);
    // Channels 64 and 69 have no bit; a shift that wrapped would set bits 0 and 5 instead.
    toggles[1] = toggles[63] = toggles[64] = toggles[69] = true;
    EXPECT_EQ(live::mask_from_toggles(toggles), (std::uint64_t{1} << 63) | 0b10u);
}

}  // namespace
