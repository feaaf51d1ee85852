#pragma once
// Records of a few atomic words that one thread stores and others read as one consistent snapshot,
// without a lock: a sequence counter, odd while a store is under way, around atomic fields.
//
// Writers exclude each other through the counter (they may spin briefly; never on a real-time thread).
// Readers never wait for a writer: a read that overlaps a store fails and the reader tries again a
// bounded number of times, so a real-time reader keeps its previous snapshot rather than spin on a writer
// that was preempted mid-store.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <thread>

namespace live {

// A sequence counter that lets readers take a group of atomic fields as one snapshot, without a lock
// and without making the writer wait for readers. The fields stay std::atomic. Inside write() they are
// stored with memory_order_release, inside try_read() loaded with memory_order_acquire: that keeps each
// field store after the odd count that opens a store, and each field load before the second reading of
// the counter, without standalone fences (which ThreadSanitizer cannot follow). On x86 these orders
// cost nothing over plain loads and stores.
//
// The count that closes a store is stored, and the first one of a read loaded, sequentially
// consistent, so that a flag checked after a store and set before a read orders against them
// (AnchorWake relies on that).
//
// Writers: any thread; writers exclude each other (one that finds another mid-store spins for the few
// stores it takes). Readers: any thread, wait-free up to `attempts` tries; a try fails when a store
// overlapped it.
class SeqLock {
public:
    template <class StoreFields>
    void write(StoreFields&& store_fields) {
        std::uint32_t sequence = sequence_.load(std::memory_order_relaxed);
        for (;;) {
            // Acquire: this writer sees the fields the previous one stored (a store may read them).
            if ((sequence & 1) == 0 &&
                sequence_.compare_exchange_weak(sequence, sequence + 1, std::memory_order_acquire,
                                                std::memory_order_relaxed)) {
                break;
            }
            if (sequence & 1) {
                std::this_thread::yield();
                sequence = sequence_.load(std::memory_order_relaxed);
            }
        }
        store_fields();
        sequence_.store(sequence + 2, std::memory_order_seq_cst);
    }

    // Calls load_fields until one call saw no store in between; false after `attempts` overlapped tries
    // (what load_fields wrote then is not to be used).
    template <class LoadFields>
    bool try_read(LoadFields&& load_fields, int attempts = 64) const {
        for (int i = 0; i < attempts; ++i) {
            const std::uint32_t before = sequence_.load(std::memory_order_seq_cst);
            if (before & 1) {
                continue;
            }
            load_fields();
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
};

// A record of `Words` 64-bit words behind its own sequence counter.
template <std::size_t Words>
class SeqLocked {
public:
    using Snapshot = std::array<std::uint64_t, Words>;

    void store(const Snapshot& words) {
        sequence_.write([&] {
            for (std::size_t i = 0; i < Words; ++i) {
                words_[i].store(words[i], std::memory_order_release);
            }
        });
    }

    // One consistent snapshot into `out`, or false when every try overlapped a store.
    bool try_load(Snapshot& out, int tries = 64) const {
        return sequence_.try_read(
            [&] {
                for (std::size_t i = 0; i < Words; ++i) {
                    out[i] = words_[i].load(std::memory_order_acquire);
                }
            },
            tries);
    }

    // How many stores have completed; changes with every store.
    std::uint32_t version() const { return sequence_.version(); }

private:
    SeqLock sequence_;
    std::array<std::atomic<std::uint64_t>, Words> words_{};
};

}  // namespace live
