#include "app/core/single_instance.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QByteArray>
#include <QElapsedTimer>
#include <QLocalServer>
#include <QLocalSocket>
#include <QString>
#include <QThread>
#include <QTimer>

#include "common/logging.hpp"

namespace app {

namespace {

constexpr const char* lock_name = "TessalineConnector.lock";
constexpr const char* socket_name = "TessalineConnector.socket";
constexpr QByteArrayView raise_request = "raise\n";
constexpr QByteArrayView raised_answer = "raised\n";
// The answer of a first start that runs without a window: there is nothing to bring to the front.
constexpr QByteArrayView headless_answer = "headless\n";
// The first start may be between taking the lock and listening; a running one answers within this.
constexpr int answer_wait_ms = 3000;
// A connection that has not sent its line by then is not a later start of this program: it goes.
constexpr int line_wait_ms = 2000;
// More unread bytes than any request of ours holds: not a later start of this program.
constexpr qint64 max_request_bytes = 64;

QString socket_path(const std::filesystem::path& folder) {
    return QString::fromStdString((folder / socket_name).string());
}

struct RaiseAnswer {
    bool raised = false;
    std::string how;
    bool headless = false;  // it answered, and has no window
};

// Asks the running instance to show its window; says how that went.
RaiseAnswer ask_to_raise(const std::filesystem::path& folder) {
    QElapsedTimer waited;
    waited.start();
    QLocalSocket socket;
    for (;;) {
        socket.connectToServer(socket_path(folder));
        if (socket.waitForConnected(500)) {
            break;
        }
        if (waited.elapsed() > answer_wait_ms) {
            return {false, "it did not answer: " + socket.errorString().toStdString()};
        }
        QThread::msleep(50);
    }
    socket.write(raise_request.data(), raise_request.size());
    if (!socket.waitForBytesWritten(answer_wait_ms)) {
        return {false, "it did not answer: " + socket.errorString().toStdString()};
    }
    QByteArray answer;
    while (!answer.contains('\n') && waited.elapsed() < 2 * answer_wait_ms && socket.waitForReadyRead(answer_wait_ms)) {
        answer += socket.readAll();
    }
    if (answer == headless_answer.toByteArray()) {
        return {false, "it runs without a window (--headless); stop that one first", true};
    }
    if (answer != raised_answer.toByteArray()) {
        return {false, "it did not answer"};
    }
    return {true, "brought its window to the front"};
}

// Takes the lock once its holder lets go, trying for at most `wait_ms`.
bool lock_within(int fd, int wait_ms) {
    QElapsedTimer waited;
    waited.start();
    while (waited.elapsed() < wait_ms) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            return true;
        }
        QThread::msleep(100);
    }
    return ::flock(fd, LOCK_EX | LOCK_NB) == 0;
}

// Whether `folder` may hold the lock and the socket: its own user's, closed to everyone else.
common::Result<std::filesystem::path> private_folder(const std::filesystem::path& folder, const char* origin) {
    const std::string named = std::string(origin) + " \"" + folder.string() + "\"";
    if (!folder.is_absolute()) {
        return common::Error{named + " is not an absolute path"};
    }
    const auto normal = folder.lexically_normal();
    if (normal == "/tmp" || normal == "/tmp/" || normal == "/var/tmp" || normal == "/var/tmp/") {
        return common::Error{named + " is the shared temporary folder"};
    }
    struct stat status {};
    if (::lstat(folder.c_str(), &status) != 0) {
        return common::Error{named + ": " + std::strerror(errno)};
    }
    if (!S_ISDIR(status.st_mode)) {
        return common::Error{named + " is not a folder"};
    }
    if (status.st_uid != ::geteuid()) {
        return common::Error{named + " belongs to another user"};
    }
    if ((status.st_mode & 077) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(status.st_mode & 07777));
        return common::Error{named + " is open to other users (mode " + mode + ")"};
    }
    return folder;
}

}  // namespace

struct SingleInstance::Private {
    int lock_fd = -1;
    QLocalServer server;
    std::function<void()> raise;
    bool headless = false;
};

SingleInstance::SingleInstance() : private_(std::make_unique<Private>()) {}

SingleInstance::~SingleInstance() {
    private_->server.close();
    if (private_->lock_fd >= 0) {
        ::close(private_->lock_fd);  // releases the lock
    }
}

void SingleInstance::on_raise_request(std::function<void()> raise) { private_->raise = std::move(raise); }

void SingleInstance::serve_without_window() { private_->headless = true; }

common::Result<std::filesystem::path> instance_folder() {
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && runtime[0] != '\0') {
        return private_folder(runtime, "XDG_RUNTIME_DIR");
    }
    const auto per_user = std::filesystem::path("/run/user") / std::to_string(::geteuid());
    if (auto folder = private_folder(per_user, "the runtime folder")) {
        return folder;
    }
    return common::Error{"XDG_RUNTIME_DIR is not set and " + per_user.string() + " is not a private folder"};
}

InstanceClaim claim_single_instance(const common::Result<std::filesystem::path>& usable) {
    InstanceClaim claim;
    std::unique_ptr<SingleInstance> instance(new SingleInstance());
    if (!usable) {
        claim.other = usable.error_text();
        claim.instance = std::move(instance);
        return claim;
    }
    const auto& folder = *usable;
    auto& own = *instance->private_;
    const auto lock_path = folder / lock_name;
    own.lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (own.lock_fd < 0) {
        claim.other = "no instance lock at " + lock_path.string() + ": " + std::strerror(errno);
        claim.instance = std::move(instance);
        return claim;
    }
    if (::flock(own.lock_fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK) {
            claim.other = "no instance lock at " + lock_path.string() + ": " + std::strerror(errno);
            claim.instance = std::move(instance);
            return claim;
        }
        auto asked = ask_to_raise(folder);
        if (asked.raised || asked.headless) {
            claim.answered = asked.raised;
            claim.other = std::move(asked.how);
            return claim;
        }
        // It holds the lock but does not answer: it is ending, or hung. Once it lets go this start is
        // the first; a start that ends with no window while none is shown helps no one.
        if (!lock_within(own.lock_fd, lock_wait_ms)) {
            claim.other = asked.how + ", and still held the lock after " + std::to_string(lock_wait_ms / 1000) + " s";
            return claim;
        }
        common::logger(common::target_app)
            ->info("the program that held the one-instance lock ended without answering; this one runs in its place");
    }
    // The lock is ours, so a socket left there belongs to a program that is gone.
    QLocalServer::removeServer(socket_path(folder));
    own.server.setSocketOptions(QLocalServer::UserAccessOption);
    if (!own.server.listen(socket_path(folder))) {
        claim.other = "a later start cannot reach this one: " + own.server.errorString().toStdString();
    }
    QObject::connect(&own.server, &QLocalServer::newConnection, &own.server, [&own] {
        while (QLocalSocket* socket = own.server.nextPendingConnection()) {
            QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            // Anyone of this user may connect; one that never completes its line is not left open.
            QTimer::singleShot(line_wait_ms, socket, [socket] { socket->abort(); });
            QObject::connect(socket, &QLocalSocket::readyRead, socket, [&own, socket] {
                if (socket->bytesAvailable() > max_request_bytes) {
                    socket->abort();  // not one of ours
                    return;
                }
                if (!socket->canReadLine()) {
                    return;
                }
                if (socket->readLine() == raise_request.toByteArray()) {
                    if (own.headless) {
                        common::logger(common::target_app)
                            ->info("a second start was turned away: this one runs without a window");
                        socket->write(headless_answer.data(), headless_answer.size());
                    } else {
                        if (own.raise) {
                            own.raise();
                        }
                        socket->write(raised_answer.data(), raised_answer.size());
                    }
                }
                socket->disconnectFromServer();
            });
        }
    });
    claim.instance = std::move(instance);
    return claim;
}

}  // namespace app
