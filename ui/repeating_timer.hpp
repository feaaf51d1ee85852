#pragma once
// A repeating timer on the UI thread's event loop, for the program's periodic work on that thread.

#include <chrono>
#include <functional>
#include <memory>

class QTimer;

namespace ui {

// Calls `tick` every `period` on the UI thread's event loop; stops when destroyed. UI thread only.
class RepeatingTimer {
public:
    RepeatingTimer(std::chrono::milliseconds period, std::function<void()> tick);
    RepeatingTimer(const RepeatingTimer&) = delete;
    RepeatingTimer& operator=(const RepeatingTimer&) = delete;
    ~RepeatingTimer();

private:
    std::unique_ptr<QTimer> timer_;
};

}  // namespace ui
