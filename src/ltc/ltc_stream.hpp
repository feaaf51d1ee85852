#pragma once
// Linear timecode as a stream of float samples: one libltc encoder, the counter naming the next frame to
// encode, and the samples encoded but not yet played.
//
// Threads: an LtcStream belongs to the audio render callback and is used on that thread only. Creation
// allocates (the encoder and room for two frames); resync, encode_current_frame and fill do not, except
// that encoding ahead of playback (catch-up) may grow the queue beyond those two frames.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

struct LTCEncoder;

namespace ltc {

// Hours, minutes, seconds, frames: the order of the last four bytes of libltc's SMPTETimecode.
struct Counter {
    std::uint8_t hours = 0;
    std::uint8_t minutes = 0;
    std::uint8_t seconds = 0;
    std::uint8_t frames = 0;
    friend bool operator==(const Counter&, const Counter&) = default;
};

// One frame forward at `fps` whole frames per second, wrapping from 23:59:59:(n-1) to 00:00:00:00.
// A frame field at or above the limit (possible after a resync) goes to 0 with a carry into the seconds.
void advance_counter(Counter& counter, double fps);

// libltc's unsigned 8-bit sample (128 = silence) as a float: (b - 128) / 128.
inline float sample_from_byte(std::uint8_t b) { return (static_cast<float>(b) + -128.0f) * 0.0078125f; }

class LtcStream {
public:
    // Nothing when libltc cannot make an encoder for these rates. `fps` must be at least 1.
    static std::optional<LtcStream> create(double sample_rate, std::uint8_t fps);

    LtcStream(LtcStream&& other) noexcept;
    LtcStream& operator=(LtcStream&& other) noexcept;
    LtcStream(const LtcStream&) = delete;
    LtcStream& operator=(const LtcStream&) = delete;
    ~LtcStream();

    // Jump to this timecode: queued samples are dropped (their storage kept) and the stream becomes active.
    void resync(std::uint8_t hours, std::uint8_t minutes, std::uint8_t seconds, std::uint8_t frames);

    // Encode the frame the counter names, queue its samples and advance the counter by one frame.
    void encode_current_frame();

    // Write every element of `out`: zeros while inactive, otherwise queued samples in order, encoding a new
    // frame whenever the queue runs dry. Samples that do not fit stay queued for the next call.
    void fill(std::span<float> out);

    Counter timecode() const { return counter_; }
    bool active() const { return active_; }
    double sample_rate() const { return sample_rate_; }
    double fps() const { return fps_; }
    std::size_t queued() const { return samples_.size() - head_; }
    // Room the queue has without growing, counted from the start of its storage.
    std::size_t capacity() const { return samples_.capacity(); }

private:
    LtcStream(LTCEncoder* encoder, double sample_rate, double fps);
    void release();

    // The queue is samples_[head_ .. size): whole frames are appended at the back, fill takes from head_.
    // A vector with a read position keeps the storage across frames, so steady playback never allocates.
    std::vector<float> samples_;
    std::size_t head_ = 0;
    LTCEncoder* encoder_ = nullptr;
    double sample_rate_ = 0.0;
    double fps_ = 0.0;
    Counter counter_{};
    bool active_ = false;
};

}  // namespace ltc
