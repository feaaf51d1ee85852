#pragma once
// The floor both front ends play through, the window and the run without one: the cells the render
// callback reads, the stream slot and the device stream, the saves of the record in use, the Art-Net and
// MIDI timecode outputs, the audio worker, the status and its observation. UI thread only (the thread of
// the event loop, with or without a window), except where a call says otherwise.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/audio/audio_output.hpp"
#include "app/core/audio_worker.hpp"
#include "app/core/output_status.hpp"
#include "app/core/output_story.hpp"
#include "app/core/status_endpoint.hpp"
#include "artnet/sender.hpp"
#include "common/result.hpp"
#include "live/live_state.hpp"
#include "mtc/jack_output.hpp"
#include "settings/settings.hpp"

namespace app {

// What Connect, Disconnect and the reconnect option reach: the program's live-link supervisor.
struct LinkPorts {
    // Connect: a new live session with the code.
    std::function<void(std::string live_code)> start_session;
    // Disconnect: every session closed, no more retries.
    std::function<void()> stop_sessions;
    // Whether a session that fails or ends is started again by itself.
    std::function<void(bool on)> set_auto_reconnect;
};

// How the playout reaches the audio devices, the settings file and the live link. The program uses the
// real ones; tests replace a piece to reach a failure no real device gives on demand. The three audio
// calls run on the audio worker, the others on the UI thread; the device list is the window's alone.
struct PlayoutPorts {
    std::function<common::Result<std::vector<std::string>>()> list_output_devices;
    std::function<common::Result<std::optional<OutputDevice>>(std::string_view)> find_output_device;
    std::function<common::Result<StartedStream>(const OutputDevice&, AudioControls)> start_audio_stream;
    std::function<void(const settings::Settings&)> save_settings;
    LinkPorts link;
    // The event log's folder; none: the events are kept in memory only.
    std::optional<std::filesystem::path> event_log_folder = std::nullopt;
};

// The audio devices of this machine, and the settings file with what its load found (`file`).
PlayoutPorts system_ports(settings::FileState file, LinkPorts link);

using StreamSlot = std::optional<AudioStream>;

// The gain slider's saves: at most one per gain_save_interval while it moves, and the last value always
// (a trailing save when the slider rests, or at shutdown).
struct GainSaveState;

// The output stream: found and started on the audio worker with the render callback's cells, held in
// the slot on the UI thread, stopped on the worker again.
struct StreamControl {
    std::shared_ptr<AudioWorker> worker;
    std::function<common::Result<std::optional<OutputDevice>>(std::string_view)> find_output_device;
    std::function<common::Result<StartedStream>(const OutputDevice&, AudioControls)> start_audio_stream;
    AudioControls cells;
    std::shared_ptr<StreamSlot> slot;
    // Counts the stream requests (the restore, then each device choice); a stream started for a request
    // that is no longer the latest is dropped again.
    std::shared_ptr<std::atomic<std::uint64_t>> request;
};

// The record in use and its saves: each change at once, the gain slider's as GainSaveState says.
struct SettingsSaves {
    std::shared_ptr<settings::Settings> record;
    std::function<void(const settings::Settings&)> save;
    std::shared_ptr<GainSaveState> gain;
};

// Where the MIDI output's requests stand, on the UI thread.
struct MtcRequests {
    // Counts the requests; an output opened for one that is no longer the latest is closed again.
    std::uint64_t latest = 0;
    int in_flight = 0;  // on the JACK worker, their answer not yet back
};

// Art-Net and MIDI timecode, from the live record with the output options.
struct TimecodeOutputs {
    std::shared_ptr<live::LiveTimecodeState> live;
    std::shared_ptr<live::OutputOptionsCell> options;
    std::shared_ptr<artnet::Sender> artnet;
    // A JACK client while a port is chosen and taken, none otherwise (nor while a request is on the worker).
    std::shared_ptr<std::unique_ptr<mtc::JackOutput>> mtc;
    // Every call that waits on the JACK server (a client opened, connected, closed, the ports listed) runs
    // here: a hung server holds up neither the UI thread (the window's, or the loop without one) nor the audio
    // worker's jobs.
    std::shared_ptr<AudioWorker> jack_worker;
    std::shared_ptr<MtcRequests> mtc_requests;
};

// Every cell both front ends play through, made by make_playout; each handler takes its own references
// from here. The groups share cells: the stream's render cells are `cells`, the outputs' live record and
// options too.
struct Playout {
    // The live record (written by the link) and the cells the render callback reads and reports into.
    AudioControls cells;
    StreamControl stream;
    SettingsSaves saves;
    TimecodeOutputs outputs;
    LinkPorts link;
    // Device lists and stream starts and stops, off the UI thread.
    std::shared_ptr<AudioWorker> audio_worker;
    // The status endpoint, off until the settings ask for it (apply_status_listen).
    std::shared_ptr<StatusEndpoint> status_endpoint;
    // The decoder on the output, its counters and the event log.
    OutputProof proof;
};

// Hands what waits on a server when it goes (a stream, a JACK client) to a worker, to be ended there.
template <class Held>
void drop_on_worker(AudioWorker& worker, Held held) {
    if (!held) {
        return;
    }
    auto doomed = std::make_shared<Held>(std::move(held));
    worker.post([doomed]() mutable { doomed.reset(); });
}

// The hold-over and the offset as the render callback reads them, limited to their ranges.
void set_output_options(live::OutputOptionsCell& cell, double hold_over_s, double ltc_offset_ms);
// SIGHUP, SIGTERM and SIGINT held back on the calling thread (and every thread it starts after), so that a
// signal in the first moments of a start waits for the loop that handles it rather than ending the
// process; the run without a window lets them through once its handlers are in place, the window's run and
// --list-devices before they start (their default actions).
void hold_stop_signals();
void release_stop_signals();

// What the LTC does when it stops, as the render callback reads it.
void set_stopped_output(live::OutputOptionsCell& cell, settings::StoppedOutput stopped);
// The counting the live link starts a 29.97 source of `code` on: the user's choice, else what was learnt for
// the code, else a guess (plain labels, as the service sends them).
live::DropFrameHint drop_frame_hint(const settings::Settings& record, std::string_view code);
// Before a connect to `code`: the live link is told that counting.
void tell_drop_frame_counting(live::LiveTimecodeState& live, const settings::Settings& record, std::string_view code);
// What the live link learnt at a minute boundary, remembered for the record's live code (with "auto"); true
// when the record changed.
bool remember_drop_frame(live::LiveTimecodeState& live, settings::Settings& record);
inline constexpr std::chrono::milliseconds gain_save_interval{250};
// The user bits the render callback plays follow `text` (a form of ltc/user_bits.hpp). A text that names no
// form leaves them as they were and comes back as the error.
common::Status apply_user_bits(live::OutputOptionsCell& cell, std::string_view text);
// The machine's time zone now (summer time included), for a date in the user bits; the UI thread keeps it
// current.
void publish_local_zone(live::OutputOptionsCell& cell);

// Every cell, ready: the control cells from the saved settings (mute off, mask 0 as 1), the record in
// use, the audio worker running, the Art-Net sender and the MIDI output off, the ports in place.
// `live_state` is the record the link writes. The device list port is the window's; it is not kept.
Playout make_playout(settings::Settings saved, std::shared_ptr<live::LiveTimecodeState> live_state, PlayoutPorts ports);
// The Art-Net sender follows `target` (empty = off). A bad target stops it and comes back as the error,
// which is logged.
common::Status apply_artnet_target(artnet::Sender& sender, std::string_view target);
// MIDI timecode follows `port` (a JACK MIDI input such as "system:midi_playback_1"; empty = off): the
// output leaves its slot at once and goes to the JACK worker, which reconnects it, opens a client for the
// first port or closes it with the last, and hands it back; `done` then gets the outcome on the UI thread,
// unless a later request overtook this one. A port that cannot be reached leaves MIDI timecode off and
// comes back as the error, which is logged.
using MtcDone = std::function<void(const common::Status&)>;
void apply_mtc_port(const TimecodeOutputs& outputs, std::string_view port, MtcDone done = {});
// The same without a word in the log: for a port that is looked for again until it appears.
void connect_mtc_port(const TimecodeOutputs& outputs, std::string_view port, MtcDone done = {});
// A request is on the JACK worker (a server that hangs may keep it there): nothing more is asked meanwhile.
bool mtc_request_pending(const TimecodeOutputs& outputs);
// The name of the short-lived JACK client that lists them.
inline constexpr const char* mtc_listing_client = "TessalineConnector-ports";
// A MIDI output whose JACK server went away (it ended, or was killed) is closed on the JACK worker, saying so once:
// from then on the chosen port is looked for again as at the start. True when it was.
bool drop_lost_mtc_output(const TimecodeOutputs& outputs, std::string_view port);
// What a request for a named device's stream came to, back on the UI thread.
struct NamedStream {
    std::optional<std::string> display_text;              // empty: no device of that name
    std::optional<common::Result<std::size_t>> channels;  // the stream's channel count, or why it failed
    std::optional<std::string> lookup_error;              // the audio server did not answer the lookup
};
// Stops the stream in the slot (the audio worker's next job) and starts the named device's in its place;
// `done` gets the outcome unless a later request overtook this one (its stream is then stopped again).
void start_named_stream(const StreamControl& stream, std::string name, std::function<void(NamedStream)> done);
// The stream in the slot stops on the audio worker; a request still under way is dropped.
void stop_stream(const StreamControl& stream);

// What a stream request brings back from the audio worker.
struct StreamOutcome {
    bool superseded = false;
    std::optional<OutputDevice> device;                    // empty: no device of that name, or no answer
    std::optional<std::string> lookup_error;               // the audio server did not answer the lookup
    std::optional<common::Result<StartedStream>> started;  // empty: not tried
};

// On the audio worker: finds the device by its text and starts its stream with the shell's cells, unless
// a later request came meanwhile.
std::function<StreamOutcome()> stream_job(const StreamControl& stream, std::string name, std::uint64_t request);
// Back on the UI thread: the started stream goes into the slot, unless it was overtaken by a later
// request; yields its channel count.
common::Result<std::size_t> take_into_slot(const StreamControl& stream, common::Result<StartedStream>& started);
// A stream that came back for a request no longer the latest goes to the worker to be stopped: true then.
bool overtaken(const StreamControl& stream, std::uint64_t request, StreamOutcome& outcome);
// The record saved now (the trailing gain save, if one waits, is no longer needed).
void save_settings_now(const SettingsSaves& saves);
// The gain is saved at once when the last save was long enough ago, else once the interval is over.
void save_gain(const SettingsSaves& saves);
// What the output's status is made of: the render cells, the stream slot, the other outputs and the
// record in use (the MIDI port).
struct OutputWatch {
    AudioControls cells;
    std::shared_ptr<const StreamSlot> slot;
    TimecodeOutputs outputs;
    std::shared_ptr<const settings::Settings> record;
    // Fed a snapshot on each tick while it runs.
    std::shared_ptr<StatusEndpoint> endpoint = {};
    // The decoder's verdict and the story the watch tells into the event log.
    OutputProof proof = {};
    std::shared_ptr<OutputStory> story = std::make_shared<OutputStory>();
};
OutputWatch output_watch(const Playout& shell);
// The snapshot of this tick to the status endpoint, while it runs.
void publish_status(const OutputWatch& watch, const OutputStatusInputs& in, const OutputStatus& output,
                    std::optional<double> level_dbfs);
// The output's status now (`in` gets what it was made of); a state other than `last_state_key` is logged
// as "output: {status}" and becomes the last. Needs no window.
OutputStatus observe_output(const OutputWatch& watch, OutputStatusInputs& in, std::string& last_state_key);
inline constexpr std::chrono::milliseconds status_refresh_period{50};
// After the handlers: the link learns whether to reconnect by itself and, with that on and a saved live
// code, connects at once (an unattended machine coming back after a power cut).
void connect_at_start(const Playout& shell);
// At the end: the gain still waiting is saved, the stream stops on the audio worker, and the worker is
// given a bounded time to finish.
void shut_down(Playout& shell);

}  // namespace app
