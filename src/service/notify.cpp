#include "service/notify.hpp"

#include <cstdlib>
#include <string>

#include <systemd/sd-daemon.h>

namespace service {

bool notify_socket_given() {
    const char* socket = std::getenv("NOTIFY_SOCKET");
    return socket && *socket;
}

void notify(std::string_view message) {
    if (!notify_socket_given()) {
        return;
    }
    // A manager that went away cannot be told anything more; the program plays on regardless.
    (void)sd_notify(0, std::string(message).c_str());
}

void notify_status(std::string_view words) {
    std::string message = "STATUS=";
    for (const char c : words) {
        message += c == '\n' ? ' ' : c;
    }
    notify(message);
}

std::optional<std::chrono::microseconds> watchdog_interval() {
    std::uint64_t usec = 0;
    if (sd_watchdog_enabled(0, &usec) <= 0 || usec == 0) {
        return std::nullopt;
    }
    return std::chrono::microseconds(usec);
}

}  // namespace service
