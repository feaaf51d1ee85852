// Every received datagram of the table (encoded by python3-msgpack) goes through classification and the
// envelope handling the session uses; the table says what must come out, and no row may cost an
// allocation in the decoder, however much its headers claim. Then the warnings of a receive loop under
// a flood of bad datagrams.
#include <cstdint>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "alloc_counter.hpp"
#include "common/logging.hpp"
#include "quic/receive.hpp"
#include "quic/wire.hpp"
#include "quic/wire_copying.hpp"
#include "support/log_capture.hpp"

namespace {

using ::testing::HasSubstr;

// Two hex digits make one byte, so "a9ff" gives {0xa9, 0xff} and an empty string gives an empty
// vector. The bound i + 1 < size means a pair is read only when both digits are there. std::stoul
// throws on a pair that does not begin with a number, which fails the test using that row.
std::vector<std::uint8_t> from_hex(const std::string& hex) {
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

// The row is kept whole because the keys a test reads depend on its "expect" value: "echo_ticks"
// for a probe, "payload" for an anchored row, "error" for a failed decode.
struct WireCase {
    std::string name;
    nlohmann::json row;
};

// Runs once for the parameterised suite and once more for table_row(). An unreadable or malformed
// table makes the parse throw instead of giving an empty list. The table is const, so operator[]
// cannot add a missing key: every row must have a "name".
std::vector<WireCase> load_cases() {
    std::ifstream in(WIRE_VECTORS);
    const auto table = nlohmann::json::parse(in);
    std::vector<WireCase> cases;
    for (const auto& row : table) {
        cases.push_back({row["name"].get<std::string>(), row});
    }
    return cases;
}

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// WireCase. A failure then shows the row's name.
void PrintTo(const WireCase& c, std::ostream* os) { *os << c.name; }

class WireTable : public ::testing::TestWithParam<WireCase> {};

// The state after one datagram, compared against a state the datagram must not touch.
live::Timecode shown(const live::LiveTimecodeState& s) { return live::unpack_timecode(s.display_timecode.load()); }

// Rows leave the test at the stage where their outcome is settled: dropped and probe rows after
// classification, the others after decoding and handling the body.
TEST_P(WireTable, DatagramHasItsOutcome) {
    const auto& row = GetParam().row;
    const auto datagram = from_hex(row["datagram"].get<std::string>());
    const auto expect = row["expect"].get<std::string>();

    test_support::LogCapture log(common::target_quic);
    live::LiveTimecodeState state;
    // Every seeded value differs from what the call below could plausibly write (its time is
    // 777'000, the seed 555), so an unwanted update shows up in the comparisons at the end.
    const live::Timecode before{9, 9, 9, 9};
    state.display_timecode = live::pack_timecode(before);
    state.last_tc_us = 1234;
    state.last_update_us = 555;
    state.readout_fps = 50;

    const auto received = quic::classify_datagram(datagram);
    if (expect == "dropped") {
        EXPECT_TRUE(std::holds_alternative<quic::Dropped>(received));
        return;
    }
    if (expect == "probe") {
        ASSERT_TRUE(std::holds_alternative<quic::ProbeReply>(received));
        EXPECT_EQ(std::get<quic::ProbeReply>(received).echo_ticks, row["echo_ticks"].get<std::uint32_t>());
        return;
    }
    ASSERT_TRUE(std::holds_alternative<quic::EnvelopeBytes>(received));
    const auto body = std::get<quic::EnvelopeBytes>(received).body;

    // The count brackets the bare decoder only. handle_envelope may log a warning, and a logged
    // line allocates, so it has to run outside the measured span.
    const auto allocations_before = bench::allocations();
    const auto decoded = quic::decode_envelope_datagram(body);
    EXPECT_EQ(bench::allocations() - allocations_before, 0u) << "decoding allocated";

    // Fresh for each row: the first failure a DecodeWarnings sees is logged at once, which is why
    // a failing row can expect exactly one line.
    quic::DecodeWarnings warnings;
    quic::LtcTimelineTracker ltc_timeline;
    const auto outcome = quic::handle_envelope(body, state, 777'000, warnings, ltc_timeline);
    // The two enumerations list the same outcomes in the same order.
    EXPECT_EQ(static_cast<int>(decoded.kind), static_cast<int>(outcome));

    if (expect == "anchored") {
        ASSERT_EQ(outcome, quic::EnvelopeOutcome::anchored) << ::testing::PrintToString(log.messages());
        EXPECT_TRUE(log.lines().empty());
        // handle_envelope returns only an outcome, so the body is decoded again in two steps to
        // reach the fields. They are compared with the table first, and the state is then compared
        // with them.
        const auto envelope = quic::decode_envelope(body);
        ASSERT_TRUE(envelope.ok());
        const auto payload = quic::decode_timecode_payload(envelope->data);
        ASSERT_TRUE(payload.ok()) << payload.error_text();
        const auto& want = row["payload"];
        EXPECT_EQ(payload->hour, want["hour"].get<int>());
        EXPECT_EQ(payload->minute, want["minute"].get<int>());
        EXPECT_EQ(payload->second, want["second"].get<int>());
        EXPECT_EQ(payload->frame, want["frame"].get<int>());
        EXPECT_EQ(payload->ts23, want["ts23"].get<std::uint32_t>());
        EXPECT_EQ(payload->fps, want["fps"].get<double>());
        EXPECT_EQ(shown(state), (live::Timecode{payload->hour, payload->minute, payload->second, payload->frame}));
        EXPECT_EQ(state.last_update_us.load(), 777'000u);
        return;
    }

    // Nothing else anchors: the record keeps every previous value.
    EXPECT_EQ(shown(state), before);
    EXPECT_EQ(state.last_tc_us.load(), 1234u);
    EXPECT_EQ(state.last_update_us.load(), 555u);
    EXPECT_EQ(state.readout_fps.load(), 50);
    const auto lines = log.lines();
    // A well-formed envelope of another type is not a failure, so it must leave no warning.
    if (expect == "other_type") {
        EXPECT_EQ(outcome, quic::EnvelopeOutcome::other_type);
        EXPECT_TRUE(lines.empty());
        return;
    }
    // Whatever has not returned by now is a failed decode; any "expect" other than
    // "envelope_error" is held to the timecode outcome and prefix.
    const bool envelope_level = expect == "envelope_error";
    EXPECT_EQ(outcome, envelope_level ? quic::EnvelopeOutcome::envelope_error : quic::EnvelopeOutcome::timecode_error);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, spdlog::level::warn);
    const std::string prefix = envelope_level ? "envelope decode: " : "timecode decode: ";
    // rfind with position 0 can match only at the start, so 0 means the message begins with the
    // prefix.
    EXPECT_EQ(lines[0].message.rfind(prefix, 0), 0u) << lines[0].message;
    EXPECT_THAT(lines[0].message, HasSubstr(row["error"].get<std::string>()));
}

// GoogleTest accepts only letters, digits and underscores here, so "hour 300" becomes "hour_300".
// The results must also be unique: two row names that differ only in punctuation would collide.
INSTANTIATE_TEST_SUITE_P(Datagrams, WireTable, ::testing::ValuesIn(load_cases()), [](const auto& info) {
    std::string id;
    for (char c : info.param.name) {
        // The cast matters because isalnum is undefined for a negative char.
        id += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    }
    return id;
});

// Skips classification and drops the datagram's first byte, leaving the body that handle_envelope
// takes. The datagram must hold at least one byte.
std::vector<std::uint8_t> envelope_body(const WireCase& c) {
    const auto datagram = from_hex(c.row["datagram"].get<std::string>());
    return {datagram.begin() + 1, datagram.end()};
}

// The static list keeps the returned reference valid after the call. An unknown name throws, so a
// renamed row fails the test.
const WireCase& table_row(const std::string& name) {
    static const auto cases = load_cases();
    for (const auto& c : cases) {
        if (c.name == name) {
            return c;
        }
    }
    throw std::runtime_error("no table row " + name);
}

// One receive loop under a flood: the first failure is logged at once, the rest of that second only
// counted, without an allocation; a line a second at most then reports the latest with the count, and
// what is still counted when the loop ends is reported then.
TEST(DecodeWarnings, FloodIsCountedNotLogged) {
    const auto forged = envelope_body(table_row("forged 1.3 KB: nested arrays each claiming 1280 elements"));
    const auto bad_hour = envelope_body(table_row("hour 300"));
    const auto good = envelope_body(table_row("map form with every field"));
    test_support::LogCapture log(common::target_quic);
    live::LiveTimecodeState state;
    constexpr std::uint64_t t0 = 50'000'000;
    {
        // Declared in an inner block so that it is destroyed while the log capture is still alive.
        quic::DecodeWarnings warnings;
        quic::LtcTimelineTracker ltc_timeline;
        // A control for the zero expected further down: with a counter that never moved, that
        // check would prove nothing.
        const auto first_line = bench::allocations();
        EXPECT_EQ(quic::handle_envelope(forged, state, t0, warnings, ltc_timeline),
                  quic::EnvelopeOutcome::envelope_error);
        EXPECT_GT(bench::allocations(), first_line) << "the counter sees the allocations of a logged line";
        ASSERT_EQ(log.messages().size(), 1u);
        EXPECT_EQ(log.messages()[0], "envelope decode: truncated MessagePack data");

        // 999'000 µs is just short of the full second, and the good datagrams in between must not
        // bring the report early.
        const auto before = bench::allocations();
        for (int i = 0; i < 1000; ++i) {
            (void)quic::handle_envelope(forged, state, t0 + 999'000, warnings, ltc_timeline);
            (void)quic::handle_envelope(good, state, t0 + 999'000, warnings, ltc_timeline);
        }
        EXPECT_EQ(bench::allocations() - before, 0u);
        EXPECT_EQ(log.messages().size(), 1u);

        // A second after the last line: the next datagram, good or bad, brings the report.
        EXPECT_EQ(quic::handle_envelope(bad_hour, state, t0 + 1'000'000, warnings, ltc_timeline),
                  quic::EnvelopeOutcome::timecode_error);
        ASSERT_EQ(log.messages().size(), 2u);
        // 1001 is the 1000 forged bodies plus this one; the failure logged at t0 is not counted
        // again. The text is that of the latest failure, not the most frequent.
        EXPECT_EQ(log.messages()[1],
                  "timecode decode: field `hour`: value 300 out of range 0..255 (the latest of 1001 datagrams "
                  "that failed to decode since the last warning)");

        (void)quic::handle_envelope(forged, state, t0 + 1'500'000, warnings, ltc_timeline);
        (void)quic::handle_envelope(good, state, t0 + 1'900'000, warnings, ltc_timeline);
        EXPECT_EQ(log.messages().size(), 2u) << "within the second after the last line";
        (void)quic::handle_envelope(good, state, t0 + 2'000'000, warnings, ltc_timeline);
        ASSERT_EQ(log.messages().size(), 3u);
        // Only the forged body at 1.5 s was waiting, so the line carries no count, although a good
        // datagram triggered it.
        EXPECT_EQ(log.messages()[2], "envelope decode: truncated MessagePack data");

        (void)quic::handle_envelope(bad_hour, state, t0 + 2'100'000, warnings, ltc_timeline);
        (void)quic::handle_envelope(bad_hour, state, t0 + 2'200'000, warnings, ltc_timeline);
        EXPECT_EQ(log.messages().size(), 3u);
    }
    // The failures at 2.1 s and 2.2 s fell within a second of the last line, so only the end of
    // the block could report them.
    ASSERT_EQ(log.messages().size(), 4u) << "the loop ended with two failures counted";
    EXPECT_THAT(log.messages()[3], HasSubstr("timecode decode: field `hour`"));
    EXPECT_THAT(log.messages()[3], HasSubstr("the latest of 2 datagrams"));
    for (const auto& line : log.lines()) {
        EXPECT_EQ(line.level, spdlog::level::warn);
    }
}

TEST(ProbeEncoding, LittleEndianTwentyFourBitFields) {
    const auto probe = quic::encode_probe(0x0012'3456, 0x00AB'CDEF);
    // Byte 0 is followed by two four-byte fields, lowest byte first: 0x00123456 becomes 56 34 12
    // 00.
    const std::array<std::uint8_t, 9> want{0x00, 0x56, 0x34, 0x12, 0x00, 0xEF, 0xCD, 0xAB, 0x00};
    EXPECT_EQ(probe, want);
    // Stamps are carried modulo 2^24: the top byte is always 0.
    const auto wrapped = quic::encode_probe(0xFF00'0001, 0);
    // 0xFF000001 modulo 2^24 is 1, so the lowest byte is 1 and the top one 0.
    EXPECT_EQ(wrapped[4], 0x00);
    EXPECT_EQ(wrapped[1], 0x01);
    // A probe reads back through classification as a reply echoing its stamp.
    const auto reply = quic::classify_datagram(probe);
    ASSERT_TRUE(std::holds_alternative<quic::ProbeReply>(reply));
    // The echo is the first argument of encode_probe, not the second.
    EXPECT_EQ(std::get<quic::ProbeReply>(reply).echo_ticks, 0x0012'3456u);
}

}  // namespace
