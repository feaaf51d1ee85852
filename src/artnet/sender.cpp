#include "artnet/sender.hpp"

#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>

#include "common/logging.hpp"
#include "live/timeline_play.hpp"
#include "timesync/clock.hpp"

namespace artnet {

namespace {

// While nothing plays the thread looks again this often; a sleep towards a frame is cut into pieces no
// longer than this, so that a new timeline, target or stop is seen within it.
constexpr double idle_us = 5'000.0;
// After a wake-up the timeline must stand within this much of a frame's start for that frame to be sent:
// a frame missed by more (a jump, a stall) is skipped, not sent late.
constexpr double on_time_frames = 0.25;

// The process clock is the monotonic clock since timesync::start().
timespec monotonic_at(double process_us) {
    const auto start_ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(timesync::start().time_since_epoch()).count();
    const auto ns = start_ns + static_cast<std::int64_t>(std::llround(process_us * 1e3));
    return timespec{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
}

void sleep_until(double process_us) {
    const timespec deadline = monotonic_at(process_us);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
}

// Real-time priority where the system grants it, so that a busy machine delays the packets less.
void ask_for_priority() {
    sched_param param{};
    param.sched_priority = 10;
    pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);  // refused without the right: keep going
}

}  // namespace

struct Sender::Destination {
    Target target;
    int socket = -1;
    ~Destination() {
        if (socket >= 0) {
            ::close(socket);
        }
    }
};

Sender::Sender(std::shared_ptr<live::LiveTimecodeState> live, std::shared_ptr<live::OutputOptionsCell> options)
    : live_(std::move(live)), options_(options ? std::move(options) : std::make_shared<live::OutputOptionsCell>()) {}

Sender::~Sender() {
    thread_ = {};  // requests the stop and joins before the members go
}

common::Status Sender::set_target(std::string_view text) {
    if (text.empty()) {
        thread_ = {};
        std::lock_guard lock(mutex_);
        destination_.reset();
        playing_.store(false, std::memory_order_relaxed);
        return common::success();
    }
    auto parsed = parse_target(text);
    if (!parsed) {
        return parsed.error();
    }
    auto destination = std::make_shared<Destination>();
    destination->target = std::move(parsed.value());
    destination->socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (destination->socket < 0) {
        return common::Error{std::string("Art-Net socket: ") + std::strerror(errno)};
    }
    // A broadcast target (2.255.255.255, 10.255.255.255, a subnet's) needs the permission.
    const int on = 1;
    if (::setsockopt(destination->socket, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
        return common::Error{std::string("Art-Net socket: ") + std::strerror(errno)};
    }
    {
        std::lock_guard lock(mutex_);
        destination_ = std::move(destination);
    }
    if (!thread_.joinable()) {
        thread_ = std::jthread([this](std::stop_token stop) { run(std::move(stop)); });
    }
    return common::success();
}

std::optional<std::string> Sender::target() const {
    std::lock_guard lock(mutex_);
    return destination_ ? std::optional<std::string>(destination_->target.text) : std::nullopt;
}

void Sender::run(std::stop_token stop) {
    ask_for_priority();
    // The frame last sent, none_sent before the first: a plain value, since at -O1 GCC warns that an optional
    // may be read unset.
    constexpr std::int64_t none_sent = std::numeric_limits<std::int64_t>::min();
    std::int64_t last_sent = none_sent;
    std::string last_error;
    // What plays at process-clock time `now`: the timeline, its type, and the position with the offset.
    struct Now {
        live::SourceTimeline line;
        std::uint8_t type = 0;
        double offset_us = 0.0;
        double position = 0.0;
    };
    const auto look = [&](double now_us) -> std::optional<Now> {
        const auto line = live_->ltc_timeline.load();
        if (!line) {
            return std::nullopt;
        }
        const auto type = ltc::timecode_rate_code(line->labels_per_second, line->drop_frame);
        const live::PlayNow play = live::play_now(*line, now_us, *options_);
        if (!type || !live::plays(play) || !(line->frames_per_us > 0.0)) {
            return std::nullopt;
        }
        const double offset_us = play.offset_us;
        const double position = play.position;
        return Now{*line, *type, offset_us, position};
    };

    while (!stop.stop_requested()) {
        const double now_us = static_cast<double>(timesync::now_us());
        const auto before = look(now_us);
        if (!before) {
            playing_.store(false, std::memory_order_relaxed);
            last_sent = none_sent;
            sleep_until(now_us + idle_us);
            continue;
        }
        // The next frame's start, where the output (with its offset) reaches it.
        const double next = std::floor(before->position) + 1.0;
        const double deadline_us = live::time_at(before->line, next) - before->offset_us;
        if (!(deadline_us - now_us <= idle_us)) {
            sleep_until(std::min(now_us + idle_us, deadline_us));
            continue;
        }
        sleep_until(deadline_us);
        // The timeline may have moved, gone stale or been refitted while we slept: judge again now.
        const auto at = look(static_cast<double>(timesync::now_us()));
        if (!at) {
            continue;
        }
        // The frame that has started; never one still to come (a wake-up after a stall must not round
        // forwards), and never one started too long ago.
        const double started = std::floor(at->position);
        const auto frame = static_cast<std::int64_t>(started);
        if (at->position - started > on_time_frames || frame == last_sent) {
            continue;
        }
        std::shared_ptr<const Destination> destination;
        {
            std::lock_guard lock(mutex_);
            destination = destination_;
        }
        if (!destination) {
            continue;
        }
        const auto packet =
            timecode_packet(ltc::label_of(frame, at->line.labels_per_second, at->line.drop_frame), at->type);
        const auto& address = destination->target.address;
        const bool sent =
            ::sendto(destination->socket, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&address),
                     sizeof address) == static_cast<ssize_t>(packet.size());
        last_sent = frame;
        playing_.store(sent, std::memory_order_relaxed);
        // One line per change of what goes wrong, not one per frame.
        std::string error = sent ? std::string() : std::string(std::strerror(errno));
        if (error != last_error) {
            if (!sent) {
                common::logger(common::target_app)
                    ->warn("Art-Net send to {} failed: {}", destination->target.text, error);
            } else {
                common::logger(common::target_app)->info("Art-Net sends to {} again", destination->target.text);
            }
            last_error = std::move(error);
        }
        if (sent) {
            packets_.fetch_add(1, std::memory_order_relaxed);
        }
    }
    playing_.store(false, std::memory_order_relaxed);
}

}  // namespace artnet
