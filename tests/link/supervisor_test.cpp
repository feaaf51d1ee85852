// The supervised live link against the independent QUIC timecode service on loopback: reconnection by
// itself, Disconnect, and one session at a time for the outputs.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/logging.hpp"
#include "link_steps.hpp"
#include "live/live_state.hpp"
#include "quic/supervisor.hpp"
#include "runtime/runtime.hpp"
#include "support/log_capture.hpp"
#include "timecode_service.hpp"
#include "timesync/clock.hpp"

namespace {

using namespace std::chrono_literals;
using link_test::eventually;
using link_test::status;
using link_test::TimecodeService;
using live::LinkStatus;
using test_support::LogCapture;

// Seconds on the monotonic clock, the one the service stamps its records with.
double monotonic_s() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The viewer's own close, as the service recorded it.
void expect_bye(const nlohmann::json& terminated) {
    EXPECT_EQ(terminated["error_code"], 0);
    EXPECT_EQ(terminated["reason"], "bye");
}

struct Retry {
    double wait_s;
    unsigned attempt;
};

class Supervisor : public ::testing::Test {
protected:
    ~Supervisor() override {
        if (link) {
            link->disconnect();
            // Let the closes leave before the run time goes.
            std::this_thread::sleep_for(100ms);
        }
    }

    void start_link(std::string suffix, std::uint16_t port, quic::BackoffSchedule backoff = {},
                    std::function<double()> jitter_draw = {}) {
        quic::LinkSupervisor::Options options;
        options.domain_suffix = std::move(suffix);
        options.port = port;
        options.backoff = backoff;
        options.jitter_draw = std::move(jitter_draw);
        link = quic::LinkSupervisor::create(runtime->executor(), state, std::move(options));
    }

    std::size_t count_logged(const std::string& prefix) const {
        std::size_t count = 0;
        for (const auto& message : log.messages()) {
            count += message.rfind(prefix, 0) == 0 ? 1 : 0;
        }
        return count;
    }

    // The "reconnecting in X s (attempt N)" lines so far.
    std::vector<Retry> retries() const {
        static const std::regex line(R"(reconnecting in ([0-9.]+) s \(attempt ([0-9]+)\))");
        std::vector<Retry> out;
        for (const auto& entry : log.lines()) {
            std::smatch match;
            if (entry.level == spdlog::level::info && std::regex_match(entry.message, match, line)) {
                out.push_back({std::stod(match[1]), static_cast<unsigned>(std::stoul(match[2]))});
            }
        }
        return out;
    }

    LogCapture log{common::target_quic};
    std::unique_ptr<runtime::Runtime> runtime = std::move(runtime::Runtime::create().value());
    std::shared_ptr<live::LiveTimecodeState> state = std::make_shared<live::LiveTimecodeState>();
    std::shared_ptr<quic::LinkSupervisor> link;
};

TEST_F(Supervisor, ReconnectsWithinTheFirstWaitWhenTheServiceEndsTheSession) {
    TimecodeService service({"--rate", "25"});
    start_link("", service.port());
    link->set_auto_reconnect(true);
    link->connect("localhost");
    ASSERT_TRUE(
        eventually([&] { return status(*state) == LinkStatus::Connected && state->last_update_us.load() != 0; }));
    EXPECT_EQ(state->reconnect_attempt.load(), 0u);
    EXPECT_EQ(state->next_retry_us.load(), 0u);

    const double restarted_at = monotonic_s();
    ASSERT_TRUE(service.command("restart"));
    // While it waits, the window can tell which try comes and when.
    ASSERT_TRUE(eventually([&] { return state->next_retry_us.load() != 0; }));
    EXPECT_EQ(state->reconnect_attempt.load(), 1u);
    EXPECT_EQ(status(*state), LinkStatus::Idle);
    const auto due_in_us = static_cast<std::int64_t>(state->next_retry_us.load() - timesync::now_us());
    EXPECT_LE(due_in_us, 1'200'000);
    EXPECT_GT(due_in_us, 500'000);

    ASSERT_TRUE(eventually([&] { return service.events("connected").size() == 2; }));
    ASSERT_TRUE(eventually([&] { return status(*state) == LinkStatus::Connected; }));
    // The first wait (1 s ± 20 %), then one handshake on loopback. (The service records a connection's
    // end only after its closing period, so the restart command's time is the reference.)
    const double back_after = service.events("connected").at(1)["t"].get<double>() - restarted_at;
    EXPECT_GE(back_after, 0.8);
    EXPECT_LE(back_after, 1.2 + 2.0);
    const auto lines = retries();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].attempt, 1u);
    EXPECT_GE(lines[0].wait_s, 0.8);
    EXPECT_LE(lines[0].wait_s, 1.2);
    // Connected again: no longer reconnecting, and the timecode flows.
    ASSERT_TRUE(eventually([&] { return state->reconnect_attempt.load() == 0; }));
    EXPECT_EQ(state->next_retry_us.load(), 0u);
    const auto update = state->last_update_us.load();
    EXPECT_TRUE(eventually([&] { return state->last_update_us.load() > update; }));
}

TEST_F(Supervisor, KeepsTryingWithGrowingWaitsWhileTheServiceIsAway) {
    // A name that does not resolve fails each try at once; the waits are scaled down, the jitter off.
    quic::BackoffSchedule schedule;
    schedule.first = 40ms;
    schedule.cap = 300ms;
    start_link(".invalid", 443, schedule, [] { return 0.0; });
    link->set_auto_reconnect(true);
    const auto started = std::chrono::steady_clock::now();
    link->connect("no such host");
    ASSERT_TRUE(eventually([&] { return retries().size() >= 9; }, 60s));
    const auto elapsed = std::chrono::steady_clock::now() - started;

    const auto lines = retries();
    // 40, 64, 102, 164, 262 ms, then the 300 ms cap.
    const double expected_s[] = {0.0, 0.1, 0.1, 0.2, 0.3, 0.3, 0.3, 0.3, 0.3};
    for (std::size_t i = 0; i < 9; ++i) {
        EXPECT_EQ(lines[i].attempt, i + 1);
        EXPECT_DOUBLE_EQ(lines[i].wait_s, expected_s[i]) << "attempt " << i + 1;
    }
    // Eight waits were served in full before the ninth was announced.
    EXPECT_GE(elapsed, 40ms + 64ms + 102ms + 163ms + 262ms + 3 * 300ms);
    EXPECT_GE(count_logged("DNS failed: "), 9u);
    EXPECT_EQ(status(*state), LinkStatus::Failed);
    EXPECT_GE(state->reconnect_attempt.load(), 9u);
}

TEST_F(Supervisor, ALinkThatWorkedLongEnoughStartsAgainAtTheFirstWait) {
    TimecodeService service({"--rate", "25"});
    quic::BackoffSchedule schedule;
    schedule.first = 200ms;
    schedule.reset_after = 1500ms;
    start_link("", service.port(), schedule, [] { return 0.0; });
    link->set_auto_reconnect(true);
    link->connect("localhost");
    // Two sessions the service ends at once, then one that works for a while.
    const std::chrono::milliseconds connected_for[] = {0ms, 0ms, 2s};
    for (std::size_t i = 0; i < 3; ++i) {
        ASSERT_TRUE(eventually([&] { return service.events("connected").size() == i + 1; }));
        ASSERT_TRUE(eventually([&] { return status(*state) == LinkStatus::Connected; }));
        std::this_thread::sleep_for(connected_for[i]);
        ASSERT_TRUE(service.command("restart"));
        ASSERT_TRUE(eventually([&] { return retries().size() == i + 1; }));
    }
    const auto lines = retries();
    EXPECT_EQ(lines[0].attempt, 1u);
    EXPECT_EQ(lines[1].attempt, 2u);
    EXPECT_EQ(lines[2].attempt, 1u);
    EXPECT_DOUBLE_EQ(lines[1].wait_s, 0.3);  // 0.32 s
    EXPECT_DOUBLE_EQ(lines[2].wait_s, 0.2);
}

TEST_F(Supervisor, ConnectWhileWaitingTriesAtOnce) {
    TimecodeService service({"--rate", "25"});
    quic::BackoffSchedule schedule;
    schedule.first = 60s;  // far longer than the test
    start_link("", service.port(), schedule);
    link->set_auto_reconnect(true);
    link->connect("localhost");
    ASSERT_TRUE(eventually([&] { return status(*state) == LinkStatus::Connected; }));
    ASSERT_TRUE(service.command("restart"));
    ASSERT_TRUE(eventually([&] { return state->next_retry_us.load() != 0; }));

    link->connect("localhost");
    ASSERT_TRUE(eventually([&] { return service.events("connected").size() == 2; }));
    ASSERT_TRUE(eventually([&] { return status(*state) == LinkStatus::Connected; }));
    EXPECT_EQ(state->next_retry_us.load(), 0u);
    EXPECT_EQ(state->reconnect_attempt.load(), 0u);
}

TEST_F(Supervisor, DisconnectClosesWithByeAndStopsRetrying) {
    TimecodeService service({"--rate", "25"});
    quic::BackoffSchedule schedule;
    schedule.first = 300ms;
    start_link("", service.port(), schedule);
    link->set_auto_reconnect(true);

    // A connected session: closed with "bye", not started again.
    link->connect("localhost");
    ASSERT_TRUE(eventually([&] { return status(*state) == LinkStatus::Connected; }));
    link->disconnect();
    ASSERT_TRUE(eventually([&] { return service.events("terminated").size() == 1; }));
    expect_bye(service.events("terminated")[0]);
    ASSERT_TRUE(eventually([&] { return count_logged("datagram loop ended: ") == 1; }));
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(status(*state), LinkStatus::Idle);
    EXPECT_EQ(service.events("connected").size(), 1u);
    EXPECT_TRUE(retries().empty());

    // A retry that is waiting: cancelled.
    link->connect("localhost");
    ASSERT_TRUE(eventually([&] { return service.events("connected").size() == 2; }));
    ASSERT_TRUE(service.command("restart"));
    ASSERT_TRUE(eventually([&] { return state->next_retry_us.load() != 0; }));
    link->disconnect();
    ASSERT_TRUE(eventually([&] { return state->next_retry_us.load() == 0; }));
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(service.events("connected").size(), 2u);
    EXPECT_EQ(status(*state), LinkStatus::Idle);
    EXPECT_EQ(state->reconnect_attempt.load(), 0u);

    // Turning the option off cancels a waiting retry too.
    link->connect("localhost");
    ASSERT_TRUE(eventually([&] { return service.events("connected").size() == 3; }));
    ASSERT_TRUE(service.command("restart"));
    ASSERT_TRUE(eventually([&] { return state->next_retry_us.load() != 0; }));
    link->set_auto_reconnect(false);
    ASSERT_TRUE(eventually([&] { return state->next_retry_us.load() == 0; }));
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(service.events("connected").size(), 3u);
}

TEST_F(Supervisor, WithoutTheOptionAnEndedOrFailedSessionStaysSo) {
    quic::BackoffSchedule schedule;
    schedule.first = 50ms;
    {
        SCOPED_TRACE("ended by the service");
        TimecodeService service({"--rate", "25"});
        start_link("", service.port(), schedule);
        link->connect("localhost");
        ASSERT_TRUE(eventually([&] { return status(*state) == LinkStatus::Connected; }));
        ASSERT_TRUE(service.command("restart"));
        ASSERT_TRUE(eventually([&] { return count_logged("datagram loop ended: ") == 1; }));
        std::this_thread::sleep_for(800ms);
        EXPECT_EQ(status(*state), LinkStatus::Idle);
        EXPECT_EQ(service.events("connected").size(), 1u);
    }
    {
        SCOPED_TRACE("failed to resolve");
        log.clear();
        start_link(".invalid", 443, schedule);
        link->connect("no such host");
        ASSERT_TRUE(eventually([&] { return count_logged("DNS failed: ") == 1; }));
        std::this_thread::sleep_for(800ms);
        EXPECT_EQ(status(*state), LinkStatus::Failed);
        EXPECT_EQ(count_logged("DNS failed: "), 1u);
    }
    EXPECT_TRUE(retries().empty());
    EXPECT_EQ(state->next_retry_us.load(), 0u);
    EXPECT_EQ(state->reconnect_attempt.load(), 0u);
}

// Hears every anchor update, in the updating thread, right after its stores.
class AnchorRecorder final : public live::AnchorWake::Waker {
public:
    struct Anchor {
        unsigned hour;
        double at_s;
    };
    explicit AnchorRecorder(live::LiveTimecodeState& state) : state_(state) {
        state_.anchor_wake.attach(*this);
        state_.anchor_wake.park();
    }
    ~AnchorRecorder() { state_.anchor_wake.detach(); }

    void wake() override {
        {
            std::lock_guard lock(mutex_);
            anchors_.push_back({static_cast<unsigned>(state_.last_tc_us.load() / 3'600'000'000u), monotonic_s()});
        }
        state_.anchor_wake.park();
    }
    std::vector<Anchor> anchors() const {
        std::lock_guard lock(mutex_);
        return anchors_;
    }

private:
    live::LiveTimecodeState& state_;
    mutable std::mutex mutex_;
    std::vector<Anchor> anchors_;
};

TEST_F(Supervisor, ConnectOnARunningSessionHandsOverOnlyOnceTheNewOneDelivers) {
    // Two services on one port, at two loopback addresses: the old publishes hour 10, the new one
    // nothing until told, and then hour 11.
    TimecodeService old_service({"--rate", "25"});
    TimecodeService new_service({"--host", "127.0.0.2", "--port", std::to_string(old_service.port())});
    ASSERT_TRUE(new_service.command("jump 3600"));
    start_link("", old_service.port());
    AnchorRecorder recorder(*state);

    link->connect("127.0.0.1");
    ASSERT_TRUE(eventually([&] { return status(*state) == LinkStatus::Connected && recorder.anchors().size() > 5; }));
    link->connect("127.0.0.2");
    ASSERT_TRUE(eventually([&] { return new_service.events("connected").size() == 1; }));
    ASSERT_TRUE(eventually([&] { return status(*state) == LinkStatus::Connected; }));

    // Connected but silent: the old session still feeds the outputs.
    const auto before_wait = recorder.anchors().size();
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(old_service.events("terminated").empty());
    EXPECT_GT(recorder.anchors().size(), before_wait + 10);
    EXPECT_EQ(recorder.anchors().back().hour, 10u);

    ASSERT_TRUE(new_service.command("rate 25"));
    ASSERT_TRUE(eventually([&] { return old_service.events("terminated").size() == 1; }));
    const auto closed = old_service.events("terminated")[0];
    expect_bye(closed);
    ASSERT_TRUE(eventually([&] { return count_logged("datagram loop ended: read_datagram: closed locally") == 1; }));
    std::this_thread::sleep_for(300ms);

    const auto anchors = recorder.anchors();
    std::size_t first_new = 0;
    while (first_new < anchors.size() && anchors[first_new].hour != 11) {
        ++first_new;
    }
    ASSERT_LT(first_new, anchors.size());
    // Before it, only the old timeline; from it on, only the new one.
    for (std::size_t i = 0; i < anchors.size(); ++i) {
        EXPECT_EQ(anchors[i].hour, i < first_new ? 10u : 11u) << "anchor " << i << " of " << anchors.size();
    }
    EXPECT_GT(anchors.size(), first_new + 3);
    // "bye" reached the old service only after the new session's first payload was in.
    EXPECT_GT(closed["t"].get<double>(), anchors[first_new].at_s);
    // The old session's end does not speak for the link.
    EXPECT_EQ(status(*state), LinkStatus::Connected);
    EXPECT_TRUE(new_service.events("terminated").empty());
}

}  // namespace
