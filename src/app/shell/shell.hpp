#pragma once
// The window's half of the application: its list models, the restore of the user's last device into the
// window, the device scan, the window's handlers and its refreshes, over the floor both front ends play
// through (app/core/playout.hpp). UI thread only.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/core/playout.hpp"
#include "app/core/single_instance.hpp"
#include "app/shell/readout_refresh.hpp"
#include "ui/list_models.hpp"
#include "ui/repeating_timer.hpp"
#include "ui/window.hpp"

namespace app {

// The UI thread's side of the device scan: one scan at a time, and one log line when the server takes
// longer than a scan period to answer.
struct DeviceScanState {
    bool in_flight = false;
    std::chrono::steady_clock::time_point started;
    bool stall_reported = false;
    // A scan the server did not answer was logged; the next one that succeeds clears it.
    bool failure_reported = false;
};

// The device list: scans on the audio worker into the window's model.
struct DeviceScan {
    std::shared_ptr<AudioWorker> worker;
    std::function<common::Result<std::vector<std::string>>()> list_output_devices;
    std::shared_ptr<ui::TextListModel> model;
    std::shared_ptr<DeviceScanState> state;
};

// Every cell of the window's run: the floor's, and the window's models and restored device.
struct Shell : Playout {
    DeviceScan scan;
    std::shared_ptr<ui::ToggleListModel> channel_model;
    // The device text the restore showed after the event loop had started; its change is no choice.
    std::shared_ptr<std::optional<std::string>> restored_device_shown;
};

inline constexpr std::chrono::seconds device_scan_period{5};
// With the window: what is learnt is remembered and saved, looked at every second while the timer lives.
std::unique_ptr<ui::RepeatingTimer> start_drop_frame_memory(const Shell& shell);

// Every cell, ready, as make_playout makes them, with the empty models.
Shell make_shell(settings::Settings saved, std::shared_ptr<live::LiveTimecodeState> live_state, PlayoutPorts ports);
// After the window exists: the saved live code, the two models, mute, gain and the options, the Art-Net
// sender on the saved target and the MIDI output on the saved port; the device list follows from the
// audio worker.
void seed_window(const Shell& shell, ui::Window& window);
// The Art-Net sender follows `target`, as the floor's apply_artnet_target does; the error is also shown
// under the panel's field when a window is given.
common::Status apply_artnet_target(artnet::Sender& sender, std::string_view target, ui::Window* window);
// The MIDI inputs the JACK server has, listed on the JACK worker into the window's options panel; no
// server: an empty list, and the reason under it while a port is chosen. A chosen port that could not be reached is
// taken once it is listed.
void list_mtc_ports(const TimecodeOutputs& outputs, std::shared_ptr<const settings::Settings> record,
                    ui::WindowHandle window);
// With the window: every `mtc_watch_period` while a chosen MIDI port does not play, the JACK server is asked
// for its inputs on the JACK worker (a server that hangs never holds up the window), and the port is taken
// once it is listed; a lost server's output is dropped first. While the returned timer lives.
std::unique_ptr<ui::RepeatingTimer> start_mtc_watch(const Shell& shell, ui::WindowHandle window);
inline constexpr std::chrono::milliseconds mtc_watch_period{2000};
// One device scan on the audio worker, unless one is still under way; its list replaces the model's rows.
void scan_devices(const DeviceScan& scan);
// After the refresh timer: a device scan every 5 s while the returned timer lives.
std::unique_ptr<ui::RepeatingTimer> start_device_scan(DeviceScan scan);
// Then the saved device's stream (started on the audio worker) into the stream slot, with the saved mask
// fitted to it.
void restart_saved_device(const Shell& shell, ui::Window& window);
// The window's handlers, each holding only the cells it uses.
void install_handlers(const Shell& shell, ui::Window& window);
// The status line, the level meter and, while the LTC holds over, the read-out, every
// status_refresh_period; a change of the output's state is one log line.
std::unique_ptr<ui::RepeatingTimer> start_status_refresh(OutputWatch watch, ui::WindowHandle window);
// At the end: as the floor's shut_down, with the window's models.
void shut_down(Shell& shell);
// A later start's request shows the window, raises it and asks for the focus, and is logged.
void raise_on_request(SingleInstance& instance, ui::WindowHandle window);

}  // namespace app
