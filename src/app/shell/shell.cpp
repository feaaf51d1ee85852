#include "app/shell/shell.hpp"

#include <QTimer>

#include <csignal>

#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <utility>

#include "app/shell/output_status.hpp"
#include "common/logging.hpp"
#include "common/untrusted_text.hpp"
#include "live/channels.hpp"
#include "ltc/user_bits.hpp"
#include "timesync/clock.hpp"

namespace app {

namespace {

// <state folder>/TessalineConnector, when the user has a state folder.
std::optional<std::filesystem::path> event_log_place() {
    const auto state = verify::user_state_directory();
    return state ? std::optional(verify::event_log_folder(*state)) : std::nullopt;
}

// Hands what waits on a server when it goes (a stream, a JACK client) to a worker, to be ended there.
template <class Held>
void drop_on_worker(AudioWorker& worker, Held held) {
    if (!held) {
        return;
    }
    auto doomed = std::make_shared<Held>(std::move(held));
    worker.post([doomed]() mutable { doomed.reset(); });
}

// The outcome of a MIDI port's request, under the panel's field.
MtcDone mtc_note_setter(ui::WindowHandle window) {
    return [window = std::move(window)](const common::Status& status) {
        if (const auto shown = window.lock()) {
            shown->set_mtc_note(status ? std::string() : status.error_text());
        }
    };
}

}  // namespace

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
        event_log_place(),
    };
}

namespace {

sigset_t stop_signals() {
    sigset_t set;
    sigemptyset(&set);
    for (const int number : {SIGHUP, SIGTERM, SIGINT}) {
        sigaddset(&set, number);
    }
    return set;
}

}  // namespace

void hold_stop_signals() {
    const sigset_t set = stop_signals();
    (void)::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void release_stop_signals() {
    const sigset_t set = stop_signals();
    (void)::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

void set_output_options(live::OutputOptionsCell& cell, double hold_over_s, double ltc_offset_ms) {
    const double hold = settings::hold_over_range.clamped(hold_over_s, settings::defaults::hold_over_s);
    const double offset = settings::ltc_offset_range.clamped(ltc_offset_ms, settings::defaults::ltc_offset_ms);
    cell.hold_over_us.store(static_cast<std::uint64_t>(std::llround(hold * 1e6)), std::memory_order_relaxed);
    cell.offset_us.store(offset * 1e3, std::memory_order_relaxed);
}

common::Status apply_user_bits(live::OutputOptionsCell& cell, std::string_view text) {
    const auto choice = ltc::parse_user_bits(text);
    if (!choice) {
        return choice.error();
    }
    cell.user_bits.store(ltc::pack_user_bits(*choice), std::memory_order_relaxed);
    return common::success();
}

void publish_local_zone(live::OutputOptionsCell& cell) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    if (::localtime_r(&now, &local) != nullptr) {
        cell.local_utc_offset_s.store(static_cast<std::int32_t>(local.tm_gmtoff), std::memory_order_relaxed);
    }
}

void set_stopped_output(live::OutputOptionsCell& cell, settings::StoppedOutput stopped) {
    cell.still_when_stopped.store(stopped == settings::StoppedOutput::still, std::memory_order_relaxed);
}

live::DropFrameHint drop_frame_hint(const settings::Settings& record, std::string_view code) {
    switch (record.drop_frame) {
    case settings::DropFrame::yes: return live::DropFrameHint::always_drop;
    case settings::DropFrame::no: return live::DropFrameHint::always_plain;
    case settings::DropFrame::automatic: break;
    }
    const auto learnt = record.drop_frame_learnt.find(std::string(code));
    if (learnt == record.drop_frame_learnt.end()) {
        return live::DropFrameHint::guess;
    }
    return learnt->second ? live::DropFrameHint::learnt_drop : live::DropFrameHint::learnt_plain;
}

void tell_drop_frame_counting(live::LiveTimecodeState& live, const settings::Settings& record, std::string_view code) {
    live.drop_frame_hint.store(static_cast<std::uint8_t>(drop_frame_hint(record, code)));
    live.drop_frame_learnt.store(static_cast<std::uint8_t>(live::LearntCounting::none));
}

bool remember_drop_frame(live::LiveTimecodeState& live, settings::Settings& record) {
    const auto learnt = static_cast<live::LearntCounting>(
        live.drop_frame_learnt.exchange(static_cast<std::uint8_t>(live::LearntCounting::none)));
    if (learnt == live::LearntCounting::none || record.drop_frame != settings::DropFrame::automatic ||
        record.tc_live_code.empty()) {
        return false;
    }
    const bool drop = learnt == live::LearntCounting::drop;
    auto& table = record.drop_frame_learnt;
    const auto known = table.find(record.tc_live_code);
    if (known != table.end() && known->second == drop) {
        return false;
    }
    if (known == table.end() && table.size() >= settings::max_learnt_codes) {
        table.erase(table.begin());  // a full table makes room rather than forget the code in use
    }
    table[record.tc_live_code] = drop;
    common::logger(common::target_app)
        ->info("the source of {} counts {}: remembered for the next connect",
               common::loggable_name(record.tc_live_code), drop ? "drop-frame" : "without drop-frame");
    return true;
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
    OutputProof proof = make_output_proof(std::move(ports.event_log_folder), saved.verify_monitor);
    AudioControls cells{std::move(live_state),
                        std::make_shared<live::MuteCell>(false),
                        std::make_shared<live::ChannelMaskCell>(mask),
                        std::make_shared<live::GainCell>(saved.gain),
                        std::make_shared<live::OutputOptionsCell>(),
                        std::make_shared<live::OutputStatusCell>(),
                        proof.tap,
                        proof.monitor_tap};
    set_output_options(*cells.options, saved.hold_over_s, saved.ltc_offset_ms);
    publish_local_zone(*cells.options);
    (void)apply_user_bits(*cells.options, saved.user_bits);  // the settings file keeps only good ones
    set_stopped_output(*cells.options, saved.stopped_output);
    cells.live->compensate_network_delay.store(saved.compensate_network_delay);
    auto worker = std::make_shared<AudioWorker>();
    auto endpoint = std::make_shared<StatusEndpoint>();
    endpoint->events = event_source(proof.events);
    Shell shell{
        .cells = cells,
        .stream = {worker, std::move(ports.find_output_device), std::move(ports.start_audio_stream), cells,
                   std::make_shared<StreamSlot>(), std::make_shared<std::atomic<std::uint64_t>>(0)},
        .scan = {worker, std::move(ports.list_output_devices), std::make_shared<ui::TextListModel>(),
                 std::make_shared<DeviceScanState>()},
        .saves = {std::make_shared<settings::Settings>(std::move(saved)), std::move(ports.save_settings),
                  std::make_shared<GainSaveState>()},
        .outputs = {cells.live, cells.options, std::make_shared<artnet::Sender>(cells.live, cells.options),
                    std::make_shared<std::unique_ptr<mtc::JackOutput>>(), std::make_shared<AudioWorker>(),
                    std::make_shared<MtcRequests>()},
        .channel_model = std::make_shared<ui::ToggleListModel>(),
        .link = std::move(ports.link),
        .audio_worker = std::move(worker),
        .restored_device_shown = std::make_shared<std::optional<std::string>>(),
        .status_endpoint = endpoint,
        .proof = std::move(proof),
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
    scan_devices(shell.scan);
}

namespace {

// What the JACK worker hands back: the output, connected, or none with the reason.
struct MtcOutcome {
    std::unique_ptr<mtc::JackOutput> output;
    common::Status status = common::success();
};

// On the JACK worker. libjack blocks SIGPIPE on the thread that opens its first client and puts back the
// mask it found then when its last client closes, on the closing thread: with every open and close on this
// one thread, the UI thread's signal mask stays its own.
MtcOutcome take_mtc_port(std::unique_ptr<mtc::JackOutput> output, const std::shared_ptr<live::LiveTimecodeState>& live,
                         const std::shared_ptr<live::OutputOptionsCell>& options, const std::string& port) {
    if (output && (port.empty() || output->server_gone())) {
        output.reset();  // a dead client is closed before a new one opens
    }
    if (port.empty()) {
        return {};
    }
    if (!output) {
        auto opened = mtc::JackOutput::open(live, options, "TessalineConnector");
        if (!opened) {
            return {nullptr, opened.error()};
        }
        output = std::move(opened.value());
    }
    common::Status status = output->connect_to(port);
    if (!status) {
        output.reset();  // MIDI timecode is off, not playing to nothing
    }
    return {std::move(output), std::move(status)};
}

void log_mtc_outcome(const common::Status& status, std::string_view port) {
    if (port.empty()) {
        return;
    }
    if (!status) {
        // The port's name is the JACK graph's, which any client can choose: escaped as device names are.
        common::logger(common::target_app)->warn("{}", common::loggable_name(status.error_text(), 400));
    } else {
        common::logger(common::target_app)->info("MIDI timecode to {}", common::loggable_name(port, 400));
    }
}

void request_mtc_port(const TimecodeOutputs& outputs, std::string_view port, bool logged, MtcDone done) {
    auto& requests = *outputs.mtc_requests;
    const std::uint64_t request = ++requests.latest;
    auto held = std::exchange(*outputs.mtc, nullptr);
    if (port.empty() && !held) {
        if (done) {
            done(common::success());  // nothing to close: no JACK call at all
        }
        return;
    }
    ++requests.in_flight;
    auto doomed = std::make_shared<std::unique_ptr<mtc::JackOutput>>(std::move(held));
    outputs.jack_worker->post(
        // The job holds no reference to the worker: the last one must never go on the worker's own thread.
        [doomed, live = outputs.live, options = outputs.options, port = std::string(port)] {
            return take_mtc_port(std::move(*doomed), live, options, port);
        },
        [outputs, request, logged, port = std::string(port), done = std::move(done)](MtcOutcome outcome) {
            auto& requests = *outputs.mtc_requests;
            --requests.in_flight;
            if (request != requests.latest) {
                drop_on_worker(*outputs.jack_worker, std::move(outcome.output));  // overtaken by a later choice
                return;
            }
            *outputs.mtc = std::move(outcome.output);
            if (logged) {
                log_mtc_outcome(outcome.status, port);
            }
            if (done) {
                done(outcome.status);
            }
        },
        [outputs](const std::string& what) {
            --outputs.mtc_requests->in_flight;
            AudioWorker::log_failed_job(what);
        });
}

}  // namespace

void apply_mtc_port(const TimecodeOutputs& outputs, std::string_view port, MtcDone done) {
    request_mtc_port(outputs, port, true, std::move(done));
}

void connect_mtc_port(const TimecodeOutputs& outputs, std::string_view port, MtcDone done) {
    request_mtc_port(outputs, port, false, std::move(done));
}

bool mtc_request_pending(const TimecodeOutputs& outputs) { return outputs.mtc_requests->in_flight > 0; }

void list_mtc_ports(const TimecodeOutputs& outputs, std::shared_ptr<const settings::Settings> record,
                    ui::WindowHandle window) {
    outputs.jack_worker->post([] { return mtc::list_midi_inputs(mtc_listing_client); },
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
                                  if (!port.empty() && !*outputs.mtc && !mtc_request_pending(outputs) &&
                                      std::find(found->begin(), found->end(), port) != found->end()) {
                                      apply_mtc_port(outputs, port, mtc_note_setter(window));
                                  }
                              });
}

bool drop_lost_mtc_output(const TimecodeOutputs& outputs, std::string_view port) {
    auto& output = *outputs.mtc;
    if (!output || !output->server_gone()) {
        return false;
    }
    drop_on_worker(*outputs.jack_worker, std::exchange(output, nullptr));
    common::logger(common::target_app)
        ->warn("MIDI timecode: the JACK server went away; looking for {} again", common::loggable_name(port, 400));
    return true;
}

std::unique_ptr<ui::RepeatingTimer> start_drop_frame_memory(const Shell& shell) {
    return std::make_unique<ui::RepeatingTimer>(std::chrono::seconds(1),
                                                [live = shell.cells.live, saves = shell.saves] {
                                                    if (remember_drop_frame(*live, *saves.record)) {
                                                        saves.save(*saves.record);
                                                    }
                                                });
}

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
        const auto plays = [&outputs] { return *outputs.mtc && (*outputs.mtc)->connected(); };
        if (port.empty() || plays() || *listing || mtc_request_pending(outputs)) {
            return;
        }
        *listing = true;
        outputs.jack_worker->post([] { return mtc::list_midi_inputs(mtc_listing_client); },
                                  [outputs, record, window, listing](common::Result<std::vector<std::string>> found) {
                                      *listing = false;
                                      const std::string& wanted = record->mtc_port;
                                      if (!found || wanted.empty() || (*outputs.mtc && (*outputs.mtc)->connected()) ||
                                          mtc_request_pending(outputs) ||
                                          std::find(found->begin(), found->end(), wanted) == found->end()) {
                                          return;
                                      }
                                      apply_mtc_port(outputs, wanted, mtc_note_setter(window));
                                  });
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
        tell_drop_frame_counting(*shell.cells.live, saved, saved.tc_live_code);
        shell.link.start_session(saved.tc_live_code);
    }
}

void install_handlers(const Shell& shell, ui::Window& window) {
    const ui::WindowHandle handle = window.handle();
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
        saved.hold_over_s = settings::hold_over_range.clamped(seconds, settings::defaults::hold_over_s);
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
        saves.record->tc_live_code = window->tc_live_code();
        save_settings_now(saves);
    });
}

namespace {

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
    const double level = played ? std::max(*played, -100.0) : -100.0;
    if (status.verified != cache.verified) {
        window->set_output_verified(status.verified);
        cache.verified = status.verified;
    }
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
    return OutputWatch{shell.cells,
                       shell.stream.slot,
                       shell.outputs,
                       shell.saves.record,
                       shell.status_endpoint,
                       shell.proof,
                       std::make_shared<OutputStory>()};
}

void publish_status(const OutputWatch& watch, const OutputStatusInputs& in, const OutputStatus& output,
                    std::optional<double> level_dbfs) {
    if (watch.endpoint && watch.endpoint->server) {
        const std::optional<verify::Counts> counts =
            watch.proof.tally ? std::optional(watch.proof.tally->since_start()) : std::nullopt;
        watch.endpoint->snapshots->publish(
            make_status_snapshot(*watch.record, watch.cells, in, output, level_dbfs, counts ? &*counts : nullptr));
    }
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
    publish_local_zone(*watch.cells.options);
    if (const std::uint64_t sent = watch.cells.status->user_bits_sent.load(std::memory_order_relaxed);
        (sent >> 40) & 1u) {
        in.user_bits = ltc::describe_user_bits(static_cast<std::uint32_t>(sent), static_cast<std::uint8_t>(sent >> 32));
    }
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
    if (watch.proof.checker) {
        in.verdict = watch.proof.checker->verdict();
    }
    OutputStatus status = describe_output(in);
    if (watch.story) {
        note_output(*watch.story, watch.proof, in, state.link_status.load(std::memory_order_relaxed),
                    state.reconnect_attempt.load(std::memory_order_relaxed));
    }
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
    if (shell.outputs.mtc && shell.outputs.jack_worker) {
        drop_on_worker(*shell.outputs.jack_worker, std::exchange(*shell.outputs.mtc, nullptr));
    }
    shell = Shell{};  // the worker goes last of all, once its jobs are done or its time is up
}

}  // namespace app
