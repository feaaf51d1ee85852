#include "ltc/ltc_stream.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include <ltc.h>

namespace ltc {

namespace {

constexpr int bytes_per_frame = 10;

bool has_drop_frame(FrameRate rate) { return dropped_labels_per_minute(rate.labels_per_second) > 0; }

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
    : encoder_(encoder), sample_rate_(sample_rate), rate_(rate), drop_frame_(drop_frame) {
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
    frame_ = frames_of(Label{hours, minutes, seconds, frames}, rate_.labels_per_second, drop_frame_) % day;
    next_byte_ = 0;
    queue_end_ = static_cast<double>(frame_);
    clear_queue();
    active_ = true;
    still_ = false;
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
    frame_ = static_cast<std::int64_t>(frame);
    const double tenths = (position - frame) * bytes_per_frame;
    next_byte_ = std::clamp(static_cast<int>(tenths), 0, bytes_per_frame - 1);
    queue_end_ = static_cast<double>(frame_) + next_byte_ / static_cast<double>(bytes_per_frame);
    // Start within the byte where the position falls, so the frame's edges land on the timeline's.
    const double within = std::clamp(tenths - next_byte_, 0.0, 1.0);
    clear_queue();
    active_ = true;
    still_ = false;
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
        SMPTETimecode timecode{};
        timecode.hours = label.hours;
        timecode.mins = label.minutes;
        timecode.secs = label.seconds;
        timecode.frame = label.frames;
        ltc_encoder_set_timecode(encoder_.get(), &timecode);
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
    frame_ = static_cast<std::int64_t>(next);  // midnight's frame counts on, as playing does
    next_byte_ = 0;
    queue_end_ = static_cast<double>(frame_);
    frames_per_queued_sample_ = per_sample;
    active_ = true;
    still_ = false;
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
