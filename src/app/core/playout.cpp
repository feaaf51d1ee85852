/*
 * Ties the saved settings, the render callback's cells, the audio stream and the Art-Net and MIDI
 * timecode outputs into one Playout. make_playout builds the cells, and the setters then write
 * single atomics that the render callback reads. Streams and JACK clients are opened and closed by
 * jobs on two workers. A request takes the next number and empties its slot, its job runs on the
 * worker, and its answer fills the slot on the UI thread if the number is still the latest.
 * observe_output gathers the cells into a status, and shut_down hands what is still held to the
 * workers before it lets go of the shell.
 */
#include "app/core/playout.hpp"

#include <QTimer>

#include <csignal>

#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <utility>

#include "app/core/output_status.hpp"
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

}  // namespace

// The values are given by position, so their order has to follow the members of PlayoutPorts.
PlayoutPorts system_ports(settings::FileState file, LinkPorts link) {
    return PlayoutPorts{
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

// Holding and releasing both take the set from here, so a signal that is blocked is also one that
// gets unblocked.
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

// A blocked signal stays pending rather than being lost, and one that waits is delivered as the
// mask is lifted here. Whatever should handle it must therefore be installed before this call.
void release_stop_signals() {
    const sigset_t set = stop_signals();
    (void)::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

void set_output_options(live::OutputOptionsCell& cell, double hold_over_s, double ltc_offset_ms) {
    const double hold = settings::hold_over_range.clamped(hold_over_s, settings::defaults::hold_over_s);
    const double offset = settings::ltc_offset_range.clamped(ltc_offset_ms, settings::defaults::ltc_offset_ms);
    // Seconds become whole microseconds, rounded to the nearest: a clamped hold of 1.5 s is stored
    // as 1500000. The cast to unsigned relies on the range letting no negative hold through. The
    // two stores are separate and relaxed, so a reader may for a moment see the new hold with the
    // old offset.
    cell.hold_over_us.store(static_cast<std::uint64_t>(std::llround(hold * 1e6)), std::memory_order_relaxed);
    // Milliseconds to microseconds with the sign kept: -12.5 ms becomes -12500.
    cell.offset_us.store(offset * 1e3, std::memory_order_relaxed);
}

common::Status apply_user_bits(live::OutputOptionsCell& cell, std::string_view text) {
    const auto choice = ltc::parse_user_bits(text);
    if (!choice) {
        return choice.error();
    }
    // The whole choice is packed into one value and stored at once, so the render callback cannot
    // read half of an old choice and half of a new one.
    cell.user_bits.store(ltc::pack_user_bits(*choice), std::memory_order_relaxed);
    return common::success();
}

// The offset is in seconds east of UTC, so two hours ahead is 7200 and five hours behind is
// -18000. When the conversion fails, the last published offset stays. observe_output calls this
// each time it runs, which is how a change to summer time gets through while the program plays.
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
    // Reached with the automatic setting alone, as an explicit yes or no has returned above and
    // outranks what was learnt.
    const auto learnt = record.drop_frame_learnt.find(std::string(code));
    if (learnt == record.drop_frame_learnt.end()) {
        return live::DropFrameHint::guess;
    }
    return learnt->second ? live::DropFrameHint::learnt_drop : live::DropFrameHint::learnt_plain;
}

void tell_drop_frame_counting(live::LiveTimecodeState& live, const settings::Settings& record, std::string_view code) {
    live.drop_frame_hint.store(static_cast<std::uint8_t>(drop_frame_hint(record, code)));
    // Cleared so that a result learnt from the previous source is not credited to the new code by
    // the next remember_drop_frame.
    live.drop_frame_learnt.store(static_cast<std::uint8_t>(live::LearntCounting::none));
}

// The exchange takes the learnt value out of the cell, so one result is handled once. It is used
// up even when it is then ignored, because the user chose the counting or the record has no live
// code. This changes the record in memory and does not save it; the return value tells the caller
// whether there is something to save.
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
    // Room is made for a new code only; a known code whose counting changed is overwritten in
    // place and costs no other entry. The one that goes is the first in the table's own iteration
    // order. The table therefore stays at max_learnt_codes after the insertion below.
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
    // Starts at the clock's epoch, so the first gain change normally counts as long overdue and is
    // saved at once.
    std::chrono::steady_clock::time_point last_save{};
    // True while a gain change waits for the timer. save_settings_now clears it, since it writes
    // the same record, and shut_down looks at it to decide whether a last save is due.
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
            // A full save in the meantime has cleared pending, and then there is nothing left to
            // write.
            if (gain_save && gain_save->pending) {
                gain_save->pending = false;
                gain_save->last_save = std::chrono::steady_clock::now();
                // The record is read when the timer fires, not when it was started, so the
                // slider's last position is what gets saved.
                save(*record);
            }
        });
}

}  // namespace

Playout make_playout(settings::Settings saved, std::shared_ptr<live::LiveTimecodeState> live_state,
                     PlayoutPorts ports) {
    // A saved mask of 0 would start silent on every channel; the first channel is the useful default.
    const std::uint64_t mask = saved.channel_mask != 0 ? saved.channel_mask : 1;
    // The proof comes first because its two taps go into the cells below. It reads verify_monitor
    // while `saved` is still whole; `saved` is moved into the shared record further down.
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
    // The members are initialized in the order written, and several steps lean on that: the
    // outputs and the stream copy from `cells`, and `worker` is copied into the stream before it
    // is moved into audio_worker. The record still carries the saved channel mask, so a saved 0
    // stays 0 there while the mask cell holds 1.
    Playout shell{
        .cells = cells,
        .stream = {worker, std::move(ports.find_output_device), std::move(ports.start_audio_stream), cells,
                   std::make_shared<StreamSlot>(), std::make_shared<std::atomic<std::uint64_t>>(0)},
        .saves = {std::make_shared<settings::Settings>(std::move(saved)), std::move(ports.save_settings),
                  std::make_shared<GainSaveState>()},
        .outputs = {cells.live, cells.options, std::make_shared<artnet::Sender>(cells.live, cells.options),
                    std::make_shared<std::unique_ptr<mtc::JackOutput>>(), std::make_shared<AudioWorker>(),
                    std::make_shared<MtcRequests>()},
        .link = std::move(ports.link),
        .audio_worker = std::move(worker),
        .status_endpoint = endpoint,
        .proof = std::move(proof),
    };
    // Connected last, since the timer's callback needs the shared record and the save port, which
    // exist once the shell is built.
    connect_trailing_gain_save(shell.saves);
    return shell;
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
        // An empty outcome means no output and success: switching off is not an error.
        return {};
    }
    // A client that is still alive is kept and pointed at the new port, so changing ports does not
    // open a second client.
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

// The counters in MtcRequests are plain integers, as both this call and the answer run on the UI
// thread. Suppose request 1 for a port is on the worker and request 2 switches off. The slot is
// already empty, so request 2 reports success at once and posts no job. When the answer to request
// 1 arrives, 1 is no longer the latest and its client is sent back to the worker to be closed.
void request_mtc_port(const TimecodeOutputs& outputs, std::string_view port, bool logged, MtcDone done) {
    auto& requests = *outputs.mtc_requests;
    // Counted before the early return below, as switching off must also overtake a request that is
    // still on the worker.
    const std::uint64_t request = ++requests.latest;
    auto held = std::exchange(*outputs.mtc, nullptr);
    if (port.empty() && !held) {
        if (done) {
            done(common::success());  // nothing to close: no JACK call at all
        }
        return;
    }
    ++requests.in_flight;
    // The client can only be moved; behind a shared pointer the job that carries it stays
    // copyable. The job moves it out again, so it is used and closed on the JACK worker.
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
                // The client goes back to the worker rather than being destroyed here, because
                // closing it may wait on the server. `done` is not called: the later request has
                // its own.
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
            // A failed job has to be counted down as well, or mtc_request_pending would stay true
            // for good. The slot was emptied when the request was made and stays empty.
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

bool drop_lost_mtc_output(const TimecodeOutputs& outputs, std::string_view port) {
    auto& output = *outputs.mtc;
    if (!output || !output->server_gone()) {
        return false;
    }
    // Emptying the slot is what makes the warning come once: the next call finds no output and
    // returns false.
    drop_on_worker(*outputs.jack_worker, std::exchange(output, nullptr));
    common::logger(common::target_app)
        ->warn("MIDI timecode: the JACK server went away; looking for {} again", common::loggable_name(port, 400));
    return true;
}

common::Status apply_artnet_target(artnet::Sender& sender, std::string_view target) {
    auto status = sender.set_target(target);
    if (!status) {
        (void)sender.set_target("");  // the old target is not what the user wants either
        common::logger(common::target_app)->warn("{}", common::printable_ascii(status.error_text(), 256));
    } else if (!target.empty()) {
        common::logger(common::target_app)->info("Art-Net timecode to {}", common::printable_ascii(target, 64));
    }
    // This is the result of the first set_target, so the caller learns why its target was refused
    // and not how the clearing went.
    return status;
}

// On the audio worker: finds the device by its text and starts its stream with the shell's cells, unless
// a later request came meanwhile.
std::function<StreamOutcome()> stream_job(const StreamControl& stream, std::string name, std::uint64_t request) {
    // The pieces are captured one by one rather than the whole StreamControl, because that holds a
    // reference to the worker, and the last one must not be let go on the worker's own thread.
    return [find = stream.find_output_device, start = stream.start_audio_stream, controls = stream.cells,
            latest = stream.request, name = std::move(name), request] {
        StreamOutcome outcome;
        // A request overtaken while it waited in the queue ends before it touches a device. One
        // overtaken later, during the lookup or the start, is caught by overtaken() on the UI
        // thread.
        if (latest->load() != request) {
            outcome.superseded = true;
            return outcome;
        }
        auto found = find(name);
        // Two results without a stream are kept apart: a lookup that failed sets lookup_error,
        // while one that worked but found no such device leaves both lookup_error and device
        // empty.
        if (!found) {
            outcome.lookup_error = found.error_text();
            return outcome;
        }
        outcome.device = std::move(found.value());
        if (outcome.device) {
            if (controls.status) {  // what the last stream's error report said is no longer so
                // Cleared before the start, not after, or an error the new stream reports straight
                // away would be wiped out.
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
    // emplace would destroy a stream still in the slot right here on the UI thread.
    // start_named_stream has emptied the slot through stop_stream before it posts the job, so
    // there is none.
    stream.slot->emplace(std::move(started->stream));
    return channels;
}

bool overtaken(const StreamControl& stream, std::uint64_t request, StreamOutcome& outcome) {
    // The first test covers a job that gave up before it started anything, the second a number
    // that moved on while the job ran. Only in the second case can there be a stream to stop.
    if (outcome.superseded || stream.request->load() != request) {
        if (outcome.started && outcome.started->ok()) {
            drop_on_worker(*stream.worker, StreamSlot(std::move(outcome.started->value().stream)));
        }
        return true;
    }
    return false;
}

void stop_stream(const StreamControl& stream) {
    // The count goes up even when the slot is empty, which is how a start still under way gets
    // cancelled. It is atomic because the job reads it on the worker, while MtcRequests is read on
    // the UI thread alone.
    ++*stream.request;
    drop_on_worker(*stream.worker, std::exchange(*stream.slot, std::nullopt));
}

void start_named_stream(const StreamControl& stream, std::string name, std::function<void(NamedStream)> done) {
    // The old stream's stop is posted before the new start. The number is read after stop_stream
    // has raised it: with the count at 5, choosing A makes it 6, and choosing B soon after makes
    // it 7. A's job then sees 7 instead of 6 and gives up, or its finished stream is dropped when
    // it comes back, and `done` is called for B alone.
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
                                // The job tries a start whenever it found a device, so `started`
                                // holds a value here.
                                named.channels.emplace(take_into_slot(stream, *outcome.started));
                            }
                            done(std::move(named));
                        });
}

// last_save is left alone, as the interval paces the gain's saves and not those of other settings.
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
    // The running timer is not restarted, or a slider in constant movement would keep putting the
    // save off.
    if (!state.trailing.isActive()) {
        state.trailing.start(
            std::chrono::duration_cast<std::chrono::milliseconds>(gain_save_interval - (now - state.last_save)));
    }
}

void connect_at_start(const Playout& shell) {
    const settings::Settings& saved = *shell.saves.record;
    if (shell.link.set_auto_reconnect) {
        shell.link.set_auto_reconnect(saved.auto_reconnect);
    }
    if (saved.auto_reconnect && !saved.tc_live_code.empty()) {
        // The counting is told before the session starts, since the link takes it up when it
        // connects to the code.
        tell_drop_frame_counting(*shell.cells.live, saved, saved.tc_live_code);
        shell.link.start_session(saved.tc_live_code);
    }
}

// The watch takes its own shared references, so it keeps the cells and workers alive for as long
// as it exists. Calling this again begins a new story.
OutputWatch output_watch(const Playout& shell) {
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
        // Held in a local so that the pointer passed below stays valid for the whole call; without
        // a tally the snapshot gets a null pointer instead.
        const std::optional<verify::Counts> counts =
            watch.proof.tally ? std::optional(watch.proof.tally->since_start()) : std::nullopt;
        watch.endpoint->snapshots->publish(
            make_status_snapshot(*watch.record, watch.cells, in, output, level_dbfs, counts ? &*counts : nullptr));
    }
}

// Fields set under a condition, such as artnet_to, mtc_to and user_bits, are not cleared when the
// condition fails. The caller should pass fresh inputs each time, or an output that has stopped
// would still be shown.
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
    // Bit 40 marks that something was sent, which tells user bits of all zeros from none at all.
    // Below it, bits 32 to 39 hold one byte and bits 0 to 31 the user bits. For example,
    // 0x10212345678 has the mark set, the byte 0x02 and the bits 0x12345678.
    if (const std::uint64_t sent = watch.cells.status->user_bits_sent.load(std::memory_order_relaxed);
        (sent >> 40) & 1u) {
        in.user_bits = ltc::describe_user_bits(static_cast<std::uint32_t>(sent), static_cast<std::uint8_t>(sent >> 32));
    }
    if (outputs.artnet && outputs.artnet->playing()) {
        in.artnet_to = outputs.artnet->target();
    }
    // The slot is empty while a request is on the JACK worker, so no MIDI port is reported during
    // a change. The name comes from the record, not from the client.
    if (outputs.mtc && *outputs.mtc && (*outputs.mtc)->playing() && (*outputs.mtc)->connected()) {
        in.mtc_to = watch.record->mtc_port;
    }
    in.link_lost = state.link_lost.load(std::memory_order_relaxed);
    if (state.compensate_network_delay.load(std::memory_order_relaxed)) {
        // Half the round trip stands for one way: 30000 µs there and back gives 15000.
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
    // Compared by key, so the log gets a line when the state changes and not on each call.
    if (status.state_key != last_state_key) {
        common::logger(common::target_app)->info("output: {}", status.text);
        last_state_key = status.state_key;
    }
    return status;
}

// The pending gain is written while the record and the save port are still there. The stream and
// the JACK client are taken out of their slots before the shell is cleared, as their last
// reference could otherwise go on this thread and wait here on a server. The null checks let a
// shell that is already empty pass through.
void shut_down(Playout& shell) {
    if (shell.saves.gain && shell.saves.gain->pending) {
        save_settings_now(shell.saves);
    }
    if (shell.stream.slot && shell.stream.worker) {
        drop_on_worker(*shell.stream.worker, std::exchange(*shell.stream.slot, std::nullopt));
    }
    if (shell.outputs.mtc && shell.outputs.jack_worker) {
        drop_on_worker(*shell.outputs.jack_worker, std::exchange(*shell.outputs.mtc, nullptr));
    }
    shell = Playout{};  // the worker goes last of all, once its jobs are done or its time is up
}

}  // namespace app
