#pragma once
// The Art-Net timecode sender: one ArtTimeCode packet per frame of the source's timeline, sent at the
// moment that frame starts (plus the output offset), while the timeline plays (fresh, or held over).
//
// Threads: a dedicated thread per sender, started with the first target and ended with the last, sleeps
// to absolute deadlines on the monotonic clock (the process clock's own) and sends; it reads the
// timeline and the options with the same lock-free loads the audio callback uses. The setters run on any
// one thread (the UI thread in the program).

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "artnet/timecode_packet.hpp"
#include "common/result.hpp"
#include "live/live_state.hpp"

namespace artnet {

class Sender {
public:
    // Without `options` the frames play with the default options.
    Sender(std::shared_ptr<live::LiveTimecodeState> live, std::shared_ptr<live::OutputOptionsCell> options);
    ~Sender();
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;

    // Starts sending to `text` (see parse_target), or stops for an empty text. A bad address leaves the
    // previous target in place and says why.
    common::Status set_target(std::string_view text);
    // The target packets go to; nothing when off.
    std::optional<std::string> target() const;
    // Whether the last frame's packet went out (the timeline plays at a rate Art-Net can name and the
    // send succeeded).
    bool playing() const { return playing_.load(std::memory_order_relaxed); }
    std::uint64_t packets_sent() const { return packets_.load(std::memory_order_relaxed); }

private:
    struct Destination;
    void run(std::stop_token stop);

    std::shared_ptr<live::LiveTimecodeState> live_;
    std::shared_ptr<live::OutputOptionsCell> options_;
    mutable std::mutex mutex_;  // guards destination_ between the setters and the sending thread
    std::shared_ptr<const Destination> destination_;
    std::atomic<bool> playing_{false};
    std::atomic<std::uint64_t> packets_{0};
    std::jthread thread_;
};

}  // namespace artnet
