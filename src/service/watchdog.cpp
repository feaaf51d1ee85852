#include "service/watchdog.hpp"

#include <utility>

#include <asio/post.hpp>

namespace service {

WatchdogFeeder::WatchdogFeeder(asio::any_io_executor runtime)
    : runtime_(std::move(runtime)), answer_(std::make_shared<RuntimeAnswer>()) {}

bool WatchdogFeeder::tick() {
    const bool ping = ping_due(answer_->posted, answer_->answered.load(std::memory_order_acquire));
    if (ping) {
        // One job at a time: while one waits, the run time is not asked again (a blocked run time would
        // otherwise pile them up).
        const std::uint64_t number = ++answer_->posted;
        asio::post(runtime_, [answer = answer_, number] { answer->answered.store(number, std::memory_order_release); });
    }
    return ping;
}

}  // namespace service
