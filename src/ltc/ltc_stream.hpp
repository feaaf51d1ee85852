#pragma once
// Linear timecode as a stream of float samples: one libltc encoder, the frame it is encoding, and the
// samples encoded but not yet played. The stream knows where it stands on its timeline to a fraction
// of a frame, can start anywhere within a frame, and can play slightly faster or slower, so that the
// caller can keep it on a source's timeline without a jump.
//
// Threads: an LtcStream belongs to the audio render callback and is used on that thread only. Creation
// allocates (the encoder and room for two frames); nothing else does, except that encode_current_frame
// queues a whole frame, which may grow the queue once.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "ltc/frame_rate.hpp"

struct LTCEncoder;

namespace ltc {

using Counter = Label;

// libltc's unsigned 8-bit sample (128 = silence) as a float: (b - 128) / 128.
inline float sample_from_byte(std::uint8_t b) { return (static_cast<float>(b) + -128.0f) * 0.0078125f; }

// The slowest rate a stream is made for (frame_rate_of announces nothing slower).
inline constexpr double min_frames_per_second = 0.5;

// How far from its own rate the stream may play: far inside what LTC readers follow.
inline constexpr double max_speed_deviation = 0.01;

class LtcStream {
public:
    // Nothing when libltc cannot make an encoder for these rates. Labels count `rate.labels_per_second`
    // a second, with drop-frame counting (and the drop-frame bit) when `drop_frame` is set and the rate
    // has it.
    static std::optional<LtcStream> create(double sample_rate, FrameRate rate, bool drop_frame = false);
    // A whole rate of `fps` frames a second (at least 1).
    static std::optional<LtcStream> create(double sample_rate, std::uint8_t fps);

    // Jump to the start of this label's frame: queued samples are dropped (their storage kept) and the
    // stream becomes active. Fields beyond their range count on.
    void resync(std::uint8_t hours, std::uint8_t minutes, std::uint8_t seconds, std::uint8_t frames);

    // Jump to `position` frames since 00:00:00:00 (wrapped into one day): the next sample is the one at
    // that point of its frame, so frame edges fall where the position says.
    void resync_at(double position);

    // Jump to `position` as a playing stream should: flat until the next frame edge of the new timeline,
    // then whole frames from there. The frame cut short is followed by no bits, so a reader never joins
    // its start to the new frame's sync word and reads a label made of both.
    void resync_at_frame_start(double position);

    // A still stream finishes the frame it plays and then repeats it, whole and with the same label, until
    // a resync moves it on: a receiver shows "stopped at" that label rather than "no code".
    void hold_still() { still_ = true; }
    bool still() const { return still_; }

    // Encode what is left of the current frame at the stream's own rate, queue its samples and move on
    // to the next frame.
    void encode_current_frame();

    // Write every element of `out`: zeros while inactive, otherwise queued samples in order, encoding
    // more whenever the queue runs dry. `speed` is the stream's pace against its own rate (1.01 plays
    // one per cent more frames a second); it is held within max_speed_deviation.
    void fill(std::span<float> out, double speed = 1.0);

    // The label of the frame being encoded (the next to encode when the queue is empty).
    Counter timecode() const;
    // Frames since 00:00:00:00 of the next sample fill hands out; it runs on past 24 hours.
    double position() const;
    bool active() const { return active_; }
    double sample_rate() const { return sample_rate_; }
    FrameRate rate() const { return rate_; }
    bool drop_frame() const { return drop_frame_; }
    std::size_t queued() const { return samples_.size() - head_; }
    // Room the queue has without growing, counted from the start of its storage.
    std::size_t capacity() const { return samples_.capacity(); }

private:
    struct EncoderDeleter {
        void operator()(LTCEncoder* encoder) const noexcept;
    };

    LtcStream(LTCEncoder* encoder, double sample_rate, FrameRate rate, bool drop_frame);
    void clear_queue();
    // Encodes byte `next_byte_` of frame `frame_` at `speed` and queues it; false when libltc gave nothing.
    bool encode_next_byte(double speed);

    // The queue is samples_[head_ .. size): encoded samples are appended at the back, fill takes from
    // head_. A vector with a read position keeps the storage, so steady playback never allocates.
    std::vector<float> samples_;
    std::size_t head_ = 0;
    std::unique_ptr<LTCEncoder, EncoderDeleter> encoder_;
    double sample_rate_ = 0.0;
    FrameRate rate_{};
    bool drop_frame_ = false;
    // The frame being encoded (frames since 00:00:00:00, not wrapped) and its next byte (0..9).
    std::int64_t frame_ = 0;
    // The frame whose bits the encoder holds.
    std::int64_t encoder_frame_ = -1;
    int next_byte_ = 0;
    // Where the queued samples end on the timeline, and how many frames each of them spans.
    double queue_end_ = 0.0;
    double frames_per_queued_sample_ = 0.0;
    bool active_ = false;
    bool still_ = false;
};

}  // namespace ltc
