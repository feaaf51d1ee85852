#include "app/audio/steering.hpp"

#include <algorithm>
#include <cmath>

#include "ltc/ltc_stream.hpp"

namespace app {

SteeringStep steer(const Steering& steering, const SteeringInput& in) {
    SteeringStep step;
    Steering& next = step.next;
    next = steering;
    const double fps = in.frames_per_second;
    const double error = in.error;
    const auto quick_for = static_cast<std::uint64_t>(acquire_s * in.sample_rate);
    // Once the LTC is locked, a timeline that moved by more than a small error was the source's doing:
    // taken at once. An error the output built up is steered, quickly when it is no longer small, and so
    // is the settling of a young timeline while the LTC acquires.
    const bool acquiring = in.first_sample < steering.acquire_until_sample;
    step.jumped = !acquiring && std::fabs(in.moved) > resync_error_s * fps && std::fabs(error) > resync_error_s * fps;
    step.restart = in.resync || step.jumped || !(std::fabs(error) <= acquire_resync_error_s * fps);
    if (step.restart) {
        next.acquire_until_sample = in.first_sample + quick_for;
        next.pace = std::isfinite(in.steady_paced) ? in.steady_paced : 1.0;
        next.speed = next.pace;
        next.steady = false;
    } else {
        if (std::isfinite(in.steady_paced)) {
            next.pace += (in.steady_paced - next.pace) * std::min(1.0, in.buffer_s / pace_smoothing_s);
        }
        if (std::fabs(error) > small_error_s * fps) {
            next.quick_until_sample = std::max(next.quick_until_sample, in.first_sample + quick_for);
        }
        if (acquiring || in.first_sample < next.quick_until_sample) {
            next.speed = (std::isfinite(in.paced) ? in.paced : 1.0) * (1.0 + error / (fps * acquire_steering_time_s));
            next.steady = false;
        } else {
            // The pull on the phase: the error over the steering time, but no more than can still be braked
            // to nothing at the speed's rate of change before the error is gone, so it does not overshoot.
            const double error_s = error / fps;
            const double pull = std::copysign(
                std::min(std::fabs(error_s) / steering_time_s, std::sqrt(max_speed_change_per_s * std::fabs(error_s))),
                error_s);
            // The pull changes no faster than a crystal drifts. The pace, smoothed, passes as it is: it moves
            // only while the estimates learn a source or a card that is far off.
            const double change = max_speed_change_per_s * in.buffer_s;
            // The first steady buffer takes the steady pull at once: the quick steering of the acquisition
            // rode on the loop's jittery pace, which it must not hand on.
            next.pull = steering.steady ? std::clamp(pull, steering.pull - change, steering.pull + change) : pull;
            next.steady = true;
            next.speed = next.pace * (1.0 + next.pull);
        }
    }
    next.speed = std::clamp(next.speed, 1.0 - ltc::max_speed_deviation, 1.0 + ltc::max_speed_deviation);
    return step;
}

}  // namespace app
