/*
 * Wraps a QTimer that starts in the constructor, first ticks after one full period and stops with
 * its owner.
 */
#include "ui/repeating_timer.hpp"

#include <QTimer>

namespace ui {

RepeatingTimer::RepeatingTimer(std::chrono::milliseconds period, std::function<void()> tick)
    : timer_(std::make_unique<QTimer>()) {
    timer_->setInterval(period);
    QObject::connect(timer_.get(), &QTimer::timeout, timer_.get(), std::move(tick));
    timer_->start();
}

RepeatingTimer::~RepeatingTimer() = default;

}  // namespace ui
