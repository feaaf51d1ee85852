#pragma once
// A record of a few 64-bit words that one thread stores and others read as one consistent snapshot,
// without a lock: a sequence counter, odd while a store is under way, around atomic words.
//
// Writers exclude each other through the counter (they may spin briefly; never on a real-time thread).
// Readers never wait for a writer: a read that overlaps a store fails and the reader tries again a
// bounded number of times, so a real-time reader keeps its previous snapshot rather than spin on a writer
// that was preempted mid-store.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace app {

template <std::size_t Words>
class SeqLocked {
public:
    using Snapshot = std::array<std::uint64_t, Words>;

    void store(const Snapshot& words) {
        std::uint32_t sequence = sequence_.load(std::memory_order_relaxed);
        for (;;) {
            if ((sequence & 1u) == 0 &&
                sequence_.compare_exchange_weak(sequence, sequence + 1, std::memory_order_acquire,
                                                std::memory_order_relaxed)) {
                break;
            }
            sequence = sequence_.load(std::memory_order_relaxed);
        }
        std::atomic_thread_fence(std::memory_order_release);
        for (std::size_t i = 0; i < Words; ++i) {
            words_[i].store(words[i], std::memory_order_relaxed);
        }
        sequence_.store(sequence + 2, std::memory_order_release);
    }

    // One consistent snapshot into `out`, or false when every try overlapped a store.
    bool try_load(Snapshot& out, int tries = 64) const {
        for (int attempt = 0; attempt < tries; ++attempt) {
            const std::uint32_t before = sequence_.load(std::memory_order_acquire);
            if ((before & 1u) != 0) {
                continue;
            }
            for (std::size_t i = 0; i < Words; ++i) {
                out[i] = words_[i].load(std::memory_order_relaxed);
            }
            std::atomic_thread_fence(std::memory_order_acquire);
            if (sequence_.load(std::memory_order_relaxed) == before) {
                return true;
            }
        }
        return false;
    }

    // How many stores have completed; changes with every store.
    std::uint32_t version() const { return sequence_.load(std::memory_order_acquire) >> 1; }

private:
    std::atomic<std::uint32_t> sequence_{0};
    std::array<std::atomic<std::uint64_t>, Words> words_{};
};

}  // namespace app
