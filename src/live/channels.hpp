#pragma once
// Channel selection: the mask the audio reads and the toggles the window shows.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace live {

// Only channels below 64 can carry the signal.
inline constexpr std::size_t selectable_channels = 64;

// The low n bits set (all 64 from n = 64 on).
std::uint64_t full_mask(std::size_t channel_count);

// A saved mask fitted to a device of n channels: the saved bits that exist on the device, or the
// first channel alone when none of them does (0 for a device without channels).
std::uint64_t clamp_mask_to_device(std::uint64_t mask, std::size_t channel_count);

// n toggles, toggle i on exactly when i < 64 and bit i of the mask is set.
std::vector<bool> toggles_for_mask(std::uint64_t mask, std::size_t channel_count);

// The mask of the toggles that are on; toggles 64 and above never contribute.
std::uint64_t mask_from_toggles(const std::vector<bool>& toggles);

}  // namespace live
