#pragma once
// The toolkit's start for the window: the process's GUI application object, started without aborting
// when there is no display, and the choice of renderer before any window exists. UI (main) thread only.

#include <memory>
#include <string>
#include <vector>

#include "common/result.hpp"

class QGuiApplication;

namespace ui {

// The toolkit's process-wide state. One per process, created and destroyed on the main thread; it must
// outlive every window.
class Toolkit {
public:
    Toolkit(const Toolkit&) = delete;
    Toolkit& operator=(const Toolkit&) = delete;
    ~Toolkit();

    // The arguments the toolkit did not take for itself (its own are -platform, -display and the like).
    std::vector<std::string> unused_arguments() const;

private:
    explicit Toolkit(std::vector<std::string> arguments);
    friend common::Result<std::unique_ptr<Toolkit>> start_toolkit(std::vector<std::string> arguments);

    // The toolkit keeps argc and argv for its lifetime and removes the options it takes.
    std::vector<std::string> arguments_;
    std::vector<char*> argv_;
    int argc_ = 0;
    std::unique_ptr<QGuiApplication> application_;
};

// The name under which the desktop knows the program: its desktop entry, metainfo and icon.
inline constexpr const char* application_id = "net.tessaline.Connector";

// Starts the toolkit with the program's arguments (after its name), which may carry the toolkit's own
// options. Fails (instead of aborting the process) when no display is configured. Sets the desktop file
// name (so that Wayland shells match the window to its desktop entry and icon) and the window icon.
common::Result<std::unique_ptr<Toolkit>> start_toolkit(std::vector<std::string> arguments = {});

// Selects the hardware-accelerated renderer when an OpenGL context can be made current, else the
// software renderer. The error says why acceleration was not available; the software renderer is then
// already selected. Call before creating a window.
common::Status select_renderer(Toolkit& toolkit);

}  // namespace ui
