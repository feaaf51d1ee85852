#pragma once
// One running program per user. The first start holds a lock in the user's runtime folder and listens on
// a local socket beside it; a later start finds the lock taken, asks the first over the socket to bring
// its window to the front, and ends. A lock left by a crashed program goes with its process.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ui/window.hpp"

namespace app {

class SingleInstance;

struct InstanceClaim {
    // This process is the first: it keeps the claim for its lifetime.
    std::unique_ptr<SingleInstance> instance;
    // Otherwise, what happened to the one that runs ("brought its window to the front", or why not).
    std::string other;
};

// $XDG_RUNTIME_DIR, else the toolkit's per-user runtime folder (made private to the user).
std::filesystem::path instance_folder();

// Claims the single instance in `folder`. A process that cannot take or check the lock at all (no such
// folder, no permission) runs as the first and says why in `other`. Needs the toolkit's application.
InstanceClaim claim_single_instance(const std::filesystem::path& folder);

class SingleInstance {
public:
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // Called on the UI thread when a later start asks for the window.
    void on_raise_request(std::function<void()> raise);

    struct Private;

private:
    friend InstanceClaim claim_single_instance(const std::filesystem::path& folder);
    SingleInstance();
    std::unique_ptr<Private> private_;
};

// A later start's request shows the window, raises it and asks for the focus, and is logged.
void raise_on_request(SingleInstance& instance, ui::WindowHandle window);

}  // namespace app
