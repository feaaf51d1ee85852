// Any received datagram: classification and envelope handling never crash, an input that does not
// anchor leaves the live record exactly as it was, and only a decode failure logs (one warning).
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <span>
#include <variant>

#include <spdlog/sinks/base_sink.h>

#include "common/logging.hpp"
#include "app/core/live_state.hpp"
#include "quic/receive.hpp"
#include "quic/wire.hpp"

namespace {

class CountingSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::atomic<int> warnings{0};
    std::atomic<int> others{0};

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        (msg.level == spdlog::level::warn ? warnings : others)++;
    }
    void flush_() override {}
};

CountingSink& counting_sink() {
    static auto sink = [] {
        auto s = std::make_shared<CountingSink>();
        auto log = common::logger(common::target_quic);
        log->sinks().clear();
        log->sinks().push_back(s);
        log->set_level(spdlog::level::trace);
        return s;
    }();
    return *sink;
}

void require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto& sink = counting_sink();
    const std::span<const std::uint8_t> datagram(data, size);
    const auto received = quic::classify_datagram(datagram);
    const auto* envelope = std::get_if<quic::EnvelopeBytes>(&received);
    if (envelope == nullptr) {
        return 0;
    }

    app::LiveTimecodeState state;
    const std::uint64_t sentinel = 0x0102'0304'0506'0708;
    state.display_timecode = sentinel;
    state.last_tc_us = sentinel;
    state.last_update_us = sentinel;
    state.fps = 77;
    sink.warnings = 0;
    sink.others = 0;

    const auto outcome = quic::handle_envelope(envelope->body, state, 1'000'000);
    require(sink.others == 0);
    if (outcome == quic::EnvelopeOutcome::anchored) {
        require(sink.warnings == 0);
        require(state.last_update_us == 1'000'000);
        return 0;
    }
    const bool failed = outcome == quic::EnvelopeOutcome::envelope_error || outcome == quic::EnvelopeOutcome::timecode_error;
    require(sink.warnings == (failed ? 1 : 0));
    require(state.display_timecode == sentinel && state.last_tc_us == sentinel && state.last_update_us == sentinel &&
            state.fps == 77);
    return 0;
}
