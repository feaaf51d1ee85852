#pragma once
// The UI side of the live state: the periodic copy of link status, timecode and frame rate into the
// window, and the toolkit's repeating timer that drives it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "main/live_state.hpp"
#include "ui/window.hpp"

class QTimer;

namespace ui {

inline constexpr std::chrono::milliseconds readout_refresh_period{33};

// The values last written to the window. The initial values never occur in the live state (every lane
// is below 256 and 255 is no status), so the first refresh writes the timecode text.
struct ReadoutCache {
    std::uint64_t timecode = ~std::uint64_t{0};
    std::uint8_t link_status = 255;
    std::uint8_t fps = 255;
};

// One refresh: three atomic loads, and a window write (with text formatting for the timecode) only for a
// value that differs from the cache. Does nothing when the window is gone or off the UI thread.
void refresh_readouts(const WindowHandle& window, const app::LiveTimecodeState& state, ReadoutCache& cache);

// A repeating timer on the UI thread's event loop; stops when destroyed. UI thread only.
class RepeatingTimer {
public:
    RepeatingTimer(std::chrono::milliseconds period, std::function<void()> tick);
    RepeatingTimer(const RepeatingTimer&) = delete;
    RepeatingTimer& operator=(const RepeatingTimer&) = delete;
    ~RepeatingTimer();

private:
    std::unique_ptr<QTimer> timer_;
};

// The 33 ms refresh of the read-outs, holding the window weakly and the live state strongly.
std::unique_ptr<RepeatingTimer> start_readout_refresh(WindowHandle window,
                                                      std::shared_ptr<const app::LiveTimecodeState> state);

}  // namespace ui
