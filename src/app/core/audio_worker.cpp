#include "app/core/audio_worker.hpp"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

#include <QCoreApplication>
#include <QEvent>
#include <QObject>

#include "common/logging.hpp"
#include "common/untrusted_text.hpp"

namespace app {
namespace {

// Posted to the receiver once per finished job; it carries nothing.
constexpr auto result_ready = QEvent::User;

// What a job threw, as its failure's text. Exception texts may quote what the audio server said (device
// names any user can set): they reach the log escaped and bounded.
std::optional<std::string> failure_of_running(const std::function<void()>& work) {
    try {
        work();
        return std::nullopt;
    } catch (const std::exception& e) {
        return std::string(e.what()).empty() ? "an exception without a text" : common::printable_ascii(e.what(), 300);
    } catch (...) {
        return "an exception that is not a std::exception";
    }
}

}  // namespace

// What the worker thread shares with the UI thread; the thread holds it too, so a thread left behind
// at shutdown still finds it.
struct AudioWorker::Shared {
    struct Job {
        std::function<void()> work;
        std::function<void(const std::optional<std::string>&)> deliver;
        std::optional<std::string> failure;
    };

    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Job> jobs;
    // Finished jobs, oldest first, for the UI thread (their work already run and released).
    std::deque<Job> results;
    int outstanding = 0;  // posted and not yet delivered; UI thread reads it through idle()
    bool stopping = false;
    bool finished = false;
    // Lives on the UI thread and is woken there once per result. Reset (under the mutex) when the worker
    // goes, after which nothing is delivered.
    std::unique_ptr<QObject> receiver;
};

namespace {

// Results pass under the mutex, not inside the posted event: the hand-over is then ordered by a lock
// that every reader of this code, and ThreadSanitizer, can see (Qt's event queue locks are its own).
class ResultReceiver final : public QObject {
public:
    explicit ResultReceiver(std::weak_ptr<AudioWorker::Shared> shared) : shared_(std::move(shared)) {}

    bool event(QEvent* event) override {
        // A delivery may end the worker and with it this receiver: only locals from here on.
        auto shared = shared_.lock();
        if (!shared) {
            return QObject::event(event);
        }
        // Locked before the event is read: the worker posted it under this lock.
        std::unique_lock lock(shared->mutex);
        if (event->type() != result_ready || shared->results.empty()) {
            lock.unlock();
            return QObject::event(event);
        }
        auto finished = std::move(shared->results.front());
        shared->results.pop_front();
        lock.unlock();
        finished.deliver(finished.failure);
        lock.lock();
        --shared->outstanding;
        return true;
    }

private:
    std::weak_ptr<AudioWorker::Shared> shared_;
};

}  // namespace

AudioWorker::AudioWorker() : shared_(std::make_shared<Shared>()) {
    shared_->receiver = std::make_unique<ResultReceiver>(shared_);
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
            // A job that throws fails alone; the thread, and the process, go on.
            job.failure = failure_of_running(job.work);
            job.work = nullptr;  // what the job held goes here, off the UI thread
            lock.lock();
            if (shared->receiver) {
                shared->results.push_back(std::move(job));
                QCoreApplication::postEvent(shared->receiver.get(), new QEvent(result_ready));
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

void AudioWorker::enqueue(std::function<void()> work, std::function<void(const std::optional<std::string>&)> deliver) {
    const std::lock_guard lock(shared_->mutex);
    ++shared_->outstanding;
    shared_->jobs.push_back({std::move(work), std::move(deliver), std::nullopt});
    shared_->changed.notify_all();
}

void AudioWorker::log_failed_job(const std::string& what) {
    common::logger(common::target_app)->error("audio worker job failed: {}", what);
}

bool AudioWorker::idle() const {
    const std::lock_guard lock(shared_->mutex);
    return shared_->outstanding == 0;
}

}  // namespace app
