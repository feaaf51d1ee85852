#pragma once
// A wait-free ring for one producer thread and one consumer thread: the producer never waits for the
// consumer (a push that does not fit is refused whole and the producer counts it), neither side locks
// or allocates after construction.

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace verify {

template <class T>
class SpscRing {
public:
    // Room for at least `capacity` items (rounded up to a power of two).
    explicit SpscRing(std::size_t capacity)
        : items_(std::bit_ceil(capacity < 2 ? 2 : capacity)), mask_(items_.size() - 1) {}

    SpscRing(const SpscRing&) = delete;
    SpscRing& operator=(const SpscRing&) = delete;

    std::size_t capacity() const { return items_.size(); }

    // Producer: the room left now (the consumer may only make it larger meanwhile).
    std::size_t free_space() const {
        const std::uint64_t tail = tail_.load(std::memory_order_relaxed);
        return items_.size() - static_cast<std::size_t>(tail - head_.load(std::memory_order_acquire));
    }

    // Producer: all of `items`, or none of them when they do not fit.
    bool push(std::span<const T> items) {
        const std::uint64_t tail = tail_.load(std::memory_order_relaxed);
        if (items.size() > items_.size() - static_cast<std::size_t>(tail - head_.load(std::memory_order_acquire))) {
            return false;
        }
        for (std::size_t i = 0; i < items.size(); ++i) {
            items_[static_cast<std::size_t>(tail + i) & mask_] = items[i];
        }
        tail_.store(tail + items.size(), std::memory_order_release);
        return true;
    }
    bool push(const T& item) { return push(std::span<const T>(&item, 1)); }

    // Consumer: items waiting.
    std::size_t available() const {
        return static_cast<std::size_t>(tail_.load(std::memory_order_acquire) - head_.load(std::memory_order_relaxed));
    }

    // Consumer: up to out.size() items, oldest first; how many were taken.
    std::size_t pop(std::span<T> out) {
        const std::uint64_t head = head_.load(std::memory_order_relaxed);
        const std::size_t count =
            std::min(out.size(), static_cast<std::size_t>(tail_.load(std::memory_order_acquire) - head));
        for (std::size_t i = 0; i < count; ++i) {
            out[i] = items_[static_cast<std::size_t>(head + i) & mask_];
        }
        head_.store(head + count, std::memory_order_release);
        return count;
    }

private:
    std::vector<T> items_;
    std::size_t mask_;
    // Counts of items ever taken (head) and ever put (tail); each written by one side only.
    alignas(64) std::atomic<std::uint64_t> head_{0};
    alignas(64) std::atomic<std::uint64_t> tail_{0};
};

}  // namespace verify
