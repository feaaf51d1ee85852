/*
 * Converts between 64-bit channel masks and per-channel toggles, and fits a mask to a device's
 * channel count.
 */
#include "live/channels.hpp"

namespace live {

std::uint64_t full_mask(std::size_t channel_count) {
    // Shifting a 64-bit value by 64 is undefined, hence the separate branch.
    return channel_count >= selectable_channels ? ~std::uint64_t{0} : (std::uint64_t{1} << channel_count) - 1;
}

std::uint64_t clamp_mask_to_device(std::uint64_t mask, std::size_t channel_count) {
    const std::uint64_t full = full_mask(channel_count);
    const std::uint64_t fitted = mask & full;
    // Mask 0b100 on two channels fits to 0, so bit 0 is chosen; without channels, full & 1 is 0.
    return fitted != 0 ? fitted : full & 1;
}

std::vector<bool> toggles_for_mask(std::uint64_t mask, std::size_t channel_count) {
    std::vector<bool> toggles(channel_count, false);
    for (std::size_t i = 0; i < channel_count && i < selectable_channels; ++i) {
        toggles[i] = (mask >> i) & 1;
    }
    return toggles;
}

std::uint64_t mask_from_toggles(const std::vector<bool>& toggles) {
    std::uint64_t mask = 0;
    for (std::size_t i = 0; i < toggles.size() && i < selectable_channels; ++i) {
        if (toggles[i]) {
            mask |= std::uint64_t{1} << i;
        }
    }
    return mask;
}

}  // namespace live
