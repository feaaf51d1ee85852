#include "app/headless/headless.hpp"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include "app/audio/audio_output.hpp"
#include "app/core/link_start.hpp"
#include "app/core/playout.hpp"
#include "app/core/single_instance.hpp"
#include "artnet/timecode_packet.hpp"
#include "common/logging.hpp"
#include "common/untrusted_text.hpp"
#include "live/channels.hpp"
#include "quic/supervisor.hpp"
#include "runtime/runtime.hpp"
#include "service/notify.hpp"
#include "service/watchdog.hpp"
#include "settings/fields.hpp"
#include "status/server.hpp"

namespace app {

settings::Settings with_overrides(settings::Settings saved, const cli::HeadlessOptions& options) {
    settings::for_each_field([&](const auto& field) {
        if (options.sets(field.key)) {
            field.of(saved) = field.of(options.values);
        }
    });
    return saved;
}

settings::Settings with_file_edits(settings::Settings now, const settings::Settings& before,
                                   const settings::Settings& after) {
    settings::for_each_field([&](const auto& field) {
        // What the run learnt of the sources' counting is its own: the file holds only what it saved of it.
        if (field.key != settings::field_key(&settings::Settings::drop_frame_learnt) && !field.same(before, after)) {
            field.of(now) = field.of(after);
        }
    });
    return now;
}

common::Result<std::string> device_table() {
    const auto texts = list_output_devices();
    if (!texts) {
        return texts.error();
    }
    std::string table;
    for (const std::string& text : *texts) {
        const auto device = find_output_device(text);
        const std::size_t channels = device && *device ? (*device)->channel_count : 0;
        table += text + "\t" + std::to_string(channels) + "\n";
    }
    return table;
}

int list_devices() {
    const auto table = device_table();
    if (!table) {
        std::fprintf(stderr, "%s\n", table.error_text().c_str());
    } else if (table->empty()) {
        std::fputs("no output devices: is the sound server running for this user?\n", stderr);
    } else {
        std::fputs(table->c_str(), stdout);
    }
    return 0;
}

namespace {

// The signals reach the event loop through a pipe: the handler only writes the signal's number.
int signal_pipe[2] = {-1, -1};
std::atomic<bool> stop_signalled{false};
static_assert(std::atomic<bool>::is_always_lock_free);

extern "C" void on_signal(int number) {
    if (number == SIGHUP && stop_signalled.load()) {
        return;  // a stop has begun: nothing is re-read any more
    }
    if (number != SIGHUP && number != SIGUSR1 && stop_signalled.exchange(true)) {
        ::_exit(0);  // asked twice: the user does not want to wait for the close
    }
    const int saved_errno = errno;
    const auto byte = static_cast<unsigned char>(number);
    [[maybe_unused]] const auto written = ::write(signal_pipe[1], &byte, 1);
    errno = saved_errno;
}

common::Status install_signal_handlers() {
    if (::pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        return common::Error{std::string("no signal pipe: ") + std::strerror(errno)};
    }
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int number : {SIGTERM, SIGINT, SIGHUP, SIGUSR1}) {
        if (::sigaction(number, &action, nullptr) != 0) {
            return common::Error{std::string("no signal handler: ") + std::strerror(errno)};
        }
    }
    return common::success();
}

// One run: the floor's cells and the stream, the live link, the file it started from.
struct Run {
    Playout playout;
    std::shared_ptr<quic::LinkSupervisor> link;
    bool stream_asked = false;        // a stream request is on the audio worker
    bool waiting_logged = false;      // "waiting for the device" said once per wait
    bool mtc_waiting_logged = false;  // "waiting for the MIDI port" said once per wait
    unsigned mtc_ticks = 0;
    std::string last_failure;       // a stream that fails to start the same way each tick is logged once
    std::size_t channel_count = 0;  // of the running stream
    std::string last_state_key;
    settings::Settings file;  // settings.json as last read
};

std::shared_ptr<spdlog::logger> log() { return common::logger(common::target_app); }

// The chosen mask on the stream's device, saying so when it has to leave channels out.
void fit_mask(Run& run, std::uint64_t wanted) {
    const std::uint64_t mask = live::clamp_mask_to_device(wanted != 0 ? wanted : 1, run.channel_count);
    if (mask != wanted && wanted != 0) {
        log()->warn("the device has {} channels: LTC on channel {} instead of {}", run.channel_count,
                    cli::channel_numbers(mask), cli::channel_numbers(wanted));
    }
    run.playout.cells.channel_mask->store(mask);
}

// Asks for the chosen device's stream unless one runs or is asked for; a device that is not there is
// asked for again at the next tick.
void want_device(const std::shared_ptr<Run>& run) {
    if (run->stream_asked || run->playout.stream.slot->has_value() || !run->playout.saves.record->device_name) {
        return;
    }
    run->stream_asked = true;
    const std::string name = *run->playout.saves.record->device_name;
    start_named_stream(run->playout.stream, name, [run, name](NamedStream outcome) {
        run->stream_asked = false;
        if (!outcome.display_text) {
            if (!run->waiting_logged) {
                run->waiting_logged = true;
                log()->info("waiting for the device {} to appear", common::loggable_name(name));
            }
            return;
        }
        run->waiting_logged = false;
        const auto& started = *outcome.channels;
        if (!started) {
            if (started.error_text() != run->last_failure) {
                run->last_failure = started.error_text();
                log()->error("failed to start audio stream: {}", run->last_failure);
            }
            return;
        }
        run->last_failure.clear();
        run->channel_count = *started;
        fit_mask(*run, run->playout.saves.record->channel_mask);
        log()->info("playing on {} ({} channels), LTC on channel {}", common::loggable_name(name), run->channel_count,
                    cli::channel_numbers(run->playout.cells.channel_mask->load()));
    });
}

// Each few ticks while the chosen MIDI port is not reached (not there at the start, or gone since): it is
// looked for again, so that a port that appears later (a MIDI interface plugged in, a bridge started
// after this program) gets the timecode without a restart.
void watch_mtc_port(const std::shared_ptr<Run>& run) {
    const TimecodeOutputs& outputs = run->playout.outputs;
    const std::string& port = run->playout.saves.record->mtc_port;
    if (drop_lost_mtc_output(outputs, port)) {
        run->mtc_waiting_logged = true;  // the line just said it is looked for
        run->mtc_ticks = 0;
    }
    const auto& output = *outputs.mtc;
    if (port.empty() || (output && output->connected())) {
        run->mtc_waiting_logged = false;
        return;
    }
    if (mtc_request_pending(outputs)) {
        return;  // a server that hangs gets no queue of requests
    }
    if (!run->mtc_waiting_logged) {
        run->mtc_waiting_logged = true;
        log()->info("waiting for the MIDI port {} to appear", common::loggable_name(port));
    }
    if (++run->mtc_ticks % mtc_retry_ticks != 0) {
        return;  // opening a JACK client each tick would churn the server's graph
    }
    connect_mtc_port(outputs, port, [run, port](const common::Status& status) {
        if (status) {
            run->mtc_waiting_logged = false;
            log()->info("MIDI timecode to {}", common::loggable_name(port));
        }
    });
}

// Each tick: a counting the live link learnt is remembered for the live code, and written to settings.json
// beside the file's own values (the command line's choices of this run stay out of it without --save).
void remember_counting(Run& run) {
    settings::Settings& now = *run.playout.saves.record;
    if (remember_drop_frame(*run.playout.cells.live, now)) {
        run.file.drop_frame_learnt = now.drop_frame_learnt;
        run.playout.saves.save(run.file);
    }
}

// Each tick: a lost device's stream goes, so that the device is waited for and taken again when it is back.
void watch_device(const std::shared_ptr<Run>& run) {
    auto& status = *run->playout.cells.status;
    if (run->playout.stream.slot->has_value() &&
        status.stream_error.load(std::memory_order_relaxed) != live::OutputStreamError::none) {
        stop_stream(run->playout.stream);
    }
    want_device(run);
}

// The keys of the fields a re-read changed.
using Keys = std::vector<std::string_view>;

bool changed(const Keys& keys, std::string_view key) { return std::find(keys.begin(), keys.end(), key) != keys.end(); }

// How the run takes a changed value of the file, and what the re-read calls it. A value the run does not
// take at once (the drop-frame choice, the learnt counting, the monitor's check) is used at its next use.
struct Reaction {
    std::string_view named;
    std::array<std::string_view, 2> keys;  // the fields it follows (the second may be empty)
    // With the record already holding the new values; false when there is nothing to name.
    bool (*take)(const std::shared_ptr<Run>& run, const Keys& changed);
};

// In the order the re-read names them.
const Reaction reactions[] = {
    {"gain",
     {"gain"},
     [](const std::shared_ptr<Run>& run, const Keys&) {
         run->playout.cells.gain->store(run->playout.saves.record->gain);
         return true;
     }},
    {"hold-over and offset",
     {"hold_over_s", "ltc_offset_ms"},
     [](const std::shared_ptr<Run>& run, const Keys&) {
         const settings::Settings& now = *run->playout.saves.record;
         set_output_options(*run->playout.cells.options, now.hold_over_s, now.ltc_offset_ms);
         return true;
     }},
    {"stopped output",
     {"stopped_output"},
     [](const std::shared_ptr<Run>& run, const Keys&) {
         set_stopped_output(*run->playout.cells.options, run->playout.saves.record->stopped_output);
         return true;
     }},
    {"reconnection",
     {"auto_reconnect"},
     [](const std::shared_ptr<Run>& run, const Keys&) {
         run->link->set_auto_reconnect(run->playout.saves.record->auto_reconnect);
         return true;
     }},
    {"network delay compensation",
     {"compensate_network_delay"},
     [](const std::shared_ptr<Run>& run, const Keys&) {
         run->playout.cells.live->compensate_network_delay.store(run->playout.saves.record->compensate_network_delay);
         return true;
     }},
    {"user bits",
     {"user_bits"},
     [](const std::shared_ptr<Run>& run, const Keys&) {
         // The file keeps only good ones.
         (void)apply_user_bits(*run->playout.cells.options, run->playout.saves.record->user_bits);
         return true;
     }},
    {"channels",
     {"channel_mask"},
     [](const std::shared_ptr<Run>& run, const Keys& keys) {
         if (!changed(keys, "device_name") && run->playout.stream.slot->has_value()) {
             fit_mask(*run, run->playout.saves.record->channel_mask);
         }
         return true;
     }},
    {"device",
     {"device_name"},
     [](const std::shared_ptr<Run>& run, const Keys&) {
         stop_stream(run->playout.stream);
         run->stream_asked = false;
         run->waiting_logged = false;
         if (!run->playout.saves.record->device_name) {
             log()->warn("settings.json names no device: the output is stopped");
         }
         want_device(run);
         return true;
     }},
    {"live code",
     {"tc_live_code"},
     [](const std::shared_ptr<Run>& run, const Keys&) {
         const settings::Settings& now = *run->playout.saves.record;
         if (now.tc_live_code.empty()) {
             return false;  // the session goes on with the code it has
         }
         tell_drop_frame_counting(*run->playout.cells.live, now, now.tc_live_code);
         run->link->connect(now.tc_live_code);
         return true;
     }},
    // A refused target or port is logged and leaves that output off, as in the window.
    {"Art-Net target",
     {"artnet_target"},
     [](const std::shared_ptr<Run>& run, const Keys&) {
         (void)apply_artnet_target(*run->playout.outputs.artnet, run->playout.saves.record->artnet_target);
         return true;
     }},
    {"MIDI port",
     {"mtc_port"},
     [](const std::shared_ptr<Run>& run, const Keys&) {
         apply_mtc_port(run->playout.outputs, run->playout.saves.record->mtc_port);
         return true;
     }},
    {"status endpoint",
     {"status_listen", "status_token"},
     [](const std::shared_ptr<Run>& run, const Keys&) {
         const settings::Settings& now = *run->playout.saves.record;
         (void)apply_status_listen(*run->playout.status_endpoint, now.status_listen, now.status_token);
         return true;
     }},
};

// SIGHUP: the file again; what changed in it is applied and named.
void reread_settings(const std::shared_ptr<Run>& run) {
    settings::Loaded loaded = settings::load();
    // A file half-written by an editor, or deleted to be made again, is not an edit to the defaults: the
    // run goes on as it is, and the next re-read of a whole file applies what changed since the last one.
    if (!loaded.unread.empty()) {
        log()->warn("settings.json could not be read ({}): nothing changed", loaded.unread);
        return;
    }
    settings::Settings file = std::move(loaded.settings);
    settings::Settings fresh = with_file_edits(*run->playout.saves.record, run->file, file);
    run->file = std::move(file);
    const auto keys = settings::changed_fields(*run->playout.saves.record, fresh);
    *run->playout.saves.record = std::move(fresh);
    std::string named;
    for (const Reaction& reaction : reactions) {
        const bool follows = std::any_of(reaction.keys.begin(), reaction.keys.end(),
                                         [&keys](std::string_view key) { return !key.empty() && changed(keys, key); });
        if (follows && reaction.take(run, keys)) {
            named += (named.empty() ? "" : ", ") + std::string(reaction.named);
        }
    }
    log()->info("settings re-read: {}", named.empty() ? std::string("nothing changed") : named);
}

// SIGTERM or SIGINT: the sessions close with "bye", and the loop ends once they have or the wait is over.
void stop(const std::shared_ptr<Run>& run, int number) {
    log()->info("stopping on {}: closing the session", number == SIGINT ? "SIGINT" : "SIGTERM");
    service::notify_stopping();
    run->link->set_auto_reconnect(false);
    run->link->disconnect();
    auto waited = std::make_shared<QElapsedTimer>();
    waited->start();
    auto* poll = new QTimer(QCoreApplication::instance());
    poll->setInterval(20);
    QObject::connect(poll, &QTimer::timeout, [run, waited] {
        if (run->link->open_sessions() == 0 || waited->elapsed() >= close_wait_ms) {
            QCoreApplication::quit();
        }
    });
    poll->start();
}

// A refusal of the run's choices that only the audio server can judge: status 2, the list to choose from.
std::optional<int> refuse_device(const settings::Settings& chosen, const cli::HeadlessOptions& options) {
    const auto* const given = options.find(&settings::Settings::device_name);
    if (!given || !*given) {
        return std::nullopt;  // the saved device is waited for: it may be one plugged in later
    }
    const std::string& asked = **given;
    const auto found = find_output_device(asked);
    if (!found) {
        return std::nullopt;  // the audio server did not answer: the device is waited for like a saved one
    }
    const auto& device = *found;
    if (!device) {
        const auto listed = device_table();
        std::string table = listed ? *listed : listed.error_text() + "\n";
        if (!table.empty()) {
            table.pop_back();  // the usage error ends the line
        }
        return cli::refuse("no output device \"" + asked + "\"; the output devices are:\n" + table);
    }
    if (device->channel_count < cli::max_channel_number && (chosen.channel_mask >> device->channel_count) != 0) {
        return cli::refuse("channel " +
                           cli::channel_numbers(chosen.channel_mask & ~live::full_mask(device->channel_count)) +
                           " is out of range: \"" + device->display_text + "\" has " +
                           std::to_string(device->channel_count) + " channels");
    }
    return std::nullopt;
}

// The other outputs' choices on the command line that are wrong whatever the machine has; status 2.
std::optional<int> refuse_outputs(const cli::HeadlessOptions& options) {
    const auto* const artnet_target = options.find(&settings::Settings::artnet_target);
    if (artnet_target && !artnet_target->empty()) {
        if (const auto target = artnet::parse_target(*artnet_target); !target) {
            return cli::refuse(common::printable_ascii(target.error_text(), 256));
        }
    }
    const auto* const mtc_port = options.find(&settings::Settings::mtc_port);
    if (mtc_port && mtc_port->size() > settings::max_mtc_port_chars) {
        return cli::refuse("--mtc: a MIDI port's name has at most " + std::to_string(settings::max_mtc_port_chars) +
                           " characters");
    }
    return std::nullopt;
}

// The status endpoint's address with the file's token: one beyond loopback without a token is refused
// before anything listens there; status 2.
std::optional<int> refuse_status_listen(const settings::Settings& chosen) {
    if (chosen.status_listen.empty()) {
        return std::nullopt;
    }
    if (const auto checked = status::check_listen(chosen.status_listen, chosen.status_token); !checked) {
        return cli::refuse(common::printable_ascii(checked.error_text(), 200));
    }
    return std::nullopt;
}

// The watchdog's pings, from the event loop, while the run time answers too (service/watchdog.hpp).
std::unique_ptr<QTimer> start_watchdog(asio::any_io_executor runtime) {
    const auto interval = service::watchdog_interval();
    if (!interval) {
        return nullptr;
    }
    auto timer = std::make_unique<QTimer>();
    timer->setInterval(static_cast<int>(std::max<std::int64_t>(service::tick_period(*interval).count(), 1)));
    QObject::connect(timer.get(), &QTimer::timeout, [feeder = service::WatchdogFeeder(std::move(runtime))]() mutable {
        if (feeder.tick()) {
            service::notify("WATCHDOG=1");
        }
    });
    timer->start();
    return timer;
}

}  // namespace

int run_headless(const cli::HeadlessOptions& options) {
    int argc = 1;
    char name[] = "tessaline-connector";
    char* argv[] = {name, nullptr};
    QCoreApplication application(argc, argv);
    // The handlers are in place at once; the signals stay held back on this thread (the loop's) until the
    // loop runs, and on every other thread for good, so that they are always handled here.
    if (auto handlers = install_signal_handlers(); !handlers) {
        log()->error("{}", handlers.error_text());
        return EXIT_FAILURE;
    }
    // A second program would open the same device and race the first on the settings file: that is
    // said first, whatever else is wrong with this start.
    auto claim = claim_single_instance(instance_folder());
    if (!claim.instance) {
        log()->error("TessalineConnector is already running for this user; {}; this start ends", claim.other);
        return EXIT_FAILURE;
    }
    claim.instance->serve_without_window();
    if (!claim.other.empty()) {
        log()->warn("running without the one-instance check: {}", claim.other);
    }
    // The run's choices, judged once this start is the one that plays.
    settings::Loaded loaded = settings::load();
    settings::Settings file = loaded.settings;
    settings::Settings chosen = with_overrides(file, options);
    if (const auto refused = refuse_outputs(options)) {
        return *refused;
    }
    if (const auto refused = refuse_status_listen(chosen)) {
        return *refused;
    }
    if (chosen.tc_live_code.empty()) {
        return cli::refuse("no live code: give --live-code CODE");
    }
    if (!chosen.device_name) {
        return cli::refuse("no device: give --device TEXT (--list-devices lists them)");
    }
    if (const auto refused = refuse_device(chosen, options)) {
        return *refused;
    }
    if (options.save) {
        // A failed save is logged where it failed; a run that was asked to save and could not is no
        // start that later starts can rely on.
        settings::save(chosen, loaded.file);
        if (!loaded.file.logged_failure.empty()) {
            log()->error("--save: settings.json was not written; this start ends");
            return EXIT_FAILURE;
        }
    }

    auto run = std::make_shared<Run>();
    run->file = options.save ? chosen : std::move(file);
    auto started = start_link();
    if (!started) {
        log()->error("the async run time could not be built: {}", started.error_text());
        return EXIT_FAILURE;
    }
    // As with the window: the run time is never shut down, sessions still open end with the process.
    runtime::Runtime* const live_link = started->run_time;
    const auto live_state = started->live_state;
    run->link = started->supervisor;
    run->playout = make_playout(chosen, live_state, system_ports(std::move(loaded.file), link_ports(run->link)));
    // The other outputs play the same timeline; a saved target or port that is refused is logged and
    // leaves that output off, as in the window.
    (void)apply_artnet_target(*run->playout.outputs.artnet, chosen.artnet_target);
    apply_mtc_port(run->playout.outputs, chosen.mtc_port);
    if (!apply_status_listen(*run->playout.status_endpoint, chosen.status_listen, chosen.status_token)) {
        shut_down(run->playout);
        return EXIT_FAILURE;  // the address was judged above: it cannot be had (a port in use)
    }

    log()->info("running without a window: live code {}, device {}", common::loggable_name(chosen.tc_live_code),
                common::loggable_name(*chosen.device_name));
    want_device(run);
    run->link->set_auto_reconnect(chosen.auto_reconnect);
    tell_drop_frame_counting(*live_state, chosen, chosen.tc_live_code);
    run->link->connect(chosen.tc_live_code);

    QTimer device_wait;
    QObject::connect(&device_wait, &QTimer::timeout, [run] {
        watch_device(run);
        watch_mtc_port(run);
        remember_counting(*run);
    });
    device_wait.start(device_wait_ms);
    QTimer status;
    QObject::connect(&status, &QTimer::timeout, [run, watch = output_watch(run->playout)] {
        OutputStatusInputs in;
        const std::string before = run->last_state_key;
        const OutputStatus output = observe_output(watch, in, run->last_state_key);
        if (run->last_state_key != before) {
            service::notify_status(output.text);
        }
        publish_status(watch, in, output, take_output_level(watch.cells, in));
    });
    status.start(status_refresh_period);
    // The run has started (the device open or waited for, the session starting): a service manager
    // may call it ready, and watch that it goes on.
    service::notify_ready();
    const auto watchdog = start_watchdog(live_link->executor());
    // The counters once an hour, so that the log tells how the night went without anyone asking.
    QTimer summary;
    QObject::connect(&summary, &QTimer::timeout, [run] { log()->info("{}", summary_line(run->playout.proof)); });
    summary.start(summary_period_ms);
    QSocketNotifier signal_notifier(signal_pipe[0], QSocketNotifier::Read);
    QObject::connect(&signal_notifier, &QSocketNotifier::activated, [run] {
        unsigned char number = 0;
        while (::read(signal_pipe[0], &number, 1) == 1) {
            if (number == SIGHUP) {
                if (!stop_signalled.load()) {
                    reread_settings(run);
                }
            } else if (number == SIGUSR1) {
                log()->info("{}", summary_line(run->playout.proof));
            } else {
                stop(run, number);
            }
        }
    });

    QTimer::singleShot(0, [] { release_stop_signals(); });  // what came meanwhile is handled now
    QCoreApplication::exec();
    claim.instance.reset();
    device_wait.stop();
    status.stop();
    summary.stop();
    log()->info("{}", summary_line(run->playout.proof));
    shut_down(run->playout);  // the audio stops on the worker, in bounded time
    log()->info("stopped");
    return EXIT_SUCCESS;
}

}  // namespace app
