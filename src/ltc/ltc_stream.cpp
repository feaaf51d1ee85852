#include "ltc/ltc_stream.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include <ltc.h>

namespace ltc {

void advance_counter(Counter& counter, double fps) {
    int limit = 0;
    if (!std::isnan(fps)) {
        limit = static_cast<int>(std::clamp(fps, 0.0, 255.0));
    }
    if (limit == 0) {
        limit = 1;
    }
    if (counter.frames + 1 < limit) {
        ++counter.frames;
        return;
    }
    counter.frames = 0;
    if (counter.seconds + 1 < 60) {
        ++counter.seconds;
        return;
    }
    counter.seconds = 0;
    if (counter.minutes + 1 < 60) {
        ++counter.minutes;
        return;
    }
    counter.minutes = 0;
    counter.hours = static_cast<std::uint8_t>((counter.hours + 1) % 24);
}

std::optional<LtcStream> LtcStream::create(double sample_rate, std::uint8_t fps) {
    // TV standard 0 and no flags for every rate: no date in the user bits, parity computed by libltc.
    LTCEncoder* encoder = ltc_encoder_create(sample_rate, static_cast<double>(fps), LTC_TV_525_60, 0);
    if (encoder == nullptr) {
        return std::nullopt;
    }
    ltc_encoder_set_volume(encoder, 0.0);
    return LtcStream(encoder, sample_rate, static_cast<double>(fps));
}

LtcStream::LtcStream(LTCEncoder* encoder, double sample_rate, double fps)
    : encoder_(encoder), sample_rate_(sample_rate), fps_(fps) {
    // Two frames: the one being played and the next, so steady playback never grows the queue.
    samples_.reserve(2 * static_cast<std::size_t>(std::ceil(sample_rate / fps)));
}

LtcStream::LtcStream(LtcStream&& other) noexcept
    : samples_(std::move(other.samples_)),
      head_(std::exchange(other.head_, 0)),
      encoder_(std::exchange(other.encoder_, nullptr)),
      sample_rate_(other.sample_rate_),
      fps_(other.fps_),
      counter_(other.counter_),
      active_(other.active_) {}

LtcStream& LtcStream::operator=(LtcStream&& other) noexcept {
    if (this != &other) {
        release();
        samples_ = std::move(other.samples_);
        head_ = std::exchange(other.head_, 0);
        encoder_ = std::exchange(other.encoder_, nullptr);
        sample_rate_ = other.sample_rate_;
        fps_ = other.fps_;
        counter_ = other.counter_;
        active_ = other.active_;
    }
    return *this;
}

LtcStream::~LtcStream() { release(); }

void LtcStream::release() {
    if (encoder_ != nullptr) {
        ltc_encoder_free(encoder_);
        encoder_ = nullptr;
    }
}

void LtcStream::resync(std::uint8_t hours, std::uint8_t minutes, std::uint8_t seconds, std::uint8_t frames) {
    counter_ = Counter{hours, minutes, seconds, frames};
    samples_.clear();
    head_ = 0;
    active_ = true;
}

void LtcStream::encode_current_frame() {
    if (encoder_ == nullptr) {
        return;
    }
    SMPTETimecode timecode{};
    timecode.hours = counter_.hours;
    timecode.mins = counter_.minutes;
    timecode.secs = counter_.seconds;
    timecode.frame = counter_.frames;
    ltc_encoder_set_timecode(encoder_, &timecode);
    ltc_encoder_encode_frame(encoder_);

    ltcsnd_sample_t* buffer = nullptr;
    const int count = ltc_encoder_get_bufferptr(encoder_, &buffer, 1);
    if (count > 0 && buffer != nullptr) {
        // Move what is still queued to the front first, so appending reuses the storage already held.
        if (head_ > 0) {
            samples_.erase(samples_.begin(), samples_.begin() + static_cast<std::ptrdiff_t>(head_));
            head_ = 0;
        }
        const std::size_t old_size = samples_.size();
        samples_.resize(old_size + static_cast<std::size_t>(count));
        std::transform(buffer, buffer + count, samples_.begin() + static_cast<std::ptrdiff_t>(old_size),
                       sample_from_byte);
    }
    advance_counter(counter_, fps_);
}

void LtcStream::fill(std::span<float> out) {
    if (!active_) {
        std::fill(out.begin(), out.end(), 0.0f);
        return;
    }
    std::size_t written = 0;
    while (written < out.size()) {
        if (queued() == 0) {
            encode_current_frame();
            if (queued() == 0) {
                std::fill(out.begin() + static_cast<std::ptrdiff_t>(written), out.end(), 0.0f);
                return;
            }
        }
        const std::size_t take = std::min(queued(), out.size() - written);
        const auto from = samples_.begin() + static_cast<std::ptrdiff_t>(head_);
        std::copy(from, from + static_cast<std::ptrdiff_t>(take), out.begin() + static_cast<std::ptrdiff_t>(written));
        head_ += take;
        written += take;
    }
}

}  // namespace ltc
