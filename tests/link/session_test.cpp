// Viewer sessions against the independent QUIC timecode service on loopback.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "common/logging.hpp"
#include "link_steps.hpp"
#include "live/live_state.hpp"
#include "lone_session.hpp"
#include "quic/client.hpp"
#include "quic/session.hpp"
#include "runtime/runtime.hpp"
#include "support/log_capture.hpp"
#include "timecode_service.hpp"
#include "timesync/clock.hpp"

namespace {

using namespace std::chrono_literals;
using link_test::eventually;
using link_test::patience;
using link_test::status;
using link_test::TimecodeService;
using live::LinkStatus;
using test_support::LogCapture;

bool logged(const LogCapture& log, spdlog::level::level_enum level, const std::string& message) {
    for (const auto& line : log.lines()) {
        if (line.level == level && line.message == message) {
            return true;
        }
    }
    return false;
}

// The first logged message that starts with `prefix`, or "".
std::string logged_with_prefix(const LogCapture& log, spdlog::level::level_enum level, const std::string& prefix) {
    for (const auto& line : log.lines()) {
        if (line.level == level && line.message.rfind(prefix, 0) == 0) {
            return line.message;
        }
    }
    return "";
}

class Session : public ::testing::Test {
protected:
    std::future<quic::SessionOutcome> start(std::string live_code, std::string suffix, std::uint16_t port) {
        return asio::co_spawn(runtime->executor(),
                              link_test::run_lone_session(std::move(live_code), state, std::move(suffix), port),
                              asio::use_future);
    }
    static bool ended(std::future<quic::SessionOutcome>& session, std::chrono::milliseconds timeout = patience) {
        return session.wait_for(timeout) == std::future_status::ready;
    }

    LogCapture log{common::target_quic};
    std::unique_ptr<runtime::Runtime> runtime = std::move(runtime::Runtime::create().value());
    std::shared_ptr<live::LiveTimecodeState> state = std::make_shared<live::LiveTimecodeState>();
};

TEST_F(Session, ConnectsFollowsTheTimecodeAndEndsWhenTheServiceCloses) {
    TimecodeService service({"--rate", "25", "--fps", "25"});
    auto session = start("localhost", "", service.port());

    ASSERT_TRUE(eventually([&] { return status(*state) == LinkStatus::Connected; }));
    // Connected is stored before the line is logged.
    EXPECT_TRUE(eventually([&] { return logged(log, spdlog::level::info, "connected to localhost"); }));
    // The service's clock starts at 10:00:00:00 and publishes at 25 fps.
    ASSERT_TRUE(eventually([&] { return state->last_update_us.load() != 0; }));
    EXPECT_EQ(state->readout_fps.load(), 25);
    EXPECT_EQ(live::unpack_timecode(state->display_timecode.load()).hours, 10);
    const auto first_update = state->last_update_us.load();
    ASSERT_TRUE(eventually([&] { return state->last_update_us.load() > first_update + 500'000; }));

    ASSERT_TRUE(service.command("close 7 going away"));
    ASSERT_TRUE(ended(session));
    EXPECT_EQ(status(*state), LinkStatus::Idle);
    EXPECT_TRUE(logged(log, spdlog::level::warn,
                       "datagram loop ended: read_datagram: closed by peer: application error 7: going away"))
        << logged_with_prefix(log, spdlog::level::warn, "");
    // The timecode stays as last received once the session has ended.
    EXPECT_NE(state->last_update_us.load(), 0u);
}

TEST_F(Session, TheServiceCanJumpItsTimelineAndPausePeriodically) {
    TimecodeService service({"--rate", "50", "--fps", "25"});
    auto session = start("localhost", "", service.port());
    ASSERT_TRUE(eventually([&] { return live::unpack_timecode(state->display_timecode.load()).hours == 10; }));
    ASSERT_TRUE(service.command("jump -3600"));
    ASSERT_TRUE(eventually([&] { return live::unpack_timecode(state->display_timecode.load()).hours == 9; }));

    // No envelope in the last 0.4 s of every second: the updates pause that long, and only that long.
    ASSERT_TRUE(service.command("gap 0.4 1"));
    std::uint64_t previous = state->last_update_us.load();
    std::uint64_t longest_us = 0;
    std::uint64_t pauses = 0;
    const auto until = std::chrono::steady_clock::now() + 3s;
    while (std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(1ms);
        const auto update = state->last_update_us.load();
        if (update != previous) {
            longest_us = std::max(longest_us, update - previous);
            pauses += update - previous > 300'000 ? 1 : 0;
            previous = update;
        }
    }
    EXPECT_GE(pauses, 2u);
    EXPECT_GT(longest_us, 350'000u);
    EXPECT_LT(longest_us, 700'000u);

    ASSERT_TRUE(service.command("gap 0 0"));
    ASSERT_TRUE(service.command("close 0 done"));
    ASSERT_TRUE(ended(session));
}

TEST_F(Session, ThePeersCloseReasonReachesTheLogAsPrintableAscii) {
    TimecodeService service;
    auto session = start("localhost", "", service.port());
    ASSERT_TRUE(eventually([&] { return status(*state) == LinkStatus::Connected; }));
    // An escape sequence, a right-to-left override (U+202E) and the C1 control CSI (U+009B), as UTF-8.
    ASSERT_TRUE(
        service.command("close 9 bye\x1b[2J\xe2\x80\xae"
                        "txt.exe\xc2\x9b"
                        "31m\\x41"));
    ASSERT_TRUE(ended(session));
    EXPECT_TRUE(logged(log, spdlog::level::warn,
                       "datagram loop ended: read_datagram: closed by peer: application error 9: "
                       "bye\\x1b[2J\\xe2\\x80\\xaetxt.exe\\xc2\\x9b31m\\x5cx41"))
        << logged_with_prefix(log, spdlog::level::warn, "");
}

TEST_F(Session, ProbesEvery50msCarryTheMeasuredRoundTrip) {
    // Replies held back 100 ms make the round trip known: 12500 ticks plus loopback and scheduling.
    TimecodeService service({"--reply-delay-ms", "100"});
    auto session = start("localhost", "", service.port());
    ASSERT_TRUE(eventually([&] { return status(*state) == LinkStatus::Connected; }));
    ASSERT_TRUE(eventually([&] { return service.events("probe").size() >= 60; }, 60s));

    const auto probes = service.events("probe");
    EXPECT_EQ(probes.front()["min_rtt_ticks"], 0) << "before any reply";
    // Stamps advance by about 50 ms (6250 ticks) per probe; judged over the whole run, not per probe.
    const auto first = probes.front()["sent_ticks"].get<std::uint32_t>();
    const auto last = probes.back()["sent_ticks"].get<std::uint32_t>();
    const double mean_step_ticks =
        static_cast<double>((last - first) & 0xFFFFFF) / static_cast<double>(probes.size() - 1);
    EXPECT_GT(mean_step_ticks, 6250 * 0.9);
    EXPECT_LT(mean_step_ticks, 6250 * 2.0);
    for (const auto& probe : probes) {
        EXPECT_LT(probe["sent_ticks"].get<std::uint32_t>(), 1u << 24);
    }
    // Once replies come back, every probe carries a minimum of at least the 100 ms hold-back.
    const auto& late = probes.back();
    EXPECT_GE(late["min_rtt_ticks"].get<std::uint32_t>(), 12'500u);
    EXPECT_LT(late["min_rtt_ticks"].get<std::uint32_t>(), 12'500u + 25'000u);
    std::size_t measured = 0;
    for (const auto& probe : probes) {
        measured += probe["min_rtt_ticks"].get<std::uint32_t>() != 0 ? 1 : 0;
    }
    EXPECT_GT(measured, probes.size() / 2);

    ASSERT_TRUE(service.command("close 0 done"));
    ASSERT_TRUE(ended(session));
}

TEST_F(Session, DropsWhatItCannotUseAndKeepsReceiving) {
    for (const std::string form : {"map", "array"}) {
        SCOPED_TRACE(form);
        log.clear();
        TimecodeService service({"--form", form});
        auto session = start("localhost", "", service.port());
        ASSERT_TRUE(eventually([&] { return status(*state) == LinkStatus::Connected; }));

        ASSERT_TRUE(service.command("timecode 1 2 3 4 30"));
        ASSERT_TRUE(eventually([&] { return live::unpack_timecode(state->display_timecode.load()).minutes == 2; }));
        const auto anchored = state->last_tc_us.load();
        EXPECT_EQ(anchored, (3600u + 120u + 3u) * 1'000'000u + 4u * 1'000'000u / 30u);

        ASSERT_TRUE(service.command("unknown"));
        ASSERT_TRUE(service.command("malformed"));
        // The first datagram that fails to decode is logged at once; the second, within the same second,
        // is only counted.
        ASSERT_TRUE(
            eventually([&] { return !logged_with_prefix(log, spdlog::level::warn, "envelope decode: ").empty(); }));

        ASSERT_TRUE(service.command("timecode 5 6 7 8 30"));
        ASSERT_TRUE(eventually([&] { return live::unpack_timecode(state->display_timecode.load()).minutes == 6; }));
        EXPECT_EQ(status(*state), LinkStatus::Connected);
        // Unknown kinds, the empty datagram, the short probe reply and other types pass without a word.
        EXPECT_EQ(log.lines().size(), 2u);  // "connected to", and the first decode warning

        ASSERT_TRUE(service.command("close 0 done"));
        ASSERT_TRUE(ended(session));
        // What was still counted is logged when the receive loop ends.
        ASSERT_TRUE(
            eventually([&] { return !logged_with_prefix(log, spdlog::level::warn, "timecode decode: ").empty(); }));
        EXPECT_NE(logged_with_prefix(log, spdlog::level::warn, "timecode decode: ").find("field `hour`"),
                  std::string::npos);
    }
}

TEST_F(Session, HandshakeFailuresEndInFailed) {
    struct Row {
        const char* name;
        std::vector<std::string> options;
        const char* detail;
    };
    const Row rows[] = {
        {"untrusted certificate", {"--cert", "untrusted"}, "certificate rejected"},
        {"wrong host name", {"--cert", "wrong-name"}, "certificate rejected"},
        {"refused ALPN", {"--alpn", "something-else/1.0"}, "ALPN"},
        {"no ALPN selected", {"--alpn", "none"}, "ALPN"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        log.clear();
        TimecodeService service(row.options);
        auto session = start("localhost", "", service.port());
        ASSERT_TRUE(ended(session));
        EXPECT_EQ(status(*state), LinkStatus::Failed);
        const auto message = logged_with_prefix(log, spdlog::level::warn, "connect failed: ");
        EXPECT_NE(message.find(row.detail), std::string::npos) << message;
        if (row.options[1] == "none") {
            // The viewer refuses the way a TLS stack refuses: CONNECTION_CLOSE with the crypto error of
            // the no_application_protocol alert (0x100 + 120).
            ASSERT_TRUE(eventually([&] { return !service.events("terminated").empty(); }));
            EXPECT_EQ(service.events("terminated")[0]["error_code"], 0x178);
        } else {
            EXPECT_TRUE(service.events("connected").empty());
        }
    }
}

TEST_F(Session, AStatelessResetIsLoggedAsSuch) {
    TimecodeService service;
    auto session = start("localhost", "", service.port());
    ASSERT_TRUE(eventually([&] { return status(*state) == LinkStatus::Connected; }));
    ASSERT_TRUE(service.command("reset"));
    ASSERT_TRUE(ended(session));
    EXPECT_EQ(status(*state), LinkStatus::Idle);
    EXPECT_TRUE(logged(log, spdlog::level::warn,
                       "datagram loop ended: read_datagram: connection reset by peer (stateless reset)"))
        << logged_with_prefix(log, spdlog::level::warn, "");
}

TEST_F(Session, SendsOnlySmallPacketsOnceConnected) {
    // No path-MTU probing: nothing above the 1200-byte minimum leaves the viewer, and once connected
    // only small packets.
    TimecodeService service({"--rate", "25", "--record-sizes"});
    auto session = start("localhost", "", service.port());
    ASSERT_TRUE(eventually([&] { return status(*state) == LinkStatus::Connected; }));
    // The service records each packet as it takes it: once it has seen the handshake complete, every padded
    // packet of the handshake is on its record (the viewer may call itself connected a little before).
    ASSERT_TRUE(eventually([&] { return !service.events("connected").empty(); }));
    const auto handshake_packets = service.events("packet").size();
    std::this_thread::sleep_for(3s);
    const auto packets = service.events("packet");
    ASSERT_GT(packets.size(), handshake_packets + 40);
    for (std::size_t i = 0; i < packets.size(); ++i) {
        // Initial packets are padded to 1200 bytes; a probe of the path would be larger.
        EXPECT_LE(packets[i]["length"].get<int>(), 1200) << "packet " << i;
        if (i >= handshake_packets) {
            EXPECT_LT(packets[i]["length"].get<int>(), 200) << "packet " << i;
        }
    }
    ASSERT_TRUE(service.command("close 0 done"));
    ASSERT_TRUE(ended(session));
}

TEST_F(Session, AcknowledgementsLeaveWithTheProbes) {
    // Once connected the viewer's only traffic is its probe every 50 ms: what it acknowledges of the
    // envelopes and replies rides in the probe's packet, not in packets of its own (each of which could
    // cost the service a packet and the viewer a wake-up for the answer).
    TimecodeService service({"--rate", "25", "--record-sizes"});
    auto session = start("localhost", "", service.port());
    ASSERT_TRUE(eventually([&] { return status(*state) == LinkStatus::Connected; }));
    std::this_thread::sleep_for(500ms);  // past the handshake's last exchanges
    const auto packets_before = service.events("packet").size();
    const auto probes_before = service.events("probe").size();
    std::this_thread::sleep_for(3s);
    const auto packets = service.events("packet").size() - packets_before;
    const auto probes = service.events("probe").size() - probes_before;
    EXPECT_GT(probes, 40u);
    // A window edge can split a probe from its packet; nothing else goes out.
    EXPECT_LE(packets, probes + 2) << probes << " probes";
    ASSERT_TRUE(service.command("close 0 done"));
    ASSERT_TRUE(ended(session));
}

TEST_F(Session, AConfigurationThatCannotBeMadeIsLoggedWithItsCause) {
    TimecodeService service;
    auto session = asio::co_spawn(
        runtime->executor(),
        link_test::run_lone_session("localhost", state, "", service.port(),
                                    [] { return quic::make_client_config(quic::TlsTrust{"/nonexistent/ca.pem"}); }),
        asio::use_future);
    ASSERT_TRUE(ended(session));
    EXPECT_EQ(status(*state), LinkStatus::Failed);
    const auto message = logged_with_prefix(log, spdlog::level::err, "client configuration failed: ");
    EXPECT_NE(message.find("/nonexistent/ca.pem"), std::string::npos) << message;
    EXPECT_TRUE(service.events("connected").empty());
}

TEST_F(Session, NamesThatDoNotResolveFailBeforeConnecting) {
    // A NUL must not turn "localhost\0.evil" into a lookup of "localhost".
    const std::string codes[] = {"no such host", std::string("localhost\0evil", 14), "-"};
    for (const auto& code : codes) {
        log.clear();
        auto session = start(code, ".invalid", 443);
        ASSERT_TRUE(ended(session));
        EXPECT_EQ(status(*state), LinkStatus::Failed);
        EXPECT_FALSE(logged_with_prefix(log, spdlog::level::warn, "DNS failed: ").empty()) << code;
        EXPECT_TRUE(logged_with_prefix(log, spdlog::level::warn, "connect").empty());
    }
}

TEST_F(Session, SilentPortFailsWithinTheIdleTimeout) {
    const auto started = std::chrono::steady_clock::now();
    auto session = start("localhost", "", link_test::unused_udp_port());
    ASSERT_TRUE(eventually([&] { return status(*state) == LinkStatus::Connecting; }));
    ASSERT_TRUE(ended(session, quic::max_idle_timeout + 30s));
    EXPECT_EQ(status(*state), LinkStatus::Failed);
    EXPECT_FALSE(logged_with_prefix(log, spdlog::level::warn, "connect failed: ").empty());
    EXPECT_GE(std::chrono::steady_clock::now() - started, quic::max_idle_timeout - 1s);
}

TEST_F(Session, ReachesTheServiceByAnyFormOfItsName) {
    struct Row {
        const char* host;
        const char* live_code;
        const char* suffix;
        const char* connected_to;
    };
    const Row rows[] = {
        {"127.0.0.1", "127", ".0.0.1", "connected to 127.0.0.1"},  // a suffix that names loopback
        {"::1", "::1", "", "connected to ::1"},                    // an IPv6 first address
        {"127.0.0.1", "LocalHost", "", "connected to LocalHost"},  // the case as typed
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.connected_to);
        log.clear();
        TimecodeService service({"--host", row.host});
        auto session = start(row.live_code, row.suffix, service.port());
        ASSERT_TRUE(eventually([&] { return status(*state) == LinkStatus::Connected; }));
        EXPECT_TRUE(eventually([&] { return logged(log, spdlog::level::info, row.connected_to); }));
        ASSERT_TRUE(service.command("close 0 done"));
        ASSERT_TRUE(ended(session));
    }
}

TEST_F(Session, TwoSessionsRunSideBySide) {
    TimecodeService service({"--rate", "25"});
    auto first = start("localhost", "", service.port());
    auto second = start("localhost", "", service.port());
    ASSERT_TRUE(eventually([&] { return service.events("connected").size() == 2; }));
    ASSERT_TRUE(eventually([&] { return status(*state) == LinkStatus::Connected; }));
    ASSERT_TRUE(eventually([&] { return service.events("probe").size() >= 20; }));
    ASSERT_TRUE(service.command("close 0 done"));
    ASSERT_TRUE(ended(first));
    ASSERT_TRUE(ended(second));
    EXPECT_EQ(status(*state), LinkStatus::Idle);
    std::size_t ended_lines = 0;
    for (const auto& line : log.messages()) {
        ended_lines += line.rfind("datagram loop ended: ", 0) == 0 ? 1 : 0;
    }
    EXPECT_EQ(ended_lines, 2u);
}

TEST_F(Session, KeepsReceivingOverALossyDelayedPath) {
    // 10% of packets lost and 40 ms added, each way.
    TimecodeService service({"--rate", "25", "--loss", "0.1", "--path-delay-ms", "40"});
    auto session = start("localhost", "", service.port());
    // The handshake takes at least two delayed round trips, long enough to see Connecting.
    ASSERT_TRUE(eventually([&] { return status(*state) == LinkStatus::Connecting; }));
    ASSERT_TRUE(eventually([&] { return status(*state) == LinkStatus::Connected; }, 60s));
    ASSERT_TRUE(eventually([&] { return state->last_update_us.load() != 0; }));
    // For three seconds, fresh timecode keeps arriving: never more than a second without an update.
    const auto until = std::chrono::steady_clock::now() + 3s;
    std::uint64_t updates_seen = 0;
    std::uint64_t previous = state->last_update_us.load();
    while (std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(100ms);
        const auto update = state->last_update_us.load();
        EXPECT_LT(timesync::now_us() - update, 1'000'000u);
        updates_seen += update != previous ? 1 : 0;
        previous = update;
    }
    EXPECT_GT(updates_seen, 15u);
    EXPECT_EQ(status(*state), LinkStatus::Connected);
    const auto probes = service.events("probe");
    ASSERT_FALSE(probes.empty());
    // Round trip includes the 80 ms of added delay.
    EXPECT_GE(probes.back()["min_rtt_ticks"].get<std::uint32_t>(), 10'000u);
    ASSERT_TRUE(service.command("close 0 done"));
    ASSERT_TRUE(ended(session, 60s));
}

}  // namespace
