/*
 * Connects the window, the saved settings, the audio stream and the timecode outputs through cells
 * held by shared pointers. restore_cells creates the cells, seed_window fills the window and
 * creates the list models and outputs, and install_handlers then turns window events into cell
 * writes and saves; they have to run in that order. Stream starts run on the audio worker under a
 * request number, and a result whose number is no longer current is discarded. In the other
 * direction, observe_output reads the cells for the status line. Closures hold copies of Shell,
 * which share the same cells.
 */
#include "app/shell/shell.hpp"

#include <QTimer>

#include <algorithm>
#include <cmath>
#include <utility>

#include "app/shell/output_status.hpp"
#include "common/logging.hpp"
#include "common/untrusted_text.hpp"
#include "live/channels.hpp"
#include "timesync/clock.hpp"

namespace app {

// The members are filled by position, so this list has to follow the order of ShellPorts. The
// empty ones at the end are optional: connect_at_start and the window handlers test
// set_auto_reconnect and stop_sessions before calling them.
ShellPorts system_ports(std::function<void(std::string live_code)> start_session) {
    return ShellPorts{
        [] { return list_output_devices(); },
        [](std::string_view name) { return find_output_device(name); },
        [](const OutputDevice& device, AudioControls controls) {
            return start_audio_stream(device, std::move(controls));
        },
        [](const settings::Settings& record) { record.save(); },
        std::move(start_session),
        {},
        {},
    };
}

void set_output_options(live::OutputOptionsCell& cell, double hold_over_s, double ltc_offset_ms) {
    // The finite check has to come before the clamp, because std::clamp hands NaN back unchanged
    // and llround has no defined result for it. Infinity becomes 0 too, not the maximum.
    const double hold = std::isfinite(hold_over_s) ? std::clamp(hold_over_s, 0.0, settings::max_hold_over_s) : 0.0;
    const double offset = std::isfinite(ltc_offset_ms)
                              ? std::clamp(ltc_offset_ms, -settings::max_ltc_offset_ms, settings::max_ltc_offset_ms)
                              : 0.0;
    // Seconds become whole microseconds and milliseconds become fractional ones: a hold-over of
    // 2.5 s is stored as 2500000, an offset of -12.5 ms as -12500.0. The two stores are
    // independent, so a reader can meet the new hold-over with the old offset.
    cell.hold_over_us.store(static_cast<std::uint64_t>(std::llround(hold * 1e6)), std::memory_order_relaxed);
    cell.offset_us.store(offset * 1e3, std::memory_order_relaxed);
}

// Limits how often a moving gain is written out. `pending` means that the settings record holds a
// gain not yet saved; the trailing timer or shut_down then saves it.
struct GainSaveState {
    std::chrono::steady_clock::time_point last_save{};
    bool pending = false;
    QTimer trailing;
};

void restore_cells(Shell& shell, settings::Settings saved) {
    // Muting is not part of what the handlers save, so the shell starts unmuted whatever the last
    // run did.
    shell.mute_cell = std::make_shared<live::MuteCell>(false);
    // A saved mask of 0 would start silent on every channel; the first channel is the useful default.
    shell.channel_mask_cell = std::make_shared<live::ChannelMaskCell>(saved.channel_mask != 0 ? saved.channel_mask : 1);
    shell.gain_cell = std::make_shared<live::GainCell>(saved.gain);
    shell.output_options = std::make_shared<live::OutputOptionsCell>();
    set_output_options(*shell.output_options, saved.hold_over_s, saved.ltc_offset_ms);
    shell.output_status = std::make_shared<live::OutputStatusCell>();
    shell.stream_slot = std::make_shared<StreamSlot>();
    // The record is moved away here, so the cells above have to take their values from it first.
    shell.settings_cell = std::make_shared<settings::Settings>(std::move(saved));
    shell.audio_worker = std::make_shared<AudioWorker>();
    shell.device_scan = std::make_shared<DeviceScanState>();
    // The number of the latest stream request. Starting and stopping both raise it, which makes
    // results still under way out of date.
    shell.stream_request = std::make_shared<std::atomic<std::uint64_t>>(0);
    shell.restored_device_shown = std::make_shared<std::optional<std::string>>();
    shell.gain_save = std::make_shared<GainSaveState>();
    shell.gain_save->trailing.setSingleShot(true);
}

// Needs the cells of restore_cells and a live state already in shell.live, which both timecode
// outputs are built on.
void seed_window(Shell& shell, ui::Window& window) {
    window.set_tc_live_code(shell.settings_cell->tc_live_code);
    shell.device_list_model = std::make_shared<ui::TextListModel>();
    shell.channel_model = std::make_shared<ui::ToggleListModel>();
    window.set_device_names(shell.device_list_model);
    window.set_channel_toggles(shell.channel_model);
    window.set_muted(shell.mute_cell->load());
    window.set_gain(shell.gain_cell->load());
    window.set_hold_over_s(shell.settings_cell->hold_over_s);
    window.set_auto_reconnect(shell.settings_cell->auto_reconnect);
    window.set_ltc_offset_ms(shell.settings_cell->ltc_offset_ms);
    window.set_artnet_target(shell.settings_cell->artnet_target);
    window.set_mtc_port(shell.settings_cell->mtc_port);
    // The sender has to exist before apply_artnet_target, which uses shell.artnet without a null
    // check.
    shell.artnet = std::make_shared<artnet::Sender>(shell.live, shell.output_options);
    (void)apply_artnet_target(shell, shell.settings_cell->artnet_target, &window);
    // A pointer to a pointer: the outer one is shared by the copies of Shell, so when
    // apply_mtc_port opens or closes the output, all of them see it. The inner one is null while
    // no MIDI output is open.
    shell.mtc = std::make_shared<std::unique_ptr<mtc::JackOutput>>();
    const auto mtc_status = apply_mtc_port(shell, shell.settings_cell->mtc_port);
    window.set_mtc_note(mtc_status ? std::string() : mtc_status.error_text());
    // Comes after the models are created, since the scan's callback captures the device list's
    // pointer as it is now.
    scan_devices(shell);
}

// An empty port closes the output. For any other, an open output is kept and only connected anew,
// and a closed one is opened first. The status returned is that of the step that failed, or
// success.
common::Status apply_mtc_port(const Shell& shell, std::string_view port) {
    auto& output = *shell.mtc;
    if (port.empty()) {
        output.reset();
        return common::success();
    }
    common::Status status = common::success();
    if (!output) {
        auto opened = mtc::JackOutput::open(shell.live, shell.output_options, "TessalineConnector");
        if (opened) {
            output = std::move(opened.value());
        } else {
            status = opened.error();
        }
    }
    if (output) {
        status = output->connect_to(port);
    }
    if (!status) {
        // An output that could not be connected is dropped, so a non-null one means that its last
        // connect succeeded. list_mtc_ports relies on this to tell whether the chosen port still
        // has to be taken.
        output.reset();
        common::logger(common::target_app)->warn("{}", common::printable_ascii(status.error_text(), 400));
    } else {
        common::logger(common::target_app)->info("MIDI timecode to {}", common::printable_ascii(port, 400));
    }
    return status;
}

void list_mtc_ports(const Shell& shell, ui::WindowHandle window) {
    shell.audio_worker->post(
        [] { return mtc::list_midi_inputs(mtc_listing_client); },
        [shell, window = std::move(window)](common::Result<std::vector<std::string>> found) {
            const auto shown = window.lock();
            if (!shown) {
                return;
            }
            // A failed listing empties the list in the window; the chosen port in the settings is
            // not touched.
            shown->set_mtc_ports(found ? *found : std::vector<std::string>{});
            const std::string& port = shell.settings_cell->mtc_port;
            if (!found) {
                // Said only where it keeps a chosen port from playing; with Off it is no fault.
                if (!port.empty()) {
                    shown->set_mtc_note(found.error_text());
                }
                return;
            }
            // A chosen port that was not there (a DAW started later) is taken once it is listed.
            if (!port.empty() && !*shell.mtc && std::find(found->begin(), found->end(), port) != found->end()) {
                const auto status = apply_mtc_port(shell, port);
                shown->set_mtc_note(status ? std::string() : status.error_text());
            }
        });
}

// `window` may be null, and then the note is left out. A refused target ends with the sender set
// to the empty target, yet the caller still gets the first error, not the outcome of that reset.
// An empty target logs nothing on success.
common::Status apply_artnet_target(const Shell& shell, std::string_view target, ui::Window* window) {
    auto status = shell.artnet->set_target(target);
    if (!status) {
        (void)shell.artnet->set_target("");  // the old target is not what the user wants either
        common::logger(common::target_app)->warn("{}", common::printable_ascii(status.error_text(), 256));
    } else if (!target.empty()) {
        common::logger(common::target_app)->info("Art-Net timecode to {}", common::printable_ascii(target, 64));
    }
    if (window) {
        window->set_artnet_note(status ? std::string() : status.error_text());
    }
    return status;
}

// At most one scan is under way. The timer calls this again and again, and without that limit a
// server that hangs would leave one more job in the worker's queue on each tick.
void scan_devices(const Shell& shell) {
    auto& scan = *shell.device_scan;
    const auto now = std::chrono::steady_clock::now();
    if (scan.in_flight) {
        // The server has not answered the last scan: keep the list, and ask no more until it does.
        if (!scan.stall_reported && now - scan.started >= device_scan_period) {
            scan.stall_reported = true;
            common::logger(common::target_app)
                ->warn("the audio server has not answered for {} s; the device list is kept",
                       std::chrono::duration_cast<std::chrono::seconds>(now - scan.started).count());
        }
        return;
    }
    // Set before the job is posted and cleared by both callbacks below. A path that left it set
    // would end scanning for good, as each later call returns early.
    scan.in_flight = true;
    scan.started = now;
    shell.audio_worker->post(
        [list = shell.ports.list_output_devices] { return list(); },
        [model = shell.device_list_model, state = shell.device_scan](common::Result<std::vector<std::string>> texts) {
            state->in_flight = false;
            state->stall_reported = false;
            if (!texts) {  // the list is kept; one line until a scan is answered again
                // exchange yields the old value, so the first failure in a row is logged and those
                // after it are not, until a good scan resets the flag.
                if (!std::exchange(state->failure_reported, true)) {
                    common::logger(common::target_app)->warn("{}", texts.error_text());
                }
                return;
            }
            state->failure_reported = false;
            model->replace_all(*texts);
        },
        [state = shell.device_scan](const std::string& what) {
            state->in_flight = false;  // the list is kept; the next tick asks again
            AudioWorker::log_failed_job(what);
        });
}

std::unique_ptr<ui::RepeatingTimer> start_device_scan(const Shell& shell) {
    // The closure owns a copy of Shell, so the cells and the worker it uses live at least as long
    // as the closure.
    return std::make_unique<ui::RepeatingTimer>(device_scan_period, [shell] { scan_devices(shell); });
}

namespace {

// What a stream request brings back from the audio worker.
struct StreamOutcome {
    // The job met a later request and touched no device; the fields below are then empty.
    bool superseded = false;
    std::optional<OutputDevice> device;                    // empty: no device of that name, or no answer
    std::optional<std::string> lookup_error;               // the audio server did not answer the lookup
    std::optional<common::Result<StartedStream>> started;  // empty: not tried
};

// On the audio worker: finds the device by its text and starts its stream with the shell's cells, unless
// a later request came meanwhile.
std::function<StreamOutcome()> stream_job(const Shell& shell, std::string name, std::uint64_t request) {
    // The closure takes the ports and the cells it needs by copy, so on the worker thread it never
    // reaches into the Shell, which belongs to the UI thread.
    return [ports = shell.ports,
            controls = AudioControls{shell.live, shell.mute_cell, shell.channel_mask_cell, shell.gain_cell,
                                     shell.output_options, shell.output_status},
            latest = shell.stream_request, name = std::move(name), request] {
        StreamOutcome outcome;
        // Choosing devices quickly leaves several jobs queued. If request 5 was made while job 4
        // waited, job 4 sees 5 here and returns before it asks the server anything.
        if (latest->load() != request) {
            outcome.superseded = true;
            return outcome;
        }
        auto found = ports.find_output_device(name);
        if (!found) {
            outcome.lookup_error = found.error_text();
            return outcome;
        }
        outcome.device = std::move(found.value());
        if (outcome.device) {
            // The error is cleared before the start, because a store made afterwards could wipe
            // out an error that the new stream has just reported.
            if (controls.status) {  // what the last stream's error report said is no longer so
                controls.status->stream_error.store(live::OutputStreamError::none, std::memory_order_relaxed);
            }
            outcome.started.emplace(ports.start_audio_stream(*outcome.device, controls));
        }
        return outcome;
    };
}

// Hands a stream to the audio worker to be stopped there: stopping waits on the server too.
void drop_on_worker(const Shell& shell, StreamSlot stream) {
    // Callers pass on whatever the slot held, so an empty one is normal and posts no job.
    if (!stream) {
        return;
    }
    auto doomed = std::make_shared<StreamSlot>(std::move(stream));
    shell.audio_worker->post([doomed]() mutable { doomed.reset(); });
}

// Back on the UI thread: the started stream goes into the slot, unless it was overtaken by a later
// request; yields its channel count.
common::Result<std::size_t> take_into_slot(const Shell& shell, common::Result<StartedStream>& started) {
    if (!started) {
        return started.error();
    }
    const std::size_t channels = started->channel_count;
    // emplace destroys any stream still in the slot, here on the UI thread. start_named_stream has
    // emptied the slot beforehand through stop_stream; restart_saved_device does not, and counts
    // on the slot being empty as restore_cells leaves it.
    shell.stream_slot->emplace(std::move(started->stream));
    return channels;
}

// The second check of the request number, for requests made while the job ran or its result was on
// its way. If stream 4 has started but the number is now 5, stream 4 is handed to drop_on_worker
// and the slot stays as it is. On true the caller has to return without using the outcome.
bool overtaken(const Shell& shell, std::uint64_t request, StreamOutcome& outcome) {
    if (outcome.superseded || shell.stream_request->load() != request) {
        if (outcome.started && outcome.started->ok()) {
            drop_on_worker(shell, StreamSlot(std::move(outcome.started->value().stream)));
        }
        return true;
    }
    return false;
}

}  // namespace

void stop_stream(const Shell& shell) {
    // Raised even when the slot is empty: a start may still be under way on the worker, and its
    // result must not fill the slot after the stop.
    ++*shell.stream_request;
    drop_on_worker(shell, std::exchange(*shell.stream_slot, std::nullopt));
}

// `done` runs on the UI thread once the outcome is known, but not in every case: it is skipped
// when a later request has overtaken this one, and when the job throws, which is only logged.
void start_named_stream(const Shell& shell, std::string name, std::function<void(NamedStream)> done) {
    stop_stream(shell);
    // stop_stream has just raised the number, so this request takes it over without raising it
    // again.
    const std::uint64_t request = shell.stream_request->load();
    shell.audio_worker->post(stream_job(shell, std::move(name), request),
                             [shell, request, done = std::move(done)](StreamOutcome outcome) {
                                 if (overtaken(shell, request, outcome)) {
                                     return;
                                 }
                                 NamedStream named;
                                 named.lookup_error = outcome.lookup_error;
                                 // stream_job sets `started` whenever it sets `device`, so it can
                                 // be read here. display_text and channels are therefore also set
                                 // together, which the caller relies on.
                                 if (outcome.device) {
                                     named.display_text = outcome.device->display_text;
                                     named.channels.emplace(take_into_slot(shell, *outcome.started));
                                 }
                                 done(std::move(named));
                             });
}

void restart_saved_device(Shell& shell, ui::Window& window) {
    const auto& saved_name = shell.settings_cell->device_name;
    if (!saved_name) {
        return;
    }
    // Takes a number of its own, so a device the user picks while this start is under way wins
    // over the saved one.
    const std::uint64_t request = ++*shell.stream_request;
    shell.audio_worker->post(
        stream_job(shell, *saved_name, request), [shell, request, handle = window.handle()](StreamOutcome outcome) {
            if (overtaken(shell, request, outcome)) {
                return;
            }
            if (outcome.lookup_error) {
                common::logger(common::target_app)->error("saved audio stream failed: {}", *outcome.lookup_error);
                return;
            }
            if (!outcome.device) {
                return;  // the device may come back; its name stays saved
            }
            const std::string device_text = outcome.device->display_text;
            const auto started = take_into_slot(shell, *outcome.started);
            if (!started) {
                common::logger(common::target_app)->error("saved audio stream failed: {}", started.error_text());
            } else {
                const std::size_t channels = *started;
                // The limited mask goes to the render side and the toggles but not to the
                // settings: the saved mask stays as it was until the user changes something.
                const std::uint64_t mask = live::clamp_mask_to_device(shell.channel_mask_cell->load(), channels);
                shell.channel_mask_cell->store(mask);
                shell.channel_model->replace_all(live::toggles_for_mask(mask, channels));
            }
            const auto window = handle.lock();
            // Reached after a failed start too, so the window still names the saved device.
            if (device_text.empty() || !window) {
                return;
            }
            const auto& model = *shell.device_list_model;
            // Selects the row only if the device is in the list by now; its name is shown below
            // either way.
            for (int row = 0; row < model.row_count(); ++row) {
                if (model.text(row) == device_text) {
                    window->set_current_device_index(row);
                    break;
                }
            }
            // Shown, not chosen: when the window already watches it, its change must not restart anything.
            *shell.restored_device_shown = device_text;
            // The mark has to be set before this call, because the change handler may run inside
            // it. Without the mark, that handler would stop the stream just put into the slot, set
            // the mask back to 1 and start the device over again.
            window->set_current_device(device_text);
        });
}

namespace {

std::vector<bool> current_toggles(const ui::ToggleListModel& model) {
    std::vector<bool> toggles(static_cast<std::size_t>(model.row_count()));
    for (int row = 0; row < model.row_count(); ++row) {
        toggles[static_cast<std::size_t>(row)] = model.is_on(row);
    }
    return toggles;
}

// Writes the whole record at once and cancels a waiting gain save, which would only write the same
// again. last_save is left alone, as it times the gain saves only.
void save_settings_now(const Shell& shell) {
    shell.gain_save->pending = false;  // the record carries the gain too
    shell.gain_save->trailing.stop();
    shell.ports.save_settings(*shell.settings_cell);
}

// The trailing save of a gain that moved within the interval: the timer holds the state weakly, since
// the state holds the timer.
void connect_trailing_gain_save(const Shell& shell) {
    shell.gain_save->trailing.callOnTimeout([state = std::weak_ptr<GainSaveState>(shell.gain_save),
                                             record = shell.settings_cell, save = shell.ports.save_settings] {
        const auto gain_save = state.lock();
        if (gain_save && gain_save->pending) {
            gain_save->pending = false;
            gain_save->last_save = std::chrono::steady_clock::now();
            // The record is shared with the handlers, so this saves the gain as it is now, not as
            // it was when the timer was started.
            save(*record);
        }
    });
}

// The gain is saved at once when the last save was long enough ago, else once the interval is over.
void save_gain(const Shell& shell) {
    auto& state = *shell.gain_save;
    const auto now = std::chrono::steady_clock::now();
    // Suppose the interval were 500 ms and the gain moved at 0, 100 and 300 ms. The first move is
    // saved at once, the second starts the timer for the remaining 400 ms, and the third finds it
    // running. At 500 ms the value of the third is saved.
    if (now - state.last_save >= gain_save_interval) {
        state.last_save = now;
        save_settings_now(shell);
        return;
    }
    state.pending = true;
    // A running timer is not restarted; otherwise a gain that keeps moving would put off its save
    // for as long as it moves.
    if (!state.trailing.isActive()) {
        state.trailing.start(
            std::chrono::duration_cast<std::chrono::milliseconds>(gain_save_interval - (now - state.last_save)));
    }
}

}  // namespace

void connect_at_start(const Shell& shell) {
    const bool auto_reconnect = shell.settings_cell->auto_reconnect;
    // The preference is passed on before the session starts, and also when it is off. A session is
    // started only if reconnecting is on and a code is saved.
    if (shell.ports.set_auto_reconnect) {
        shell.ports.set_auto_reconnect(auto_reconnect);
    }
    if (auto_reconnect && !shell.settings_cell->tc_live_code.empty()) {
        shell.ports.start_session(shell.settings_cell->tc_live_code);
    }
}

// The handlers copy the Shell as it is now, so the models and outputs of seed_window have to exist
// already: a pointer set later in the original would stay null in the copies. They hold the window
// through its handle, since a window owning handlers that own the window would never be freed.
void install_handlers(const Shell& shell, ui::Window& window) {
    const ui::WindowHandle handle = window.handle();
    connect_trailing_gain_save(shell);

    window.on_try_connect([handle, start_session = shell.ports.start_session] {
        const auto window = handle.lock();
        if (!window) {
            return;
        }
        std::string code = window->tc_live_code();
        if (code.empty()) {
            return;
        }
        start_session(std::move(code));
    });

    window.on_device_changed([handle, shell] {
        const auto window = handle.lock();
        if (!window) {
            return;
        }
        const std::string name = window->current_device();
        // Any change uses up the mark, whether it matches or not. So after the restore has shown a
        // device, choosing another and then the first again starts it as usual.
        const auto restored = std::exchange(*shell.restored_device_shown, std::nullopt);
        if (restored == name) {
            return;  // the restore showed its device; the user chose nothing
        }
        // The old device goes silent before anything else is looked at: its stream is the worker's next job.
        if (name.empty()) {
            // Nothing is saved here, so the settings keep the last device and its mask.
            stop_stream(shell);
            return;
        }
        // Mask 1 is the first channel alone, the same choice the toggles show once the stream has
        // started.
        shell.channel_mask_cell->store(1);
        start_named_stream(shell, name, [shell, name](NamedStream outcome) {
            if (outcome.lookup_error) {
                common::logger(common::target_app)->warn("{}", *outcome.lookup_error);
                return;
            }
            if (!outcome.display_text) {
                common::logger(common::target_app)->warn("device not found: {}", common::loggable_name(name));
                return;
            }
            const auto& started = *outcome.channels;
            if (!started) {
                common::logger(common::target_app)->error("failed to start audio stream: {}", started.error_text());
            } else {
                const std::size_t channels = *started;
                std::vector<bool> toggles(channels, false);
                // A stream may report no channels, and then there is no first toggle to set.
                if (channels > 0) {
                    toggles[0] = true;
                }
                shell.channel_model->replace_all(toggles);
            }
            // Reached when the device was found, even if its stream failed to start, so the choice
            // is kept. A failed lookup or an unknown name returns earlier and leaves the settings
            // alone.
            shell.settings_cell->device_name = name;
            // Read from the cell, not written as 1, because a channel may have been toggled while
            // the stream was starting.
            shell.settings_cell->channel_mask = shell.channel_mask_cell->load();
            save_settings_now(shell);
        });
    });

    window.on_channel_toggled([shell](int index) {
        auto& model = *shell.channel_model;
        model.flip(index);  // an index outside the rows changes nothing, and the mask is still saved
        // Built anew from all the rows, so the cell and the settings agree with what is shown.
        // With all toggles off the mask is 0: silent now, but replaced by the first channel in
        // restore_cells at the next start.
        const std::uint64_t mask = live::mask_from_toggles(current_toggles(model));
        shell.channel_mask_cell->store(mask);
        shell.settings_cell->channel_mask = mask;
        save_settings_now(shell);
    });

    window.on_mute_changed([handle, mute = shell.mute_cell] {
        const auto window = handle.lock();
        if (!window) {
            return;
        }
        mute->store(window->muted(), std::memory_order_seq_cst);
    });

    window.on_gain_changed([shell](float value) {
        shell.gain_cell->store(value);  // the render callback limits it
        shell.settings_cell->gain = value;
        save_gain(shell);
    });

    window.on_hold_over_changed([shell](double seconds) {
        // Limited here as well as in set_output_options, so that the saved record holds the value
        // that plays: -3 is saved as 0.
        shell.settings_cell->hold_over_s =
            std::clamp(std::isfinite(seconds) ? seconds : 0.0, 0.0, settings::max_hold_over_s);
        set_output_options(*shell.output_options, shell.settings_cell->hold_over_s, shell.settings_cell->ltc_offset_ms);
        save_settings_now(shell);
    });

    window.on_ltc_offset_changed([shell](double milliseconds) {
        shell.settings_cell->ltc_offset_ms = std::clamp(std::isfinite(milliseconds) ? milliseconds : 0.0,
                                                        -settings::max_ltc_offset_ms, settings::max_ltc_offset_ms);
        // set_output_options writes both cells, so the unchanged hold-over is passed along with
        // the new offset.
        set_output_options(*shell.output_options, shell.settings_cell->hold_over_s, shell.settings_cell->ltc_offset_ms);
        save_settings_now(shell);
    });

    window.on_artnet_target_changed([handle, shell](std::string target) {
        const auto window = handle.lock();
        // The text is stored before it is tried and saved even if the sender refuses it. The
        // window may be gone by now, in which case a null pointer is passed on and only the note
        // is left out.
        shell.settings_cell->artnet_target = target.substr(0, settings::max_artnet_target_chars);
        (void)apply_artnet_target(shell, shell.settings_cell->artnet_target, window.get());
        save_settings_now(shell);
    });

    window.on_mtc_ports_wanted([handle, shell] { list_mtc_ports(shell, handle); });

    window.on_mtc_port_changed([handle, shell](std::string port) {
        shell.settings_cell->mtc_port = port.substr(0, settings::max_mtc_port_chars);
        const auto status = apply_mtc_port(shell, shell.settings_cell->mtc_port);
        if (const auto window = handle.lock()) {
            window->set_mtc_note(status ? std::string() : status.error_text());
        }
        save_settings_now(shell);
    });

    window.on_auto_reconnect_changed([shell](bool on) {
        shell.settings_cell->auto_reconnect = on;
        if (shell.ports.set_auto_reconnect) {
            shell.ports.set_auto_reconnect(on);
        }
        save_settings_now(shell);
    });

    window.on_disconnect_requested([stop = shell.ports.stop_sessions] {
        if (stop) {
            stop();
        }
    });

    window.on_tc_live_code_changed([handle, shell] {
        const auto window = handle.lock();
        if (!window) {
            return;
        }
        shell.settings_cell->tc_live_code = window->tc_live_code();
        save_settings_now(shell);
    });
}

namespace {

// What the last refresh left behind. `text` and `level_dbfs` spare the window unchanged values,
// while `state_key` belongs to observe_output, which uses it to log each change once.
struct StatusCache {
    std::string text;
    std::string state_key;
    double level_dbfs = 1.0;  // no level is ever this
};

void refresh_status(const Shell& shell, const ui::WindowHandle& handle, StatusCache& cache) {
    const auto window = handle.lock();
    if (!window) {
        return;
    }
    OutputStatusInputs in;
    const OutputStatus status = observe_output(shell, in, cache.state_key);
    if (status.text != cache.text) {
        window->set_status_text(status.text);
        cache.text = status.text;
    }
    const float peak = shell.output_status->take_peak();
    const bool playing =
        in.stream_running && (in.state == live::OutputState::locked || in.state == live::OutputState::holding_over);
    // A peak of 0.5 gives about -6 dBFS. Zero is kept away from log10, which would yield minus
    // infinity, and peaks under 0.00001 stop at the floor of -100. Silence thus gives the same
    // number each time, and the comparison below holds back repeated writes.
    const double level =
        playing && peak > 0.0f ? std::max(20.0 * std::log10(static_cast<double>(peak)), -100.0) : -100.0;
    if (level != cache.level_dbfs) {
        window->set_output_level(level);
        cache.level_dbfs = level;
    }
    // The read-out follows what the LTC plays through a hold-over (the source's timecode, without the offset).
    if (in.state == live::OutputState::holding_over && in.stream_running && in.timeline) {
        // refresh_readouts writes this same text, but only when display_timecode changes, so it
        // does not overwrite this one while that value stands still.
        window->set_timecode_text(live::format_timecode(timecode_at(*in.timeline, in.now_us)));
    }
}

}  // namespace

// Expects `in` freshly made: the targets and the reconnection figures are set only when they apply
// and never cleared, so a reused one would go on showing old ones. The caller keeps last_state_key
// from call to call.
OutputStatus observe_output(const Shell& shell, OutputStatusInputs& in, std::string& last_state_key) {
    in.stream_running = shell.stream_slot && shell.stream_slot->has_value();
    in.state = shell.output_status->load_state();
    in.stream_error = shell.output_status->stream_error.load(std::memory_order_relaxed);
    in.timeline = shell.live->ltc_timeline.load();
    in.now_us = timesync::now_us();
    in.hold_over_us = shell.output_options->hold_over_us.load(std::memory_order_relaxed);
    if (shell.artnet && shell.artnet->playing()) {
        in.artnet_to = shell.artnet->target();
    }
    // The outer pointer is null before seed_window has run, the inner one while no MIDI output is
    // open.
    if (shell.mtc && *shell.mtc && (*shell.mtc)->playing()) {
        in.mtc_to = shell.settings_cell->mtc_port;
    }
    // The next try is worth showing only while no session is connected.
    if (shell.live->link_status.load(std::memory_order_relaxed) !=
        static_cast<std::uint8_t>(live::LinkStatus::Connected)) {
        in.reconnect_attempt = shell.live->reconnect_attempt.load(std::memory_order_relaxed);
        in.reconnect_at_us = shell.live->next_retry_us.load(std::memory_order_relaxed);
    }
    OutputStatus status = describe_output(in);
    // The key leaves out the running seconds, so a hold-over that counts from 1 to 30 s makes one
    // log line, not one per refresh.
    if (status.state_key != last_state_key) {
        common::logger(common::target_app)->info("output: {}", status.text);
        last_state_key = status.state_key;
    }
    return status;
}

std::unique_ptr<ui::RepeatingTimer> start_status_refresh(const Shell& shell, ui::WindowHandle window) {
    return std::make_unique<ui::RepeatingTimer>(
        status_refresh_period,
        [shell, window = std::move(window), cache = StatusCache{}]() mutable { refresh_status(shell, window, cache); });
}

void shut_down(Shell& shell) {
    // A gain still waiting for its timer is saved now, while the settings record and the save port
    // are still there. The null checks let this run on a Shell that was never set up, or a second
    // time.
    if (shell.gain_save && shell.gain_save->pending) {
        save_settings_now(shell);
    }
    if (shell.stream_slot && shell.audio_worker) {
        drop_on_worker(shell, std::exchange(*shell.stream_slot, std::nullopt));
    }
    // This gives up this Shell's references only; a cell that a handler's or timer's copy still
    // holds lives until that copy goes.
    shell = Shell{};  // the worker goes last of all, once its jobs are done or its time is up
}

}  // namespace app
