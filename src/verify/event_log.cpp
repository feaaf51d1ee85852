/*
 * Turns each event into a JSON line on the caller's thread, then hands it over through state
 * guarded by mutex_. A post puts the line into both recent_, which answers readers, and queue_,
 * which the writer thread empties in order. The writer opens the file at its first line and
 * reopens it after a rotation or a failed open. posted_ numbers the events and written_count_
 * follows it as the writer finishes with them, which is what flush waits on.
 */
#include "verify/event_log.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/logging.hpp"

namespace verify {

std::string utc_iso8601_ms(std::chrono::system_clock::time_point time) {
    const auto since = time.time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    std::time_t seconds = static_cast<std::time_t>(ms / 1000);
    // Division truncates towards zero, so a time before 1970 leaves a negative remainder: -1 ms
    // gives 0 s and -1, corrected to second -1 and 999 ms.
    long millis = static_cast<long>(ms % 1000);
    if (millis < 0) {
        millis += 1000;
        --seconds;
    }
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, millis);
    return text;
}

std::string event_line(std::chrono::system_clock::time_point time, std::string_view event,
                       const nlohmann::json& fields) {
    // "time" and "event" first, for people reading the file; the fields follow in their own order.
    nlohmann::ordered_json line;
    line["time"] = utc_iso8601_ms(time);
    line["event"] = std::string(event);
    if (fields.is_object()) {
        for (const auto& [key, value] : fields.items()) {
            // A field with one of these names would overwrite the value set above, so it is left
            // out.
            if (key != "time" && key != "event") {
                line[key] = value;
            }
        }
    }
    // Texts from outside (a device's name) may hold bytes that are not UTF-8: replaced, never thrown on.
    return line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

EventLog::EventLog(EventLogOptions options) : options_(std::move(options)) {
    if (options_.kept_files < 1) {
        options_.kept_files = 1;
    }
    if (options_.folder) {
        path_ = *options_.folder / options_.file_name;
    }
    // Started last: the writer reads options_ and path_ without the lock, so both must be final by
    // now.
    writer_ = std::thread([this] {
        ::pthread_setname_np(::pthread_self(), "event log");
        run();
    });
}

EventLog::~EventLog() {
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    // The writer empties the queue before it returns, and fd_ is its own until then, so the join
    // comes before the close.
    writer_.join();
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

void EventLog::post(std::string_view event, nlohmann::json fields,
                    std::optional<std::chrono::system_clock::time_point> time) {
    std::string line = event_line(time.value_or(std::chrono::system_clock::now()), event, fields);
    {
        const std::lock_guard lock(mutex_);
        recent_.push_back(line);
        while (recent_.size() > options_.recent) {
            recent_.pop_front();
        }
        queue_.push_back(std::move(line));
        // Raised under the same lock as the push, so the newest line in recent_ has the number
        // posted_; after() counts back from that.
        ++posted_;
    }
    wake_.notify_one();
}

std::vector<std::string> EventLog::recent(std::size_t count) const {
    const std::lock_guard lock(mutex_);
    const std::size_t from = recent_.size() > count ? recent_.size() - count : 0;
    return {recent_.begin() + static_cast<std::ptrdiff_t>(from), recent_.end()};
}

std::vector<EventLog::Numbered> EventLog::after(std::uint64_t after, std::size_t max) const {
    const std::lock_guard lock(mutex_);
    std::vector<Numbered> out;
    if (after >= posted_) {
        return out;
    }
    // With 250 posted and 200 kept, the oldest kept is number 51; a reader asking after 10 starts
    // there, and the jump in numbers shows what it missed.
    const std::uint64_t first_kept = posted_ - recent_.size() + 1;
    for (std::uint64_t number = std::max(after + 1, first_kept); number <= posted_ && out.size() < max; ++number) {
        out.push_back({number, recent_[static_cast<std::size_t>(number - first_kept)]});
    }
    return out;
}

std::uint64_t EventLog::posted() const {
    const std::lock_guard lock(mutex_);
    return posted_;
}

void EventLog::flush() {
    std::unique_lock lock(mutex_);
    // Fixed at the call, so posts made during the wait do not prolong it.
    const std::uint64_t target = posted_;
    written_.wait(lock, [&] { return written_count_ >= target || stopping_; });
}

void EventLog::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        while (!queue_.empty()) {
            std::string line = std::move(queue_.front());
            queue_.pop_front();
            // Released while writing, so a slow disk holds up neither posts nor readers.
            lock.unlock();
            if (!path_.empty()) {
                write_line(line + "\n");
            }
            lock.lock();
            // Counted even when there is no file or the write failed; otherwise flush would wait
            // for a line that never counts.
            ++written_count_;
            written_.notify_all();
        }
        if (stopping_) {
            return;
        }
    }
}

void EventLog::say_failure(int error) {
    if (!failure_said_) {
        failure_said_ = true;
        common::logger(common::target_app)
            ->warn("event log: cannot write {}: {}; the events are kept in memory only", path_.string(),
                   std::strerror(error));
    }
}

bool EventLog::open_file() {
    std::error_code error;
    std::filesystem::create_directories(path_.parent_path(), error);
    fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) {
        say_failure(errno);
        return false;
    }
    struct stat info {};
    // A file left by an earlier run counts towards the size limit with what it already holds.
    file_bytes_ = ::fstat(fd_, &info) == 0 ? static_cast<std::size_t>(info.st_size) : 0;
    return true;
}

void EventLog::rotate() {
    ::close(fd_);
    fd_ = -1;
    const auto numbered = [&](int n) { return std::filesystem::path(path_.string() + "." + std::to_string(n)); };
    std::error_code ignored;
    if (options_.kept_files == 1) {
        std::filesystem::remove(path_, ignored);
        return;
    }
    std::filesystem::remove(numbered(options_.kept_files - 1), ignored);
    // From the highest down, so each name is free before a file moves to it: with five kept, .4 is
    // removed, then .3 becomes .4, .2 becomes .3 and .1 becomes .2.
    for (int n = options_.kept_files - 2; n >= 1; --n) {
        std::filesystem::rename(numbered(n), numbered(n + 1), ignored);
    }
    std::filesystem::rename(path_, numbered(1), ignored);
}

void EventLog::write_line(const std::string& line) {
    if (fd_ < 0 && !open_file()) {
        return;
    }
    // An empty file takes a line of any length, since rotating would not make room for it.
    if (file_bytes_ > 0 && file_bytes_ + line.size() > options_.max_file_bytes) {
        rotate();
        if (!open_file()) {
            return;
        }
    }
    // One write per line: a crash cuts at most this one.
    const ssize_t written = ::write(fd_, line.data(), line.size());
    if (written < 0) {
        say_failure(errno);
        return;
    }
    file_bytes_ += static_cast<std::size_t>(written);
}

}  // namespace verify
