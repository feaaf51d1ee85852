/*
 * Copies the live link status, timecode and frame rate into the window, driven by a timer. Each
 * tick locks the window handle, loads the atomics and writes the values that differ from the
 * cache, so an unchanged timecode costs no text formatting. The cache sits inside the timer's
 * callback and lasts as long as it.
 */
#include "ui/readout_refresh.hpp"

#include <QTimer>

#include <atomic>

namespace ui {

void refresh_readouts(const WindowHandle& handle, const app::LiveTimecodeState& state, ReadoutCache& cache) {
    const std::shared_ptr<Window> window = handle.lock();
    if (!window) {
        return;
    }
    // Each value is read on its own; the read-outs need no consistent snapshot of the three.
    const std::uint8_t status = state.link_status.load(std::memory_order_relaxed);
    if (status != cache.link_status) {
        window->set_connection_status(status);
        cache.link_status = status;
    }
    const std::uint64_t timecode = state.display_timecode.load(std::memory_order_relaxed);
    if (timecode != cache.timecode) {
        window->set_timecode_text(app::format_timecode(app::unpack_timecode(timecode)));
        cache.timecode = timecode;
    }
    const std::uint8_t fps = state.fps.load(std::memory_order_relaxed);
    if (fps != cache.fps) {
        window->set_frame_rate(fps);
        cache.fps = fps;
    }
}

RepeatingTimer::RepeatingTimer(std::chrono::milliseconds period, std::function<void()> tick)
    : timer_(std::make_unique<QTimer>()) {
    timer_->setInterval(period);
    QObject::connect(timer_.get(), &QTimer::timeout, timer_.get(), std::move(tick));
    timer_->start();
}

// Defined here because destroying the unique_ptr needs QTimer's full definition, which the header
// only forward-declares.
RepeatingTimer::~RepeatingTimer() = default;

std::unique_ptr<RepeatingTimer> start_readout_refresh(WindowHandle window,
                                                      std::shared_ptr<const app::LiveTimecodeState> state) {
    // `mutable` lets the callback update its own cache between ticks; `state` is dereferenced on
    // each tick and must not be null.
    return std::make_unique<RepeatingTimer>(
        readout_refresh_period, [window = std::move(window), state = std::move(state), cache = ReadoutCache{}]() mutable {
            refresh_readouts(window, *state, cache);
        });
}

}  // namespace ui
