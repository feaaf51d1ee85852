/*
 * Both replaced calls describe their data as iovec pieces and put them to one shared check, which
 * consults the stored refusal under a mutex. A yes becomes -1 with EAGAIN; otherwise the arguments
 * go on unchanged.
 */
#include "refused_sends.hpp"

#include <dlfcn.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <mutex>
#include <vector>

namespace link_test {
namespace {

std::mutex refusal_mutex;
SendRefusal refusal;

// The next definition after this binary's: the C library's, or a sanitizer's interceptor before it.
template <class Function>
Function* next_definition(const char* name) {
    return reinterpret_cast<Function*>(dlsym(RTLD_NEXT, name));
}

// A failed query counts as no, so a bad descriptor gets its error from the real call.
bool is_datagram_socket(int fd) {
    int type = 0;
    socklen_t length = sizeof type;
    return getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) == 0 && type == SOCK_DGRAM;
}

bool refused(int fd, const iovec* pieces, std::size_t count) {
    // Held while the refusal runs, so that must neither send nor call refuse_sends_when: the mutex
    // is not recursive.
    std::lock_guard lock(refusal_mutex);
    if (!refusal || !is_datagram_socket(fd)) {
        return false;
    }
    // Joined into one packet: pieces of 20 and 1180 bytes are judged as 1200. The buffer lasts
    // only for this call.
    std::vector<std::uint8_t> packet;
    for (std::size_t i = 0; i < count; ++i) {
        const auto* bytes = static_cast<const std::uint8_t*>(pieces[i].iov_base);
        packet.insert(packet.end(), bytes, bytes + pieces[i].iov_len);
    }
    return refusal(packet);
}

}  // namespace

void refuse_sends_when(SendRefusal refuse) {
    std::lock_guard lock(refusal_mutex);
    refusal = std::move(refuse);
}

}  // namespace link_test

// asio sends one buffer with send and several with sendmsg.
extern "C" ssize_t send(int fd, const void* data, std::size_t size, int flags) {
    const iovec piece{const_cast<void*>(data), size};
    if (link_test::refused(fd, &piece, 1)) {
        errno = EAGAIN;
        return -1;
    }
    // Looked up once; RTLD_NEXT skips this definition, which would otherwise call itself.
    static auto* const next = link_test::next_definition<ssize_t(int, const void*, std::size_t, int)>("send");
    return next(fd, data, size, flags);
}

extern "C" ssize_t sendmsg(int fd, const msghdr* message, int flags) {
    if (message != nullptr && link_test::refused(fd, message->msg_iov, message->msg_iovlen)) {
        errno = EAGAIN;
        return -1;
    }
    static auto* const next = link_test::next_definition<ssize_t(int, const msghdr*, int)>("sendmsg");
    return next(fd, message, flags);
}
