/*
 * Keeps one process-wide counter with a single source at a time: the sanitizer's malloc hook once
 * it is installed, the replaced operator new otherwise. Memory comes from malloc and goes back
 * through free, so the operators must change together.
 */
#include "alloc_counter.hpp"

#include <cstdlib>
#include <new>

// Present only in a sanitizer runtime.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, std::size_t),
                                                         void (*free_hook)(const volatile void*)) __attribute__((weak));

namespace {

std::atomic<std::size_t> count{0};

void count_malloc(const volatile void*, std::size_t) { count.fetch_add(1, std::memory_order_relaxed); }
void ignore_free(const volatile void*) {}

const bool counting_malloc = [] {
    return __sanitizer_install_malloc_and_free_hooks != nullptr &&
           __sanitizer_install_malloc_and_free_hooks(&count_malloc, &ignore_free) != 0;
}();

}  // namespace

namespace bench {
std::size_t allocations() { return count.load(std::memory_order_relaxed); }
}  // namespace bench

void* operator new(std::size_t size) {
    // Under the hook, the malloc below is counted already; counting here too would double it.
    if (!counting_malloc) {
        count.fetch_add(1, std::memory_order_relaxed);
    }
    // malloc(0) may return null, which would look like failure.
    if (void* p = std::malloc(size == 0 ? 1 : size)) {
        return p;
    }
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
