#pragma once
// The status endpoint: a small HTTP/1.1 server on a thread of its own (libmicrohttpd under our own poll
// loop), answering GET /status, /metrics and /events from the latest published snapshot. Everything a
// client can make it hold is bounded: the request's size, the connections, the time to send a request.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <netinet/in.h>

#include "common/result.hpp"
#include "status/snapshot.hpp"

namespace status {

// Where the endpoint listens: a numeric IPv4 or IPv6 address and a port ("127.0.0.1:8750",
// "[::1]:8750"; port 0 = any free one).
struct ListenAddress {
    sockaddr_storage address{};
    socklen_t length = 0;
    bool ipv6 = false;
    bool loopback = false;  // 127.0.0.0/8 or ::1
    std::string text;       // as given
};

common::Result<ListenAddress> parse_listen_address(std::string_view text);

// The texts the setting may hold: none (off) or an address that parses; a non-loopback address needs a
// token. The error is what the user is told, e.g. "status endpoint on 0.0.0.0:8750 needs `status_token`".
common::Result<ListenAddress> check_listen(std::string_view listen, std::string_view token);

// The token's limits: long enough to be no guess, short enough to bound the header that carries it.
inline constexpr std::size_t min_token_chars = 16;
inline constexpr std::size_t max_token_chars = 256;

// The latest snapshot, published by the event loop, read by the endpoint's thread.
class SnapshotCell {
public:
    void publish(Snapshot snapshot);
    std::shared_ptr<const Snapshot> latest() const;

private:
    mutable std::mutex mutex_;
    std::shared_ptr<const Snapshot> latest_;
};

// The newest events after `after`, in order, at most `max` of them; called on the endpoint's thread.
using EventSource = std::function<std::vector<Event>(std::uint64_t after, std::size_t max)>;

struct Limits {
    unsigned connections = 16;                  // at once; more are closed as they come
    std::size_t connection_memory = 16 * 1024;  // a request's line and headers must fit
    unsigned request_ms = 2000;                 // to send a whole request, from the connection or the last answer
    std::size_t events_per_answer = 100;
};

struct ServerOptions {
    ListenAddress address;
    std::string token;  // empty: no Authorization needed (loopback only)
    std::shared_ptr<const SnapshotCell> snapshots;
    EventSource events;  // empty: the log holds nothing yet
    Limits limits;
};

class Server {
public:
    static common::Result<std::unique_ptr<Server>> start(ServerOptions options);
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;
    // Stops answering and joins the thread.
    ~Server();

    // The port it listens on (the one chosen when asked for port 0).
    std::uint16_t port() const { return port_; }
    // "127.0.0.1:8750" with the real port.
    std::string where() const;

    struct Impl;

private:
    explicit Server(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
    std::uint16_t port_ = 0;
};

}  // namespace status
