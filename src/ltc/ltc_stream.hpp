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
#include "ltc/user_bits.hpp"

struct LTCEncoder;

namespace ltc {

using Counter = Label;

// libltc's unsigned 8-bit sample (128 = silence) as a float: (b - 128) / 128.
inline float sample_from_byte(std::uint8_t b) { return (static_cast<float>(b) + -128.0f) * 0.0078125f; }

// The slowest rate a stream is made for (frame_rate_of announces nothing slower).
inline constexpr double min_frames_per_second = 0.5;

// How far from its own rate the stream may play: far inside what LTC readers follow.
inline constexpr double max_speed_deviation = 0.01;

// What the frames' user bits carry, and the binary group flags that say so. Off: the frames are exactly
// those of a stream that never had user bits (zeros, no flags, libltc's parity in bit 27 at every rate).
// Otherwise the flags and the parity sit where the rate's standard has them: at 25 (and 50) labels a
// second BGF0 in bit 27, BGF2 in bit 43 and the parity in bit 59; at every other rate BGF0 in bit 43,
// BGF2 in bit 59 and the parity in bit 27; BGF1 in bit 58 at all of them.
struct UserBitsPlan {
    UserBitsForm form = UserBitsForm::off;
    std::uint32_t value = 0;  // hex and text: the 32 bits, binary group 8 in the top four
    std::uint8_t flags = 0;   // bgf0, bgf1, bgf2
    // date: the date (days since 1970-01-01) of the label day of the next frame the encoder is given;
    // from there the date moves on with the labels' midnights, and stays with them across resyncs.
    std::int64_t date_days = 0;
    // date: the time zone in minutes east of UTC; one without a SMPTE 309 code is sent as user-defined.
    int zone_minutes = 0;
    friend bool operator==(const UserBitsPlan&, const UserBitsPlan&) = default;
};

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

    // User bits from the next frame the encoder is given on; allocates nothing, for the render callback.
    void set_user_bits(const UserBitsPlan& plan);
    const UserBitsPlan& user_bits_plan() const { return plan_; }
    // The user bits and binary group flags of the last frame given to the encoder (0 and 0 while off).
    std::uint32_t sent_user_bits() const { return sent_user_bits_; }
    std::uint8_t sent_flags() const { return sent_flags_; }
    // A still stream finishes the frame it plays and then repeats it, whole and with the same label, until
    // a resync moves it on: a receiver shows "stopped at" that label rather than "no code".
    void hold_still() { still_ = true; }
    bool still() const { return still_; }
    // An ending stream plays the frame it is in to its end, whole, closes its last bit cell with the edge a
    // reader needs to take the frame (half a cell at the opposite level), and is silent (inactive) from there
    // until a resync starts it again: a deliberate stop leaves no frame cut short.
    void end_at_frame_edge() { ending_ = true; }
    bool ending() const { return ending_ || closing_; }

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
    // The frame `frame_` with the plan's user bits and flags, its parity where the rate's standard has it.
    void load_frame_with_user_bits(Label label);
    // After a resync: the label day count carries on from where the stream stood (a stream that plays on
    // across a jump back over midnight goes back a day), or starts afresh for a stream that was not active.
    void keep_label_day(std::int64_t frame_before, bool was_active);
    std::int64_t label_day_index() const;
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
    // User bits: the plan, whether the encoder's frame holds bits a frame without them must lose, the
    // date of label day 0 once the plan's date has been placed, and the days the count moved by resyncs.
    UserBitsPlan plan_{};
    bool encoder_has_user_bits_ = false;
    bool date_placed_ = false;
    std::int64_t date_of_day_zero_ = 0;
    std::int64_t day_shift_ = 0;
    std::int64_t frames_per_day_ = 1;
    std::uint32_t sent_user_bits_ = 0;
    std::uint8_t sent_flags_ = 0;
    bool still_ = false;
    bool ending_ = false;
    bool closing_ = false;  // the closing half cell is queued
};

}  // namespace ltc
