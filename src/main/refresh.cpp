/*
 * Finds what changed in the live record since the previous call and brings the cache up to date in
 * the same step.
 */
#include "main/refresh.hpp"

namespace app {

RefreshChanges refresh_tick(const LiveTimecodeState& state, RefreshCache& cache) {
    RefreshChanges changes;
    if (const auto status = state.link_status.load(); status != cache.link_status) {
        cache.link_status = status;
        changes.connection_status = status;
    }
    // Loaded once, so the value cached is exactly the one formatted.
    if (const auto timecode = state.display_timecode.load(); timecode != cache.timecode) {
        cache.timecode = timecode;
        changes.timecode_text = format_timecode(unpack_timecode(timecode));
    }
    if (const auto fps = state.fps.load(); fps != cache.fps) {
        cache.fps = fps;
        changes.frame_rate = fps;
    }
    return changes;
}

}  // namespace app
