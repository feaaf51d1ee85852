#pragma once
// The night's story: one JSON object a line in the user's state folder
// ($XDG_STATE_HOME/TessalineConnector/events.jsonl, ~/.local/state when unset), each line written with one
// write() so that a crash loses at most the line being written, the file rotated by size into a bounded
// number of files. A thread of the log's own writes; posting only queues (never from the audio thread:
// it allocates). A folder that cannot be written is said once in the log; the events then stay in memory.
//
// Each line: {"time":"2027-01-03T09:54:03.125Z","event":"underrun","lost_ms":152.4}, "time" in UTC.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace verify {

struct EventLogOptions {
    // The folder the file goes into; none: the events are kept in memory only.
    std::optional<std::filesystem::path> folder;
    std::string file_name = "events.jsonl";
    // A file is rotated before a line would take it past this size; this many files are kept (the
    // current one and events.jsonl.1 .. .N-1, the oldest highest).
    std::size_t max_file_bytes = 1024 * 1024;
    int kept_files = 5;
    // Events kept for the window's report and other readers.
    std::size_t recent = 200;
};

// One line, without its line feed: "time" (UTC, ISO 8601, milliseconds), "event", then the fields.
std::string event_line(std::chrono::system_clock::time_point time, std::string_view event,
                       const nlohmann::json& fields);
std::string utc_iso8601_ms(std::chrono::system_clock::time_point time);

class EventLog {
public:
    explicit EventLog(EventLogOptions options);
    ~EventLog();
    EventLog(const EventLog&) = delete;
    EventLog& operator=(const EventLog&) = delete;

    // Any thread but the audio thread. `fields` is an object (or null); `time` defaults to now.
    void post(std::string_view event, nlohmann::json fields = nullptr,
              std::optional<std::chrono::system_clock::time_point> time = std::nullopt);

    // The last `count` lines posted (oldest first), whether or not the file took them; any thread.
    std::vector<std::string> recent(std::size_t count) const;
    // How many events were posted since the start: a reader can ask for what came after its last look.
    std::uint64_t posted() const;
    // The events numbered after `after` (counting from 1 since the start), oldest first, at most `max`,
    // from those still kept; any thread. Numbers and lines are taken together, so a post meanwhile cannot
    // shift one against the other.
    struct Numbered {
        std::uint64_t number = 0;
        std::string line;
    };
    std::vector<Numbered> after(std::uint64_t after, std::size_t max) const;

    // Waits until every event posted so far has been written (or given up on).
    void flush();

    // The file written to; empty without a folder.
    std::filesystem::path path() const { return path_; }

private:
    void run();
    void write_line(const std::string& line);
    bool open_file();
    // Once per log: the file cannot be written.
    void say_failure(int error);
    void rotate();

    EventLogOptions options_;
    std::filesystem::path path_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable written_;
    std::deque<std::string> queue_;
    std::deque<std::string> recent_;
    std::uint64_t posted_ = 0;
    std::uint64_t written_count_ = 0;
    bool stopping_ = false;
    // Writer thread only.
    int fd_ = -1;
    std::size_t file_bytes_ = 0;
    bool failure_said_ = false;
    std::thread writer_;
};

// $XDG_STATE_HOME, else ~/.local/state; nothing when there is no home. (The platform's seam: another
// system names its own place here.)
std::optional<std::filesystem::path> user_state_directory();
// <state>/TessalineConnector
std::filesystem::path event_log_folder(const std::filesystem::path& state_directory);

}  // namespace verify
