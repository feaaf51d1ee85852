/*
 * Sends the live LTC timeline as MIDI timecode through one JACK output port. JackOutput::open
 * joins a running server, makes the port, ties JACK's clock to the process clock and only then
 * activates the client. From there JACK calls process once per period, which turns the period into
 * a span of timeline positions and writes the messages that fall within it. The owner's thread and
 * JACK's threads meet in atomics such as server_gone_ and playing_, while the play state is used
 * by process alone. connect_to chooses the receiver, and the destructor stops the callbacks before
 * it closes the client.
 */
#include "mtc/jack_output.hpp"

#include <jack/jack.h>
#include <jack/midiport.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <set>
#include <string>

#include "common/logging.hpp"
#include "common/untrusted_text.hpp"

#include "live/timeline_play.hpp"
#include "ltc/frame_rate.hpp"
#include "mtc/timecode_messages.hpp"
#include "timesync/clock.hpp"

namespace mtc {

namespace {

// Lists ports that take MIDI in, which are the possible receivers for an output. JACK returns null
// when there are none, which gives an empty list; otherwise the names are copied before the array
// goes back through jack_free.
std::vector<std::string> midi_inputs(jack_client_t* client) {
    std::vector<std::string> names;
    if (const char** found = jack_get_ports(client, nullptr, JACK_DEFAULT_MIDI_TYPE, JackPortIsInput)) {
        for (const char** name = found; *name != nullptr; ++name) {
            names.emplace_back(*name);
        }
        jack_free(found);
    }
    return names;
}

// A retry every few seconds would repeat the same few texts all night; a bounded set of those said.
constexpr std::size_t max_jack_texts = 256;

// Logs each different text once per process. Errors and notices share the set, so a text already
// seen at one level is not repeated at the other, and once the set is full new texts are dropped
// too. The lock guards the set against calls from several threads and is released before logging.
void log_jack_text(const char* text, spdlog::level::level_enum level) {
    static std::mutex mutex;
    static std::set<std::string> said;
    std::string message = common::loggable_name(text != nullptr ? text : "", 400);
    {
        std::lock_guard lock(mutex);
        if (said.size() >= max_jack_texts || !said.insert(message).second) {
            return;
        }
    }
    common::logger(common::target_app)->log(level, "JACK: {}", message);
}

extern "C" void on_jack_error(const char* text) { log_jack_text(text, spdlog::level::warn); }
extern "C" void on_jack_info(const char* text) { log_jack_text(text, spdlog::level::info); }

common::Error no_server(jack_status_t status) {
    return common::Error{"MIDI timecode: no JACK server to join (status " + std::to_string(status) + ")"};
}

}  // namespace

// The handlers belong to the process rather than to a client, so they can be set before the first
// open and then cover its messages too.
void route_jack_messages() {
    jack_set_error_function(on_jack_error);
    jack_set_info_function(on_jack_info);
}

// live must not be null, because process dereferences it unchecked. On any failure after the
// client is opened, the early return destroys output, whose destructor closes the client.
common::Result<std::unique_ptr<JackOutput>> JackOutput::open(std::shared_ptr<live::LiveTimecodeState> live,
                                                             std::shared_ptr<live::OutputOptionsCell> options,
                                                             const std::string& client_name) {
    std::unique_ptr<JackOutput> output(new JackOutput);
    output->live_ = std::move(live);
    // A missing cell is replaced by a default one, so process can read the options without a test.
    output->options_ = options ? std::move(options) : std::make_shared<live::OutputOptionsCell>();
    jack_status_t status{};
    output->client_ = jack_client_open(client_name.c_str(), JackNoStartServer, &status);
    if (output->client_ == nullptr) {
        return no_server(status);
    }
    output->port_ = jack_port_register(output->client_, "mtc_out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
    if (output->port_ == nullptr) {
        return common::Error{"MIDI timecode: could not make a MIDI port"};
    }
    // Both clocks count microseconds of the same monotonic time; read together once, the difference holds.
    output->process_clock_origin_us_ =
        static_cast<std::int64_t>(jack_get_time()) - static_cast<std::int64_t>(timesync::now_us());
    // A server that ends (or is killed) says so here; a dead client would still report its old connection.
    jack_on_info_shutdown(
        output->client_,
        [](jack_status_t code, const char* reason, void* self) { on_shutdown(static_cast<int>(code), reason, self); },
        output.get());
    // Activation comes last: process may run on JACK's thread before open returns, and it reads
    // the port, the timeline, the options and the clock origin.
    if (jack_set_process_callback(output->client_, &JackOutput::process, output.get()) != 0 ||
        jack_activate(output->client_) != 0) {
        return common::Error{"MIDI timecode: could not start the JACK client"};
    }
    return output;
}

JackOutput::~JackOutput() {
    if (client_ != nullptr) {
        // Deactivating ends the process calls that use this object. With the server gone there is
        // nothing to deactivate from, but the client handle must still be closed.
        if (!server_gone()) {
            jack_deactivate(client_);
        }
        jack_client_close(client_);
    }
}

std::vector<std::string> JackOutput::ports() const { return midi_inputs(client_); }

// Uses a short-lived client, so the list can be had without an open JackOutput; it is never
// activated and makes no port.
common::Result<std::vector<std::string>> list_midi_inputs(const std::string& client_name) {
    jack_status_t status{};
    jack_client_t* client = jack_client_open(client_name.c_str(), JackNoStartServer, &status);
    if (client == nullptr) {
        return no_server(status);
    }
    std::vector<std::string> names = midi_inputs(client);
    jack_client_close(client);
    return names;
}

// Asks JACK for the full name, since the server may have altered the requested client name to make
// it unique.
std::string JackOutput::port_name() const { return jack_port_name(port_); }

bool JackOutput::connected() const { return !server_gone() && jack_port_connected(port_) > 0; }

// On a thread of libjack's: a flag only (no log, no lock); the owner closes the client.
void JackOutput::on_shutdown(int, const char*, void* self) {
    auto& output = *static_cast<JackOutput*>(self);
    output.server_gone_.store(true, std::memory_order_release);
    // No further period will come to clear this flag in process, so it is cleared here.
    output.playing_.store(false, std::memory_order_relaxed);
}

// Drops the present connections first, so the port feeds at most the one receiver named here. An
// empty name just disconnects, and a failed connection also leaves the port unconnected.
common::Status JackOutput::connect_to(std::string_view port) {
    jack_port_disconnect(client_, port_);
    if (port.empty()) {
        return common::success();
    }
    const std::string name(port);
    if (jack_connect(client_, jack_port_name(port_), name.c_str()) != 0) {
        return common::Error{"MIDI timecode: cannot send to \"" + name + "\" (no such MIDI input)"};
    }
    return common::success();
}

int JackOutput::process(std::uint32_t nframes, void* self_pointer) {
    auto& self = *static_cast<JackOutput*>(self_pointer);
    void* buffer = jack_port_get_buffer(self.port_, nframes);
    // Cleared before any early return, because JACK does not empty the buffer between periods and
    // old events could go out again.
    jack_midi_clear_buffer(buffer);
    PlayState& state = self.state_;

    jack_nframes_t current_frames = 0;
    jack_time_t current_usecs = 0;
    jack_time_t next_usecs = 0;
    float period_usecs = 0.0f;
    const auto line = self.live_->ltc_timeline.load();
    // A period of no length would make t1 - t0 a zero divisor in at_sample, and zero frames would
    // make nframes - 1 wrap around. Clearing running makes the next playable period open with a
    // full-frame message.
    if (!line || jack_get_cycle_times(self.client_, &current_frames, &current_usecs, &next_usecs, &period_usecs) != 0 ||
        next_usecs <= current_usecs || nframes == 0) {
        state.running = false;
        self.playing_.store(false, std::memory_order_relaxed);
        return 0;
    }
    // The period's first and next-after-last samples on the process clock.
    const double t0 = static_cast<double>(static_cast<std::int64_t>(current_usecs) - self.process_clock_origin_us_);
    const double t1 = static_cast<double>(static_cast<std::int64_t>(next_usecs) - self.process_clock_origin_us_);
    const auto code = ltc::timecode_rate_code(line->labels_per_second, line->drop_frame);
    const live::PlayNow play = live::play_now(*line, std::max(t0, 0.0), *self.options_);
    const double offset_us = play.offset_us;
    const double from = play.position;
    const double to = live::position_at(*line, t1 + offset_us);
    // Writing the speed test as a negated comparison also catches NaN, along with a line that
    // stands still or runs backwards.
    if (!code || !live::plays(play) || !(line->frames_per_us > 0.0) || !std::isfinite(to)) {
        state.running = false;
        self.playing_.store(false, std::memory_order_relaxed);
        return 0;
    }
    // Turns a timeline position into a sample offset in this period: 2500 us into a 5000 us period
    // of 256 frames is sample 128. The clamp keeps a piece that is slightly late, or rounded up to
    // the period's end, within the buffer.
    const auto at_sample = [&](double position) {
        const double t = live::time_at(*line, position) - offset_us;
        const double sample = std::floor((t - t0) / (t1 - t0) * nframes);
        return static_cast<jack_nframes_t>(std::clamp(sample, 0.0, static_cast<double>(nframes - 1)));
    };
    // A start, a resume, a jump, or a quarter-frame whose moment passed in a period we did not get (a
    // receiver counts the pieces, so one missing is as bad as a jump): a full-frame message now, and
    // quarter-frames afresh from the next frame. The tolerance covers the cycle estimates' small steps.
    const double ahead = quarter_frame_slot(state.cycle_start, state.next_quarter).position - from;
    if (!state.running || ahead < -0.01 || ahead > 1.0) {
        state.running = true;
        // Starting at 100.3 rounds up to frame 101, so the first piece may be most of a frame
        // away; the limit of 1.0 above leaves room for that wait.
        state.cycle_start = static_cast<std::int64_t>(std::ceil(from));
        state.next_quarter = 0;
        const auto message =
            full_frame(ltc::label_of(state.cycle_start, line->labels_per_second, line->drop_frame), *code);
        // Written at sample 0 and before the quarter-frames, because JACK wants a buffer's events
        // in order of time.
        jack_midi_event_write(buffer, 0, message.data(), message.size());
        self.full_frames_.fetch_add(1, std::memory_order_relaxed);
    }
    // The span is half-open: a piece exactly at its end stays in next_quarter and goes out at the
    // start of the next period. The counter advances only after a piece is written.
    for (auto slot = quarter_frame_slot(state.cycle_start, state.next_quarter); slot.position < to;
         slot = quarter_frame_slot(state.cycle_start, ++state.next_quarter)) {
        // MIDI timecode spreads one label over eight pieces, so the label comes from the slot's
        // own frame and not from the current position.
        const auto message = quarter_frame(
            slot.piece, ltc::label_of(slot.label_frame, line->labels_per_second, line->drop_frame), *code);
        jack_midi_event_write(buffer, at_sample(slot.position), message.data(), message.size());
    }
    // Set even when no piece fell due, since a short period can lie between two quarter-frames.
    self.playing_.store(true, std::memory_order_relaxed);
    return 0;
}

}  // namespace mtc
