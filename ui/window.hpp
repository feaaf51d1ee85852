#pragma once
// The main window as the rest of the program sees it: its properties, list models and callbacks.
//
// Everything here is for the UI (main) thread only. Order of use at start-up:
//   auto toolkit = ui::start_toolkit(arguments);        // the process's GUI application object
//   ui::select_renderer(**toolkit);                     // before any window exists
//   auto window = ui::create_window(**toolkit);         // fails with the toolkit's error text
//   (*window)->set_...(...); (*window)->on_...(...);    // seed, install handlers
//   (*window)->run();                                   // show, event loop until closed, hide

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/result.hpp"
#include "ui/list_models.hpp"
#include "ui/toolkit.hpp"

class QQmlEngine;
class QQuickWindow;

namespace ui {

class Window;

// A non-owning reference to the window. `lock` gives the window only on the thread that made the
// handle and only while the window exists.
class WindowHandle {
public:
    WindowHandle() = default;
    std::shared_ptr<Window> lock() const;

private:
    friend class Window;
    WindowHandle(std::weak_ptr<Window> window, std::thread::id ui_thread)
        : window_(std::move(window)), ui_thread_(ui_thread) {}

    std::weak_ptr<Window> window_;
    std::thread::id ui_thread_;
};

// The window contract. Setters write the window's properties; a write of the current value does nothing.
// Handlers run on the UI thread; a callback without a handler does nothing; installing replaces the
// previous handler.
class Window : public std::enable_shared_from_this<Window> {
public:
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;
    ~Window();

    std::string tc_live_code() const;
    void set_tc_live_code(std::string_view code);
    int current_device_index() const;
    void set_current_device_index(int index);
    std::string current_device() const;
    void set_current_device(std::string_view name);
    float gain() const;
    void set_gain(float gain);
    bool muted() const;
    void set_muted(bool muted);
    std::string timecode_text() const;
    void set_timecode_text(std::string_view text);
    int connection_status() const;
    void set_connection_status(int status);
    int frame_rate() const;
    void set_frame_rate(int fps);
    // One short plain-text line on what the outputs do and why.
    std::string status_text() const;
    void set_status_text(std::string_view text);
    // The decoder on the output reads what the timeline says: the status line shows its mark.
    bool output_verified() const;
    void set_output_verified(bool verified);
    // The output's report (counters and the last events), shown by a click on the status line.
    std::string report_text() const;
    void set_report_text(std::string_view text);
    // The link behind the status line in one or two short lines (round trip, jitter, lost and late, the
    // grade; the delay taken out), shown on a hover over the status line and at the head of the report.
    std::string link_details() const;
    void set_link_details(std::string_view text);
    // Peak level in dBFS rendered on the selected channels over the last refresh; -100 or lower = nothing.
    double output_level() const;
    void set_output_level(double dbfs);
    // Options panel: hold-over in seconds (0 = off), automatic reconnection, output offset in milliseconds;
    // the panel's ranges, lengths and first values are settings/option_limits.hpp's, through the markup's
    // OptionLimits singleton. Program writes never invoke the ..._changed handlers.
    double hold_over_s() const;
    void set_hold_over_s(double seconds);
    bool auto_reconnect() const;
    void set_auto_reconnect(bool enabled);
    double ltc_offset_ms() const;
    void set_ltc_offset_ms(double milliseconds);
    // When the timecode stops: the LTC repeats its last frame (true) or falls silent.
    bool stopped_output_still() const;
    void set_stopped_output_still(bool still);
    // How 29.97 timecode is counted, in the settings file's form: "auto", "yes" (drop-frame) or "no".
    std::string drop_frame() const;
    void set_drop_frame(std::string_view choice);
    // Where Art-Net timecode goes (empty = off), and one line under it: what is wrong with it, or "".
    std::string artnet_target() const;
    void set_artnet_target(std::string_view target);
    std::string artnet_note() const;
    void set_artnet_note(std::string_view note);
    // MIDI timecode: the MIDI inputs found (the panel offers them, "Off", and the chosen port even when it
    // is not among them), the chosen one (empty = off), and one line on what is wrong, or "".
    std::vector<std::string> mtc_ports() const;
    void set_mtc_ports(const std::vector<std::string>& ports);
    std::string mtc_port() const;
    void set_mtc_port(std::string_view port);
    std::string mtc_note() const;
    void set_mtc_note(std::string_view note);
    // Where the status endpoint listens (empty = off), and one line under it: where it answers, or what
    // is wrong.
    std::string status_listen() const;
    void set_status_listen(std::string_view listen);
    std::string status_note() const;
    void set_status_note(std::string_view note);
    // What the LTC's user bits carry, in the settings file's form ("off", "date:+0100"), and one line under
    // it: why a choice was refused, or "".
    std::string user_bits() const;
    void set_user_bits(std::string_view text);
    std::string user_bits_note() const;
    void set_user_bits_note(std::string_view note);
    // Whether the network's one-way delay is taken out of the timeline.
    bool compensate_network_delay() const;
    void set_compensate_network_delay(bool enabled);

    // The drop-down and the channel grid follow the model's resets and row changes from now on. The
    // window keeps a reference to the model.
    void set_device_names(std::shared_ptr<TextListModel> model);
    const std::shared_ptr<TextListModel>& device_names() const { return device_names_; }
    void set_channel_toggles(std::shared_ptr<ToggleListModel> model);
    const std::shared_ptr<ToggleListModel>& channel_toggles() const { return channel_toggles_; }

    // Called directly from the user's action.
    void on_try_connect(std::function<void()> handler);
    void on_channel_toggled(std::function<void(int index)> handler);
    void on_gain_changed(std::function<void(float value)> handler);
    void on_hold_over_changed(std::function<void(double seconds)> handler);
    void on_auto_reconnect_changed(std::function<void(bool enabled)> handler);
    void on_stopped_output_changed(std::function<void(bool still)> handler);
    // The user chose how 29.97 timecode is counted ("auto", "yes" or "no").
    void on_drop_frame_changed(std::function<void(std::string choice)> handler);
    void on_ltc_offset_changed(std::function<void(double milliseconds)> handler);
    void on_compensate_network_delay_changed(std::function<void(bool enabled)> handler);
    // The user finished editing the Art-Net target (Enter, or the field lost focus with a new text).
    void on_artnet_target_changed(std::function<void(std::string target)> handler);
    // The user chose a MIDI port in the panel ("" for Off).
    void on_mtc_port_changed(std::function<void(std::string port)> handler);
    // The user finished editing the status endpoint's address.
    void on_status_listen_changed(std::function<void(std::string listen)> handler);
    // The panel opens: a fresh list of MIDI inputs is wanted (set_mtc_ports).
    void on_mtc_ports_wanted(std::function<void()> handler);
    // The user finished editing the user bits (Enter, or the field lost focus with a new text).
    void on_user_bits_changed(std::function<void(std::string text)> handler);
    void on_disconnect_requested(std::function<void()> handler);
    // The report opens (set_report_text with a fresh one), and the user asks its counters to start again.
    void on_report_wanted(std::function<void()> handler);
    void on_report_reset_requested(std::function<void()> handler);
    // Called from the event loop after the property's value changed (see ChangeWatch in window.cpp):
    // several changes before the loop turns give one call; values set before `run` give none.
    void on_mute_changed(std::function<void()> handler);
    void on_tc_live_code_changed(std::function<void()> handler);
    void on_device_changed(std::function<void()> handler);

    WindowHandle handle();

    // Shows the window, runs the event loop until the window is closed, hides it.
    common::Status run();

    // The toolkit window, for tests and measurements.
    QQuickWindow& quick_window() { return *root_; }

    struct Private;

private:
    friend common::Result<std::shared_ptr<Window>> create_window(Toolkit& toolkit, std::string_view markup);
    Window();

    std::unique_ptr<QQmlEngine> engine_;
    std::unique_ptr<QQuickWindow> root_;
    std::unique_ptr<Private> private_;
    std::shared_ptr<TextListModel> device_names_;
    std::shared_ptr<ToggleListModel> channel_toggles_;
    std::thread::id ui_thread_;
};

inline constexpr std::string_view window_markup = "import Tessaline.Ui\nApp {}\n";

// Builds the window with its defaults, the read-out font registered and the dark palette in force.
// Fails with the toolkit's error text when the window cannot be created, and names the first property or
// signal of the window contract that `markup` lacks (tests pass other markup to see that check).
common::Result<std::shared_ptr<Window>> create_window(Toolkit& toolkit, std::string_view markup = window_markup);

// Registers the embedded "7-Segment" font with the toolkit (create_window does this).
common::Status register_readout_font();

// The toolkit's import path under which the window's module is found (for test engines).
inline constexpr const char* qml_import_path = "qrc:/qt/qml";

}  // namespace ui
