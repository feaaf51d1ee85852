#include "quic/session.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <type_traits>
#include <variant>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "common/logging.hpp"
#include "quic/client.hpp"
#include "quic/live_writers.hpp"
#include "quic/probe_sender.hpp"
#include "quic/receive.hpp"
#include "quic/wire.hpp"
#include "timesync/clock.hpp"
#include "timesync/link_quality.hpp"
#include "timesync/sync.hpp"

namespace quic {
namespace {

using asio::ip::udp;
using live::LinkStatus;

// The system resolver, run by asio off the worker threads.
asio::awaitable<common::Result<udp::resolver::results_type>> resolve(const std::string& host, std::uint16_t port) {
    // The resolver takes C text: a name with a NUL would be looked up as its shorter prefix.
    if (host.find('\0') != std::string::npos) {
        // Borrows the system's text for an unknown host, so the caller logs this like any failed
        // lookup.
        co_return common::Error{asio::error::make_error_code(asio::error::host_not_found).message()};
    }
    udp::resolver resolver(co_await asio::this_coro::executor);
    // numeric_service has the port taken as a number, with no lookup of service names. as_tuple
    // hands the error back as a value instead of throwing, so it can be turned into a Result.
    auto [error, results] = co_await resolver.async_resolve(host, std::to_string(port), udp::resolver::numeric_service,
                                                            asio::experimental::as_tuple(asio::use_awaitable));
    if (error) {
        co_return common::Error{error.message()};
    }
    co_return results;
}

// The receive loop's state: probe replies go to the round-trip window, envelopes to the live timecode.
struct Receiver {
    Receiver(std::shared_ptr<live::LiveTimecodeState> live, std::shared_ptr<timesync::TimeSyncState> round_trip,
             std::shared_ptr<SessionTie> session_tie)
        : state(std::move(live)), sync(std::move(round_trip)), tie(std::move(session_tie)) {}

    void handle(std::span<const std::uint8_t> datagram) {
        std::visit(
            [&](const auto& received) {
                using Kind = std::decay_t<decltype(received)>;
                if constexpr (std::is_same_v<Kind, ProbeReply>) {
                    on_reply(received.echo_ticks);
                } else if constexpr (std::is_same_v<Kind, EnvelopeBytes>) {
                    on_envelope(received.body);
                }
            },
            classify_datagram(datagram));
        heard();
    }

    void on_reply(std::uint32_t echo_ticks) {
        const std::uint64_t now = timesync::now_us();
        sync->on_probe(echo_ticks, now);
        const std::uint32_t rtt_ticks = (timesync::tick_stamp(now) - echo_ticks) & timesync::tick_mask;
        timesync::add_reply(quality, now, static_cast<std::uint32_t>(rtt_ticks * timesync::us_per_tick));
        figures = timesync::link_figures(quality, now, probe_period_us);
        note_grade(now);
    }

    // Logs a grade once it has held for a while: its first, and every change.
    void note_grade(std::uint64_t now) {
        if (figures.grade != pending_grade) {
            pending_grade = figures.grade;
            pending_since_us = now;
        }
        if (pending_grade != logged_grade && pending_grade != timesync::LinkGrade::unknown &&
            now - pending_since_us >= link_grade_hold_us) {
            logged_grade = pending_grade;
            common::logger(common::target_quic)
                ->info("link {}: {}", timesync::grade_name(logged_grade), timesync::describe_link(figures));
        }
    }

    void heard() {
        last_heard_us = timesync::now_us();
        if (lost) {
            lost = false;
            common::logger(common::target_quic)->info("link back");
            set_lost(false);
        }
    }

    // The watchdog's look, every quarter second while connected: true once the path is found lost.
    bool path_lost_now(std::uint64_t now) {
        if (lost || now - last_heard_us < path_lost_after_us) {
            return false;
        }
        lost = true;
        common::logger(common::target_quic)
            ->warn("link lost: nothing heard for {:.1f} s", static_cast<double>(now - last_heard_us) * 1e-6);
        set_lost(true);
        return true;
    }

    void set_lost(bool is_lost) {
        if (tie) {
            tie->writers().set_link_lost(tie->number(), is_lost);
        } else {
            state->link_lost.store(is_lost);
        }
    }

    void on_envelope(std::span<const std::uint8_t> body) {
        const auto anchor = [&] {
            // 0 before the first reply (a plain number: GCC's -O1 takes an optional here for uninitialised).
            const double round_trip_us = sync->initialised ? sync->best.rtt_ticks * double{timesync::us_per_tick} : 0.0;
            const std::uint64_t now = timesync::now_us();
            const NetworkDelay delay{state->compensate_network_delay.load(std::memory_order_relaxed),
                                     one_way_delay_us(quality, *sync, now)};
            const bool anchored =
                handle_envelope(body, *state, now, decode_warnings, ltc_timeline, delay) == EnvelopeOutcome::anchored;
            state->round_trip_us.store(static_cast<std::uint32_t>(round_trip_us), std::memory_order_relaxed);
            state->delay_taken_out_us.store(
                ltc_timeline.published ? static_cast<std::uint32_t>(ltc_timeline.applied_delay_us) : 0,
                std::memory_order_relaxed);
            state->jitter_us.store(static_cast<std::uint32_t>(figures.jitter_ms * 1e3), std::memory_order_relaxed);
            state->probes_lost_permille.store(static_cast<std::uint32_t>(figures.lost_share * 1e3),
                                              std::memory_order_relaxed);
            state->payloads_late.store(static_cast<std::uint32_t>(ltc_timeline.late_payloads),
                                       std::memory_order_relaxed);
            state->link_grade.store(static_cast<std::uint8_t>(figures.grade), std::memory_order_relaxed);
            state->link_lost.store(false, std::memory_order_relaxed);
            return anchored;
        };
        // Checked and written under one lock: no payload of this session lands after a newer one's.
        if (tie->writers().deliver(tie->number(), anchor) == LiveWriters::Delivery::first &&
            tie->news().first_payload) {
            tie->news().first_payload();
        }
    }

    std::shared_ptr<live::LiveTimecodeState> state;
    std::shared_ptr<timesync::TimeSyncState> sync;
    std::shared_ptr<SessionTie> tie;
    LtcTimelineTracker ltc_timeline;
    DecodeWarnings decode_warnings;
    std::uint64_t probe_period_us =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(probe_period).count());
    timesync::LinkQuality quality{.started_us = timesync::now_us()};
    timesync::LinkFigures figures;
    timesync::LinkGrade pending_grade = timesync::LinkGrade::unknown;
    timesync::LinkGrade logged_grade = timesync::LinkGrade::unknown;
    std::uint64_t pending_since_us = 0;
    std::uint64_t last_heard_us = timesync::now_us();
    bool lost = false;
};

// Looks at the receiver every quarter second until the session ends: a path found lost is told to the
// supervisor once (it may start a new session beside this one).
asio::awaitable<void> watch_path(std::shared_ptr<Receiver> receiver, std::shared_ptr<bool> ended) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (!*ended) {
        timer.expires_after(std::chrono::milliseconds(250));
        co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        if (*ended) {
            break;
        }
        if (receiver->path_lost_now(timesync::now_us()) && receiver->tie && receiver->tie->news().path_lost) {
            receiver->tie->news().path_lost();
        }
    }
}

asio::awaitable<SessionOutcome> session_on_strand(std::string live_code, std::shared_ptr<live::LiveTimecodeState> state,
                                                  std::string domain_suffix, std::uint16_t port,
                                                  ClientConfigFactory make_config, std::shared_ptr<SessionTie> tie) {
    const auto log = common::logger(common::target_quic);
    auto executor = co_await asio::this_coro::executor;
    // Only while this session speaks for the link: an older session's end cannot overwrite a newer one's.
    const auto status = [&](LinkStatus value) { tie->writers().set_status(tie->number(), value); };
    status(LinkStatus::Connecting);

    const std::string host = live_code + domain_suffix;
    auto resolved = co_await resolve(host, port);
    if (!resolved) {
        log->warn("DNS failed: {}", resolved.error_text());
        status(LinkStatus::Failed);
        co_return SessionOutcome{};
    }
    if (resolved->empty()) {
        status(LinkStatus::Failed);
        co_return SessionOutcome{};
    }
    if (tie->closing()) {
        co_return SessionOutcome{};  // closed while resolving: no connection to make
    }
    const udp::endpoint remote = resolved->begin()->endpoint();

    // The wildcard of the first address's own family, so an IPv6 first address is reachable too.
    const udp::endpoint local(remote.address().is_v6() ? udp::v6() : udp::v4(), 0);
    auto endpoint = Endpoint::create(executor, local);
    if (!endpoint) {
        log->error("endpoint create failed: {}", endpoint.error_text());  // established log wording
        status(LinkStatus::Failed);
        co_return SessionOutcome{};
    }
    auto config = make_config();
    if (!config) {
        log->error("client configuration failed: {}", config.error_text());
        status(LinkStatus::Failed);
        co_return SessionOutcome{};
    }
    (*endpoint)->set_default_client_config(std::move(*config));

    auto connection = (*endpoint)->connect(remote, host);
    if (!connection) {
        log->warn("connect setup failed: {}", connection.error_text());  // established log wording
        status(LinkStatus::Failed);
        co_return SessionOutcome{};
    }
    tie->attach(executor, *connection);

    // Each datagram is handled completely, in order, in the wake-up that read it off the socket; the
    // handler is in place before the service can send its first.
    auto sync = std::make_shared<timesync::TimeSyncState>();
    auto receiver = std::make_shared<Receiver>(state, sync, tie);
    (*connection)->set_datagram_handler([receiver](std::span<const std::uint8_t> datagram) {
        receiver->handle(datagram);
    });
    if (auto handshake = co_await (*connection)->handshake(); !handshake) {
        log->warn("connect failed: {}", handshake.error_text());
        status(LinkStatus::Failed);
        co_return SessionOutcome{};
    }
    status(LinkStatus::Connected);
    log->info("connected to {}", host);
    const auto connected_at = std::chrono::steady_clock::now();
    if (tie->news().connected) {
        tie->news().connected();
    }

    auto probe_sender = start_probe_sender(*connection, sync);
    // The watch for a dead path counts from here: the handshake's time is no silence of the path.
    receiver->last_heard_us = timesync::now_us();
    auto ended = std::make_shared<bool>(false);
    asio::co_spawn(executor, watch_path(receiver, ended), asio::detached);
    // Both texts are the program's established log wording, though no loop or read_datagram is left.
    const std::string loop_end = "read_datagram: " + co_await (*connection)->ended();
    log->warn("datagram loop ended: {}", loop_end);
    const auto connected_for =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - connected_at);
    *ended = true;  // a path lost stays so (for the status) until a session delivers again

    probe_sender->abort();
    (*connection)->close(close_error_code, close_reason);
    (*endpoint)->close(close_error_code, close_reason);
    status(LinkStatus::Idle);
    co_return SessionOutcome{true, connected_for};
}

// The session and its probe sender share one strand: the connection is driven from one place at a
// time, and the round-trip state needs no further lock.
asio::awaitable<SessionOutcome> session_with_strand(std::string live_code,
                                                    std::shared_ptr<live::LiveTimecodeState> state,
                                                    std::string domain_suffix, std::uint16_t port,
                                                    ClientConfigFactory make_config, std::shared_ptr<SessionTie> tie) {
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    // The caller stays suspended until the session returns and then goes on under its own
    // executor. An exception from the session is rethrown here.
    co_return co_await asio::co_spawn(
        strand,
        session_on_strand(std::move(live_code), std::move(state), std::move(domain_suffix), port,
                          std::move(make_config), std::move(tie)),
        asio::use_awaitable);
}

}  // namespace

ClientConfigResult make_client_config(const TlsTrust& trust) {
    return ClientConfig::create(std::string(viewer_alpn), trust);
}

ClientConfigResult make_viewer_client_config() {
    // ClientConfig::create skips the extra file when the path is empty, which leaves the system
    // store alone.
    return make_client_config(TlsTrust{std::string(build_config::test_trust_ca_file)});
}

asio::awaitable<SessionOutcome> run_tied_session(std::string live_code, std::shared_ptr<live::LiveTimecodeState> state,
                                                 std::string domain_suffix, std::uint16_t port,
                                                 ClientConfigFactory make_config, std::shared_ptr<SessionTie> tie) {
    co_return co_await session_with_strand(std::move(live_code), std::move(state), std::move(domain_suffix), port,
                                           std::move(make_config), std::move(tie));
}

}  // namespace quic
