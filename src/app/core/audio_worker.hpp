#pragma once
// One thread for the calls that wait on the audio server (device lists, stream start and stop), so that
// a server that stops answering never holds up the window. Each job's result comes back to the UI thread
// through its event loop. Created, used and destroyed on the UI thread.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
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
    // and their results arrive in the same order. A job that throws has failed: `failed(what)` runs in
    // place of `done` (by default the failure is logged), and the worker goes on with the next job.
    template <class Job, class Done, class Failed = void (*)(const std::string&)>
    void post(Job job, Done done, Failed failed = &log_failed_job) {
        using Value = std::invoke_result_t<Job&>;
        auto result = std::make_shared<std::optional<Value>>();
        enqueue([job = std::move(job), result]() mutable { result->emplace(job()); },
                [done = std::move(done), failed = std::move(failed),
                 result](const std::optional<std::string>& failure) mutable {
                    if (failure) {
                        failed(*failure);
                    } else {
                        done(std::move(**result));
                    }
                });
    }

    // Runs `job` on the worker; nothing comes back but a failure, which is logged.
    void post(std::function<void()> job) {
        enqueue(std::move(job), [](const std::optional<std::string>& failure) {
            if (failure) {
                log_failed_job(*failure);
            }
        });
    }

    // The default report of a job that threw: one ERROR line on the program's target.
    static void log_failed_job(const std::string& what);

    // No job waiting, running or with a result not yet handed over.
    bool idle() const;

    struct Shared;

private:
    // `deliver` gets the failure of `work` (what it threw), or nullopt when it returned.
    void enqueue(std::function<void()> work, std::function<void(const std::optional<std::string>&)> deliver);

    std::shared_ptr<Shared> shared_;
};

}  // namespace app
