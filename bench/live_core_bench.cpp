// The receive path of one timecode envelope against a bare MessagePack unpack of the same bytes, the
// same for a forged datagram, one read-out tick, and how often the read-out task wakes the process when
// nothing is fresh and while a session delivers 25 payloads a second.
#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <span>
#include <thread>
#include <variant>
#include <vector>

#include <benchmark/benchmark.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <msgpack.hpp>

#include "alloc_counter.hpp"
#include "live/live_state.hpp"
#include "quic/projection.hpp"
#include "quic/readout_task.hpp"
#include "quic/receive.hpp"
#include "quic/wire.hpp"
#include "runtime/runtime.hpp"
#include "timesync/clock.hpp"

namespace {

// A typical envelope: map form, a short hash, a payload with every field.
std::vector<std::uint8_t> typical_datagram() {
    msgpack::sbuffer payload;
    msgpack::packer<msgpack::sbuffer> p(payload);
    p.pack_map(6);
    p.pack("hour");
    p.pack(10);
    p.pack("minute");
    p.pack(21);
    p.pack("second");
    p.pack(42);
    p.pack("frame");
    p.pack(17);
    p.pack("ts23");
    p.pack(123456789u);
    p.pack("fps");
    p.pack(25.0);
    msgpack::sbuffer envelope;
    msgpack::packer<msgpack::sbuffer> e(envelope);
    e.pack_map(5);
    e.pack("Type");
    e.pack("timecode");
    e.pack("Hash");
    e.pack("3f9a1c");
    e.pack("Total");
    e.pack(1);
    e.pack("Order");
    e.pack(0);
    e.pack("Data");
    e.pack_bin(static_cast<std::uint32_t>(payload.size()));
    e.pack_bin_body(payload.data(), static_cast<std::uint32_t>(payload.size()));
    std::vector<std::uint8_t> datagram{quic::kind_envelope};
    datagram.insert(datagram.end(), envelope.data(), envelope.data() + envelope.size());
    return datagram;
}

void report_allocations(benchmark::State& state, std::size_t before) {
    state.counters["allocs/op"] =
        benchmark::Counter(static_cast<double>(bench::allocations() - before), benchmark::Counter::kAvgIterations);
}

void BM_ReceiveTimecodeEnvelope(benchmark::State& state) {
    const auto datagram = typical_datagram();
    live::LiveTimecodeState live;
    quic::DecodeWarnings warnings;
    quic::LtcTimelineTracker ltc_timeline;
    std::uint64_t now = 1;
    const auto before = bench::allocations();
    for (auto _ : state) {
        const auto received = quic::classify_datagram(datagram);
        const auto outcome =
            quic::handle_envelope(std::get<quic::EnvelopeBytes>(received).body, live, ++now, warnings, ltc_timeline);
        benchmark::DoNotOptimize(outcome);
    }
    report_allocations(state, before);
}
BENCHMARK(BM_ReceiveTimecodeEnvelope);

// The two parts of the receive path apart: decoding both records, and the anchor update.
void BM_DecodeOnly(benchmark::State& state) {
    const auto datagram = typical_datagram();
    const auto body = std::span<const std::uint8_t>(datagram).subspan(1);
    for (auto _ : state) {
        benchmark::DoNotOptimize(quic::decode_envelope_datagram(body));
    }
}
BENCHMARK(BM_DecodeOnly);

void BM_AnchorOnly(benchmark::State& state) {
    live::LiveTimecodeState live;
    quic::TimecodePayload payload;
    payload.fps = 25;
    std::uint64_t now = 1;
    for (auto _ : state) {
        quic::apply_anchor(live, payload, ++now);
    }
}
BENCHMARK(BM_AnchorOnly);

// 1.3 KB of nested array headers, each claiming 1280 elements: what a flood of them costs once the
// first warning is out (the clock stands still, so the rest are only counted).
std::vector<std::uint8_t> forged_datagram() {
    std::vector<std::uint8_t> datagram{quic::kind_envelope, 0x81, 0xa1, 'x'};
    for (int i = 0; i < 430; ++i) {
        for (const std::uint8_t byte : {0xdc, 0x05, 0x00}) {
            datagram.push_back(byte);
        }
    }
    return datagram;
}

void BM_ReceiveForgedEnvelope(benchmark::State& state) {
    const auto datagram = forged_datagram();
    const auto body = std::span<const std::uint8_t>(datagram).subspan(1);
    live::LiveTimecodeState live;
    quic::DecodeWarnings warnings;
    quic::LtcTimelineTracker ltc_timeline;
    (void)quic::handle_envelope(body, live, 1, warnings, ltc_timeline);
    const auto before = bench::allocations();
    for (auto _ : state) {
        benchmark::DoNotOptimize(quic::handle_envelope(body, live, 1, warnings, ltc_timeline));
    }
    report_allocations(state, before);
}
BENCHMARK(BM_ReceiveForgedEnvelope);

void BM_BareMsgpackUnpackForged(benchmark::State& state) {
    const auto datagram = forged_datagram();
    const auto* bytes = reinterpret_cast<const char*>(datagram.data()) + 1;
    const auto size = datagram.size() - 1;
    const auto before = bench::allocations();
    for (auto _ : state) {
        try {
            benchmark::DoNotOptimize(msgpack::unpack(bytes, size).get().type);
        } catch (const std::exception&) {
        }
    }
    report_allocations(state, before);
}
BENCHMARK(BM_BareMsgpackUnpackForged);

void BM_BareMsgpackUnpack(benchmark::State& state) {
    const auto datagram = typical_datagram();
    const auto* bytes = reinterpret_cast<const char*>(datagram.data()) + 1;
    const auto size = datagram.size() - 1;
    const auto before = bench::allocations();
    for (auto _ : state) {
        auto handle = msgpack::unpack(bytes, size);
        benchmark::DoNotOptimize(handle.get().type);
    }
    report_allocations(state, before);
}
BENCHMARK(BM_BareMsgpackUnpack);

// The same two unpacks the receive path needs (the envelope, then the payload in its Data), with no
// field checks: what the decoding itself adds shows against this.
void BM_BareMsgpackUnpackBoth(benchmark::State& state) {
    const auto datagram = typical_datagram();
    const auto* bytes = reinterpret_cast<const char*>(datagram.data()) + 1;
    const auto size = datagram.size() - 1;
    const auto before = bench::allocations();
    for (auto _ : state) {
        auto envelope = msgpack::unpack(bytes, size);
        const auto& data = envelope.get().via.map.ptr[4].val.via.bin;
        auto payload = msgpack::unpack(data.ptr, data.size);
        benchmark::DoNotOptimize(payload.get().type);
    }
    report_allocations(state, before);
}
BENCHMARK(BM_BareMsgpackUnpackBoth);

void BM_RenderTick(benchmark::State& state) {
    live::LiveTimecodeState live;
    quic::TimecodePayload payload;
    payload.hour = 10;
    payload.frame = 12;
    payload.fps = 25.0;
    quic::apply_anchor(live, payload, 1'000'000);
    std::uint64_t now = 1'000'000;
    const auto before = bench::allocations();
    for (auto _ : state) {
        now = now + 1 > 1'150'000 ? 1'000'000 : now + 1;
        quic::readout_tick(live, now);
    }
    benchmark::DoNotOptimize(live.display_timecode.load());
    report_allocations(state, before);
}
BENCHMARK(BM_RenderTick);

std::uint64_t context_switches() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<std::uint64_t>(usage.ru_nvcsw + usage.ru_nivcsw);
}

// The read-out task on the run time for one second: with nothing received (argument 0) or with a payload
// every 40 ms (argument 1; the sleeping feeder itself adds 25 wake-ups a second). Process-wide context
// switches per second stand for wake-ups.
void BM_RenderTaskWakeUps(benchmark::State& state) {
    using namespace std::chrono_literals;
    const bool fed = state.range(0) != 0;
    auto runtime = runtime::Runtime::create();
    if (!runtime) {
        state.SkipWithError(runtime.error_text().c_str());
        return;
    }
    auto live = std::make_shared<live::LiveTimecodeState>();
    asio::co_spawn((*runtime)->executor(), quic::run_readout_task(live), asio::detached);
    std::this_thread::sleep_for(300ms);
    quic::TimecodePayload payload;
    payload.hour = 10;
    payload.fps = 25.0;
    for (auto _ : state) {
        const auto switches_before = context_switches();
        const auto start = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - start < 1s) {
            if (!fed) {
                std::this_thread::sleep_until(start + 1s);
                continue;
            }
            payload.frame = static_cast<std::uint8_t>((payload.frame + 1) % 25);
            quic::apply_anchor(*live, payload, timesync::now_us());
            std::this_thread::sleep_for(40ms);
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.counters["wakeups/s"] = static_cast<double>(context_switches() - switches_before) / seconds;
    }
}
BENCHMARK(BM_RenderTaskWakeUps)->Arg(0)->Arg(1)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
