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

ShellPorts system_ports(settings::FileState file, LinkPorts link) {
    return ShellPorts{
        [] { return list_output_devices(); },
        [](std::string_view name) { return find_output_device(name); },
        [](const OutputDevice& device, AudioControls controls) {
            return start_audio_stream(device, std::move(controls));
        },
        // Shared by every copy of the port, so that only the first save after the load keeps a file aside.
        [file = std::make_shared<settings::FileState>(std::move(file))](const settings::Settings& record) {
            settings::save(record, *file);
        },
        std::move(link),
    };
}

void set_output_options(live::OutputOptionsCell& cell, double hold_over_s, double ltc_offset_ms) {
    const double hold = std::isfinite(hold_over_s) ? std::clamp(hold_over_s, 0.0, settings::max_hold_over_s) : 0.0;
    const double offset = std::isfinite(ltc_offset_ms)
                              ? std::clamp(ltc_offset_ms, -settings::max_ltc_offset_ms, settings::max_ltc_offset_ms)
                              : 0.0;
    cell.hold_over_us.store(static_cast<std::uint64_t>(std::llround(hold * 1e6)), std::memory_order_relaxed);
    cell.offset_us.store(offset * 1e3, std::memory_order_relaxed);
}

struct GainSaveState {
    std::chrono::steady_clock::time_point last_save{};
    bool pending = false;
    QTimer trailing;
};

namespace {

// The trailing save of a gain that moved within the interval: the timer holds the state weakly, since
// the state holds the timer.
void connect_trailing_gain_save(const SettingsSaves& saves) {
    saves.gain->trailing.setSingleShot(true);
    saves.gain->trailing.callOnTimeout(
        [state = std::weak_ptr<GainSaveState>(saves.gain), record = saves.record, save = saves.save] {
            const auto gain_save = state.lock();
            if (gain_save && gain_save->pending) {
                gain_save->pending = false;
                gain_save->last_save = std::chrono::steady_clock::now();
                save(*record);
            }
        });
}

}  // namespace

Shell make_shell(settings::Settings saved, std::shared_ptr<live::LiveTimecodeState> live_state, ShellPorts ports) {
    // A saved mask of 0 would start silent on every channel; the first channel is the useful default.
    const std::uint64_t mask = saved.channel_mask != 0 ? saved.channel_mask : 1;
    AudioControls cells{std::move(live_state),
                        std::make_shared<live::MuteCell>(false),
                        std::make_shared<live::ChannelMaskCell>(mask),
                        std::make_shared<live::GainCell>(saved.gain),
                        std::make_shared<live::OutputOptionsCell>(),
                        std::make_shared<live::OutputStatusCell>()};
    set_output_options(*cells.options, saved.hold_over_s, saved.ltc_offset_ms);
    cells.live->compensate_network_delay.store(saved.compensate_network_delay);
    auto worker = std::make_shared<AudioWorker>();
    Shell shell{
        .cells = cells,
        .stream = {worker, std::move(ports.find_output_device), std::move(ports.start_audio_stream), cells,
                   std::make_shared<StreamSlot>(), std::make_shared<std::atomic<std::uint64_t>>(0)},
        .scan = {worker, std::move(ports.list_output_devices), std::make_shared<ui::TextListModel>(),
                 std::make_shared<DeviceScanState>()},
        .saves = {std::make_shared<settings::Settings>(std::move(saved)), std::move(ports.save_settings),
                  std::make_shared<GainSaveState>()},
        .outputs = {cells.live, cells.options, std::make_shared<artnet::Sender>(cells.live, cells.options),
                    std::make_shared<std::unique_ptr<mtc::JackOutput>>()},
        .channel_model = std::make_shared<ui::ToggleListModel>(),
        .link = std::move(ports.link),
        .audio_worker = std::move(worker),
        .restored_device_shown = std::make_shared<std::optional<std::string>>(),
    };
    connect_trailing_gain_save(shell.saves);
    return shell;
}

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
    window.set_artnet_target(saved.artnet_target);
    window.set_mtc_port(saved.mtc_port);
    window.set_compensate_network_delay(saved.compensate_network_delay);
    (void)apply_artnet_target(*shell.outputs.artnet, saved.artnet_target, &window);
    const auto mtc_status = apply_mtc_port(shell.outputs, saved.mtc_port);
    window.set_mtc_note(mtc_status ? std::string() : mtc_status.error_text());
    scan_devices(shell.scan);
}

common::Status apply_mtc_port(const TimecodeOutputs& outputs, std::string_view port) {
    const common::Status status = connect_mtc_port(outputs, port);
    if (port.empty()) {
        return status;
    }
    if (!status) {
        common::logger(common::target_app)->warn("{}", common::printable_ascii(status.error_text(), 400));
    } else {
        common::logger(common::target_app)->info("MIDI timecode to {}", common::printable_ascii(port, 400));
    }
    return status;
}

common::Status connect_mtc_port(const TimecodeOutputs& outputs, std::string_view port) {
    auto& output = *outputs.mtc;
    if (port.empty()) {
        output.reset();
        return common::success();
    }
    common::Status status = common::success();
    if (!output) {
        auto opened = mtc::JackOutput::open(outputs.live, outputs.options, "TessalineConnector");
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
        output.reset();  // MIDI timecode is off, not playing to nothing
    }
    return status;
}

void list_mtc_ports(const std::shared_ptr<AudioWorker>& worker, const TimecodeOutputs& outputs,
                    std::shared_ptr<const settings::Settings> record, ui::WindowHandle window) {
    worker->post(
        [] { return mtc::list_midi_inputs(mtc_listing_client); },
        [outputs, record = std::move(record),
         window = std::move(window)](common::Result<std::vector<std::string>> found) {
            const auto shown = window.lock();
            if (!shown) {
                return;
            }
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
            if (!port.empty() && !*outputs.mtc && std::find(found->begin(), found->end(), port) != found->end()) {
                const auto status = apply_mtc_port(outputs, port);
                shown->set_mtc_note(status ? std::string() : status.error_text());
            }
        });
}

common::Status apply_artnet_target(artnet::Sender& sender, std::string_view target, ui::Window* window) {
    auto status = sender.set_target(target);
    if (!status) {
        (void)sender.set_target("");  // the old target is not what the user wants either
        common::logger(common::target_app)->warn("{}", common::printable_ascii(status.error_text(), 256));
    } else if (!target.empty()) {
        common::logger(common::target_app)->info("Art-Net timecode to {}", common::printable_ascii(target, 64));
    }
    if (window) {
        window->set_artnet_note(status ? std::string() : status.error_text());
    }
    return status;
}

void scan_devices(const DeviceScan& scan) {
    auto& state = *scan.state;
    const auto now = std::chrono::steady_clock::now();
    if (state.in_flight) {
        // The server has not answered the last scan: keep the list, and ask no more until it does.
        if (!state.stall_reported && now - state.started >= device_scan_period) {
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

std::unique_ptr<ui::RepeatingTimer> start_device_scan(DeviceScan scan) {
    return std::make_unique<ui::RepeatingTimer>(device_scan_period, [scan = std::move(scan)] { scan_devices(scan); });
}

namespace {

// What a stream request brings back from the audio worker.
struct StreamOutcome {
    bool superseded = false;
    std::optional<OutputDevice> device;                    // empty: no device of that name, or no answer
    std::optional<std::string> lookup_error;               // the audio server did not answer the lookup
    std::optional<common::Result<StartedStream>> started;  // empty: not tried
};

// On the audio worker: finds the device by its text and starts its stream with the shell's cells, unless
// a later request came meanwhile.
std::function<StreamOutcome()> stream_job(const StreamControl& stream, std::string name, std::uint64_t request) {
    return [find = stream.find_output_device, start = stream.start_audio_stream, controls = stream.cells,
            latest = stream.request, name = std::move(name), request] {
        StreamOutcome outcome;
        if (latest->load() != request) {
            outcome.superseded = true;
            return outcome;
        }
        auto found = find(name);
        if (!found) {
            outcome.lookup_error = found.error_text();
            return outcome;
        }
        outcome.device = std::move(found.value());
        if (outcome.device) {
            if (controls.status) {  // what the last stream's error report said is no longer so
                controls.status->stream_error.store(live::OutputStreamError::none, std::memory_order_relaxed);
            }
            outcome.started.emplace(start(*outcome.device, controls));
        }
        return outcome;
    };
}

// Hands a stream to the audio worker to be stopped there: stopping waits on the server too.
void drop_on_worker(AudioWorker& worker, StreamSlot stream) {
    if (!stream) {
        return;
    }
    auto doomed = std::make_shared<StreamSlot>(std::move(stream));
    worker.post([doomed]() mutable { doomed.reset(); });
}

// Back on the UI thread: the started stream goes into the slot, unless it was overtaken by a later
// request; yields its channel count.
common::Result<std::size_t> take_into_slot(const StreamControl& stream, common::Result<StartedStream>& started) {
    if (!started) {
        return started.error();
    }
    const std::size_t channels = started->channel_count;
    stream.slot->emplace(std::move(started->stream));
    return channels;
}

bool overtaken(const StreamControl& stream, std::uint64_t request, StreamOutcome& outcome) {
    if (outcome.superseded || stream.request->load() != request) {
        if (outcome.started && outcome.started->ok()) {
            drop_on_worker(*stream.worker, StreamSlot(std::move(outcome.started->value().stream)));
        }
        return true;
    }
    return false;
}

}  // namespace

void stop_stream(const StreamControl& stream) {
    ++*stream.request;
    drop_on_worker(*stream.worker, std::exchange(*stream.slot, std::nullopt));
}

void start_named_stream(const StreamControl& stream, std::string name, std::function<void(NamedStream)> done) {
    stop_stream(stream);
    const std::uint64_t request = stream.request->load();
    stream.worker->post(stream_job(stream, std::move(name), request),
                        [stream, request, done = std::move(done)](StreamOutcome outcome) {
                            if (overtaken(stream, request, outcome)) {
                                return;
                            }
                            NamedStream named;
                            named.lookup_error = outcome.lookup_error;
                            if (outcome.device) {
                                named.display_text = outcome.device->display_text;
                                named.channels.emplace(take_into_slot(stream, *outcome.started));
                            }
                            done(std::move(named));
                        });
}

void restart_saved_device(const Shell& shell, ui::Window& window) {
    const auto& saved_name = shell.saves.record->device_name;
    if (!saved_name) {
        return;
    }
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
                const std::uint64_t mask = live::clamp_mask_to_device(stream.cells.channel_mask->load(), channels);
                stream.cells.channel_mask->store(mask);
                channel_model->replace_all(live::toggles_for_mask(mask, channels));
            }
            const auto window = handle.lock();
            if (device_text.empty() || !window) {
                return;
            }
            const auto& model = *device_model;
            for (int row = 0; row < model.row_count(); ++row) {
                if (model.text(row) == device_text) {
                    window->set_current_device_index(row);
                    break;
                }
            }
            // Shown, not chosen: when the window already watches it, its change must not restart anything.
            *restored = device_text;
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

void save_settings_now(const SettingsSaves& saves) {
    saves.gain->pending = false;  // the record carries the gain too
    saves.gain->trailing.stop();
    saves.save(*saves.record);
}

// The gain is saved at once when the last save was long enough ago, else once the interval is over.
void save_gain(const SettingsSaves& saves) {
    auto& state = *saves.gain;
    const auto now = std::chrono::steady_clock::now();
    if (now - state.last_save >= gain_save_interval) {
        state.last_save = now;
        save_settings_now(saves);
        return;
    }
    state.pending = true;
    if (!state.trailing.isActive()) {
        state.trailing.start(
            std::chrono::duration_cast<std::chrono::milliseconds>(gain_save_interval - (now - state.last_save)));
    }
}

}  // namespace

void connect_at_start(const Shell& shell) {
    const settings::Settings& saved = *shell.saves.record;
    if (shell.link.set_auto_reconnect) {
        shell.link.set_auto_reconnect(saved.auto_reconnect);
    }
    if (saved.auto_reconnect && !saved.tc_live_code.empty()) {
        shell.link.start_session(saved.tc_live_code);
    }
}

void install_handlers(const Shell& shell, ui::Window& window) {
    const ui::WindowHandle handle = window.handle();
    const auto& saves = shell.saves;
    const auto& record = shell.saves.record;

    window.on_try_connect([handle, start_session = shell.link.start_session] {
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

    window.on_device_changed([handle, stream = shell.stream, channel_model = shell.channel_model,
                              restored_shown = shell.restored_device_shown, saves] {
        const auto window = handle.lock();
        if (!window) {
            return;
        }
        const std::string name = window->current_device();
        const auto restored = std::exchange(*restored_shown, std::nullopt);
        if (restored == name) {
            return;  // the restore showed its device; the user chose nothing
        }
        // The old device goes silent before anything else is looked at: its stream is the worker's next job.
        if (name.empty()) {
            stop_stream(stream);
            return;
        }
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
                    if (channels > 0) {
                        toggles[0] = true;
                    }
                    channel_model->replace_all(toggles);
                }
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
        saved.hold_over_s = std::clamp(std::isfinite(seconds) ? seconds : 0.0, 0.0, settings::max_hold_over_s);
        set_output_options(*options, saved.hold_over_s, saved.ltc_offset_ms);
        save_settings_now(saves);
    });

    window.on_ltc_offset_changed([options = shell.cells.options, saves](double milliseconds) {
        auto& saved = *saves.record;
        saved.ltc_offset_ms = std::clamp(std::isfinite(milliseconds) ? milliseconds : 0.0, -settings::max_ltc_offset_ms,
                                         settings::max_ltc_offset_ms);
        set_output_options(*options, saved.hold_over_s, saved.ltc_offset_ms);
        save_settings_now(saves);
    });

    window.on_artnet_target_changed([handle, artnet = shell.outputs.artnet, saves](std::string target) {
        const auto window = handle.lock();
        saves.record->artnet_target = target.substr(0, settings::max_artnet_target_chars);
        (void)apply_artnet_target(*artnet, saves.record->artnet_target, window.get());
        save_settings_now(saves);
    });

    window.on_mtc_ports_wanted([handle, worker = shell.audio_worker, outputs = shell.outputs, record] {
        list_mtc_ports(worker, outputs, record, handle);
    });

    window.on_mtc_port_changed([handle, outputs = shell.outputs, saves](std::string port) {
        saves.record->mtc_port = port.substr(0, settings::max_mtc_port_chars);
        const auto status = apply_mtc_port(outputs, saves.record->mtc_port);
        if (const auto window = handle.lock()) {
            window->set_mtc_note(status ? std::string() : status.error_text());
        }
        save_settings_now(saves);
    });

    window.on_compensate_network_delay_changed([live = shell.cells.live, saves](bool on) {
        saves.record->compensate_network_delay = on;
        live->compensate_network_delay.store(on);
        save_settings_now(saves);
    });

    window.on_auto_reconnect_changed([set_auto_reconnect = shell.link.set_auto_reconnect, saves](bool on) {
        saves.record->auto_reconnect = on;
        if (set_auto_reconnect) {
            set_auto_reconnect(on);
        }
        save_settings_now(saves);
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
        saves.record->tc_live_code = window->tc_live_code();
        save_settings_now(saves);
    });
}

namespace {

struct StatusCache {
    std::string text;
    std::string state_key;
    double level_dbfs = 1.0;  // no level is ever this
};

void refresh_status(const OutputWatch& watch, const ui::WindowHandle& handle, StatusCache& cache) {
    const auto window = handle.lock();
    if (!window) {
        return;
    }
    OutputStatusInputs in;
    const OutputStatus status = observe_output(watch, in, cache.state_key);
    if (status.text != cache.text) {
        window->set_status_text(status.text);
        cache.text = status.text;
    }
    const float peak = watch.cells.status->take_peak();
    const bool playing =
        in.stream_running && (in.state == live::OutputState::locked || in.state == live::OutputState::holding_over);
    const double level =
        playing && peak > 0.0f ? std::max(20.0 * std::log10(static_cast<double>(peak)), -100.0) : -100.0;
    if (level != cache.level_dbfs) {
        window->set_output_level(level);
        cache.level_dbfs = level;
    }
    // The read-out follows what the LTC plays through a hold-over (the source's timecode, without the offset).
    if (in.state == live::OutputState::holding_over && in.stream_running && in.timeline) {
        window->set_timecode_text(live::format_timecode(timecode_at(*in.timeline, in.now_us)));
    }
}

}  // namespace

OutputWatch output_watch(const Shell& shell) {
    return OutputWatch{shell.cells, shell.stream.slot, shell.outputs, shell.saves.record};
}

OutputStatus observe_output(const OutputWatch& watch, OutputStatusInputs& in, std::string& last_state_key) {
    const auto& state = *watch.cells.live;
    const auto& outputs = watch.outputs;
    in.stream_running = watch.slot && watch.slot->has_value();
    in.state = watch.cells.status->load_state();
    in.stream_error = watch.cells.status->stream_error.load(std::memory_order_relaxed);
    in.timeline = state.ltc_timeline.load();
    in.now_us = timesync::now_us();
    in.hold_over_us = watch.cells.options->hold_over_us.load(std::memory_order_relaxed);
    if (outputs.artnet && outputs.artnet->playing()) {
        in.artnet_to = outputs.artnet->target();
    }
    if (outputs.mtc && *outputs.mtc && (*outputs.mtc)->playing() && (*outputs.mtc)->connected()) {
        in.mtc_to = watch.record->mtc_port;
    }
    in.link_lost = state.link_lost.load(std::memory_order_relaxed);
    if (state.compensate_network_delay.load(std::memory_order_relaxed)) {
        in.agreement_us = state.round_trip_us.load(std::memory_order_relaxed) / 2;
    }
    // The next try is worth showing only while no session is connected.
    if (state.link_status.load(std::memory_order_relaxed) != static_cast<std::uint8_t>(live::LinkStatus::Connected)) {
        in.reconnect_attempt = state.reconnect_attempt.load(std::memory_order_relaxed);
        in.reconnect_at_us = state.next_retry_us.load(std::memory_order_relaxed);
    }
    OutputStatus status = describe_output(in);
    if (status.state_key != last_state_key) {
        common::logger(common::target_app)->info("output: {}", status.text);
        last_state_key = status.state_key;
    }
    return status;
}

std::unique_ptr<ui::RepeatingTimer> start_status_refresh(OutputWatch watch, ui::WindowHandle window) {
    return std::make_unique<ui::RepeatingTimer>(
        status_refresh_period, [watch = std::move(watch), window = std::move(window), cache = StatusCache{}]() mutable {
            refresh_status(watch, window, cache);
        });
}

void shut_down(Shell& shell) {
    if (shell.saves.gain && shell.saves.gain->pending) {
        save_settings_now(shell.saves);
    }
    if (shell.stream.slot && shell.stream.worker) {
        drop_on_worker(*shell.stream.worker, std::exchange(*shell.stream.slot, std::nullopt));
    }
    shell = Shell{};  // the worker goes last of all, once its jobs are done or its time is up
}

}  // namespace app
