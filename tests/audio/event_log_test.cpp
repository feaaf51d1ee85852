// The event log on disk: one JSON object a line, rotated by size into a bounded number of files, every
// line but the one being written readable after a kill -9, and a folder that cannot be written said once.
#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/logging.hpp"
#include "support/log_capture.hpp"
#include "verify/event_log.hpp"

namespace {

namespace fs = std::filesystem;

// Returns a path where nothing exists. The process id keeps parallel runs apart, the name keeps
// tests in one run apart, and remove_all clears leftovers and accepts a missing path. The folder
// isn't created here, so the log has to create it.
fs::path fresh_folder(const std::string& name) {
    const fs::path folder = fs::temp_directory_path() / ("tessaline-events-" + name + "-" + std::to_string(::getpid()));
    fs::remove_all(folder);
    return folder;
}

// A file that can't be opened gives an empty list, and a last line without a newline is still
// returned, so a half-written tail counts as a line.
std::vector<std::string> lines_of(const fs::path& file) {
    std::ifstream in(file);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

TEST(EventLog, LinesCarryTimeEventAndFields) {
    const auto time = std::chrono::system_clock::time_point(std::chrono::milliseconds(1'798'970'043'125));
    EXPECT_EQ(verify::event_line(time, "underrun", {{"lost_ms", 152.4}}),
              R"({"time":"2027-01-03T09:54:03.125Z","event":"underrun","lost_ms":152.4})");
    EXPECT_EQ(verify::event_line(time, "connected", nullptr),
              R"({"time":"2027-01-03T09:54:03.125Z","event":"connected"})");
    // A name from outside with bytes that are not UTF-8 still makes a line.
    const auto line = verify::event_line(time, "device_lost", {{"device", std::string("caf\xe9")}});
    // The lone byte e9 is not valid UTF-8, and accept refuses such bytes in a string, so
    // event_line can't pass it through as it is.
    EXPECT_TRUE(nlohmann::json::accept(line));
}

TEST(EventLog, RotatesBySizeAndKeepsABoundedNumberOfFiles) {
    const fs::path folder = fresh_folder("rotate");
    {
        // A tick line takes about 58 bytes, so six fit in 400 and three files hold about 18 of the
        // 60 events. The log has to rotate many times and drop its oldest files.
        verify::EventLog log({.folder = folder, .max_file_bytes = 400, .kept_files = 3});
        for (int i = 0; i < 60; ++i) {
            log.post("tick", {{"n", i}});
        }
        log.flush();
    }
    EXPECT_TRUE(fs::exists(folder / "events.jsonl"));
    EXPECT_TRUE(fs::exists(folder / "events.jsonl.1"));
    EXPECT_TRUE(fs::exists(folder / "events.jsonl.2"));
    EXPECT_FALSE(fs::exists(folder / "events.jsonl.3"));
    // Starts below the first n, so even event 0 would count as newer.
    int newest_in_older = -1;
    // Oldest file first, so n has to rise across file boundaries as well as within each file.
    for (const char* name : {"events.jsonl.2", "events.jsonl.1", "events.jsonl"}) {
        EXPECT_LE(fs::file_size(folder / name), 400u) << name;
        for (const auto& line : lines_of(folder / name)) {
            const auto event = nlohmann::json::parse(line);
            EXPECT_GT(event.at("n").get<int>(), newest_in_older) << "files out of order at " << name;
            newest_in_older = event.at("n").get<int>();
        }
    }
    EXPECT_EQ(newest_in_older, 59);
    fs::remove_all(folder);
}

TEST(EventLog, AKillLeavesEveryEarlierLineReadable) {
    const fs::path folder = fresh_folder("kill");
    const pid_t child = ::fork();
    // Must stop the test here: with -1 as the pid, the kill below would signal every process this
    // user may signal.
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Built after the fork, so only the child has a log. Its loop never ends, which keeps the
        // child from returning into the test runner.
        verify::EventLog log({.folder = folder});
        for (long i = 0;; ++i) {
            log.post("tick", {{"n", i}, {"text", std::string(200, 'x')}});
            if (i % 64 == 0) {
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    ::kill(child, SIGKILL);
    // Once waitpid returns the child is gone, and the files can no longer change while they are
    // read.
    int status = 0;
    ::waitpid(child, &status, 0);
    std::vector<std::string> lines;
    // Oldest to newest, so the line the kill may have cut short comes last in the list. Names that
    // don't exist add nothing.
    for (const char* name : {"events.jsonl.4", "events.jsonl.3", "events.jsonl.2", "events.jsonl.1", "events.jsonl"}) {
        for (auto& line : lines_of(folder / name)) {
            lines.push_back(std::move(line));
        }
    }
    // Without enough lines the loop below would pass having checked almost nothing.
    ASSERT_GT(lines.size(), 20u);
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
        EXPECT_TRUE(nlohmann::json::accept(lines[i])) << "line " << i << ": " << lines[i];
    }
    fs::remove_all(folder);
}

TEST(EventLog, AFolderThatCannotBeWrittenIsSaidOnceAndTheEventsStayInMemory) {
    const fs::path blocker = fresh_folder("blocked");
    // A regular file at this path makes creating a folder beneath it fail whatever the user's
    // permissions, even for root.
    std::ofstream(blocker) << "a file where the folder should be";
    // Set up before the log, so a message from its constructor is counted too.
    test_support::LogCapture capture(common::target_app);
    {
        verify::EventLog log({.folder = blocker / "TessalineConnector"});
        for (int i = 0; i < 5; ++i) {
            log.post("tick", {{"n", i}});
        }
        log.flush();
        EXPECT_EQ(log.recent(10).size(), 5u);
        EXPECT_EQ(log.posted(), 5u);
    }
    std::size_t said = 0;
    for (const auto& message : capture.messages()) {
        said += message.find("event log: cannot write") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(said, 1u);
    fs::remove(blocker);
}

// What a reader polling by number gets: the lines after its number in order, at most as many as it asks,
// from those still kept, and nothing past the newest (whatever number it gives).
TEST(EventLog, ReadersGetTheNumberedLinesAfterTheirLastLook) {
    verify::EventLogOptions options;
    options.recent = 4;
    verify::EventLog log(options);
    // Starts at 1 so that n equals the number the log gives each event, which the lambda below
    // relies on to match line and number.
    for (int i = 1; i <= 6; ++i) {
        log.post("tick", {{"n", i}});
    }
    const auto numbers = [](const std::vector<verify::EventLog::Numbered>& events) {
        std::vector<std::uint64_t> out;
        for (const auto& event : events) {
            out.push_back(event.number);
            EXPECT_NE(event.line.find("\"n\":" + std::to_string(event.number)), std::string::npos) << event.line;
        }
        return out;
    };
    // With 1 to 6 posted and four kept, after 2 with max 1 gives 3, the oldest match and not the
    // newest. UINT64_MAX catches an after + 1 that wraps to 0 and would return everything kept.
    const struct {
        std::uint64_t after;
        std::size_t max;
        std::vector<std::uint64_t> want;
    } rows[] = {
        {0, 100, {3, 4, 5, 6}},  // the first two are no longer kept
        {4, 100, {5, 6}},       {2, 1, {3}}, {6, 100, {}}, {UINT64_MAX, 100, {}},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(numbers(log.after(row.after, row.max)), row.want) << "after " << row.after << ", max " << row.max;
    }
}

}  // namespace
