#pragma once
// MIDI timecode on a JACK MIDI port (which PipeWire provides on today's desktops and bridges to ALSA
// hardware ports): quarter-frames placed at their sample within each period, a full-frame message at a
// start, after a jump and when playing resumes after a silence.
//
// Threads: the JACK process callback computes and writes the messages; it reads the timeline and the
// options with the lock-free loads the audio callback uses, and never locks, logs or allocates. open,
// connect_to and the destructor run on one thread (a worker of its own in the program, since each may wait
// on a server that hangs).

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "live/live_state.hpp"

typedef struct _jack_client jack_client_t;
typedef struct _jack_port jack_port_t;

namespace mtc {

// What the process callback keeps between periods.
struct PlayState {
    bool running = false;            // quarter-frames are being sent
    std::int64_t cycle_start = 0;    // the frame the current run of quarter-frames started at
    std::uint64_t next_quarter = 0;  // index of the next quarter-frame since cycle_start
};

class JackOutput {
public:
    // A client named `client_name` on the default JACK server (JACK_DEFAULT_SERVER picks another) with one
    // MIDI output port "mtc_out". Without `options` the timecode plays with the default options.
    static common::Result<std::unique_ptr<JackOutput>> open(std::shared_ptr<live::LiveTimecodeState> live,
                                                            std::shared_ptr<live::OutputOptionsCell> options,
                                                            const std::string& client_name);
    ~JackOutput();
    JackOutput(const JackOutput&) = delete;
    JackOutput& operator=(const JackOutput&) = delete;

    // The MIDI input ports there are to send to.
    std::vector<std::string> ports() const;
    // Sends to `port` alone (an empty name: to none).
    common::Status connect_to(std::string_view port);
    // This client's port, as others name it.
    std::string port_name() const;
    // Whether the port sends to any input now (one that was chosen may have gone since, or the server).
    bool connected() const;
    // The JACK server shut down or threw the client out: the client is dead, and only closing it is left.
    bool server_gone() const { return server_gone_.load(std::memory_order_acquire); }
    bool playing() const { return playing_.load(std::memory_order_relaxed); }
    std::uint64_t full_frames_sent() const { return full_frames_.load(std::memory_order_relaxed); }
    // JACK's microsecond clock (jack_get_time) at the process clock's zero.
    std::int64_t process_clock_origin_us() const { return process_clock_origin_us_; }

private:
    JackOutput() = default;
    static int process(std::uint32_t nframes, void* self);
    static void on_shutdown(int code, const char* reason, void* self);

    std::shared_ptr<live::LiveTimecodeState> live_;
    std::shared_ptr<live::OutputOptionsCell> options_;
    jack_client_t* client_ = nullptr;
    jack_port_t* port_ = nullptr;
    PlayState state_;
    std::int64_t process_clock_origin_us_ = 0;  // JACK's microsecond clock at the process clock's start
    std::atomic<bool> playing_{false};
    std::atomic<bool> server_gone_{false};
    std::atomic<std::uint64_t> full_frames_{0};
};

// libjack's own messages (it writes them to standard error by default, several lines at each try to reach a
// server that is not there) into the log, each distinct text once. Call once at start, before any thread
// uses libjack: the hooks are process-wide and unguarded.
void route_jack_messages();

// The MIDI inputs of the JACK server (JACK_DEFAULT_SERVER picks another) there are to send to, asked by
// a short-lived client of their own named `client_name`, since the output's client exists only while a
// port is chosen. An error when no server answers. It waits on the server: not for the UI thread.
common::Result<std::vector<std::string>> list_midi_inputs(const std::string& client_name);

}  // namespace mtc
