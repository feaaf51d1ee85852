// The receive path of one timecode envelope against a bare MessagePack unpack of the same bytes, and
// one render tick.
#include <cstdint>
#include <variant>
#include <vector>

#include <benchmark/benchmark.h>
#include <msgpack.hpp>

#include "alloc_counter.hpp"
#include "app/core/live_state.hpp"
#include "quic/projection.hpp"
#include "quic/receive.hpp"
#include "quic/wire.hpp"

namespace {

// A typical envelope: map form, a short hash, a payload with every field.
std::vector<std::uint8_t> typical_datagram() {
    msgpack::sbuffer payload;
    msgpack::packer<msgpack::sbuffer> p(payload);
    p.pack_map(6);
    p.pack("hour"); p.pack(10);
    p.pack("minute"); p.pack(21);
    p.pack("second"); p.pack(42);
    p.pack("frame"); p.pack(17);
    p.pack("ts23"); p.pack(123456789u);
    p.pack("fps"); p.pack(25.0);
    msgpack::sbuffer envelope;
    msgpack::packer<msgpack::sbuffer> e(envelope);
    e.pack_map(5);
    e.pack("Type"); e.pack("timecode");
    e.pack("Hash"); e.pack("3f9a1c");
    e.pack("Total"); e.pack(1);
    e.pack("Order"); e.pack(0);
    e.pack("Data"); e.pack_bin(static_cast<std::uint32_t>(payload.size())); e.pack_bin_body(payload.data(), static_cast<std::uint32_t>(payload.size()));
    std::vector<std::uint8_t> datagram{quic::kind_envelope};
    datagram.insert(datagram.end(), envelope.data(), envelope.data() + envelope.size());
    return datagram;
}

void report_allocations(benchmark::State& state, std::size_t before) {
    state.counters["allocs/op"] = benchmark::Counter(static_cast<double>(bench::allocations() - before),
                                                     benchmark::Counter::kAvgIterations);
}

void BM_ReceiveTimecodeEnvelope(benchmark::State& state) {
    const auto datagram = typical_datagram();
    app::LiveTimecodeState live;
    std::uint64_t now = 1;
    const auto before = bench::allocations();
    for (auto _ : state) {
        const auto received = quic::classify_datagram(datagram);
        const auto outcome = quic::handle_envelope(std::get<quic::EnvelopeBytes>(received).body, live, ++now);
        benchmark::DoNotOptimize(outcome);
    }
    report_allocations(state, before);
}
BENCHMARK(BM_ReceiveTimecodeEnvelope);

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
    app::LiveTimecodeState live;
    quic::TimecodePayload payload;
    payload.hour = 10;
    payload.frame = 12;
    payload.fps = 25.0;
    quic::apply_anchor(live, payload, 1'000'000);
    std::uint64_t now = 1'000'000;
    const auto before = bench::allocations();
    for (auto _ : state) {
        now = now + 1 > 1'150'000 ? 1'000'000 : now + 1;
        quic::render_tick(live, now);
    }
    benchmark::DoNotOptimize(live.display_timecode.load());
    report_allocations(state, before);
}
BENCHMARK(BM_RenderTick);

}  // namespace

BENCHMARK_MAIN();
