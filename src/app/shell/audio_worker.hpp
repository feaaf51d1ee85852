#pragma once
// One thread for the calls that wait on the audio server (device lists, stream start and stop), so that
// a server that stops answering never holds up the window. Each job's result comes back to the UI thread
// through its event loop. Created, used and destroyed on the UI thread.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace app {

class AudioWorker {
public:
    AudioWorker();
    AudioWorker(const AudioWorker&) = delete;
    AudioWorker& operator=(const AudioWorker&) = delete;
    // Lets the queued jobs run for at most `shutdown_wait`; a job stuck on a server that does not answer
    // is left to the process exit, and no result reaches the UI thread any more.
    ~AudioWorker();

    static constexpr std::chrono::seconds shutdown_wait{2};

    // Runs `job` on the worker, then `done(result)` on the UI thread. Jobs run one at a time, in order,
    // and their results arrive in the same order.
    template <class Job, class Done>
    void post(Job job, Done done) {
        using Value = std::invoke_result_t<Job&>;
        auto result = std::make_shared<std::optional<Value>>();
        enqueue([job = std::move(job), result]() mutable { result->emplace(job()); },
                [done = std::move(done), result]() mutable { done(std::move(**result)); });
    }

    // Runs `job` on the worker; nothing comes back.
    void post(std::function<void()> job) {
        enqueue(std::move(job), [] {});
    }

    // No job waiting, running or with a result not yet handed over.
    bool idle() const;

    struct Shared;

private:
    void enqueue(std::function<void()> work, std::function<void()> deliver);

    std::shared_ptr<Shared> shared_;
};

}  // namespace app
