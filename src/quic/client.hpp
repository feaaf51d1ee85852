#pragma once
// A small QUIC client over ngtcp2, driven by asio: a client endpoint on one UDP socket, one connection
// with datagrams (RFC 9221) enabled, awaited handshake, datagrams handed to a handler as they are read
// and sent, and close with an application code and reason.
//
// Threads: an endpoint and its connection do all their work on the executor they were created with,
// which must serialise (a strand, or a single-threaded context). Every call below must be made from
// that executor.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>

#include "common/result.hpp"

struct ngtcp2_ccerr;

namespace quic {

class ClientConfig;
class Connection;

// Without traffic for this long a connection ends; it also bounds the handshake, so an unreachable or
// silent service ends in an error rather than a connection that never completes.
inline constexpr std::chrono::seconds max_idle_timeout{30};
// Datagrams waiting for congestion window; beyond it a new datagram is dropped.
inline constexpr std::size_t outbox_capacity = 64;
// The longest we hold an acknowledgement, announced to the peer: while a periodic datagram runs (a
// session's probe, every 50 ms), acknowledgements wait for it rather than leave in packets of their own.
inline constexpr std::chrono::milliseconds max_ack_delay{60};

class Endpoint : public std::enable_shared_from_this<Endpoint> {
public:
    // A UDP socket bound to `local`; fails with the system's error text.
    static common::Result<std::shared_ptr<Endpoint>> create(asio::any_io_executor executor,
                                                            const asio::ip::udp::endpoint& local);
    ~Endpoint();
    Endpoint(const Endpoint&) = delete;
    Endpoint& operator=(const Endpoint&) = delete;

    void set_default_client_config(std::shared_ptr<const ClientConfig> config);

    // Starts the handshake with `remote`, checking the certificate against `server_name`. Fails at once
    // (a setup error) when there is no configuration, the address is unusable, or this endpoint
    // already has a connection.
    common::Result<std::shared_ptr<Connection>> connect(const asio::ip::udp::endpoint& remote, std::string server_name);

    // Closes the connection (if still open) with `code` and `reason`, then the socket. Does not wait.
    void close(std::uint64_t code, std::string_view reason);

    asio::ip::udp::endpoint local_endpoint() const;

private:
    friend class Connection;
    explicit Endpoint(asio::any_io_executor executor);

    asio::any_io_executor executor_;
    asio::ip::udp::socket socket_;
    std::shared_ptr<const ClientConfig> config_;
    std::weak_ptr<Connection> connection_;
};

class Connection : public std::enable_shared_from_this<Connection> {
public:
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Completes when the handshake has completed (and the server selected our ALPN protocol), or fails
    // with the reason the connection ended.
    asio::awaitable<common::Status> handshake();

    // From now on every received datagram goes to `handler`, in order, in the wake-up that read it
    // (nothing waits, nothing is copied). A datagram that arrives while no handler is set is dropped:
    // set it before the handshake to miss none (the peer may send as soon as its side of the handshake
    // is done). The bytes are valid during the call only. The handler may send, but must not close
    // the connection.
    using DatagramHandler = std::function<void(std::span<const std::uint8_t>)>;
    void set_datagram_handler(DatagramHandler handler);

    // Completes when the connection has ended, with the reason.
    asio::awaitable<std::string> ended();

    // Sends the datagram `make` returns every `period`, the first now, until a send fails (the sender
    // then stops for good) or stop_periodic(). Behind a packet held back for a full socket buffer, the
    // due datagram is made once that packet has left, and the missed periods are skipped. It shares the connection's
    // one timer: ngtcp2's timers that fall due before it are served in the same wake-up, and nothing is written on
    // receipt in between, so pending acknowledgements leave in its packet. Replaces an earlier periodic datagram.
    using DatagramMaker = std::function<std::vector<std::uint8_t>()>;
    void send_periodic(std::chrono::steady_clock::duration period, DatagramMaker make);
    void stop_periodic();

    // Queues one datagram and sends what the congestion window allows. A full window queues it, a full
    // queue drops it: neither is an error. Fails once the connection has ended, or when the peer does
    // not accept datagrams of this size.
    common::Status send_datagram(std::span<const std::uint8_t> datagram);

    // Sends CONNECTION_CLOSE with an application `code` and `reason` unless the connection has already
    // ended; does not wait for it to be acknowledged.
    void close(std::uint64_t code, std::string_view reason);

    bool is_closed() const { return end_reason_.has_value(); }
    const std::string& server_name() const { return server_name_; }

private:
    friend class Endpoint;
    friend struct ConnectionCallbacks;
    Connection(std::shared_ptr<Endpoint> endpoint, std::string server_name);

    common::Status start(const asio::ip::udp::endpoint& remote);
    // Both loops own a share of the connection and end when it ends. A wake-up of either reads or
    // serves everything that is due, then writes once.
    static asio::awaitable<void> receive_loop(std::shared_ptr<Connection> self);
    static asio::awaitable<void> timer_loop(std::shared_ptr<Connection> self);
    // Reads every datagram the socket holds; false once the connection has ended.
    bool drain_socket();
    void on_packet(std::span<const std::uint8_t> packet);
    void write_after_receiving();
    // Serves what is due (the periodic datagram, ngtcp2's expiry), then writes.
    void on_timer();
    void deliver(std::span<const std::uint8_t> datagram);
    common::Status queue_datagram(std::span<const std::uint8_t> datagram);
    // Writes every packet ngtcp2 has ready (queued datagrams first), then re-arms the timer. Writes
    // nothing while a packet is held back.
    void flush();
    // False when the socket's buffer is full; any other failure drops the packet (QUIC recovers it).
    bool send_packet(std::span<const std::uint8_t> packet);
    // Sends the held-back packet once the socket is writable, then serves what fell due meanwhile.
    static asio::awaitable<void> send_when_writable(std::shared_ptr<Connection> self);
    std::chrono::steady_clock::time_point next_wakeup() const;
    void arm_timer();
    // Records why the connection ended and wakes every waiter; the first reason wins.
    void end(std::string reason);
    // Ends the connection on a library error, telling the peer unless it is already closing.
    void fail(int liberr, std::string reason);
    // One CONNECTION_CLOSE packet; the connection then enters its closing period.
    void send_connection_close(const ngtcp2_ccerr& error);
    void wake();
    asio::awaitable<void> wait_for_event();

    std::shared_ptr<Endpoint> endpoint_;
    std::string server_name_;
    struct Native;
    std::unique_ptr<Native> native_;
    std::shared_ptr<const ClientConfig> config_;
    // One timer for ngtcp2's expiry and the periodic datagram. It is moved only when the next wake-up
    // comes earlier than the pending wait; a wait that fires early just waits again. Moving it costs a
    // wake-up of its own, so it is not moved for every packet.
    asio::steady_timer timer_;
    std::chrono::steady_clock::time_point armed_at_ = std::chrono::steady_clock::time_point::max();
    bool timer_waiting_ = false;
    struct Periodic {
        std::chrono::steady_clock::duration period{};
        std::chrono::steady_clock::time_point due{};
        DatagramMaker make;
    };
    Periodic periodic_;
    asio::steady_timer wakeup_;
    bool handshake_done_ = false;
    // Set while ngtcp2 runs a callback of ours: sends then only queue, the caller writes afterwards.
    bool in_library_ = false;
    std::optional<std::string> end_reason_;
    DatagramHandler datagram_handler_;
    std::deque<std::vector<std::uint8_t>> outbox_;
    std::vector<std::uint8_t> receive_buffer_;
    std::vector<std::uint8_t> send_buffer_;
    // A packet that met a full socket buffer stays in send_buffer_ until it is sent: ngtcp2 has counted
    // it as sent, so it must leave as it is. One is enough: nothing more is written before it.
    std::size_t held_back_size_ = 0;
};

}  // namespace quic
