#pragma once
// Drives a window's real event loop from a test: each step runs in an event-loop turn of its own (with
// `idle_turns` empty turns after it, so queued change notifications are delivered), then the window
// closes. A watchdog ends a loop that hangs.

#include <QGuiApplication>
#include <QQuickWindow>
#include <QTimer>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <vector>

#include "ui/window.hpp"

namespace test_support {

// A test suite's toolkit on Qt's offscreen platform: started by the suite's SetUpTestSuite and released
// by its TearDownTestSuite, because Qt's own clean-up at exit runs after static destructors and the
// application object must go first.
inline void start_offscreen_toolkit(std::unique_ptr<ui::Toolkit>& toolkit) {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    if (!toolkit) {
        auto started = ui::start_toolkit();
        ASSERT_TRUE(started.ok()) << started.error_text();
        toolkit = std::move(started.value());
        (void)ui::select_renderer(*toolkit);
    }
}

// A fresh window for each test on the suite's offscreen toolkit.
class OffscreenWindowTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { start_offscreen_toolkit(toolkit); }
    static void TearDownTestSuite() { toolkit.reset(); }

    void SetUp() override {
        auto created = ui::create_window(*toolkit);
        ASSERT_TRUE(created.ok()) << created.error_text();
        window = created.value();
    }

    static inline std::unique_ptr<ui::Toolkit> toolkit;
    std::shared_ptr<ui::Window> window;
};

inline void run_window_steps(ui::Window& window, std::vector<std::function<void()>> steps, int idle_turns = 0) {
    auto queue = std::make_shared<std::vector<std::function<void()>>>();
    for (auto& step : steps) {
        queue->push_back(std::move(step));
        for (int i = 0; i < idle_turns; ++i) {
            queue->push_back([] {});
        }
    }
    queue->push_back([&window] { window.quick_window().close(); });
    auto next = std::make_shared<std::function<void(std::size_t)>>();
    *next = [queue, next](std::size_t i) {
        (*queue)[i]();
        if (i + 1 < queue->size()) {
            QTimer::singleShot(0, [next, i] { (*next)(i + 1); });
        }
    };
    QTimer::singleShot(0, [next] { (*next)(0); });
    QTimer watchdog;
    watchdog.setSingleShot(true);
    QObject::connect(&watchdog, &QTimer::timeout, [] { QGuiApplication::exit(3); });
    watchdog.start(60000);
    const auto status = window.run();
    ASSERT_TRUE(status.ok()) << status.error_text();
    *next = nullptr;  // the chain holds itself; break the cycle
}

}  // namespace test_support
