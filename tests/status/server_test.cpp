// The status endpoint over real sockets on loopback: what it answers, to whom, and what no client can make
// it hold.
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "status/server.hpp"

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr const char* token = "0123456789abcdef-token";

class Client {
public:
    explicit Client(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    ~Client() { ::close(fd_); }

    bool connected() const { return connected_; }
    bool send(std::string_view bytes) {
        return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    // Everything until the server closes, or what came within `wait`.
    std::string read_all(std::chrono::milliseconds wait = 3000ms) {
        std::string got;
        const auto deadline = std::chrono::steady_clock::now() + wait;
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd p{fd_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
                return got;
            }
            char buffer[4096];
            const auto n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) {
                closed_ = true;
                return got;
            }
            got.append(buffer, static_cast<std::size_t>(n));
        }
    }
    bool closed() const { return closed_; }

private:
    int fd_;
    bool connected_ = false;
    bool closed_ = false;
};

struct Reply {
    int code = 0;
    std::string head;
    std::string body;
};

Reply parse(const std::string& text) {
    Reply reply;
    const auto end = text.find("\r\n\r\n");
    reply.head = text.substr(0, end);
    reply.body = end == std::string::npos ? "" : text.substr(end + 4);
    if (text.starts_with("HTTP/1.1 ")) {
        reply.code = std::stoi(text.substr(9, 3));
    }
    return reply;
}

class Endpoint : public ::testing::Test {
protected:
    void start(std::string with_token = {}, status::Limits limits = {}) {
        snapshots->publish(snapshot);
        status::ServerOptions options;
        options.address = *status::parse_listen_address("127.0.0.1:0");
        options.token = std::move(with_token);
        options.snapshots = snapshots;
        options.events = events;
        options.limits = limits;
        auto started = status::Server::start(std::move(options));
        ASSERT_TRUE(started.ok()) << started.error_text();
        server = std::move(*started);
        ASSERT_NE(server->port(), 0);
    }

    Reply ask(const std::string& request) {
        Client client(server->port());
        EXPECT_TRUE(client.connected());
        EXPECT_TRUE(client.send(request));
        return parse(client.read_all());
    }
    Reply get(const std::string& path, const std::string& headers = {}) {
        return ask("GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + headers + "\r\n");
    }

    status::Snapshot snapshot = [] {
        status::Snapshot s;
        s.version = "9.9.9";
        s.state = "locked";
        s.status_line = "Locked · 25 fps";
        s.live_code = "STAGE-7";
        s.counters = {{"reconnections", "Tries.", 2}};
        return s;
    }();
    std::shared_ptr<status::SnapshotCell> snapshots = std::make_shared<status::SnapshotCell>();
    status::EventSource events;
    std::unique_ptr<status::Server> server;
};

TEST_F(Endpoint, AnswersTheThreeDocumentsAndNothingElse) {
    events = [](std::uint64_t after, std::size_t max) {
        std::vector<status::Event> list;
        for (std::uint64_t n = after + 1; n <= 500 && list.size() < max + 5; ++n) {  // more than asked for
            list.push_back({n, R"({"event":"locked"})"});
        }
        return list;
    };
    start();
    const Reply status = get("/status");
    EXPECT_EQ(status.code, 200);
    EXPECT_THAT(status.head, HasSubstr("Content-Type: application/json"));
    EXPECT_EQ(status.body, status::status_json(snapshot, false)) << "no token: the live code is not told";
    const Reply metrics = get("/metrics");
    EXPECT_EQ(metrics.code, 200);
    EXPECT_THAT(metrics.head, HasSubstr("text/plain; version=0.0.4"));
    EXPECT_EQ(metrics.body, status::metrics_text(snapshot));

    const auto listed = nlohmann::json::parse(get("/events?after=490").body);
    ASSERT_EQ(listed["events"].size(), 10u);
    EXPECT_EQ(listed["events"][0]["number"], 491);
    EXPECT_EQ(listed["next"], 500);
    EXPECT_EQ(nlohmann::json::parse(get("/events").body)["events"].size(), 100u) << "at most 100 an answer";
    EXPECT_EQ(get("/events?after=x").code, 400);

    struct Row {
        std::string request;
        int code;
        std::string body;
    };
    for (const Row& row : {
             Row{"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 404, "not found\n"},
             Row{"GET /status/x HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 404, "not found\n"},
             Row{"POST /status HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nConnection: close\r\n\r\nabc", 405,
                 "method not allowed\n"},
             Row{"DELETE /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 405, "method not allowed\n"},
         }) {
        const Reply reply = ask(row.request);
        EXPECT_EQ(reply.code, row.code) << row.request;
        EXPECT_EQ(reply.body, row.body) << row.request;
    }
    const Reply head = ask("HEAD /status HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(head.code, 200);
    EXPECT_EQ(head.body, "");

    // A new snapshot is what the next request sees.
    snapshot.state = "silent";
    snapshots->publish(snapshot);
    EXPECT_EQ(nlohmann::json::parse(get("/status").body)["state"], "silent");
}

TEST_F(Endpoint, WithATokenEveryRequestNeedsItAndOnlyItsHolderLearnsTheLiveCode) {
    start(token);
    for (const std::string& headers :
         {std::string(), std::string("Authorization: Bearer wrong-token-of-the-same-size\r\n"),
          std::string("Authorization: Bearer ") + token + "x\r\n",
          std::string("Authorization: Basic ") + token + "\r\n",
          std::string("Authorization: bearer ") + token + "\r\n"}) {
        for (const char* path : {"/status", "/metrics", "/events", "/nowhere"}) {
            const Reply reply = get(path, headers);
            EXPECT_EQ(reply.code, 401) << path << " " << headers;
            EXPECT_EQ(reply.body, "unauthorized\n") << "nothing else in the answer";
            EXPECT_THAT(reply.head, HasSubstr("WWW-Authenticate: Bearer"));
            EXPECT_THAT(reply.head + reply.body, ::testing::Not(HasSubstr(token)));
        }
    }
    const std::string good = std::string("Authorization: Bearer ") + token + "\r\n";
    const Reply status = get("/status", good);
    EXPECT_EQ(status.code, 200);
    EXPECT_EQ(nlohmann::json::parse(status.body)["link"]["live_code"], "STAGE-7");
    EXPECT_EQ(get("/nowhere", good).code, 404);
}

TEST_F(Endpoint, OversizedAndMalformedRequestsAreRefused) {
    start();
    const Reply oversized = ask("GET /status HTTP/1.1\r\nHost: x\r\nX-Filler: " + std::string(20000, 'a') +
                                "\r\nConnection: close\r\n\r\n");
    EXPECT_THAT(oversized.code, ::testing::AnyOf(413, 414, 431)) << oversized.head;
    EXPECT_EQ(ask("GET " + std::string(20000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n").code / 100, 4);
    for (const std::string& malformed : {std::string("NONSENSE\r\n\r\n"), std::string("GET /status HTTP/9.9\r\n\r\n"),
                                         std::string("GET /status HTTP/1.1\r\nbroken header\r\n\r\n"),
                                         std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11)}) {
        Client client(server->port());
        ASSERT_TRUE(client.connected());
        client.send(malformed);
        const Reply reply = parse(client.read_all());
        EXPECT_TRUE(reply.code == 0 || reply.code / 100 == 4 || reply.code == 505) << reply.head;
        EXPECT_NE(reply.code, 200);
    }
    EXPECT_EQ(get("/status").code, 200) << "and the endpoint goes on answering";
}

TEST_F(Endpoint, AClientTooSlowToSendItsRequestIsDroppedAndTheConnectionsAreBounded) {
    status::Limits limits;
    limits.connections = 8;
    limits.request_ms = 600;
    start({}, limits);
    // One byte every 100 ms: the request would be whole after some 4 s, long after its 0.6 s.
    Client slow(server->port());
    ASSERT_TRUE(slow.connected());
    const std::string request = "GET /status HTTP/1.1\r\nHost: x\r\n\r\n";
    const auto started = std::chrono::steady_clock::now();
    bool cut = false;
    for (const char c : request) {
        if (!slow.send(std::string_view(&c, 1))) {
            cut = true;
            break;
        }
        if (!slow.read_all(100ms).empty() || slow.closed()) {
            cut = true;
            break;
        }
    }
    const double held_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_TRUE(cut) << "the slow client got its answer";
    EXPECT_LT(held_s, 1.5);

    // Many idle connections at once: beyond the limit they are closed as they come, and the ones held are
    // dropped at their deadline, after which the endpoint answers again.
    std::vector<std::unique_ptr<Client>> idle;
    for (int i = 0; i < 40; ++i) {
        idle.push_back(std::make_unique<Client>(server->port()));
    }
    std::this_thread::sleep_for(1500ms);
    int still_open = 0;
    for (auto& client : idle) {
        client->read_all(10ms);
        still_open += client->closed() ? 0 : 1;
    }
    EXPECT_EQ(still_open, 0) << "every idle connection is dropped by its deadline";
    EXPECT_EQ(get("/status").code, 200);
}

TEST_F(Endpoint, KeepAliveRequestsAreEachAnswered) {
    start();
    Client client(server->port());
    ASSERT_TRUE(client.connected());
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(client.send("GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n"));
        const std::string text = client.read_all(300ms);
        EXPECT_THAT(text, StartsWith("HTTP/1.1 200")) << i << ": " << text;
        EXPECT_THAT(text, ::testing::Not(HasSubstr("Connection: close")));
    }
}

TEST(EndpointStart, APortInUseIsTheStartsError) {
    auto first = status::Server::start({*status::parse_listen_address("127.0.0.1:0"), {}, nullptr, {}, {}});
    ASSERT_TRUE(first.ok());
    const std::string taken = "127.0.0.1:" + std::to_string((*first)->port());
    auto second = status::Server::start({*status::parse_listen_address(taken), {}, nullptr, {}, {}});
    ASSERT_FALSE(second.ok());
    EXPECT_THAT(second.error_text(), HasSubstr("cannot listen on " + taken));
}

}  // namespace
