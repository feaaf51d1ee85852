// The audio worker's jobs: one that throws fails alone, is reported as that job's failure, and the
// worker (and the process) go on with the next.
#include <QCoreApplication>
#include <QEventLoop>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/core/audio_worker.hpp"
#include "common/logging.hpp"
#include "support/log_capture.hpp"

namespace {

class AudioWorkerJobs : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // QCoreApplication keeps references to argc and argv, so they are static and outlive this
        // function.
        static int argc = 1;
        static char name[] = "audio_worker_test";
        static char* argv[] = {name, nullptr};
        application = new QCoreApplication(argc, argv);
    }

    // Runs this thread's event loop until the worker is idle, so that handlers delivered through
    // it get their turn. The deadline turns a stuck worker into a failure instead of a hang.
    static void settle(const app::AudioWorker& worker) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!worker.idle() && std::chrono::steady_clock::now() < deadline) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        }
        // ASSERT returns from settle only; the calling test still goes on to its own checks.
        ASSERT_TRUE(worker.idle()) << "the worker did not finish";
    }

    static inline QCoreApplication* application = nullptr;
};

TEST_F(AudioWorkerJobs, AJobThatThrowsFailsAloneAndTheNextRuns) {
    struct Row {
        const char* name;
        std::function<int()> job;
        std::string failure;
    };
    // The explicit int return type is needed: a lambda that only throws would deduce void and not
    // convert to std::function<int()>.
    const std::vector<Row> rows{
        {"std_exception", []() -> int { throw std::runtime_error("no such sink"); }, "no such sink"},
        {"escaped_text",
         []() -> int {
             // The literal is split because the "e" of "evil" is a hex digit and would be read as
             // part of the escape before it.
             throw std::runtime_error(
                 "sink \xe2\x80\xae"
                 "evil\n");
         },
         "sink \\xe2\\x80\\xaeevil\\x0a"},
        {"empty_text", []() -> int { throw std::runtime_error(""); }, "an exception without a text"},
        {"not_a_std_exception", []() -> int { throw 42; }, "an exception that is not a std::exception"},
    };
    app::AudioWorker worker;
    std::vector<std::string> happened;
    for (const auto& row : rows) {
        // The name is captured by value, as the handler may run after this turn of the loop has
        // ended.
        worker.post(
            row.job, [&, name = row.name](int) { happened.push_back(std::string(name) + ": done"); },
            [&, name = row.name](const std::string& what) { happened.push_back(std::string(name) + ": " + what); });
        // A job that succeeds follows each one that throws, to show that the worker outlived the
        // exception.
        worker.post([] { return 7; }, [&](int value) { happened.push_back("next: " + std::to_string(value)); });
    }
    settle(worker);
    std::vector<std::string> want;
    for (const auto& row : rows) {
        want.push_back(std::string(row.name) + ": " + row.failure);
        want.push_back("next: 7");
    }
    // Four rows give eight entries. Comparing the whole list also fixes the order and catches a
    // "done" from a job that threw.
    EXPECT_EQ(happened, want);
}

TEST_F(AudioWorkerJobs, AFailureWithNoHandlerOfItsOwnIsLogged) {
    // Capturing starts before the worker exists, so nothing it logs is missed.
    test_support::LogCapture log(common::target_app);
    app::AudioWorker worker;
    bool done = false;
    worker.post([]() -> int { throw std::length_error("device list too long"); }, [&](int) { done = true; });
    worker.post(std::function<void()>([] { throw std::runtime_error("stop failed"); }));
    int after = 0;
    worker.post([] { return 1; }, [&](int value) { after = value; });
    settle(worker);
    EXPECT_FALSE(done) << "a failed job has no result to hand over";
    EXPECT_EQ(after, 1);
    // Fatal, because the next line indexes the first entry.
    ASSERT_EQ(log.lines().size(), 2u);
    EXPECT_EQ(log.lines()[0].level, spdlog::level::err);
    EXPECT_EQ(log.messages(), (std::vector<std::string>{"audio worker job failed: device list too long",
                                                        "audio worker job failed: stop failed"}));
}

}  // namespace
