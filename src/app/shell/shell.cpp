/*
 * Connects the window to the playout: it builds the shell, fills the window from the saved
 * settings, turns user changes into live cells, output requests and saves, and runs the timers
 * that keep devices, MIDI port and status current. make_shell comes first, since the other steps
 * copy shared pieces out of the Shell it returns. Calls that wait on an audio server are posted to
 * a worker, and their results are handled later on the UI thread, where the window, the settings
 * record and the request state are looked at again before anything is changed.
 */
#include "app/shell/shell.hpp"

#include <QQuickWindow>

#include <algorithm>
#include <cmath>
#include <utility>

#include "common/logging.hpp"
#include "common/untrusted_text.hpp"
#include "live/channels.hpp"
#include "timesync/clock.hpp"

namespace app {

namespace {

// The outcome of a MIDI port's request, under the panel's field.
MtcDone mtc_note_setter(ui::WindowHandle window) {
    // Success gives an empty text, which clears the note an earlier failure left. The window is
    // locked only when the outcome arrives, as it may have closed since the request.
    return [window = std::move(window)](const common::Status& status) {
        if (const auto shown = window.lock()) {
            shown->set_mtc_note(status ? std::string() : status.error_text());
        }
    };
}

}  // namespace

Shell make_shell(settings::Settings saved, std::shared_ptr<live::LiveTimecodeState> live_state, PlayoutPorts ports) {
    // Taken out before `ports` is moved into make_playout; afterwards the listing function could
    // no longer be read from it.
    auto list_output_devices = std::move(ports.list_output_devices);
    Shell shell;
    // Fills only the Playout part of the shell. The scan below copies audio_worker from that part,
    // so this assignment has to come first.
    static_cast<Playout&>(shell) = make_playout(std::move(saved), std::move(live_state), std::move(ports));
    shell.scan = {shell.audio_worker, std::move(list_output_devices), std::make_shared<ui::TextListModel>(),
                  std::make_shared<DeviceScanState>()};
    shell.channel_model = std::make_shared<ui::ToggleListModel>();
    // The name restart_saved_device last put in the window, shared with the device-change handler
    // so that it can tell a restored device from a chosen one. Empty means that no restore is
    // waiting to be recognised.
    shell.restored_device_shown = std::make_shared<std::optional<std::string>>();
    return shell;
}

// Most fields come from the saved record, but mute and gain are read from the live cells, so the
// controls show what the render side is using. The Art-Net target, the MIDI port and the status
// endpoint are also applied here, each with its outcome going to its own note.
void seed_window(const Shell& shell, ui::Window& window) {
    const settings::Settings& saved = *shell.saves.record;
    window.set_tc_live_code(saved.tc_live_code);
    window.set_device_names(shell.scan.model);
    window.set_channel_toggles(shell.channel_model);
    window.set_muted(shell.cells.mute->load());
    window.set_gain(shell.cells.gain->load());
    window.set_hold_over_s(saved.hold_over_s);
    window.set_auto_reconnect(saved.auto_reconnect);
    window.set_ltc_offset_ms(saved.ltc_offset_ms);
    window.set_stopped_output_still(saved.stopped_output == settings::StoppedOutput::still);
    window.set_artnet_target(saved.artnet_target);
    window.set_mtc_port(saved.mtc_port);
    window.set_user_bits(saved.user_bits);
    window.set_compensate_network_delay(saved.compensate_network_delay);
    window.set_drop_frame(settings::drop_frame_text(saved.drop_frame));
    (void)apply_artnet_target(*shell.outputs.artnet, saved.artnet_target, &window);
    apply_mtc_port(shell.outputs, saved.mtc_port, mtc_note_setter(window.handle()));
    window.set_status_listen(saved.status_listen);
    const auto endpoint = apply_status_listen(*shell.status_endpoint, saved.status_listen, saved.status_token);
    window.set_status_note(endpoint ? std::string() : endpoint.error_text());
    // Only asks for the list: the names arrive later, through the model handed to the window
    // above.
    scan_devices(shell.scan);
}

// The listing waits on the JACK server, so it runs on the JACK worker and the rest follows on the
// UI thread. The record is shared, not copied, so the port compared is the one chosen when the
// answer arrives, not when the list was asked for.
void list_mtc_ports(const TimecodeOutputs& outputs, std::shared_ptr<const settings::Settings> record,
                    ui::WindowHandle window) {
    outputs.jack_worker->post([] { return mtc::list_midi_inputs(mtc_listing_client); },
                              [outputs, record = std::move(record),
                               window = std::move(window)](common::Result<std::vector<std::string>> found) {
                                  const auto shown = window.lock();
                                  if (!shown) {
                                      return;
                                  }
                                  // A failed listing empties the choices instead of leaving ports
                                  // that may no longer exist.
                                  shown->set_mtc_ports(found ? *found : std::vector<std::string>{});
                                  const std::string& port = record->mtc_port;
                                  if (!found) {
                                      // Said only where it keeps a chosen port from playing; with Off it is no fault.
                                      if (!port.empty()) {
                                          shown->set_mtc_note(found.error_text());
                                      }
                                      return;
                                  }
                                  // A chosen port that was not there (a DAW started later) is taken once it is listed.
                                  if (!port.empty() && !*outputs.mtc && !mtc_request_pending(outputs) &&
                                      std::find(found->begin(), found->end(), port) != found->end()) {
                                      apply_mtc_port(outputs, port, mtc_note_setter(window));
                                  }
                              });
}

// Checks once a second whether the live link has taught the record something about drop-frame, and
// writes the settings only when remember_drop_frame reports a change, so a steady link causes no
// saves.
std::unique_ptr<ui::RepeatingTimer> start_drop_frame_memory(const Shell& shell) {
    return std::make_unique<ui::RepeatingTimer>(std::chrono::seconds(1),
                                                [live = shell.cells.live, saves = shell.saves] {
                                                    if (remember_drop_frame(*live, *saves.record)) {
                                                        saves.save(*saves.record);
                                                    }
                                                });
}

// Brings a chosen MIDI port back without the user's help. Each tick first drops an output that was
// lost, then, if nothing plays and nothing is under way, lists the ports on the JACK worker and
// requests the chosen one once it appears in the list. With no port chosen the tick ends before
// any listing.
std::unique_ptr<ui::RepeatingTimer> start_mtc_watch(const Shell& shell, ui::WindowHandle window) {
    auto listing = std::make_shared<bool>(false);  // one listing at a time: a hung server gets no queue
    return std::make_unique<ui::RepeatingTimer>(mtc_watch_period, [outputs = shell.outputs, record = shell.saves.record,
                                                                   window = std::move(window), listing] {
        const std::string& port = record->mtc_port;
        if (drop_lost_mtc_output(outputs, port)) {
            if (const auto shown = window.lock()) {
                shown->set_mtc_note("MIDI timecode: the JACK server went away");
            }
        }
        // An output that exists but has lost its connection counts as not playing, so having an
        // object in the slot is not enough to stop the watch.
        const auto plays = [&outputs] { return *outputs.mtc && (*outputs.mtc)->connected(); };
        if (port.empty() || plays() || *listing || mtc_request_pending(outputs)) {
            return;
        }
        *listing = true;
        outputs.jack_worker->post([] { return mtc::list_midi_inputs(mtc_listing_client); },
                                  [outputs, record, window, listing](common::Result<std::vector<std::string>> found) {
                                      *listing = false;
                                      const std::string& wanted = record->mtc_port;
                                      // The conditions of the tick are tested again, because the
                                      // user may have changed the port or started a request while
                                      // the listing waited. If the tick saw port A and the user
                                      // has since chosen B, it is B that is looked up in the list.
                                      if (!found || wanted.empty() || (*outputs.mtc && (*outputs.mtc)->connected()) ||
                                          mtc_request_pending(outputs) ||
                                          std::find(found->begin(), found->end(), wanted) == found->end()) {
                                          return;
                                      }
                                      apply_mtc_port(outputs, wanted, mtc_note_setter(window));
                                  });
    });
}

// Adds the window's note to the two-argument overload. A null window is allowed: the target is
// still applied and the caller still gets the status.
common::Status apply_artnet_target(artnet::Sender& sender, std::string_view target, ui::Window* window) {
    auto status = apply_artnet_target(sender, target);
    if (window) {
        window->set_artnet_note(status ? std::string() : status.error_text());
    }
    return status;
}

// Asks the audio worker for the device list, one scan at a time. `in_flight` is set here and
// cleared by whichever callback ends the job, so ticks during a slow scan post nothing and a hung
// server does not gather a queue.
void scan_devices(const DeviceScan& scan) {
    auto& state = *scan.state;
    const auto now = std::chrono::steady_clock::now();
    if (state.in_flight) {
        // The server has not answered the last scan: keep the list, and ask no more until it does.
        if (!state.stall_reported && now - state.started >= device_scan_period) {
            // One warning for each stalled scan, however many ticks pass. The age is measured from
            // `started`, which is set only when a scan is posted, so it covers the whole wait and
            // not just the time since the last tick.
            state.stall_reported = true;
            common::logger(common::target_app)
                ->warn("the audio server has not answered for {} s; the device list is kept",
                       std::chrono::duration_cast<std::chrono::seconds>(now - state.started).count());
        }
        return;
    }
    state.in_flight = true;
    state.started = now;
    scan.worker->post([list = scan.list_output_devices] { return list(); },
                      [model = scan.model, state = scan.state](common::Result<std::vector<std::string>> texts) {
                          state->in_flight = false;
                          state->stall_reported = false;
                          if (!texts) {  // the list is kept; one line until a scan is answered again
                              // exchange returns the old flag while setting it: the first failure
                              // finds false and logs, a second finds true and stays quiet, and a
                              // good scan resets it so that the next failure is logged again.
                              if (!std::exchange(state->failure_reported, true)) {
                                  common::logger(common::target_app)->warn("{}", texts.error_text());
                              }
                              return;
                          }
                          state->failure_reported = false;
                          model->replace_all(*texts);
                      },
                      [state = scan.state](const std::string& what) {
                          state->in_flight = false;  // the list is kept; the next tick asks again
                          AudioWorker::log_failed_job(what);
                      });
}

// The callback keeps its own DeviceScan, and with it a share of the audio worker, for as long as
// the timer exists.
std::unique_ptr<ui::RepeatingTimer> start_device_scan(DeviceScan scan) {
    return std::make_unique<ui::RepeatingTimer>(device_scan_period, [scan = std::move(scan)] { scan_devices(scan); });
}

// Starts the saved device's stream without treating it as a new choice: nothing is written to the
// saved record here, so a device that is missing or fails to start keeps its place for the next
// run.
void restart_saved_device(const Shell& shell, ui::Window& window) {
    const auto& saved_name = shell.saves.record->device_name;
    if (!saved_name) {
        return;
    }
    // The counter is shared through the stream, and the number travels with both the job and its
    // result, so that a result which comes back too late can be recognised by overtaken and
    // dropped before it touches the slot.
    const std::uint64_t request = ++*shell.stream.request;
    shell.stream.worker->post(
        stream_job(shell.stream, *saved_name, request),
        [stream = shell.stream, channel_model = shell.channel_model, device_model = shell.scan.model,
         restored = shell.restored_device_shown, request, handle = window.handle()](StreamOutcome outcome) {
            if (overtaken(stream, request, outcome)) {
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
            const auto started = take_into_slot(stream, *outcome.started);
            if (!started) {
                common::logger(common::target_app)->error("saved audio stream failed: {}", started.error_text());
            } else {
                const std::size_t channels = *started;
                // The stored mask may name channels this device does not have, for example one
                // made on eight channels and restored on two. It is limited and stored before the
                // toggles are built, so the cell and the rows agree.
                const std::uint64_t mask = live::clamp_mask_to_device(stream.cells.channel_mask->load(), channels);
                stream.cells.channel_mask->store(mask);
                channel_model->replace_all(live::toggles_for_mask(mask, channels));
            }
            const auto window = handle.lock();
            if (device_text.empty() || !window) {
                return;
            }
            const auto& model = *device_model;
            // Selects the first row with this text. If the scan has not listed the device yet no
            // row matches and the index stays as it was, but the name is still shown below.
            for (int row = 0; row < model.row_count(); ++row) {
                if (model.text(row) == device_text) {
                    window->set_current_device_index(row);
                    break;
                }
            }
            // Shown, not chosen: when the window already watches it, its change must not restart anything.
            *restored = device_text;
            // Has to come after the mark is set: the change handler may run within this call, and
            // without the mark it would start the same device again.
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

}  // namespace

void install_handlers(const Shell& shell, ui::Window& window) {
    const ui::WindowHandle handle = window.handle();
    // These are references into the shell, but a by-value capture copies what they refer to. No
    // handler captures the shell itself, so they do not depend on its address or lifetime.
    const auto& saves = shell.saves;
    const auto& record = shell.saves.record;

    window.on_try_connect([handle, start_session = shell.link.start_session, live = shell.cells.live, record] {
        const auto window = handle.lock();
        if (!window) {
            return;
        }
        std::string code = window->tc_live_code();
        if (code.empty()) {
            return;
        }
        // The counting is told before the session starts, and also before `code` is moved away on
        // the next line.
        tell_drop_frame_counting(*live, *record, code);
        start_session(std::move(code));
    });

    window.on_device_changed([handle, stream = shell.stream, channel_model = shell.channel_model,
                              restored_shown = shell.restored_device_shown, saves] {
        const auto window = handle.lock();
        if (!window) {
            return;
        }
        const std::string name = window->current_device();
        // The mark is taken on every change, whether or not it matches, so it excuses one change
        // at most. After a restore of A, the change to A is ignored; if the user then picks B and
        // later A, the mark is empty and A is started.
        const auto restored = std::exchange(*restored_shown, std::nullopt);
        if (restored == name) {
            return;  // the restore showed its device; the user chose nothing
        }
        // The old device goes silent before anything else is looked at: its stream is the worker's next job.
        if (name.empty()) {
            // Nothing is written to the record on this path, so the device saved earlier stays the
            // one restored at the next start.
            stop_stream(stream);
            return;
        }
        // Mask 1 is the first channel alone, the same choice as `toggles[0] = true` once the
        // stream has started. It is stored before the start so that the new device does not begin
        // with the old one's channels.
        stream.cells.channel_mask->store(1);
        start_named_stream(
            stream, name, [mask = stream.cells.channel_mask, channel_model, saves, name](NamedStream outcome) {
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
                    // A device may report no channels; the vector is then empty and has no first
                    // element to set.
                    if (channels > 0) {
                        toggles[0] = true;
                    }
                    channel_model->replace_all(toggles);
                }
                // Reached after a failed start too, so a device that was found but would not open
                // is remembered and tried again by restart_saved_device. A failed lookup or an
                // unknown name has returned above and leaves the record alone.
                saves.record->device_name = name;
                saves.record->channel_mask = mask->load();
                save_settings_now(saves);
            });
    });

    window.on_channel_toggled([channel_model = shell.channel_model, mask = shell.cells.channel_mask, saves](int index) {
        channel_model->flip(index);  // an index outside the rows changes nothing, and the mask is still saved
        const std::uint64_t toggled = live::mask_from_toggles(current_toggles(*channel_model));
        mask->store(toggled);
        saves.record->channel_mask = toggled;
        save_settings_now(saves);
    });

    window.on_mute_changed([handle, mute = shell.cells.mute] {
        const auto window = handle.lock();
        if (!window) {
            return;
        }
        mute->store(window->muted(), std::memory_order_seq_cst);
    });

    window.on_gain_changed([gain = shell.cells.gain, saves](float value) {
        gain->store(value);  // the render callback limits it
        saves.record->gain = value;
        save_gain(saves);
    });

    window.on_hold_over_changed([options = shell.cells.options, saves](double seconds) {
        auto& saved = *saves.record;
        saved.hold_over_s = settings::hold_over_range.clamped(seconds, settings::defaults::hold_over_s);
        // The options are set together, so the offset, which has not changed, is passed along from
        // the record. The clamped hold-over is used both here and in the save.
        set_output_options(*options, saved.hold_over_s, saved.ltc_offset_ms);
        save_settings_now(saves);
    });

    window.on_ltc_offset_changed([options = shell.cells.options, saves](double milliseconds) {
        auto& saved = *saves.record;
        saved.ltc_offset_ms = settings::ltc_offset_range.clamped(milliseconds, settings::defaults::ltc_offset_ms);
        set_output_options(*options, saved.hold_over_s, saved.ltc_offset_ms);
        save_settings_now(saves);
    });

    window.on_stopped_output_changed([options = shell.cells.options, saves](bool still) {
        saves.record->stopped_output = still ? settings::StoppedOutput::still : settings::StoppedOutput::silence;
        set_stopped_output(*options, saves.record->stopped_output);
        save_settings_now(saves);
    });

    // The live link is told at once; a session that already plays keeps its counting (no labels jump
    // mid-show), and the next connect counts the new way.
    window.on_drop_frame_changed([live = shell.cells.live, saves](std::string choice) {
        auto& saved = *saves.record;
        saved.drop_frame = settings::drop_frame_from_text(choice).value_or(settings::DropFrame::automatic);
        tell_drop_frame_counting(*live, saved, saved.tc_live_code);
        common::logger(common::target_app)->info("drop-frame: {}", settings::drop_frame_text(saved.drop_frame));
        save_settings_now(saves);
    });

    window.on_artnet_target_changed([handle, artnet = shell.outputs.artnet, saves](std::string target) {
        const auto window = handle.lock();
        // Text beyond the limit is cut, and the cut text is what gets applied, so the running
        // target and the saved one are the same. The window may be gone, in which case only the
        // note is skipped.
        saves.record->artnet_target = target.substr(0, settings::max_artnet_target_chars);
        (void)apply_artnet_target(*artnet, saves.record->artnet_target, window.get());
        save_settings_now(saves);
    });

    window.on_status_listen_changed([handle, endpoint = shell.status_endpoint, saves](std::string listen) {
        const auto window = handle.lock();
        saves.record->status_listen = listen.substr(0, settings::max_status_listen_chars);
        const auto started = apply_status_listen(*endpoint, saves.record->status_listen, saves.record->status_token);
        if (window) {
            window->set_status_note(started ? std::string() : started.error_text());
        }
        save_settings_now(saves);
    });

    window.on_mtc_ports_wanted([handle, outputs = shell.outputs, record] { list_mtc_ports(outputs, record, handle); });

    window.on_mtc_port_changed([handle, outputs = shell.outputs, saves](std::string port) {
        saves.record->mtc_port = port.substr(0, settings::max_mtc_port_chars);
        apply_mtc_port(outputs, saves.record->mtc_port, mtc_note_setter(handle));
        save_settings_now(saves);
    });

    window.on_user_bits_changed([handle, options = shell.cells.options, saves](std::string text) {
        const auto window = handle.lock();
        const auto status = apply_user_bits(*options, text);
        if (!status) {
            // The last good choice plays on; the note says why and what that is.
            common::logger(common::target_app)->warn("{}", status.error_text());
            if (window) {
                window->set_user_bits_note(status.error_text() + "; the user bits stay " + saves.record->user_bits);
            }
            return;
        }
        // Saves the spelling user_bits_text gives, not the text as typed, and shows it in the
        // field. Dereferencing the parse result relies on apply_user_bits having accepted the same
        // text above.
        saves.record->user_bits = ltc::user_bits_text(*ltc::parse_user_bits(text));
        if (window) {
            window->set_user_bits(saves.record->user_bits);
            window->set_user_bits_note("");
        }
        common::logger(common::target_app)->info("user bits: {}", saves.record->user_bits);
        save_settings_now(saves);
    });

    window.on_compensate_network_delay_changed([live = shell.cells.live, saves](bool on) {
        saves.record->compensate_network_delay = on;
        live->compensate_network_delay.store(on);
        save_settings_now(saves);
    });

    window.on_auto_reconnect_changed([set_auto_reconnect = shell.link.set_auto_reconnect, saves](bool on) {
        saves.record->auto_reconnect = on;
        // The link may come without this function; the choice is saved either way.
        if (set_auto_reconnect) {
            set_auto_reconnect(on);
        }
        save_settings_now(saves);
    });

    window.on_report_wanted([handle, proof = shell.proof] {
        if (const auto window = handle.lock()) {
            window->set_report_text(report_text(proof));
        }
    });

    window.on_report_reset_requested([handle, proof = shell.proof] {
        reset_counters(proof);
        if (const auto window = handle.lock()) {
            window->set_report_text(report_text(proof));
        }
    });

    window.on_disconnect_requested([stop = shell.link.stop_sessions] {
        if (stop) {
            stop();
        }
    });

    window.on_tc_live_code_changed([handle, saves] {
        const auto window = handle.lock();
        if (!window) {
            return;
        }
        // Only remembers the code as it is edited; connecting is left to the try-connect handler,
        // which reads the window again.
        saves.record->tc_live_code = window->tc_live_code();
        save_settings_now(saves);
    });
}

namespace {

// What the last tick wrote to the window, so that unchanged values are not written again.
// `state_key` is not shown: it is handed back to observe_output on every tick.
struct StatusCache {
    std::string text;
    std::string link_details;
    std::string state_key;
    double level_dbfs = 1.0;  // no level is ever this
    bool verified = false;
};

void refresh_status(const OutputWatch& watch, const ui::WindowHandle& handle, StatusCache& cache) {
    const auto window = handle.lock();
    if (!window) {
        return;
    }
    OutputStatusInputs in;
    // Runs before the level is taken and the status published, as both are given the `in` passed
    // here.
    const OutputStatus status = observe_output(watch, in, cache.state_key);
    if (status.text != cache.text) {
        window->set_status_text(status.text);
        cache.text = status.text;
    }
    if (std::string details = describe_link_details(link_details_inputs(*watch.cells.live));
        details != cache.link_details) {
        window->set_link_details(details);
        cache.link_details = std::move(details);
    }
    const std::optional<double> played = take_output_level(watch.cells, in);
    publish_status(watch, in, status, played);
    // The window's level stops at -100: no reading and -120 both show as -100, while -12 stays
    // -12. publish_status above gets the reading without this floor, and can tell silence from no
    // reading.
    const double level = played ? std::max(*played, -100.0) : -100.0;
    if (status.verified != cache.verified) {
        window->set_output_verified(status.verified);
        cache.verified = status.verified;
    }
    if (level != cache.level_dbfs) {
        window->set_output_level(level);
        cache.level_dbfs = level;
    }
}

}  // namespace

std::unique_ptr<ui::RepeatingTimer> start_status_refresh(OutputWatch watch, ui::WindowHandle window) {
    return std::make_unique<ui::RepeatingTimer>(
        status_refresh_period, [watch = std::move(watch), window = std::move(window), cache = StatusCache{}]() mutable {
            refresh_status(watch, window, cache);
        });
}

void shut_down(Shell& shell) {
    shell.scan = DeviceScan{};  // its share of the audio worker first, so that the worker goes where it always went
    shut_down(static_cast<Playout&>(shell));
    // Lets go of what the shell itself still holds. Copies captured by window handlers and timers
    // last until those are destroyed.
    shell = Shell{};
}

void raise_on_request(SingleInstance& instance, ui::WindowHandle window) {
    instance.on_raise_request([window = std::move(window)] {
        const auto shown = window.lock();
        if (!shown) {
            return;
        }
        auto& toolkit_window = shown->quick_window();
        // A hidden window must be shown before it can come to the front. The activation is only a
        // request, which the window system may decline.
        toolkit_window.show();
        toolkit_window.raise();
        toolkit_window.requestActivate();
        common::logger(common::target_app)->info("a second start asked for the window; brought it to the front");
    });
}

}  // namespace app
