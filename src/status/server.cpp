/*
 * Runs a small HTTP endpoint on one background thread and checks the address and token it is
 * configured with. Server::start binds the libmicrohttpd daemon, then starts the thread whose loop
 * drives the library; the on_ callbacks run inside that loop, so the table of open connections
 * needs no lock. A request goes from on_request to Impl::answer, which picks a status and a body,
 * and on to send, which queues a copy. Snapshots cross from the publishing thread through
 * SnapshotCell, whose mutex guards just the pointer. Shutdown has a fixed order: raise the flag,
 * join the thread, stop the daemon.
 */
#include "status/server.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstring>
#include <thread>
#include <unordered_map>
#include <utility>

#include <arpa/inet.h>
#include <microhttpd.h>
#include <sys/socket.h>

namespace status {

common::Result<ListenAddress> parse_listen_address(std::string_view text) {
    ListenAddress out;
    out.text = std::string(text);
    const auto bad = [&] {
        return common::Error{"status endpoint: \"" + std::string(text) +
                             "\" is not ADDRESS:PORT (a numeric IPv4 address, or an IPv6 one in brackets)"};
    };
    std::string host;
    std::string_view port_text;
    if (text.starts_with("[")) {
        // The brackets keep the colons of the address apart from the one before the port. In
        // "[::1]:8750" the match is at 4, so the host is the 3 characters from 1, "::1", and the
        // port starts at 6.
        const auto close = text.find("]:");
        if (close == std::string_view::npos) {
            return bad();
        }
        host = std::string(text.substr(1, close - 1));
        port_text = text.substr(close + 2);
        out.ipv6 = true;
    } else {
        const auto colon = text.rfind(':');
        // Exactly one colon may appear: "::1:8750" without brackets is refused, since nothing
        // tells where its address ends.
        if (colon == std::string_view::npos || text.find(':') != colon) {
            return bad();
        }
        host = std::string(text.substr(0, colon));
        port_text = text.substr(colon + 1);
    }
    unsigned port = 0;
    const auto [stop, error] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    // from_chars takes no sign or leading space and stops at the first character that is no digit,
    // so "8750x" is caught by comparing `stop` with the end. The range is tested before the cast
    // to 16 bits, where 65536 would wrap to 0 and ask for any free port.
    if (port_text.empty() || error != std::errc{} || stop != port_text.data() + port_text.size() || port > 65535) {
        return bad();
    }
    if (out.ipv6) {
        auto* six = reinterpret_cast<sockaddr_in6*>(&out.address);
        six->sin6_family = AF_INET6;
        six->sin6_port = htons(static_cast<std::uint16_t>(port));
        // inet_pton reads numeric addresses only, so a host name fails here and no lookup is made.
        if (::inet_pton(AF_INET6, host.c_str(), &six->sin6_addr) != 1) {
            return bad();
        }
        out.length = sizeof(sockaddr_in6);
        out.loopback = IN6_IS_ADDR_LOOPBACK(&six->sin6_addr);
    } else {
        auto* four = reinterpret_cast<sockaddr_in*>(&out.address);
        four->sin_family = AF_INET;
        four->sin_port = htons(static_cast<std::uint16_t>(port));
        if (::inet_pton(AF_INET, host.c_str(), &four->sin_addr) != 1) {
            return bad();
        }
        out.length = sizeof(sockaddr_in);
        out.loopback = (ntohl(four->sin_addr.s_addr) >> 24) == 127;
    }
    return out;
}

common::Result<ListenAddress> check_listen(std::string_view listen, std::string_view token) {
    auto address = parse_listen_address(listen);
    if (!address) {
        return address;
    }
    // The length rule holds for a loopback address too; only an empty token, meaning none, passes
    // it by.
    if (!token.empty() && (token.size() < min_token_chars || token.size() > max_token_chars)) {
        return common::Error{"status endpoint: `status_token` must have " + std::to_string(min_token_chars) + " to " +
                             std::to_string(max_token_chars) + " characters"};
    }
    if (!address->loopback && token.empty()) {
        return common::Error{"status endpoint on " + std::string(listen) + " needs `status_token`"};
    }
    return address;
}

void SnapshotCell::publish(Snapshot snapshot) {
    // Allocated before the lock is taken, so a reader waits for no more than a pointer swap.
    // `fresh` must stay declared ahead of `lock`: locals are destroyed in reverse order, which is
    // what frees the old snapshot after the mutex is released.
    auto fresh = std::make_shared<const Snapshot>(std::move(snapshot));
    const std::lock_guard lock(mutex_);
    latest_.swap(fresh);  // the old one is released after the lock, below
}

// Hands out a share of the ownership, so a reader can go on using its snapshot while newer ones
// are published. Null until the first publish.
std::shared_ptr<const Snapshot> SnapshotCell::latest() const {
    const std::lock_guard lock(mutex_);
    return latest_;
}

namespace {

using Clock = std::chrono::steady_clock;

// Every answer the endpoint gives apart from the three documents: a short text.
struct Answer {
    unsigned code;
    std::string body;
    // Not owned: it must point to text that outlives the answer, such as a string literal.
    const char* content_type = "text/plain; charset=utf-8";
};

}  // namespace

struct Server::Impl {
    ServerOptions options;
    MHD_Daemon* daemon = nullptr;
    std::thread thread;
    std::atomic<bool> stopping{false};
    // On the server's thread only: each open connection's socket, and by when its next request must be
    // whole (none while a request is being answered).
    struct Open {
        int fd = -1;
        std::optional<Clock::time_point> deadline;
    };
    std::unordered_map<MHD_Connection*, Open> open;

    ~Impl() {
        // The thread must be gone before the daemon is stopped, because the loop uses the daemon
        // without a lock. Both tests also let a half-started Impl be destroyed, with no daemon or
        // with a daemon but no thread. The members still exist while this body runs, so a callback
        // made during the stop can use `open`.
        stopping.store(true);
        if (thread.joinable()) {
            thread.join();
        }
        if (daemon) {
            MHD_stop_daemon(daemon);
        }
    }

    void loop() {
        // Relaxed order is enough: the flag carries no other data, and the join does the
        // synchronising. A stop may wait out the current turn, up to 250 ms when idle.
        while (!stopping.load(std::memory_order_relaxed)) {
            // Short waits only while a client is connected, so that its deadline is kept; idle, the thread
            // wakes four times a second to see whether it should stop.
            (void)MHD_run_wait(daemon, open.empty() ? 250 : 50);
            drop_late_clients();
        }
    }

    // A client that has not sent its whole request in time (one that sends a byte a second) is cut off:
    // shutting its socket down makes the library close it at its next turn.
    void drop_late_clients() {
        const auto now = Clock::now();
        for (auto& [connection, state] : open) {
            // The library owns the socket, so it is shut down here but not closed, and the entry
            // stays until on_connection hears of the close. Clearing the deadline keeps later
            // passes from shutting it down again. With waits of 50 ms, a client may overrun its
            // deadline by about that much.
            if (state.deadline && now > *state.deadline && state.fd >= 0) {
                ::shutdown(state.fd, SHUT_RDWR);
                state.deadline.reset();
            }
        }
    }

    // Measured on the steady clock, so setting the system time neither cuts a client off nor
    // grants it more time. With the default 2000 ms, a connection opened at second 10 has until
    // second 12.
    Clock::time_point next_deadline() const {
        return Clock::now() + std::chrono::milliseconds(options.limits.request_ms);
    }

    Answer answer(MHD_Connection* connection, std::string_view url, std::string_view method) const;
};

namespace {

MHD_Result send(MHD_Connection* connection, const Answer& answer, bool authorised_scheme) {
    // The body is copied because the library sends it after on_request has returned, when the
    // temporary Answer is already gone.
    MHD_Response* response = MHD_create_response_from_buffer(answer.body.size(), const_cast<char*>(answer.body.data()),
                                                             MHD_RESPMEM_MUST_COPY);
    if (!response) {
        return MHD_NO;
    }
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, answer.content_type);
    MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
    if (answer.code == MHD_HTTP_METHOD_NOT_ALLOWED) {
        MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, "GET, HEAD");
    }
    if (answer.code == MHD_HTTP_UNAUTHORIZED && authorised_scheme) {
        MHD_add_response_header(response, MHD_HTTP_HEADER_WWW_AUTHENTICATE, "Bearer");
    }
    // The queue takes a reference of its own, so ours is dropped at once, whether or not queueing
    // worked. A result of MHD_NO makes the library close the connection.
    const MHD_Result queued = MHD_queue_response(connection, answer.code, response);
    MHD_destroy_response(response);
    return queued;
}

// An absent parameter means from the start, 0. One that is present must be a whole decimal number
// that fits 64 bits: "", "-1", "12x" and an overflow all give nullopt, which answer turns into a
// 400.
std::optional<std::uint64_t> read_after(const char* text) {
    if (!text) {
        return std::uint64_t{0};
    }
    std::uint64_t value = 0;
    const std::string_view view(text);
    const auto [stop, error] = std::from_chars(view.data(), view.data() + view.size(), value);
    if (view.empty() || error != std::errc{} || stop != view.data() + view.size()) {
        return std::nullopt;
    }
    return value;
}

}  // namespace

// The tests run in a fixed order: token, path, method, then the document. With a token set, a
// client lacking it gets the same 401 for a known and an unknown path, and so learns nothing about
// which paths exist.
Answer Server::Impl::answer(MHD_Connection* connection, std::string_view url, std::string_view method) const {
    bool reveal = false;
    if (!options.token.empty()) {
        const char* given = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_AUTHORIZATION);
        constexpr std::string_view scheme = "Bearer ";
        // A missing header becomes an empty view, which fails the prefix test and ends in the same
        // 401 as a wrong token.
        const std::string_view header = given ? std::string_view(given) : std::string_view();
        if (!header.starts_with(scheme) || !same_secret(header.substr(scheme.size()), options.token)) {
            return {MHD_HTTP_UNAUTHORIZED, "unauthorized\n"};
        }
        reveal = true;  // the live code names the session: only a client with the token learns it
    }
    const bool known = url == "/status" || url == "/metrics" || url == "/events";
    if (!known) {
        return {MHD_HTTP_NOT_FOUND, "not found\n"};
    }
    if (method != MHD_HTTP_METHOD_GET && method != MHD_HTTP_METHOD_HEAD) {
        return {MHD_HTTP_METHOD_NOT_ALLOWED, "method not allowed\n"};
    }
    if (url == "/events") {
        const auto after = read_after(MHD_lookup_connection_value(connection, MHD_GET_ARGUMENT_KIND, "after"));
        if (!after) {
            return {MHD_HTTP_BAD_REQUEST, "after: expected a whole number\n"};
        }
        std::vector<Event> events;
        if (options.events) {
            events = options.events(*after, options.limits.events_per_answer);
            // The source is a callback, so its limit is enforced again here. The newest events are
            // at the end and are the ones kept: of 130 with a limit of 100, the first 30 go.
            if (events.size() > options.limits.events_per_answer) {
                events.erase(events.begin(),
                             events.end() - static_cast<std::ptrdiff_t>(options.limits.events_per_answer));
            }
        }
        return {MHD_HTTP_OK, events_json(events, *after), "application/json"};
    }
    // Holding the shared pointer keeps this snapshot alive until its text is built. Before the
    // first publish, /status and /metrics answer 503, while /events needs no snapshot and already
    // works.
    const auto snapshot = options.snapshots ? options.snapshots->latest() : nullptr;
    if (!snapshot) {
        return {MHD_HTTP_SERVICE_UNAVAILABLE, "starting\n"};
    }
    if (url == "/status") {
        return {MHD_HTTP_OK, status_json(*snapshot, reveal), "application/json"};
    }
    return {MHD_HTTP_OK, metrics_text(*snapshot), "text/plain; version=0.0.4; charset=utf-8"};
}

namespace {

void on_connection(void* context, MHD_Connection* connection, void** /*socket_context*/,
                   MHD_ConnectionNotificationCode code) {
    auto& impl = *static_cast<Server::Impl*>(context);
    if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
        // The entry must go with the connection: the library may use the same pointer for a later
        // one.
        impl.open.erase(connection);
        return;
    }
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    // The deadline runs from the connection itself, so a client that connects and sends nothing is
    // dropped too. Without a known socket, fd stays -1, drop_late_clients passes the entry over,
    // and the library's idle timeout is what remains.
    impl.open[connection] = Server::Impl::Open{info ? info->connect_fd : -1, impl.next_deadline()};
}

// After each answer the client has the same time again for its next request on the connection.
void on_completed(void* context, MHD_Connection* connection, void** /*request_context*/,
                  MHD_RequestTerminationCode /*code*/) {
    auto& impl = *static_cast<Server::Impl*>(context);
    // Looked up with find, as indexing would create an entry for a connection that is no longer in
    // the table.
    if (const auto found = impl.open.find(connection); found != impl.open.end()) {
        found->second.deadline = impl.next_deadline();
    }
}

MHD_Result on_request(void* context, MHD_Connection* connection, const char* url, const char* method,
                      const char* /*version*/, const char* /*upload_data*/, std::size_t* upload_data_size,
                      void** request_context) {
    auto& impl = *static_cast<Server::Impl*>(context);
    // Only its address is used, as a mark that is not null, so one variable serves all connections
    // and requests.
    static int headers_read = 0;
    // The library calls this more than once per request, with a null context the first time. A
    // plain GET sets the mark and returns, and the next call falls through to the answer.
    if (*request_context == nullptr) {
        if (const auto found = impl.open.find(connection); found != impl.open.end()) {
            found->second.deadline.reset();  // the request line and headers are whole: it is being answered
        }
        *request_context = &headers_read;
        // A request without a body is answered on the next call, once the library has read all of it, so
        // that the connection can carry the next one. One with a body is answered now and never read; the
        // connection closes after the answer.
        if (*upload_data_size == 0 &&
            !MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH) &&
            !MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_TRANSFER_ENCODING)) {
            return MHD_YES;
        }
    }
    return send(connection, impl.answer(connection, url, method), !impl.options.token.empty());
}

// Without a token the endpoint listens on loopback only; a peer from elsewhere is refused all the same.
MHD_Result on_accept(void* context, const sockaddr* peer, socklen_t /*length*/) {
    const auto& impl = *static_cast<const Server::Impl*>(context);
    // With a token set, any peer whose address is known may connect, as the token is then checked
    // on each request. A null peer is refused in both cases.
    if (!impl.options.token.empty() || !peer) {
        return peer ? MHD_YES : MHD_NO;
    }
    if (peer->sa_family == AF_INET) {
        return (ntohl(reinterpret_cast<const sockaddr_in*>(peer)->sin_addr.s_addr) >> 24) == 127 ? MHD_YES : MHD_NO;
    }
    if (peer->sa_family == AF_INET6) {
        return IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<const sockaddr_in6*>(peer)->sin6_addr) ? MHD_YES : MHD_NO;
    }
    return MHD_NO;
}

}  // namespace

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Defined here, where Impl is complete, because unique_ptr needs the full type to delete it. The
// stopping itself is done by ~Impl.
Server::~Server() = default;

// The callbacks and the thread keep a raw pointer to Impl. It lives on the heap, so its address
// holds when ownership moves into the Server. On an early return ~Impl undoes whatever was
// started.
common::Result<std::unique_ptr<Server>> Server::start(ServerOptions options) {
    auto impl = std::make_unique<Impl>();
    impl->options = std::move(options);
    // The idle timeout is twice the deadline rounded up to whole seconds: 2000 ms gives (2000 +
    // 999) / 1000 * 2 = 4. A deadline of 0 is raised to 1, as the library reads 0 as no timeout.
    const auto& limits = impl->options.limits;
    // The library's own idle timeout (whole seconds) backs up the request deadline.
    const unsigned idle_s = std::max(1u, (limits.request_ms + 999) / 1000 * 2);
    // No internal polling thread is asked for, so the daemon does nothing until loop calls
    // MHD_run_wait.
    unsigned flags = MHD_USE_EPOLL | MHD_USE_SUPPRESS_DATE_NO_CLOCK;
    if (impl->options.address.ipv6) {
        flags |= MHD_USE_IPv6;
    }
    // The options are C varargs: nothing converts them, so each value must have exactly the type
    // the library reads, unsigned for the counts and the timeout and size_t for the memory limit.
    // The list must end with MHD_OPTION_END. The port argument of 0 is unused, since the socket
    // address carries the port.
    impl->daemon = MHD_start_daemon(
        flags, 0, on_accept, impl.get(), on_request, impl.get(), MHD_OPTION_SOCK_ADDR,
        reinterpret_cast<const sockaddr*>(&impl->options.address.address), MHD_OPTION_CONNECTION_LIMIT,
        limits.connections, MHD_OPTION_CONNECTION_MEMORY_LIMIT, limits.connection_memory, MHD_OPTION_CONNECTION_TIMEOUT,
        idle_s, MHD_OPTION_LISTEN_BACKLOG_SIZE, limits.connections, MHD_OPTION_NOTIFY_CONNECTION, on_connection,
        impl.get(), MHD_OPTION_NOTIFY_COMPLETED, on_completed, impl.get(), MHD_OPTION_END);
    if (!impl->daemon) {
        return common::Error{"status endpoint: cannot listen on " + impl->options.address.text + ": " +
                             std::strerror(errno)};
    }
    // Asked before the thread starts, while nothing else uses the daemon. For a configured port 0
    // this gives the port the system chose.
    const MHD_DaemonInfo* bound = MHD_get_daemon_info(impl->daemon, MHD_DAEMON_INFO_BIND_PORT);
    const std::uint16_t port = bound ? bound->port : 0;
    Impl* const running = impl.get();
    try {
        impl->thread = std::thread([running] { running->loop(); });
    } catch (const std::exception& e) {
        return common::Error{std::string("status endpoint: no thread: ") + e.what()};
    }
    std::unique_ptr<Server> server(new Server(std::move(impl)));
    server->port_ = port;
    return server;
}

std::string Server::where() const {
    const auto& address = impl_->options.address;
    // In both accepted forms the last colon stands before the port, so "[::1]:0" bound to port
    // 40000 becomes "[::1]:40000".
    const auto colon = address.text.rfind(':');
    return address.text.substr(0, colon) + ":" + std::to_string(port_);
}

}  // namespace status
