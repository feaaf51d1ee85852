// The render function in steady state: no heap allocation or release and no mutex, counted by replacing
// operator new/delete and pthread's lock calls for this test binary.
#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include <gtest/gtest.h>

#include "app/audio/audio_render.hpp"

namespace {

// Thread-local, so allocations and locks on other threads never reach the measuring thread's
// counts, and the counters need no synchronisation of their own.
thread_local bool counting = false;
thread_local std::size_t allocations = 0;
thread_local std::size_t releases = 0;
thread_local std::size_t locks = 0;

struct Counts {
    std::size_t allocations, releases, locks;
};

// Runs body with counting switched on for the calling thread only. The counters restart at zero on
// each call, so calls must not be nested: an inner one would wipe the outer one's counts.
template <class F>
Counts count_during(F&& body) {
    allocations = releases = locks = 0;
    counting = true;
    body();
    counting = false;
    return {allocations, releases, locks};
}

}  // namespace

void* operator new(std::size_t size) {
    if (counting)
        ++allocations;
    // malloc(0) may return null, which would be taken for a failure here, so an empty request asks
    // for one byte.
    if (void* p = std::malloc(size == 0 ? 1 : size))
        return p;
    throw std::bad_alloc();
}
// The array and sized forms forward to the plain ones, so each allocation or release is counted
// exactly once.
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* p) noexcept {
    // Deleting null releases nothing and is left out of the count.
    if (counting && p != nullptr)
        ++releases;
    std::free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }

extern "C" int pthread_mutex_lock(pthread_mutex_t* mutex) {
    using Lock = int (*)(pthread_mutex_t*);
    // RTLD_NEXT finds the definition that this one hides, so the mutex is still really locked. The
    // static keeps the lookup to the first call.
    static const Lock next = reinterpret_cast<Lock>(dlsym(RTLD_NEXT, "pthread_mutex_lock"));
    if (counting)
        ++locks;
    return next(mutex);
}

// Counted before the attempt, so a try that fails to get the mutex counts too.
extern "C" int pthread_mutex_trylock(pthread_mutex_t* mutex) {
    using Lock = int (*)(pthread_mutex_t*);
    static const Lock next = reinterpret_cast<Lock>(dlsym(RTLD_NEXT, "pthread_mutex_trylock"));
    if (counting)
        ++locks;
    return next(mutex);
}

namespace {

std::atomic<std::uint64_t> clock_us{1'000'000};
std::uint64_t test_clock() { return clock_us.load(); }

// Proves that the replacements are in effect; without it, the zeros expected of the renderer could
// simply mean that nothing was being counted.
TEST(RealTime, TheCountersSeeWhatTheyCount) {
    std::mutex mutex;
    const Counts seen = count_during([&] {
        std::lock_guard lock(mutex);
        std::vector<int> grown(10);
    });
    EXPECT_EQ(seen.allocations, 1u);
    EXPECT_EQ(seen.releases, 1u);
    EXPECT_EQ(seen.locks, 1u);
}

TEST(RealTime, SteadyStateRenderingNeitherAllocatesNorLocks) {
    struct Row {
        std::size_t channels;
        std::size_t frames_per_buffer;
    };
    const Row rows[] = {{2, 512}, {8, 256}, {70, 480}, {2, 1024}};
    for (const auto& row : rows) {
        SCOPED_TRACE(testing::Message() << row.channels << " channels, " << row.frames_per_buffer << " frames");
        app::AudioControls controls{
            std::make_shared<live::LiveTimecodeState>(), std::make_shared<live::MuteCell>(false),
            std::make_shared<live::ChannelMaskCell>(0b101), std::make_shared<live::GainCell>(0.8f)};
        auto state = app::make_render_state(48000, row.channels, controls);
        state.clock = &test_clock;
        std::vector<float> buffer(row.channels * row.frames_per_buffer);

        // The live source: 25 fps timecode and its timeline that follow the clock, refreshed every buffer.
        std::uint64_t position_us = 10ull * 3600 * 1'000'000;
        // Whole microseconds, rounded down: 512 frames give 10666. Clock and position advance by
        // this same step, so they cannot drift apart.
        const std::uint64_t buffer_us = row.frames_per_buffer * 1'000'000 / 48000;
        auto callback = [&] {
            clock_us += buffer_us;
            position_us += buffer_us;
            // A frame at 25 fps lasts 40,000 us. The starting position of 36,000,000,000 us is
            // frame 900,000, which unpacks below to 10:00:00:00.
            const std::uint64_t frame = position_us / 40'000;
            controls.live->readout_fps.store(25, std::memory_order_relaxed);
            controls.live->last_update_us.store(clock_us.load(), std::memory_order_relaxed);
            controls.live->display_timecode.store(
                live::pack_timecode(
                    {static_cast<std::uint8_t>(frame / 25 / 3600 % 24), static_cast<std::uint8_t>(frame / 25 / 60 % 60),
                     static_cast<std::uint8_t>(frame / 25 % 60), static_cast<std::uint8_t>(frame % 25)}),
                std::memory_order_relaxed);
            // The position in frames keeps its fraction here, unlike the timecode: microseconds
            // times 25e-6 is frames at 25 fps.
            controls.live->ltc_timeline.store(live::SourceTimeline{
                clock_us.load(), static_cast<double>(position_us) * 25e-6, 25e-6, 25.0, 25, false, clock_us.load()});
            app::render_audio(state, buffer, 0.05);
        };
        // Warm-up stays outside the count, because setting up the generator may allocate.
        for (int i = 0; i < 20; ++i)
            callback();  // the generator is made here
        // Stops here if there is no generator, since the counts would then not describe steady
        // state.
        ASSERT_TRUE(state.generator.has_value());

        const Counts seen = count_during([&] {
            for (int i = 0; i < 3000; ++i) {
                callback();
                // Mute and unmute, and a mask change, on the way: none of them may allocate either.
                controls.mute->store(i % 500 < 50, std::memory_order_relaxed);
                controls.channel_mask->store(i % 300 < 150 ? 0b101 : 0b1, std::memory_order_relaxed);
            }
        });
        EXPECT_EQ(seen.allocations, 0u);
        EXPECT_EQ(seen.releases, 0u);
        EXPECT_EQ(seen.locks, 0u);
        EXPECT_NE(buffer[0], 99.0f);
    }
}

}  // namespace
