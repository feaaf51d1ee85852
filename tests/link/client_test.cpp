// The QUIC client layer and its TLS configuration against the independent test service.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <future>
#include <memory>
#include <numeric>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include "quic/client.hpp"
#include "quic/session.hpp"
#include "quic/wire.hpp"
#include "refused_sends.hpp"
#include "runtime/runtime.hpp"
#include "timecode_service.hpp"

namespace {

using namespace std::chrono_literals;
using asio::ip::udp;
using link_test::TimecodeService;

// The connection's datagrams kept for the test to take one at a time: from the handler into a queue,
// which next() empties before it reports the end of the connection.
class Inbox {
public:
    // The queue is held by a shared pointer because the handler installed here keeps its own
    // reference to it, so the queue lives as long as either side needs it. Installing the handler
    // replaces the need for a pending read: datagrams are stored from construction on, whether or
    // not next() is being awaited.
    explicit Inbox(quic::Connection& connection) : connection_(connection), queue_(std::make_shared<Queue>()) {
        connection.set_datagram_handler([queue = queue_](std::span<const std::uint8_t> datagram) {
            // The span is only a view, so the bytes are copied into a vector of their own before
            // the handler returns.
            queue->datagrams.emplace_back(datagram.begin(), datagram.end());
        });
    }
    // Clearing the handler stops further datagrams from being queued for an inbox that nobody
    // reads. It goes through the stored reference, so the connection must still exist when the
    // inbox is destroyed.
    ~Inbox() { connection_.set_datagram_handler(nullptr); }
    // A copy would share the queue, and the destructor of either one would take the handler away
    // from the other.
    Inbox(const Inbox&) = delete;
    Inbox& operator=(const Inbox&) = delete;

    // The next datagram, or the reason the connection ended once none is left.
    asio::awaitable<common::Result<std::vector<std::uint8_t>>> next() {
        // The handler does not wake anyone, so next() polls with a timer on the executor of the
        // coroutine that awaits it. Between polls the coroutine is suspended, which leaves that
        // executor free to run the handler.
        asio::steady_timer poll(co_await asio::this_coro::executor);
        for (;;) {
            // The queue is looked at before the closed state. In the other order, datagrams that
            // came in before a close would be lost behind the error.
            if (!queue_->datagrams.empty()) {
                auto datagram = std::move(queue_->datagrams.front());
                queue_->datagrams.pop_front();
                co_return datagram;
            }
            if (connection_.is_closed()) {
                // Awaited on a line of its own: GCC 12 miscompiles an await inside the error's braces.
                auto reason = co_await connection_.ended();
                co_return common::Error{std::move(reason)};
            }
            // The timer is armed again on each pass; a wait on an expiry already in the past would
            // complete at once and turn the loop into a spin.
            poll.expires_after(1ms);
            co_await poll.async_wait(asio::use_awaitable);
        }
    }

private:
    struct Queue {
        std::deque<std::vector<std::uint8_t>> datagrams;
    };
    // Not owned. In these tests an inbox is a local of the body that connect_and awaits, so it is
    // gone before the endpoint and its connection are.
    quic::Connection& connection_;
    std::shared_ptr<Queue> queue_;
};

// GoogleTest builds a new fixture object for each test, so each one gets its own runtime and no
// connection or queued work carries over from one test to the next.
class Client : public ::testing::Test {
protected:
    // Connects to the service with `config`, then runs `connected` on the open connection. Returns
    // the handshake's error text, or what `connected` returns.
    template <class Body>
    std::string connect_and(std::shared_ptr<const quic::ClientConfig> config, std::uint16_t port, Body connected) {
        // Everything the test does with the connection runs on this one strand: the endpoint below
        // is created with the coroutine's own executor, which is the strand. This is why the
        // bodies can share plain counters and vectors with their handlers without a lock.
        auto strand = asio::make_strand(runtime->executor());
        auto result = asio::co_spawn(
            strand,
            [config, port, connected]() -> asio::awaitable<std::string> {
                // Port 0 lets the system choose a free local port, so tests do not collide over a
                // fixed one.
                auto endpoint = quic::Endpoint::create(co_await asio::this_coro::executor, udp::endpoint(udp::v4(), 0));
                if (!endpoint) {
                    // The prefixes "endpoint: " and "setup: " tell a failure before the handshake
                    // from the handshake's own error, which is returned bare.
                    co_return "endpoint: " + endpoint.error_text();
                }
                (*endpoint)->set_default_client_config(config);
                auto connection =
                    (*endpoint)->connect(udp::endpoint(asio::ip::address_v4::loopback(), port), "localhost");
                if (!connection) {
                    co_return "setup: " + connection.error_text();
                }
                if (auto handshake = co_await (*connection)->handshake(); !handshake) {
                    co_return handshake.error_text();
                }
                // The result is kept in a local so that the endpoint can be closed before it is
                // returned. The two references handed to the body stay good for its whole run,
                // because the endpoint lives in this coroutine's frame until the body has
                // finished.
                auto outcome = co_await connected(**endpoint, **connection);
                (*endpoint)->close(quic::close_error_code, quic::close_reason);
                co_return outcome;
            },
            asio::use_future);
        // The test's thread blocks here while the runtime does the work. A coroutine that hangs
        // yields a text that matches none of the expected outcomes, so the test reports it as a
        // failed comparison.
        if (result.wait_for(60s) != std::future_status::ready) {
            return "(timed out)";
        }
        // get() also rethrows an exception that escaped the coroutine, which makes the test fail
        // with its message.
        return result.get();
    }

    // The body for tests in which reaching an open connection is the whole point. It closes with
    // the code and reason that the service then records, so the test can look for them in the
    // events.
    static asio::awaitable<std::string> just_connected(quic::Endpoint&, quic::Connection& connection) {
        connection.close(quic::close_error_code, quic::close_reason);
        co_return "connected";
    }

    std::unique_ptr<runtime::Runtime> runtime = std::move(runtime::Runtime::create().value());
};

// Both attempts go to the same service with the same certificate and differ only in the trust they
// are configured with, so the differing outcomes can be put down to the trust.
TEST_F(Client, ProductionTrustRejectsTheTestCertificateThatTheTestTrustAccepts) {
    TimecodeService service;
    const auto production = quic::make_client_config(quic::TlsTrust{});
    ASSERT_TRUE(production) << production.error_text();
    const auto refused = connect_and(*production, service.port(), just_connected);
    EXPECT_NE(refused.find("certificate rejected"), std::string::npos) << refused;

    const auto with_test_ca = quic::make_client_config(quic::TlsTrust{LINK_PKI_DIR "/ca.pem"});
    ASSERT_TRUE(with_test_ca) << with_test_ca.error_text();
    EXPECT_EQ(connect_and(*with_test_ca, service.port(), just_connected), "connected");
    // The viewer closes with application code 0 and "bye". The service may also have recorded the refused
    // handshake's end (a TLS alert, a crypto error code from 0x100 on), before or after it.
    const auto byes = [&] {
        // Picks out the ends that carry the viewer's reason. The events are fetched anew on each
        // call, so calling it repeatedly sees what the service has recorded since.
        std::vector<nlohmann::json> found;
        for (const auto& event : service.events("terminated")) {
            if (event["reason"] == "bye") {
                found.push_back(event);
            }
        }
        return found;
    };
    // The service records the close in its own time, after connect_and has returned. This waits up
    // to 400 x 50 ms = 20 s, and stops as soon as the event is there.
    for (int i = 0; i < 400 && byes().empty(); ++i) {
        std::this_thread::sleep_for(50ms);
    }
    const auto closed = byes();
    // Exactly one: the refused attempt must not have ended with a "bye" as well. The assertion
    // also guards the indexing below.
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(closed[0]["error_code"], 0);
    for (const auto& event : service.events("terminated")) {
        // The remaining ends can only stem from the refused handshake, and their code must lie in
        // the range for crypto errors, well apart from the viewer's 0.
        if (event["reason"] != "bye") {
            EXPECT_GE(event["error_code"].get<std::int64_t>(), 0x100) << event.dump();
        }
    }
}

TEST_F(Client, SendsAndReadsDatagramsAndStopsSendingOnceClosed) {
    TimecodeService service;
    const auto outcome = connect_and(
        quic::make_viewer_client_config().value(), service.port(),
        [](quic::Endpoint&, quic::Connection& connection) -> asio::awaitable<std::string> {
            Inbox inbox(connection);
            // The first argument is what the service echoes back as echo_ticks, so a distinctive
            // value shows that the reply belongs to this probe.
            const auto probe = quic::encode_probe(0x123456, 0);
            if (!connection.send_datagram(probe)) {
                co_return "send failed";
            }
            auto reply = co_await inbox.next();
            if (!reply) {
                co_return "read failed: " + reply.error_text();
            }
            const auto classified = quic::classify_datagram(*reply);
            // The alternative is checked first because std::get throws when the variant holds
            // another one; || leaves the second half unevaluated in that case.
            if (!std::holds_alternative<quic::ProbeReply>(classified) ||
                std::get<quic::ProbeReply>(classified).echo_ticks != 0x123456) {
                co_return "not the echo";
            }
            // A datagram that cannot leave in one packet is refused at once and holds nothing up.
            const std::vector<std::uint8_t> too_big(1300, 0x07);
            if (connection.send_datagram(too_big)) {
                co_return "a datagram larger than a packet was taken";
            }
            // A different tick value from the first probe, so a reply to the first could not pass
            // for the reply to this one.
            const auto second_probe = quic::encode_probe(0x654321, 0);
            if (!connection.send_datagram(second_probe)) {
                co_return "send after the refused datagram failed";
            }
            auto second_reply = co_await inbox.next();
            if (!second_reply || !std::holds_alternative<quic::ProbeReply>(quic::classify_datagram(*second_reply)) ||
                std::get<quic::ProbeReply>(quic::classify_datagram(*second_reply)).echo_ticks != 0x654321) {
                co_return "no echo after the refused datagram";
            }
            // A full queue is not an error: the sender of many datagrams carries on.
            for (int i = 0; i < 1000; ++i) {
                // The loop has no co_await, so the strand is not given up between sends and the
                // datagrams pile up faster than they can leave.
                if (!connection.send_datagram(probe)) {
                    co_return "burst send failed";
                }
            }
            connection.close(quic::close_error_code, quic::close_reason);
            // Asked straight after close(), with no turn of the executor between, so the refusal
            // must take effect within close() itself.
            if (connection.send_datagram(probe)) {
                co_return "send after close succeeded";
            }
            auto after = co_await inbox.next();
            // Replies that arrived before the close are still delivered; then the end is reported.
            while (after) {
                after = co_await inbox.next();
            }
            // The loop ends on the first result that is an error, which next() gives once the
            // queue is empty and the connection closed. Its text is the reason the test compares
            // with "closed locally".
            co_return after.error_text();
        });
    EXPECT_EQ(outcome, "closed locally");
}

TEST_F(Client, APeriodicDatagramGoesOutUntilStoppedOrRefused) {
    TimecodeService service;
    const auto outcome = connect_and(
        quic::make_viewer_client_config().value(), service.port(),
        [&service](quic::Endpoint&, quic::Connection& connection) -> asio::awaitable<std::string> {
            // Suspends the coroutine without blocking the strand, so the timers and handlers under
            // test go on running meanwhile.
            auto pause = [](std::chrono::milliseconds length) -> asio::awaitable<void> {
                asio::steady_timer timer(co_await asio::this_coro::executor, length);
                co_await timer.async_wait(asio::use_awaitable);
            };
            // Both counters are shared pointers because the callbacks stay with the connection and
            // may outlive this body's locals.
            auto made = std::make_shared<std::uint32_t>(0);
            auto echoes = std::make_shared<std::vector<std::uint32_t>>();
            connection.set_datagram_handler([echoes](std::span<const std::uint8_t> datagram) {
                const auto received = quic::classify_datagram(datagram);
                if (const auto* reply = std::get_if<quic::ProbeReply>(&received)) {
                    echoes->push_back(reply->echo_ticks);
                }
            });
            connection.send_periodic(20ms, [made] {
                // Counting before encoding numbers the probes 1, 2, 3 and so on, so the echoes
                // show which datagrams arrived and in which order.
                const auto probe = quic::encode_probe(++*made, 0);
                return std::vector<std::uint8_t>(probe.begin(), probe.end());
            });
            // There is no co_await since send_periodic, so a timer could not have fired yet: the
            // count is 1 only if the first datagram was made inside that call.
            if (*made != 1) {
                co_return "the first datagram did not go out at once";
            }
            co_await pause(400ms);
            connection.stop_periodic();
            const auto stopped_at = *made;
            co_await pause(200ms);  // the last replies come in
            // At one per 20 ms, 400 ms has room for about 20. The bound of 8 leaves slack for a
            // slow machine yet still shows that the sending repeats.
            if (stopped_at < 8) {
                co_return "only " + std::to_string(stopped_at) + " datagrams in 400 ms at one per 20 ms";
            }
            // The expected echoes are 1 to stopped_at. Comparing whole vectors catches a lost, a
            // doubled and a reordered reply alike.
            std::vector<std::uint32_t> sent(stopped_at);
            std::iota(sent.begin(), sent.end(), 1u);
            if (*echoes != sent) {
                co_return "the replies did not arrive one per datagram, in order";
            }
            const auto probes_at_stop = service.events("probe").size();
            co_await pause(200ms);
            // Checked at both ends: the callback was not asked for another datagram, and the
            // service saw no further probe.
            if (*made != stopped_at || service.events("probe").size() != probes_at_stop) {
                co_return "sent after stop_periodic";
            }
            // A datagram the connection refuses ends the sender for good, without a retry.
            auto refused_makes = std::make_shared<int>(0);
            connection.send_periodic(20ms, [refused_makes] {
                ++*refused_makes;
                return std::vector<std::uint8_t>(1300, 0x07);
            });
            co_await pause(200ms);
            // At 20 ms per period, 200 ms would have given about ten more calls, so a count of 1
            // shows that the sender ended at the first refusal.
            co_return *refused_makes == 1 ? "ok"
                                          : "a refused datagram was made " + std::to_string(*refused_makes) + " times";
        });
    EXPECT_EQ(outcome, "ok");
}

TEST_F(Client, APacketMetByAFullSocketBufferLeavesAsItIsOnceTheSocketIsWritable) {
    TimecodeService service;
    // Shared between the send hook and the test's thread, which reads it after connect_and has
    // returned.
    struct Offers {
        std::vector<std::vector<std::uint8_t>> packets;
        int refusals_left = 3;
        bool refusal_pending = false;  // refused, and the executor has not turned since
        bool retried_in_place = false;
    };
    auto offers = std::make_shared<Offers>();
    const auto outcome = connect_and(
        quic::make_viewer_client_config().value(), service.port(),
        [offers](quic::Endpoint&, quic::Connection& connection) -> asio::awaitable<std::string> {
            auto executor = co_await asio::this_coro::executor;
            Inbox inbox(connection);
            const link_test::RefusedSends refusal([offers, executor](std::span<const std::uint8_t> packet) {
                // Sticky: once a packet is offered while the flag of an earlier refusal is still
                // up, the fact is kept for the check at the end. The flag comes down in a later
                // turn of the executor, so finding it up means the retry came in the same turn.
                offers->retried_in_place = offers->retried_in_place || offers->refusal_pending;
                offers->packets.emplace_back(packet.begin(), packet.end());
                // Returning true refuses the packet. The count is 3, 2, 1 at the first three
                // offers, which are refused, and 0 at the fourth, which is let through along with
                // those after it.
                if (offers->refusals_left-- <= 0) {
                    return false;
                }
                // A retry belongs to a later turn (the socket's writable wait), never to this call.
                offers->refusal_pending = true;
                asio::post(executor, [offers] { offers->refusal_pending = false; });
                return true;
            });
            if (!connection.send_datagram(quic::encode_probe(0x111111, 0)) ||
                !connection.send_datagram(quic::encode_probe(0x222222, 0))) {
                co_return "send failed";
            }
            std::set<std::uint64_t> echoes;
            // A set, so the loop ends at two distinct echoes and neither their order nor a repeat
            // matters.
            while (echoes.size() < 2) {
                auto reply = co_await inbox.next();
                if (!reply) {
                    co_return "read failed: " + reply.error_text();
                }
                const auto classified = quic::classify_datagram(*reply);
                if (const auto* probe_reply = std::get_if<quic::ProbeReply>(&classified)) {
                    echoes.insert(probe_reply->echo_ticks);
                }
            }
            connection.close(quic::close_error_code, quic::close_reason);
            co_return echoes == std::set<std::uint64_t>{0x111111, 0x222222} ? "both echoed" : "wrong echoes";
        });
    EXPECT_EQ(outcome, "both echoed");
    EXPECT_FALSE(offers->retried_in_place);
    // Refused three times, the same bytes each time, then sent; what follows is a new packet.
    ASSERT_GE(offers->packets.size(), 4u);
    // Offers 1 to 3 are the retries of offer 0, the last of them being the one that left. Equal
    // bytes show that the packet was kept and not built anew for each try.
    for (std::size_t i = 1; i < 4; ++i) {
        EXPECT_EQ(offers->packets[i], offers->packets[0]) << "offer " << i;
    }
    if (offers->packets.size() > 4) {
        EXPECT_NE(offers->packets[4], offers->packets[0]);
    }
}

TEST_F(Client, APeriodicDatagramDueBehindAHeldBackPacketIsMadeOnceWhenThePacketLeaves) {
    TimecodeService service;
    const auto outcome = connect_and(
        quic::make_viewer_client_config().value(), service.port(),
        [](quic::Endpoint&, quic::Connection& connection) -> asio::awaitable<std::string> {
            using clock = std::chrono::steady_clock;
            auto pause = [](std::chrono::milliseconds length) -> asio::awaitable<void> {
                asio::steady_timer timer(co_await asio::this_coro::executor, length);
                co_await timer.async_wait(asio::use_awaitable);
            };
            constexpr auto period = 20ms;
            constexpr std::uint32_t before_refusal = 5;
            constexpr std::uint32_t extra = 0xabcdef;  // its packet meets the full buffer
            // Lives in a shared pointer since the send hook, the datagram handler, the periodic
            // callback and the posted send all work on it.
            struct State {
                std::vector<clock::time_point> made;
                std::vector<std::uint32_t> echoes;
                bool refusing = false;
                std::optional<clock::time_point> first_refused_at;
            };
            auto state = std::make_shared<State>();
            const link_test::RefusedSends refusal([state](std::span<const std::uint8_t>) {
                // Only the first refusal is timed; later retries of the held-back packet must not
                // move the moment from which the test counts.
                if (state->refusing && !state->first_refused_at) {
                    state->first_refused_at = clock::now();
                }
                return state->refusing;
            });
            connection.set_datagram_handler([state](std::span<const std::uint8_t> datagram) {
                const auto received = quic::classify_datagram(datagram);
                if (const auto* reply = std::get_if<quic::ProbeReply>(&received)) {
                    state->echoes.push_back(reply->echo_ticks);
                }
            });
            // The refusal starts between two periodic datagrams, from a send of its own, so the timer is
            // already waiting for the next period when the packet is held back.
            auto executor = co_await asio::this_coro::executor;
            connection.send_periodic(period, [state, executor, &connection] {
                state->made.push_back(clock::now());
                // The fifth call only posts the extra send. Run from a later turn, it comes after
                // this callback has returned and its datagram has been handed over, which fixes
                // the order 5, extra, 6.
                if (state->made.size() == before_refusal) {
                    asio::post(executor, [state, &connection] {
                        state->refusing = true;
                        (void)connection.send_datagram(quic::encode_probe(extra, 0));
                    });
                }
                // The size is taken after the push above, so the probes are numbered from 1.
                const auto probe = quic::encode_probe(static_cast<std::uint32_t>(state->made.size()), 0);
                return std::vector<std::uint8_t>(probe.begin(), probe.end());
            });
            // Waits up to 200 x 10 ms = 2 s for the refusal, which should come soon after the
            // fifth period, at around 80 ms.
            for (int waited = 0; waited < 200 && !state->first_refused_at; ++waited) {
                co_await pause(10ms);
            }
            if (!state->first_refused_at) {
                co_return "no packet was refused";
            }
            // Ten periods behind the held-back packet: nothing is made meanwhile.
            co_await pause(10 * period);
            // Taken before the refusal is lifted, so whatever is made on release has a time no
            // earlier than this.
            const auto released_at = clock::now();
            state->refusing = false;
            // A reference, so datagrams made during the later pauses show up in it. Iterators are
            // taken afresh after those pauses, since growth of the vector invalidates old ones.
            const auto& made = state->made;
            const auto made_while_held = std::count_if(
                made.begin(), made.end(), [&](clock::time_point at) { return at > *state->first_refused_at; });
            if (made_while_held != 0) {
                co_return std::to_string(made_while_held) + " datagrams made while held back";
            }
            co_await pause(10 * period);
            connection.stop_periodic();
            co_await pause(200ms);  // the last replies come in
            // The one that fell due goes out as the packet leaves; the missed periods are not caught up.
            const auto after =
                std::find_if(made.begin(), made.end(), [&](clock::time_point at) { return at >= released_at; });
            // Two entries are needed for the gap measured next; the check also keeps std::next
            // from reaching the end.
            if (std::distance(after, made.end()) < 2) {
                co_return "the periodic datagram did not go on after the packet left";
            }
            // The first datagram after the release is the overdue one and the second must wait for
            // a full period, less 1 ms of tolerance: at least 19 ms. Catching up on the ten missed
            // periods would put them almost together.
            if (*std::next(after) - *after < period - 1ms) {
                co_return "the missed periods were caught up in a burst";
            }
            // Each datagram once, in the order sent: the extra one was queued a turn after the fifth.
            std::vector<std::uint32_t> sent(made.size());
            std::iota(sent.begin(), sent.end(), 1u);
            // Inserting at index 5 gives 1, 2, 3, 4, 5, 0xabcdef, 6 and so on, the order in which
            // the datagrams were queued.
            sent.insert(sent.begin() + before_refusal, extra);
            if (state->echoes != sent) {
                co_return "the replies did not arrive one per datagram, in order";
            }
            co_return "ok";
        });
    EXPECT_EQ(outcome, "ok");
}

// No service runs here: each error must come from the create or connect call itself, before any
// reply from a peer could matter.
TEST_F(Client, SetupErrorsAreReportedAtOnce) {
    auto strand = asio::make_strand(runtime->executor());
    auto result = asio::co_spawn(
        strand,
        []() -> asio::awaitable<std::vector<std::string>> {
            auto executor = co_await asio::this_coro::executor;
            std::vector<std::string> errors;
            auto endpoint = quic::Endpoint::create(executor, udp::endpoint(udp::v4(), 0));
            const udp::endpoint somewhere(asio::ip::address_v4::loopback(), 9);
            // Has to come before the configuration is set, since afterwards this error could no
            // longer arise.
            errors.push_back((*endpoint)->connect(somewhere, "localhost").error_text());  // no configuration
            (*endpoint)->set_default_client_config(quic::make_viewer_client_config().value());
            errors.push_back(
                (*endpoint)->connect(udp::endpoint(asio::ip::address_v4::loopback(), 0), "localhost").error_text());
            auto first = (*endpoint)->connect(somewhere, "localhost");
            errors.push_back(first ? (*endpoint)->connect(somewhere, "localhost").error_text() : "first failed");
            (*endpoint)->close(0, "bye");
            // A second endpoint on a port that is taken.
            auto taken = quic::Endpoint::create(executor, (*endpoint)->local_endpoint());
            auto holder = quic::Endpoint::create(executor, udp::endpoint(asio::ip::address_v4::loopback(), 0));
            // The holder got a free loopback port from the system and still has it open, so
            // binding the very same address and port must fail.
            auto clash = quic::Endpoint::create(executor, (*holder)->local_endpoint());
            errors.push_back(clash ? "bound twice" : clash.error_text());
            co_return errors;
        },
        asio::use_future);
    ASSERT_EQ(result.wait_for(30s), std::future_status::ready);
    const auto errors = result.get();
    // Stops the test here if an entry is missing, as the checks below index up to 3.
    ASSERT_EQ(errors.size(), 4u);
    EXPECT_EQ(errors[0], "no client configuration");
    EXPECT_EQ(errors[1], "invalid remote address");
    EXPECT_EQ(errors[2], "endpoint already has a connection");
    // The wording of a bind failure comes from the system, so the test asks only that there is an
    // error and that it has a text.
    EXPECT_NE(errors[3], "bound twice");
    EXPECT_FALSE(errors[3].empty());
}

TEST(ClientConfig, SaysWhyATrustFileIsRefused) {
    const auto missing = quic::make_client_config(quic::TlsTrust{"/nonexistent/ca.pem"});
    ASSERT_FALSE(missing);
    // The message must name the file, so that a mistyped path can be recognised from the error
    // alone.
    EXPECT_NE(missing.error_text().find("/nonexistent/ca.pem"), std::string::npos) << missing.error_text();
    // This file exists but holds a key, which separates the case of a file without a certificate
    // from that of a missing file.
    const auto not_a_certificate = quic::make_client_config(quic::TlsTrust{LINK_PKI_DIR "/good.key"});
    ASSERT_FALSE(not_a_certificate);
    EXPECT_NE(not_a_certificate.error_text().find("no certificate"), std::string::npos)
        << not_a_certificate.error_text();
    const auto viewer = quic::make_viewer_client_config();
    EXPECT_TRUE(viewer) << viewer.error_text();
}

}  // namespace
