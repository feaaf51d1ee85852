/*
 * Keeps one instance running per folder and turns each later start into a request to that
 * instance. claim_single_instance decides by a file lock: the holder goes on to listen on a local
 * socket, while a start that finds the lock taken sends one line over that socket through
 * ask_to_raise and reads one line back. On the holder's side the request ends in the callback
 * stored by on_raise_request, which raise_on_request sets to bring the window up. The lock alone
 * decides who is first; the socket only carries the request.
 */
#include "app/shell/single_instance.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <QByteArray>
#include <QElapsedTimer>
#include <QLocalServer>
#include <QLocalSocket>
#include <QQuickWindow>
#include <QStandardPaths>
#include <QString>
#include <QThread>

#include "common/logging.hpp"

namespace app {

namespace {

constexpr const char* lock_name = "TessalineConnector.lock";
constexpr const char* socket_name = "TessalineConnector.socket";
constexpr QByteArrayView raise_request = "raise\n";
constexpr QByteArrayView raised_answer = "raised\n";
// The first start may be between taking the lock and listening; a running one answers within this.
constexpr int answer_wait_ms = 3000;

QString socket_path(const std::filesystem::path& folder) {
    return QString::fromStdString((folder / socket_name).string());
}

// Asks the running instance to show its window; says how that went.
std::string ask_to_raise(const std::filesystem::path& folder) {
    QElapsedTimer waited;
    waited.start();
    QLocalSocket socket;
    // A failed connection is tried again after 50 ms. The time limit is looked at only after a
    // failure, so at least one attempt is made.
    for (;;) {
        socket.connectToServer(socket_path(folder));
        if (socket.waitForConnected(500)) {
            break;
        }
        if (waited.elapsed() > answer_wait_ms) {
            return "it did not answer: " + socket.errorString().toStdString();
        }
        QThread::msleep(50);
    }
    socket.write(raise_request.data(), raise_request.size());
    if (!socket.waitForBytesWritten(answer_wait_ms)) {
        return "it did not answer: " + socket.errorString().toStdString();
    }
    QByteArray answer;
    // Reading goes on until the newline because the answer may arrive in pieces. The 6000 ms limit
    // counts from the first connection attempt, and no new wait starts after it.
    while (!answer.contains('\n') && waited.elapsed() < 2 * answer_wait_ms && socket.waitForReadyRead(answer_wait_ms)) {
        answer += socket.readAll();
    }
    if (answer != raised_answer.toByteArray()) {
        return "it did not answer";
    }
    return "brought its window to the front";
}

}  // namespace

struct SingleInstance::Private {
    int lock_fd = -1;
    QLocalServer server;
    std::function<void()> raise;
};

SingleInstance::SingleInstance() : private_(std::make_unique<Private>()) {}

SingleInstance::~SingleInstance() {
    // The server closes before the lock is let go: closing removes the socket's file, and if the
    // lock went first, a new start could already be listening on the same path and lose its
    // socket.
    private_->server.close();
    if (private_->lock_fd >= 0) {
        ::close(private_->lock_fd);  // releases the lock
    }
}

void SingleInstance::on_raise_request(std::function<void()> raise) { private_->raise = std::move(raise); }

std::filesystem::path instance_folder() {
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && runtime[0] == '/') {
        return runtime;
    }
    // Qt makes this folder (mode 0700) when it is missing.
    return QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation).toStdString();
}

InstanceClaim claim_single_instance(const std::filesystem::path& folder) {
    InstanceClaim claim;
    std::unique_ptr<SingleInstance> instance(new SingleInstance());
    auto& own = *instance->private_;
    const auto lock_path = folder / lock_name;
    // O_CLOEXEC matters for the lock's lifetime: flock belongs to the open file, so a child
    // program that inherited the descriptor would keep the lock after this process ends.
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
        claim.other = ask_to_raise(folder);
        return claim;  // another process holds the lock
    }
    // The lock is ours, so a socket left there belongs to a program that is gone.
    QLocalServer::removeServer(socket_path(folder));
    own.server.setSocketOptions(QLocalServer::UserAccessOption);
    if (!own.server.listen(socket_path(folder))) {
        claim.other = "a later start cannot reach this one: " + own.server.errorString().toStdString();
    }
    // The handlers hold own by reference. It stays valid when instance is moved into the claim,
    // because Private sits on the heap and only the pointer to it moves.
    QObject::connect(&own.server, &QLocalServer::newConnection, &own.server, [&own] {
        while (QLocalSocket* socket = own.server.nextPendingConnection()) {
            QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            QObject::connect(socket, &QLocalSocket::readyRead, socket, [&own, socket] {
                if (socket->bytesAvailable() > 64) {
                    socket->abort();  // not one of ours
                    return;
                }
                // The request may come in pieces, such as "rai" and then "se" with the newline;
                // nothing is consumed until the line is whole, and the next readyRead looks again.
                if (!socket->canReadLine()) {
                    return;
                }
                if (socket->readLine() == raise_request.toByteArray()) {
                    if (own.raise) {
                        own.raise();
                    }
                    socket->write(raised_answer.data(), raised_answer.size());
                }
                socket->disconnectFromServer();
            });
        }
    });
    claim.instance = std::move(instance);
    return claim;
}

void raise_on_request(SingleInstance& instance, ui::WindowHandle window) {
    instance.on_raise_request([window = std::move(window)] {
        const auto shown = window.lock();
        if (!shown) {
            return;
        }
        auto& toolkit_window = shown->quick_window();
        // A hidden window has to be shown before raising it can have an effect.
        toolkit_window.show();
        toolkit_window.raise();
        toolkit_window.requestActivate();
        common::logger(common::target_app)->info("a second start asked for the window; brought it to the front");
    });
}

}  // namespace app
