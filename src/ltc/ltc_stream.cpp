#include "ltc/ltc_stream.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include <ltc.h>

namespace ltc {

namespace {

constexpr int bytes_per_frame = 10;
constexpr int bits_per_frame = 80;

bool has_drop_frame(FrameRate rate) { return dropped_labels_per_minute(rate.labels_per_second) > 0; }

// The 625-line family (25 labels a second, and 50) puts the flags and the parity in other bits.
LTC_TV_STANDARD standard_of(FrameRate rate) {
    return rate.labels_per_second == 25 || rate.labels_per_second == 50 ? LTC_TV_625_50 : LTC_TV_525_60;
}

// The flags by meaning into the bits the standard has for them (libltc names the fields by the 30 fps
// layout); the parity's own bit is set afterwards.
void place_flags(LTCFrame& frame, std::uint8_t flags, LTC_TV_STANDARD standard) {
    const unsigned flag0 = (flags & bgf0) != 0 ? 1u : 0u;
    const unsigned flag2 = (flags & bgf2) != 0 ? 1u : 0u;
    frame.binary_group_flag_bit1 = (flags & bgf1) != 0 ? 1u : 0u;  // bit 58
    if (standard == LTC_TV_625_50) {
        frame.biphase_mark_phase_correction = flag0;  // bit 27
        frame.binary_group_flag_bit0 = flag2;         // bit 43
    } else {
        frame.binary_group_flag_bit0 = flag0;  // bit 43
        frame.binary_group_flag_bit2 = flag2;  // bit 59
    }
}

// "+0100" as libltc looks the SMPTE 309 code up; "+XXXX" is its user-defined offset. No allocation.
void write_zone(char (&out)[6], int minutes) {
    if (!zone_code(minutes)) {
        const char user_defined[6] = "+XXXX";
        std::copy(user_defined, user_defined + 6, out);
        return;
    }
    const int magnitude = minutes < 0 ? -minutes : minutes;
    out[0] = minutes < 0 ? '-' : '+';
    out[1] = static_cast<char>('0' + magnitude / 600);
    out[2] = static_cast<char>('0' + magnitude / 60 % 10);
    out[3] = static_cast<char>('0' + magnitude % 60 / 10);
    out[4] = static_cast<char>('0' + magnitude % 10);
    out[5] = '\0';
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0 && (a < 0) != (b < 0)) ? 1 : 0); }

}  // namespace

std::optional<LtcStream> LtcStream::create(double sample_rate, FrameRate rate, bool drop_frame) {
    // libltc sizes its buffer by sample_rate / fps: only rates a source can announce are made.
    if (!(rate.frames_per_second >= min_frames_per_second && rate.frames_per_second <= 255.0) ||
        rate.labels_per_second == 0 || !(sample_rate > 0.0 && sample_rate <= 768'000.0)) {
        return std::nullopt;
    }
    // TV standard 0 and no flags for every rate: no date in the user bits, parity computed by libltc.
    LTCEncoder* encoder = ltc_encoder_create(sample_rate, rate.frames_per_second, LTC_TV_525_60, 0);
    if (encoder == nullptr) {
        return std::nullopt;
    }
    ltc_encoder_set_volume(encoder, 0.0);
    // libltc sets the drop-frame bit by itself for 29.97; the labels decide, and the encoder keeps the bit
    // (and folds it into the parity) for every frame from now on.
    drop_frame = drop_frame && has_drop_frame(rate);
    LTCFrame frame;
    ltc_encoder_get_frame(encoder, &frame);
    frame.dfbit = drop_frame ? 1 : 0;
    ltc_encoder_set_frame(encoder, &frame);
    return LtcStream(encoder, sample_rate, rate, drop_frame);
}

std::optional<LtcStream> LtcStream::create(double sample_rate, std::uint8_t fps) {
    return create(sample_rate, FrameRate{static_cast<double>(fps), fps});
}

LtcStream::LtcStream(LTCEncoder* encoder, double sample_rate, FrameRate rate, bool drop_frame)
    : encoder_(encoder),
      sample_rate_(sample_rate),
      rate_(rate),
      drop_frame_(drop_frame),
      frames_per_day_(frames_per_day(rate.labels_per_second, drop_frame)) {
    // Two frames at the slowest pace: the one being played and the next, so playback never grows the queue.
    samples_.reserve(
        static_cast<std::size_t>(std::ceil(2.0 * sample_rate / rate.frames_per_second / (1.0 - max_speed_deviation))));
}

void LtcStream::EncoderDeleter::operator()(LTCEncoder* encoder) const noexcept { ltc_encoder_free(encoder); }

void LtcStream::clear_queue() {
    samples_.clear();
    head_ = 0;
}

Counter LtcStream::timecode() const { return label_of(frame_, rate_.labels_per_second, drop_frame_); }

double LtcStream::position() const { return queue_end_ - static_cast<double>(queued()) * frames_per_queued_sample_; }

void LtcStream::resync(std::uint8_t hours, std::uint8_t minutes, std::uint8_t seconds, std::uint8_t frames) {
    const std::int64_t day = frames_per_day(rate_.labels_per_second, drop_frame_);
    const std::int64_t before = frame_;
    frame_ = frames_of(Label{hours, minutes, seconds, frames}, rate_.labels_per_second, drop_frame_) % day;
    keep_label_day(before, active_);
    next_byte_ = 0;
    queue_end_ = static_cast<double>(frame_);
    clear_queue();
    active_ = true;
    still_ = false;
    ending_ = false;
    closing_ = false;
}

void LtcStream::resync_at(double position) {
    const double day = static_cast<double>(frames_per_day(rate_.labels_per_second, drop_frame_));
    position = std::fmod(std::isfinite(position) ? position : 0.0, day);
    if (position < 0.0) {
        position += day;
    }
    // Within half a sample of a byte's edge is that edge: no byte is encoded just to be skipped whole.
    const double bytes = position * bytes_per_frame;
    const double half_sample_in_bytes = 0.5 * rate_.frames_per_second * bytes_per_frame / sample_rate_;
    if (const double edge = std::round(bytes); std::fabs(bytes - edge) < half_sample_in_bytes) {
        position = edge / bytes_per_frame < day ? edge / bytes_per_frame : 0.0;
    }
    const double frame = std::floor(position);
    const std::int64_t before = frame_;
    frame_ = static_cast<std::int64_t>(frame);
    keep_label_day(before, active_);
    const double tenths = (position - frame) * bytes_per_frame;
    next_byte_ = std::clamp(static_cast<int>(tenths), 0, bytes_per_frame - 1);
    queue_end_ = static_cast<double>(frame_) + next_byte_ / static_cast<double>(bytes_per_frame);
    // Start within the byte where the position falls, so the frame's edges land on the timeline's.
    const double within = std::clamp(tenths - next_byte_, 0.0, 1.0);
    clear_queue();
    active_ = true;
    still_ = false;
    ending_ = false;
    closing_ = false;
    if (encode_next_byte(1.0)) {
        head_ = std::min(queued(), static_cast<std::size_t>(std::lround(within * static_cast<double>(queued()))));
    }
}

bool LtcStream::encode_next_byte(double speed) {
    if (encoder_ == nullptr) {
        return false;
    }
    const int byte = next_byte_;
    if (encoder_frame_ != frame_) {
        // A frame's bits are set once, before the first of its bytes that is encoded.
        encoder_frame_ = frame_;
        const Label label = timecode();
        if (plan_.form != UserBitsForm::off) {
            load_frame_with_user_bits(label);
        } else {
            if (encoder_has_user_bits_) {
                // Back to a frame without user bits: zeros and no flags, as a stream that never had them.
                LTCFrame frame;
                ltc_encoder_get_frame(encoder_.get(), &frame);
                place_flags(frame, 0, LTC_TV_525_60);
                frame.biphase_mark_phase_correction = 0;
                ltc_encoder_set_frame(encoder_.get(), &frame);
                ltc_encoder_set_user_bits(encoder_.get(), 0);
                encoder_has_user_bits_ = false;
                sent_user_bits_ = 0;
                sent_flags_ = 0;
            }
            SMPTETimecode timecode{};
            timecode.hours = label.hours;
            timecode.mins = label.minutes;
            timecode.secs = label.seconds;
            timecode.frame = label.frames;
            ltc_encoder_set_timecode(encoder_.get(), &timecode);
        }
    }
    // libltc's speed is a stretch: above 1 plays slower.
    ltc_encoder_encode_byte(encoder_.get(), byte, 1.0 / speed);
    ltcsnd_sample_t* buffer = nullptr;
    const int count = ltc_encoder_get_bufferptr(encoder_.get(), &buffer, 1);

    next_byte_ = byte + 1;
    if (next_byte_ == bytes_per_frame) {
        next_byte_ = 0;
        if (!still_) {
            ++frame_;
        }
    }
    queue_end_ = static_cast<double>(frame_) + next_byte_ / static_cast<double>(bytes_per_frame);
    if (count <= 0 || buffer == nullptr) {
        return false;
    }
    // Move what is still queued to the front first, so appending reuses the storage already held.
    if (head_ > 0) {
        samples_.erase(samples_.begin(), samples_.begin() + static_cast<std::ptrdiff_t>(head_));
        head_ = 0;
    }
    const std::size_t old_size = samples_.size();
    samples_.resize(old_size + static_cast<std::size_t>(count));
    std::transform(buffer, buffer + count, samples_.begin() + static_cast<std::ptrdiff_t>(old_size), sample_from_byte);
    frames_per_queued_sample_ = 1.0 / (bytes_per_frame * static_cast<double>(count));
    return true;
}

void LtcStream::resync_at_frame_start(double position) {
    const double day = static_cast<double>(frames_per_day(rate_.labels_per_second, drop_frame_));
    position = std::fmod(std::isfinite(position) ? position : 0.0, day);
    if (position < 0.0) {
        position += day;
    }
    const double per_sample = rate_.frames_per_second / sample_rate_;
    const double next = std::ceil(position);
    // The flat lead is at most a frame: the queue holds two without growing.
    const auto lead = static_cast<std::size_t>(std::lround((next - position) / per_sample));
    if (lead == 0) {
        resync_at(position);
        return;
    }
    clear_queue();
    samples_.resize(lead, 0.0f);
    const std::int64_t before = frame_;
    frame_ = static_cast<std::int64_t>(next);  // midnight's frame counts on, as playing does
    keep_label_day(before, active_);
    next_byte_ = 0;
    queue_end_ = static_cast<double>(frame_);
    frames_per_queued_sample_ = per_sample;
    active_ = true;
    still_ = false;
    ending_ = false;
    closing_ = false;
}

void LtcStream::set_user_bits(const UserBitsPlan& plan) {
    plan_ = plan;
    date_placed_ = false;
}

std::int64_t LtcStream::label_day_index() const { return floor_div(frame_, frames_per_day_) + day_shift_; }

void LtcStream::keep_label_day(std::int64_t frame_before, bool was_active) {
    if (!was_active) {
        day_shift_ = 0;
        return;
    }
    // The whole days that put the new frame nearest the old one on the running count.
    const std::int64_t before = frame_before + day_shift_ * frames_per_day_;
    day_shift_ = std::llround(static_cast<double>(before - frame_) / static_cast<double>(frames_per_day_));
}

void LtcStream::load_frame_with_user_bits(Label label) {
    LTCEncoder* const encoder = encoder_.get();
    const LTC_TV_STANDARD standard = standard_of(rate_);
    SMPTETimecode timecode{};
    timecode.hours = label.hours;
    timecode.mins = label.minutes;
    timecode.secs = label.seconds;
    timecode.frame = label.frames;
    int flags = LTC_NO_PARITY;  // the parity goes where the standard has it, once the flags are in
    if (plan_.form == UserBitsForm::date) {
        const std::int64_t day = label_day_index();
        if (!date_placed_) {
            date_placed_ = true;
            date_of_day_zero_ = plan_.date_days - day;
        }
        const Date date = date_of_days(date_of_day_zero_ + day);
        write_zone(timecode.timezone, plan_.zone_minutes);
        timecode.years = static_cast<unsigned char>((date.year % 100 + 100) % 100);
        timecode.months = static_cast<unsigned char>(date.month);
        timecode.days = static_cast<unsigned char>(date.day);
        flags |= LTC_USE_DATE;
    } else {
        ltc_encoder_set_user_bits(encoder, plan_.value);
    }
    LTCFrame frame;
    ltc_encoder_get_frame(encoder, &frame);
    ltc_time_to_frame(&frame, &timecode, standard, flags);
    place_flags(frame, plan_.flags, standard);
    ltc_frame_set_parity(&frame, standard);
    ltc_encoder_set_frame(encoder, &frame);
    encoder_has_user_bits_ = true;
    sent_user_bits_ = static_cast<std::uint32_t>(ltc_frame_get_user_bits(&frame));
    sent_flags_ = static_cast<std::uint8_t>(ltc_frame_parse_bcg_flags(&frame, standard));
}

void LtcStream::encode_current_frame() {
    if (encoder_ == nullptr) {
        ++frame_;
        next_byte_ = 0;
        queue_end_ = static_cast<double>(frame_);
        return;
    }
    const std::int64_t frame = frame_;
    while (frame_ == frame) {
        encode_next_byte(1.0);
    }
}

void LtcStream::fill(std::span<float> out, double speed) {
    if (!active_) {
        std::fill(out.begin(), out.end(), 0.0f);
        return;
    }
    speed = std::clamp(std::isnan(speed) ? 1.0 : speed, 1.0 - max_speed_deviation, 1.0 + max_speed_deviation);
    std::size_t written = 0;
    while (written < out.size()) {
        if (queued() == 0 && ending_ && next_byte_ == 0) {
            // The frame edge: the next cell's first transition, held half a cell, within the queue's storage.
            ending_ = false;
            closing_ = true;
            const float level = samples_.empty() ? 0.0f : -samples_.back();
            const auto half_cell = static_cast<std::size_t>(
                std::max(1.0, std::round(sample_rate_ / (rate_.frames_per_second * bits_per_frame * 2.0))));
            clear_queue();
            samples_.resize(half_cell, level);
            continue;
        }
        if (queued() == 0 && closing_) {
            active_ = false;  // silent from here
            closing_ = false;
            std::fill(out.begin() + static_cast<std::ptrdiff_t>(written), out.end(), 0.0f);
            return;
        }
        if (queued() == 0 && !encode_next_byte(speed)) {
            std::fill(out.begin() + static_cast<std::ptrdiff_t>(written), out.end(), 0.0f);
            return;
        }
        const std::size_t take = std::min(queued(), out.size() - written);
        const auto from = samples_.begin() + static_cast<std::ptrdiff_t>(head_);
        std::copy(from, from + static_cast<std::ptrdiff_t>(take), out.begin() + static_cast<std::ptrdiff_t>(written));
        head_ += take;
        written += take;
    }
}

}  // namespace ltc
