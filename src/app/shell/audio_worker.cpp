#include "app/shell/audio_worker.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <QMetaObject>
#include <QObject>

namespace app {

// What the worker thread shares with the UI thread; the thread holds it too, so a thread left behind
// at shutdown still finds it.
struct AudioWorker::Shared {
    struct Job {
        std::function<void()> work;
        std::function<void()> deliver;
    };

    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Job> jobs;
    int outstanding = 0;  // posted and not yet delivered; UI thread reads it through idle()
    bool stopping = false;
    bool finished = false;
    // Lives on the UI thread: results are queued calls on it. Reset (under the mutex) when the worker
    // goes, after which nothing is delivered.
    std::unique_ptr<QObject> receiver;
};

AudioWorker::AudioWorker() : shared_(std::make_shared<Shared>()) {
    shared_->receiver = std::make_unique<QObject>();
    std::thread([shared = shared_] {
        std::unique_lock lock(shared->mutex);
        for (;;) {
            shared->changed.wait(lock, [&] { return shared->stopping || !shared->jobs.empty(); });
            if (shared->jobs.empty()) {
                break;
            }
            auto job = std::move(shared->jobs.front());
            shared->jobs.pop_front();
            lock.unlock();
            job.work();
            job.work = nullptr;  // what the job held goes here, off the UI thread
            lock.lock();
            if (shared->receiver) {
                QMetaObject::invokeMethod(
                    shared->receiver.get(),
                    [shared, deliver = std::move(job.deliver)] {
                        deliver();
                        const std::lock_guard guard(shared->mutex);
                        --shared->outstanding;
                    },
                    Qt::QueuedConnection);
            }
        }
        shared->finished = true;
        shared->changed.notify_all();
    }).detach();
}

AudioWorker::~AudioWorker() {
    std::unique_lock lock(shared_->mutex);
    shared_->stopping = true;
    shared_->changed.notify_all();
    shared_->changed.wait_for(lock, shutdown_wait, [&] { return shared_->finished; });
    shared_->receiver.reset();  // results not yet delivered are dropped with it
}

void AudioWorker::enqueue(std::function<void()> work, std::function<void()> deliver) {
    const std::lock_guard lock(shared_->mutex);
    ++shared_->outstanding;
    shared_->jobs.push_back({std::move(work), std::move(deliver)});
    shared_->changed.notify_all();
}

bool AudioWorker::idle() const {
    const std::lock_guard lock(shared_->mutex);
    return shared_->outstanding == 0;
}

}  // namespace app
