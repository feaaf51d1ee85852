#include "quic/client.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <system_error>

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include "common/untrusted_text.hpp"
#include "quic/tls_gnutls.hpp"

namespace quic {
namespace {

using asio::use_awaitable;
using asio::experimental::as_tuple;

constexpr std::size_t max_udp_payload = 1452;
constexpr std::size_t receive_buffer_size = 65536;
constexpr std::size_t send_buffer_size = 2048;
// A flush writes at most this many packets; the timer brings the rest.
constexpr int max_packets_per_flush = 64;
// A wake-up of the receive loop reads at most this many datagrams before it writes.
constexpr std::size_t max_datagrams_per_wakeup = 64;
constexpr std::uint64_t local_max_datagram_frame_size = 65535;
constexpr std::size_t max_reason_length = 256;
// A 1-RTT packet around one DATAGRAM frame: header byte, destination connection ID (at most 20 bytes),
// packet number (at most 4 bytes), and the AEAD tag of every QUIC version 1 cipher.
constexpr std::size_t short_header_overhead = 1 + NGTCP2_MAX_CIDLEN + 4 + 16;
// The connection IDs the client picks for its first packet: its own, and the server's until the server
// chooses one (QUIC asks at least 8 bytes of the latter; both at most NGTCP2_MAX_CIDLEN).
constexpr std::size_t source_cid_length = 17;
constexpr std::size_t initial_destination_cid_length = 18;
// TLS alert no_application_protocol (RFC 7301).
constexpr std::uint8_t alert_no_application_protocol = 120;

ngtcp2_tstamp timestamp() {
    return static_cast<ngtcp2_tstamp>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

void fill_random(std::uint8_t* dest, std::size_t length) {
    if (gnutls_rnd(GNUTLS_RND_RANDOM, dest, length) != 0) {
        // Connection IDs only need to be unpredictable enough not to collide; never leave them unset.
        for (std::size_t i = 0; i < length; ++i) {
            dest[i] = static_cast<std::uint8_t>(timestamp() >> ((i % 8) * 8));
        }
    }
}

std::size_t varint_length(std::size_t value) {
    return value < 64 ? 1 : value < 16384 ? 2 : value < (std::size_t{1} << 30) ? 4 : 8;
}

std::string describe_peer_close(const ngtcp2_ccerr& error) {
    std::string text = "closed by peer: ";
    if (error.type == NGTCP2_CCERR_TYPE_APPLICATION) {
        text += "application error " + std::to_string(error.error_code);
    } else {
        char code[32];
        std::snprintf(code, sizeof code, "0x%llx", static_cast<unsigned long long>(error.error_code));
        text += std::string("transport error ") + code;
        if ((error.error_code & ~std::uint64_t{0xff}) == NGTCP2_CRYPTO_ERROR) {
            const char* alert = gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(error.error_code & 0xff));
            if (alert != nullptr) {
                text += std::string(" (TLS alert ") + alert + ")";
            }
        }
    }
    if (error.reasonlen > 0) {
        // The peer's words go into our log: nothing but printable ASCII, and not much of it.
        text += ": " + common::printable_ascii({reinterpret_cast<const char*>(error.reason), error.reasonlen},
                                               max_reason_length);
    }
    return text;
}

}  // namespace

struct Connection::Native {
    ngtcp2_conn* conn = nullptr;
    gnutls_session_t tls = nullptr;
    ngtcp2_crypto_conn_ref conn_ref{};
    sockaddr_storage local_addr{};
    sockaddr_storage remote_addr{};
    ngtcp2_path path{};
    std::string callback_error;  // set by a callback that refuses, read when the library reports it
    bool alpn_refused = false;
    bool stateless_reset = false;

    ~Native() {
        if (conn != nullptr) {
            ngtcp2_conn_del(conn);
        }
        if (tls != nullptr) {
            gnutls_deinit(tls);
        }
    }
};

struct ConnectionCallbacks {
    static Connection& of(void* user_data) { return *static_cast<Connection*>(user_data); }

    static void rand(std::uint8_t* dest, std::size_t length, const ngtcp2_rand_ctx*) { fill_random(dest, length); }

    static int new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen, void*) {
        fill_random(cid->data, cidlen);
        cid->datalen = cidlen;
        fill_random(token, NGTCP2_STATELESS_RESET_TOKENLEN);
        return 0;
    }

    static int handshake_completed(ngtcp2_conn*, void* user_data) {
        auto& connection = of(user_data);
        const auto& wanted = connection.config_->alpn();
        const auto selected = selected_alpn(connection.native_->tls);
        if (selected != wanted) {
            connection.native_->callback_error =
                "server selected ALPN \"" + common::printable_ascii(selected, 255) + "\", not \"" + wanted + "\"";
            connection.native_->alpn_refused = true;
            return NGTCP2_ERR_CALLBACK_FAILURE;
        }
        connection.handshake_done_ = true;
        connection.wake();
        return 0;
    }

    static int recv_datagram(ngtcp2_conn*, std::uint32_t, const std::uint8_t* data, std::size_t length,
                             void* user_data) {
        of(user_data).deliver({data, length});
        return 0;
    }

    static int recv_stateless_reset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* user_data) {
        of(user_data).native_->stateless_reset = true;
        return 0;
    }

    static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) {
        return static_cast<Connection*>(ref->user_data)->native_->conn;
    }
};

// ---- Endpoint ----------------------------------------------------------------------------------

Endpoint::Endpoint(asio::any_io_executor executor) : executor_(executor), socket_(executor) {}

Endpoint::~Endpoint() = default;

common::Result<std::shared_ptr<Endpoint>> Endpoint::create(asio::any_io_executor executor,
                                                           const asio::ip::udp::endpoint& local) {
    std::shared_ptr<Endpoint> endpoint(new Endpoint(executor));
    std::error_code ec;
    endpoint->socket_.open(local.protocol(), ec);
    if (!ec) {
        endpoint->socket_.bind(local, ec);
    }
    if (!ec) {
        // Packets are written from inside the connection's event handling; a full socket buffer holds a
        // packet back until the socket is writable rather than blocking the run time.
        endpoint->socket_.non_blocking(true, ec);
    }
    if (ec) {
        return common::Error{ec.message()};
    }
    return endpoint;
}

void Endpoint::set_default_client_config(std::shared_ptr<const ClientConfig> config) { config_ = std::move(config); }

asio::ip::udp::endpoint Endpoint::local_endpoint() const {
    std::error_code ec;
    return socket_.local_endpoint(ec);
}

common::Result<std::shared_ptr<Connection>> Endpoint::connect(const asio::ip::udp::endpoint& remote,
                                                              std::string server_name) {
    if (!config_) {
        return common::Error{"no client configuration"};
    }
    if (!socket_.is_open()) {
        return common::Error{"endpoint is closed"};
    }
    if (!connection_.expired()) {
        return common::Error{"endpoint already has a connection"};
    }
    if (remote.port() == 0 || remote.address().is_unspecified()) {
        return common::Error{"invalid remote address"};
    }
    std::shared_ptr<Connection> connection(new Connection(shared_from_this(), std::move(server_name)));
    if (auto started = connection->start(remote); !started) {
        return started.error();
    }
    connection_ = connection;
    return connection;
}

void Endpoint::close(std::uint64_t code, std::string_view reason) {
    if (auto connection = connection_.lock()) {
        connection->close(code, reason);
    }
    std::error_code ec;
    socket_.close(ec);
}

// ---- Connection --------------------------------------------------------------------------------

Connection::Connection(std::shared_ptr<Endpoint> endpoint, std::string server_name)
    : endpoint_(std::move(endpoint)),
      server_name_(std::move(server_name)),
      native_(std::make_unique<Native>()),
      config_(endpoint_->config_),
      timer_(endpoint_->executor_),
      wakeup_(endpoint_->executor_, std::chrono::steady_clock::time_point::max()),
      receive_buffer_(receive_buffer_size),
      send_buffer_(send_buffer_size) {}

Connection::~Connection() = default;

common::Status Connection::start(const asio::ip::udp::endpoint& remote) {
    auto& socket = endpoint_->socket_;
    std::error_code ec;
    // A connected socket hears only this peer.
    socket.connect(remote, ec);
    if (ec) {
        return common::Error{ec.message()};
    }
    const auto local = socket.local_endpoint(ec);
    if (ec) {
        return common::Error{ec.message()};
    }
    std::memcpy(&native_->local_addr, local.data(), local.size());
    std::memcpy(&native_->remote_addr, remote.data(), remote.size());
    native_->path.local = {reinterpret_cast<ngtcp2_sockaddr*>(&native_->local_addr),
                           static_cast<ngtcp2_socklen>(local.size())};
    native_->path.remote = {reinterpret_cast<ngtcp2_sockaddr*>(&native_->remote_addr),
                            static_cast<ngtcp2_socklen>(remote.size())};

    ngtcp2_cid scid{};
    ngtcp2_cid dcid{};
    scid.datalen = source_cid_length;
    fill_random(scid.data, scid.datalen);
    dcid.datalen = initial_destination_cid_length;
    fill_random(dcid.data, dcid.datalen);

    ngtcp2_callbacks callbacks{};
    callbacks.client_initial = ngtcp2_crypto_client_initial_cb;
    callbacks.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    callbacks.encrypt = ngtcp2_crypto_encrypt_cb;
    callbacks.decrypt = ngtcp2_crypto_decrypt_cb;
    callbacks.hp_mask = ngtcp2_crypto_hp_mask_cb;
    callbacks.recv_retry = ngtcp2_crypto_recv_retry_cb;
    callbacks.update_key = ngtcp2_crypto_update_key_cb;
    callbacks.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    callbacks.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    callbacks.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    callbacks.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    callbacks.rand = ConnectionCallbacks::rand;
    callbacks.get_new_connection_id = ConnectionCallbacks::new_connection_id;
    callbacks.handshake_completed = ConnectionCallbacks::handshake_completed;
    callbacks.recv_datagram = ConnectionCallbacks::recv_datagram;
    callbacks.recv_stateless_reset = ConnectionCallbacks::recv_stateless_reset;

    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    settings.initial_ts = timestamp();
    settings.max_tx_udp_payload_size = max_udp_payload;
    settings.handshake_timeout =
        static_cast<ngtcp2_duration>(std::chrono::duration_cast<std::chrono::nanoseconds>(max_idle_timeout).count());
    // The viewer sends only small datagrams: probing the path for larger packets buys nothing.
    settings.no_pmtud = 1;

    // No streams either way: the viewer speaks datagrams only.
    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    params.max_idle_timeout = settings.handshake_timeout;
    params.max_datagram_frame_size = local_max_datagram_frame_size;
    params.max_ack_delay = static_cast<ngtcp2_duration>(std::chrono::nanoseconds(max_ack_delay).count());

    const int rv = ngtcp2_conn_client_new(&native_->conn, &dcid, &scid, &native_->path, NGTCP2_PROTO_VER_V1, &callbacks,
                                          &settings, &params, nullptr, this);
    if (rv != 0) {
        return common::Error{std::string("QUIC connection: ") + ngtcp2_strerror(rv)};
    }
    native_->conn_ref = {ConnectionCallbacks::get_conn, this};
    auto tls = config_->new_session(server_name_, &native_->conn_ref);
    if (!tls) {
        return tls.error();
    }
    native_->tls = *tls;
    ngtcp2_conn_set_tls_native_handle(native_->conn, native_->tls);

    asio::co_spawn(endpoint_->executor_, receive_loop(shared_from_this()), asio::detached);
    asio::co_spawn(endpoint_->executor_, timer_loop(shared_from_this()), asio::detached);
    flush();  // the Initial packet
    return common::success();
}

namespace {

// ICMP errors on a connected UDP socket are unauthenticated and often transient; the idle timeout
// decides whether the peer is gone.
bool transient_receive_error(const std::error_code& ec) {
    return ec == asio::error::connection_refused || ec == asio::error::connection_reset ||
           ec == asio::error::host_unreachable || ec == asio::error::network_unreachable ||
           ec == asio::error::interrupted || ec == asio::error::would_block;
}

}  // namespace

asio::awaitable<void> Connection::receive_loop(std::shared_ptr<Connection> self) {
    auto& socket = self->endpoint_->socket_;
    while (!self->end_reason_) {
        // The receive itself (not a bare wait for readability) so that a datagram arriving just after
        // the socket was drained is still seen at once.
        auto [ec, length] = co_await socket.async_receive(asio::buffer(self->receive_buffer_), as_tuple(use_awaitable));
        if (self->end_reason_ || ec == asio::error::operation_aborted) {
            break;
        }
        if (ec) {
            if (transient_receive_error(ec)) {
                continue;
            }
            self->end("socket receive: " + ec.message());
            break;
        }
        self->on_packet({self->receive_buffer_.data(), length});
        if (!self->drain_socket()) {
            break;
        }
        self->write_after_receiving();
    }
}

bool Connection::drain_socket() {
    auto& socket = endpoint_->socket_;
    // Bounded, so that a flood cannot hold the executor; what is left is read by the next receive.
    for (std::size_t read = 0; read < max_datagrams_per_wakeup && !end_reason_; ++read) {
        std::error_code ec;
        const std::size_t length = socket.receive(asio::buffer(receive_buffer_), 0, ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
            break;
        }
        if (ec) {
            if (transient_receive_error(ec)) {
                continue;
            }
            end("socket receive: " + ec.message());
            break;
        }
        on_packet({receive_buffer_.data(), length});
    }
    return !end_reason_;
}

asio::awaitable<void> Connection::timer_loop(std::shared_ptr<Connection> self) {
    while (!self->end_reason_) {
        self->timer_waiting_ = true;
        auto [ec] = co_await self->timer_.async_wait(as_tuple(use_awaitable));
        self->timer_waiting_ = false;
        if (self->end_reason_) {
            break;
        }
        if (ec == asio::error::operation_aborted) {
            continue;  // moved to an earlier time
        }
        self->on_timer();
    }
}

void Connection::on_packet(std::span<const std::uint8_t> packet) {
    ngtcp2_pkt_info info{};
    in_library_ = true;
    const int rv =
        ngtcp2_conn_read_pkt(native_->conn, &native_->path, &info, packet.data(), packet.size(), timestamp());
    in_library_ = false;
    if (rv != 0) {
        switch (rv) {
        case NGTCP2_ERR_DRAINING:
            end(native_->stateless_reset ? std::string("connection reset by peer (stateless reset)")
                                         : describe_peer_close(*ngtcp2_conn_get_ccerr(native_->conn)));
            return;
        case NGTCP2_ERR_DROP_CONN: end("connection dropped"); return;
        case NGTCP2_ERR_CRYPTO:
            fail(rv, "TLS handshake failed: " +
                         handshake_failure_text(native_->tls, ngtcp2_conn_get_tls_alert(native_->conn)));
            return;
        case NGTCP2_ERR_CALLBACK_FAILURE:
            fail(rv, native_->callback_error.empty() ? std::string(ngtcp2_strerror(rv)) : native_->callback_error);
            return;
        default: fail(rv, std::string("QUIC error: ") + ngtcp2_strerror(rv)); return;
        }
    }
}

void Connection::write_after_receiving() {
    // While a periodic datagram runs, what ngtcp2 would send on receipt (acknowledgements, within the
    // delay we announce) leaves with it instead: a packet of our own here would cost the peer a packet
    // and, every few packets (ngtcp2 makes every fourth acknowledgement-only packet elicit one), us
    // another wake-up for its acknowledgement.
    if (periodic_.make && outbox_.empty()) {
        arm_timer();
        return;
    }
    flush();
}

void Connection::deliver(std::span<const std::uint8_t> datagram) {
    if (datagram_handler_) {
        datagram_handler_(datagram);
    }
}

void Connection::on_timer() {
    const auto now = std::chrono::steady_clock::now();
    // While a packet is held back the periodic datagram is not made yet: it goes out, once, when the
    // socket takes packets again.
    if (periodic_.make && periodic_.due <= now && held_back_size_ == 0) {
        if (auto queued = queue_datagram(periodic_.make()); !queued) {
            periodic_ = {};
        } else {
            // Ticks missed on a busy machine (or behind a held-back packet) are skipped rather than sent
            // as a burst: the next one is a whole period away.
            periodic_.due += periodic_.period;
            if (periodic_.due <= now) {
                periodic_.due = now + periodic_.period;
            }
        }
    }
    const auto ts = timestamp();
    if (ts < ngtcp2_conn_get_expiry(native_->conn)) {
        flush();  // early, or only the periodic datagram was due
        return;
    }
    const int rv = ngtcp2_conn_handle_expiry(native_->conn, ts);
    if (rv == NGTCP2_ERR_IDLE_CLOSE) {
        end("idle timeout: no packets from the peer for " + std::to_string(max_idle_timeout.count()) + " s");
        return;
    }
    if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
        end("handshake timed out after " + std::to_string(max_idle_timeout.count()) + " s");
        return;
    }
    if (rv != 0) {
        fail(rv, std::string("QUIC error: ") + ngtcp2_strerror(rv));
        return;
    }
    flush();
}

void Connection::flush() {
    if (end_reason_) {
        return;
    }
    const auto now = timestamp();
    ngtcp2_path_storage path;
    ngtcp2_path_storage_zero(&path);
    ngtcp2_pkt_info info{};
    for (int packets = 0; packets < max_packets_per_flush && held_back_size_ == 0;) {
        int accepted = 0;
        ngtcp2_ssize written;
        if (!outbox_.empty() && handshake_done_) {
            ngtcp2_vec data{outbox_.front().data(), outbox_.front().size()};
            written =
                ngtcp2_conn_writev_datagram(native_->conn, &path.path, &info, send_buffer_.data(), send_buffer_.size(),
                                            &accepted, NGTCP2_WRITE_DATAGRAM_FLAG_MORE, 0, &data, 1, now);
        } else {
            written =
                ngtcp2_conn_write_pkt(native_->conn, &path.path, &info, send_buffer_.data(), send_buffer_.size(), now);
        }
        if (accepted != 0) {
            outbox_.pop_front();
        }
        if (written == NGTCP2_ERR_WRITE_MORE) {
            continue;  // room left in this packet for more
        }
        if (written == NGTCP2_ERR_INVALID_ARGUMENT && accepted == 0 && !outbox_.empty()) {
            outbox_.pop_front();  // larger than the peer takes: that datagram is dropped
            continue;
        }
        if (written < 0) {
            fail(static_cast<int>(written), std::string("QUIC write: ") + ngtcp2_strerror(static_cast<int>(written)));
            return;
        }
        if (written == 0) {
            break;  // nothing more to send, or the congestion window is full: queued datagrams wait
        }
        if (!send_packet({send_buffer_.data(), static_cast<std::size_t>(written)})) {
            held_back_size_ = static_cast<std::size_t>(written);
            asio::co_spawn(endpoint_->executor_, send_when_writable(shared_from_this()), asio::detached);
        }
        ++packets;
    }
    ngtcp2_conn_update_pkt_tx_time(native_->conn, now);
    arm_timer();
}

std::chrono::steady_clock::time_point Connection::next_wakeup() const {
    using std::chrono::steady_clock;
    ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(native_->conn);
    if (held_back_size_ != 0) {
        // Nothing leaves before the held-back packet, so an acknowledgement or the pacer stays due and the
        // expiry may already have passed; the periodic datagram waits as well (made once it can leave, it
        // carries its true send time). The writable socket wakes us; the timer looks in only to end an
        // idle connection.
        expiry = std::max(expiry,
                          timestamp() + static_cast<ngtcp2_tstamp>(std::chrono::nanoseconds(max_idle_timeout).count()));
    }
    auto at = expiry == std::numeric_limits<ngtcp2_tstamp>::max()
                  ? steady_clock::time_point::max()
                  : steady_clock::time_point(
                        std::chrono::duration_cast<steady_clock::duration>(std::chrono::nanoseconds(expiry)));
    if (!periodic_.make || held_back_size_ != 0) {
        return at;
    }
    // ngtcp2's timers bear being served late: loss detection (it runs out a little after each probe
    // unless the peer's acknowledgement comes first), pacing (it runs out microseconds after each
    // packet, with nothing left to pace), the idle timeout. Until the periodic datagram, they wait for
    // it: one wake-up, one packet. Acknowledgements are not held up beyond their own delay, which is
    // longer than the period. Not while datagrams queue for the congestion window, where pacing sets
    // the pace.
    if (outbox_.empty()) {
        return periodic_.due;
    }
    return std::min(at, periodic_.due);
}

bool Connection::send_packet(std::span<const std::uint8_t> packet) {
    std::error_code ec;
    endpoint_->socket_.send(asio::buffer(packet.data(), packet.size()), 0, ec);
    // A dropped packet is QUIC's to recover; the socket's own failures show up on receive.
    return ec != asio::error::would_block && ec != asio::error::try_again;
}

asio::awaitable<void> Connection::send_when_writable(std::shared_ptr<Connection> self) {
    auto& socket = self->endpoint_->socket_;
    while (self->held_back_size_ != 0) {
        auto [ec] = co_await socket.async_wait(asio::ip::udp::socket::wait_write, as_tuple(use_awaitable));
        if (self->end_reason_) {
            co_return;  // ended while waiting; the socket was cancelled
        }
        if (ec || self->send_packet({self->send_buffer_.data(), self->held_back_size_})) {
            self->held_back_size_ = 0;  // sent, or dropped on a socket error as any packet would be
        }
    }
    self->on_timer();  // serves what fell due meanwhile (the periodic datagram among it), then writes on
}

void Connection::arm_timer() {
    const auto target = next_wakeup();
    if (timer_waiting_ && target >= armed_at_) {
        return;  // the pending wait fires first; it checks again then
    }
    armed_at_ = target;
    timer_.expires_at(target);  // cancels a pending wait, which then waits again
}

void Connection::end(std::string reason) {
    if (end_reason_) {
        return;
    }
    end_reason_ = std::move(reason);
    outbox_.clear();
    // What they hold (the session's receive state, the probe's round-trip window) goes with them.
    periodic_ = {};
    datagram_handler_ = nullptr;
    timer_.cancel();
    std::error_code ec;
    endpoint_->socket_.cancel(ec);
    wake();
}

void Connection::fail(int liberr, std::string reason) {
    if (end_reason_) {
        return;
    }
    if (!ngtcp2_conn_in_closing_period(native_->conn) && !ngtcp2_conn_in_draining_period(native_->conn)) {
        ngtcp2_ccerr error;
        ngtcp2_ccerr_default(&error);
        const auto alert = ngtcp2_conn_get_tls_alert(native_->conn);
        if (liberr == NGTCP2_ERR_CRYPTO && alert != 0) {
            ngtcp2_ccerr_set_tls_alert(&error, alert, nullptr, 0);
        } else if (liberr == NGTCP2_ERR_CALLBACK_FAILURE && native_->alpn_refused) {
            // As a TLS stack refuses a protocol it does not speak: the no_application_protocol alert.
            ngtcp2_ccerr_set_tls_alert(&error, alert_no_application_protocol, nullptr, 0);
        } else {
            ngtcp2_ccerr_set_liberr(&error, liberr, nullptr, 0);
        }
        send_connection_close(error);
    }
    end(std::move(reason));
}

void Connection::send_connection_close(const ngtcp2_ccerr& error) {
    ngtcp2_path_storage path;
    ngtcp2_path_storage_zero(&path);
    ngtcp2_pkt_info info{};
    const auto written = ngtcp2_conn_write_connection_close(native_->conn, &path.path, &info, send_buffer_.data(),
                                                            send_buffer_.size(), &error, timestamp());
    if (written > 0) {
        send_packet({send_buffer_.data(), static_cast<std::size_t>(written)});
    }
}

void Connection::wake() { wakeup_.cancel(); }

asio::awaitable<void> Connection::wait_for_event() {
    // The wake-up timer never expires; wake() cancels every wait on it.
    co_await wakeup_.async_wait(as_tuple(use_awaitable));
}

asio::awaitable<common::Status> Connection::handshake() {
    auto self = shared_from_this();
    while (!handshake_done_ && !end_reason_) {
        co_await wait_for_event();
    }
    if (end_reason_) {
        co_return common::Error{*end_reason_};
    }
    co_return common::success();
}

asio::awaitable<std::string> Connection::ended() {
    auto self = shared_from_this();
    while (!end_reason_) {
        co_await wait_for_event();
    }
    co_return *end_reason_;
}

void Connection::set_datagram_handler(DatagramHandler handler) { datagram_handler_ = std::move(handler); }

void Connection::send_periodic(std::chrono::steady_clock::duration period, DatagramMaker make) {
    periodic_ = {period, std::chrono::steady_clock::now(), std::move(make)};
    on_timer();
}

void Connection::stop_periodic() { periodic_ = {}; }

common::Status Connection::send_datagram(std::span<const std::uint8_t> datagram) {
    auto queued = queue_datagram(datagram);
    if (queued && !in_library_) {
        flush();
    }
    return queued;
}

common::Status Connection::queue_datagram(std::span<const std::uint8_t> datagram) {
    if (end_reason_) {
        return common::Error{"connection ended: " + *end_reason_};
    }
    if (!handshake_done_) {
        return common::Error{"handshake not complete"};
    }
    const auto* params = ngtcp2_conn_get_remote_transport_params(native_->conn);
    const std::size_t frame_size = 1 + varint_length(datagram.size()) + datagram.size();
    if (params == nullptr || params->max_datagram_frame_size == 0) {
        return common::Error{"peer does not accept datagrams"};
    }
    if (frame_size > params->max_datagram_frame_size) {
        return common::Error{"datagram larger than the peer accepts"};
    }
    // Refused here and now: a datagram that cannot leave in one packet would hold up the queue for good.
    const std::size_t packet_room = ngtcp2_conn_get_path_max_tx_udp_payload_size(native_->conn);
    if (frame_size + short_header_overhead > packet_room) {
        return common::Error{"datagram of " + std::to_string(datagram.size()) + " bytes does not fit one packet"};
    }
    if (outbox_.size() >= outbox_capacity) {
        return common::success();  // the window has been full for a while: this one is dropped
    }
    outbox_.emplace_back(datagram.begin(), datagram.end());
    return common::success();
}

void Connection::close(std::uint64_t code, std::string_view reason) {
    if (end_reason_) {
        return;
    }
    if (!ngtcp2_conn_in_closing_period(native_->conn) && !ngtcp2_conn_in_draining_period(native_->conn)) {
        ngtcp2_ccerr error;
        ngtcp2_ccerr_default(&error);
        ngtcp2_ccerr_set_application_error(&error, code, reinterpret_cast<const std::uint8_t*>(reason.data()),
                                           reason.size());
        send_connection_close(error);
    }
    end("closed locally");
}

}  // namespace quic
