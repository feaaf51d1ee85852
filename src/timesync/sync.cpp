#include "timesync/sync.hpp"

#include "timesync/clock.hpp"

namespace timesync {

void TimeSyncState::on_probe(std::uint32_t echo_ticks) { on_probe(echo_ticks, now_us()); }

void TimeSyncState::on_probe(std::uint32_t echo_ticks, std::uint64_t now) {
    const RttSample sample{now, (tick_stamp(now) - echo_ticks) & tick_mask};

    if (!initialised || rtt_at_most(sample.rtt_ticks, best.rtt_ticks) || now - third_choice.at_us > window_us) {
        best = second_choice = third_choice = sample;
        initialised = true;
        return;
    }

    if (rtt_at_most(sample.rtt_ticks, second_choice.rtt_ticks)) {
        second_choice = third_choice = sample;
    } else if (rtt_at_most(sample.rtt_ticks, third_choice.rtt_ticks)) {
        third_choice = sample;
    }

    // Age the window so that a minimum older than ten seconds gives way to the later choices, and a
    // choice that merely repeats the one above it is renewed by a fresher sample.
    if (now - best.at_us > window_us) {
        if (now - second_choice.at_us <= window_us) {
            best = second_choice;
            second_choice = third_choice;
            third_choice = sample;
        } else {
            best = third_choice;
            second_choice = third_choice = sample;
        }
    } else if (second_choice.rtt_ticks == best.rtt_ticks && now - second_choice.at_us > quarter_window_us) {
        second_choice = third_choice = sample;
    } else if (third_choice.rtt_ticks == second_choice.rtt_ticks && now - third_choice.at_us > half_window_us) {
        third_choice = sample;
    }
}

}  // namespace timesync
