#pragma once
// What the program tells the service manager that started it (systemd's notify protocol): ready, the
// status in words, stopping, and the watchdog's pings. Outside such a manager (no NOTIFY_SOCKET) every
// call does nothing.

#include <chrono>
#include <optional>
#include <string_view>

namespace service {

// Whether a manager listens (NOTIFY_SOCKET is set).
bool notify_socket_given();

// One notify message ("READY=1", "STATUS=...", "STOPPING=1", "WATCHDOG=1"); does nothing without a manager.
void notify(std::string_view message);

inline void notify_ready() { notify("READY=1"); }
inline void notify_stopping() { notify("STOPPING=1"); }
// The status line's words; a line break would end the field, so it becomes a space.
void notify_status(std::string_view words);

// The watchdog interval the manager asks for (WATCHDOG_USEC, for this process); nullopt when none.
std::optional<std::chrono::microseconds> watchdog_interval();

}  // namespace service
