#pragma once
// One viewer session with the timecode service: from a live code to a QUIC connection whose datagrams
// feed the shared live timecode, reported through link_status and the live-link log.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "live/live_state.hpp"
#include "quic/build_config.hpp"
#include "quic/tls_gnutls.hpp"

namespace quic {

inline constexpr std::string_view viewer_alpn = "tessaline-quic-viewer/1.0";
// The service lives at <live code><suffix>, UDP port `service_port`; both are fixed when building.
inline constexpr std::string_view service_domain_suffix = build_config::service_domain_suffix;
inline constexpr std::uint16_t service_port = build_config::service_port;
// While probes go out every 50 ms, this long without a reply or any other datagram means the path is
// down (not the service gone quiet: it answers probes whether or not it publishes): the status says "link
// lost", and with reconnection on a new session is tried at once beside this one.
inline constexpr std::uint64_t path_lost_after_us = 3'000'000;
// A new grade of the link is logged once it has held this long, so a link on the edge of a threshold does
// not fill the log.
inline constexpr std::uint64_t link_grade_hold_us = 2'000'000;

using ClientConfigResult = common::Result<std::shared_ptr<const ClientConfig>>;

// The viewer's configuration with the given trust: TLS 1.3 only, ALPN exactly the viewer protocol, no
// client certificate, the server's chain checked against the trust and its name. Fails with the reason
// (an unreadable trust file, a TLS library that cannot start).
ClientConfigResult make_client_config(const TlsTrust& trust);

// The same with the build's trust: the system store alone (a test tree may add its test CA).
ClientConfigResult make_viewer_client_config();

// How a session gets its client configuration: the build's own (make_viewer_client_config), or, for
// programs that measure a session against the test service in a release build, one of their own.
using ClientConfigFactory = std::function<ClientConfigResult()>;

class SessionTie;

// How a supervised session went, for the decision to try again.
struct SessionOutcome {
    bool connected = false;
    // From Connected to the end of the receive loop.
    std::chrono::microseconds connected_for{0};
};

// Runs one session to its end: resolves <live_code><domain_suffix>, connects to the first address,
// then feeds probe replies to clock synchronisation and timecode payloads to `state` until the
// connection ends. Every failure is handled (logged and shown in link_status) inside. The live code is
// used exactly as given and must not be empty. link_status and payloads go through the tie's writers
// (an older session's end or payload cannot overwrite a newer one's), the tie can close it from
// outside, and it tells the tie when it connects and when its first payload is in. `tie` must not be
// null: the supervisor makes one for each of its sessions.
asio::awaitable<SessionOutcome> run_tied_session(std::string live_code, std::shared_ptr<live::LiveTimecodeState> state,
                                                 std::string domain_suffix, std::uint16_t port,
                                                 ClientConfigFactory make_config, std::shared_ptr<SessionTie> tie);

}  // namespace quic
