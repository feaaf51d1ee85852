// The watchdog's rule against a real run time: pings while its threads answer, none once they are all
// blocked, and again when they are free.
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <asio/post.hpp>

#include "runtime/runtime.hpp"
#include "service/watchdog.hpp"

namespace {

using namespace std::chrono_literals;

TEST(WatchdogRule, PingsOnlyOnceTheLastJobHasRun) {
    EXPECT_TRUE(service::ping_due(0, 0)) << "nothing posted yet";
    EXPECT_TRUE(service::ping_due(4, 4));
    EXPECT_FALSE(service::ping_due(5, 4));
    EXPECT_EQ(service::tick_period(10s), 3333ms);
}

// Waits until a tick pings, or gives up after `limit`.
bool pings_within(service::WatchdogFeeder& feeder, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (feeder.tick()) {
            return true;
        }
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

TEST(WatchdogFeeder, StopsPingingWhileEveryRunTimeThreadIsBlocked) {
    auto runtime = runtime::Runtime::create();
    ASSERT_TRUE(runtime.ok());
    service::WatchdogFeeder feeder((*runtime)->executor());
    EXPECT_TRUE(feeder.tick()) << "the first tick";
    EXPECT_TRUE(pings_within(feeder, 2s)) << "the run time answered";

    // Both workers stuck (a deadlock, a call that never returns).
    std::promise<void> release;
    const std::shared_future<void> released = release.get_future().share();
    std::atomic<int> blocked{0};
    for (std::size_t i = 0; i < (*runtime)->worker_count(); ++i) {
        asio::post((*runtime)->executor(), [&blocked, released] {
            ++blocked;
            released.wait();
        });
    }
    while (blocked.load() < static_cast<int>((*runtime)->worker_count())) {
        std::this_thread::sleep_for(1ms);
    }
    // The job posted by the last ping may still be ahead of the blockers: one more ping at most.
    (void)feeder.tick();
    for (int i = 0; i < 20; ++i) {
        EXPECT_FALSE(feeder.tick()) << "tick " << i << " pinged with every thread blocked";
        std::this_thread::sleep_for(10ms);
    }
    release.set_value();
    EXPECT_TRUE(pings_within(feeder, 2s)) << "the pings come back with the run time";
}

}  // namespace
