#pragma once
// One running program per user. The first start holds a lock in the user's runtime folder and listens on
// a local socket beside it; a later start finds the lock taken, asks the first over the socket to bring
// its window to the front, and ends. A lock left by a crashed program goes with its process; one held by
// a program that does not answer (ending, or hung) is waited for a bounded time.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/result.hpp"

namespace app {

class SingleInstance;

struct InstanceClaim {
    // This process is the first: it keeps the claim until the window closes. With `other` set it runs
    // without the check, and `other` says why.
    std::unique_ptr<SingleInstance> instance;
    // Otherwise another one runs: `answered` when it brought its window to the front ("brought its window
    // to the front" in `other`), else it held the lock without answering for the whole wait, and `other`
    // says so, or the first runs without a window and `other` says that: this start has no window to
    // show and fails.
    bool answered = false;
    std::string other;
};

// The folder of the lock and the socket: $XDG_RUNTIME_DIR, else /run/user/<uid>, and only when it is an
// absolute path to a folder of the user's own that no one else may enter (mode 0700 or stricter); never
// the shared /tmp. The error says why there is none.
common::Result<std::filesystem::path> instance_folder();

// How long a later start waits for the lock of a program that holds it but does not answer.
inline constexpr int lock_wait_ms = 10000;

// Claims the single instance in `folder`. Without a folder, or when the lock cannot be taken or checked
// at all (no permission), the process runs as the first and says why in `other`. Needs the toolkit's
// application.
InstanceClaim claim_single_instance(const common::Result<std::filesystem::path>& folder);

class SingleInstance {
public:
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // Called on the UI thread when a later start asks for the window.
    void on_raise_request(std::function<void()> raise);
    // This instance has no window: a later start is told so (and ends) instead of raising one.
    void serve_without_window();

    struct Private;

private:
    friend InstanceClaim claim_single_instance(const common::Result<std::filesystem::path>& folder);
    SingleInstance();
    std::unique_ptr<Private> private_;
};

}  // namespace app
