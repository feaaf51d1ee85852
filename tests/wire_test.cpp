// Every received datagram of the table (encoded by python3-msgpack) goes through classification and the
// envelope handling the session uses; the table says what must come out.
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/logging.hpp"
#include "quic/receive.hpp"
#include "quic/wire.hpp"
#include "support/log_capture.hpp"

namespace {

using ::testing::HasSubstr;

// Reads two digits per byte. An odd digit at the end is ignored, so "0a1" gives the single byte
// 0x0a, and a pair that does not start with a hex digit makes std::stoul throw.
std::vector<std::uint8_t> from_hex(const std::string& hex) {
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

// The name is held apart from the row because both the printed parameter and the test's identifier
// are built from it.
struct WireCase {
    std::string name;
    nlohmann::json row;
};

// Called while the tests are being registered, before any test body runs. A table that is missing
// or malformed makes the parser throw at that point.
std::vector<WireCase> load_cases() {
    std::ifstream in(WIRE_VECTORS);
    const auto table = nlohmann::json::parse(in);
    std::vector<WireCase> cases;
    for (const auto& row : table) {
        cases.push_back({row["name"].get<std::string>(), row});
    }
    return cases;
}

// GoogleTest finds this by argument-dependent lookup, so it must stay in the same namespace as
// WireCase. Failures then show the case's name.
void PrintTo(const WireCase& c, std::ostream* os) { *os << c.name; }

class WireTable : public ::testing::TestWithParam<WireCase> {};

// The state after one datagram, compared against a state the datagram must not touch.
app::Timecode shown(const app::LiveTimecodeState& s) { return app::unpack_timecode(s.display_timecode.load()); }

TEST_P(WireTable, DatagramHasItsOutcome) {
    const auto& row = GetParam().row;
    const auto datagram = from_hex(row["datagram"].get<std::string>());
    const auto expect = row["expect"].get<std::string>();

    // The capture must exist before the datagram is handled, so that a warning logged on the way
    // is caught.
    test_support::LogCapture log(common::target_quic);
    app::LiveTimecodeState state;
    // These starting values are easy to recognise, so a datagram that should change nothing but
    // writes a field shows up in the comparisons below.
    const app::Timecode before{9, 9, 9, 9};
    state.display_timecode = app::pack_timecode(before);
    state.last_tc_us = 1234;
    state.last_update_us = 555;
    state.fps = 50;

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
    // The last argument is the receive time. An anchoring datagram must store it in
    // last_update_us, where it replaces the 555.
    const auto outcome = quic::handle_envelope(body, state, 777'000);

    if (expect == "anchored") {
        ASSERT_EQ(outcome, quic::EnvelopeOutcome::anchored) << ::testing::PrintToString(log.messages());
        EXPECT_TRUE(log.lines().empty());
        // Handling returns only an outcome, so the body is decoded again here to compare each
        // field with the table.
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
        // Links the two paths: the time stored by the handling must equal the one decoded
        // separately.
        EXPECT_EQ(shown(state), (app::Timecode{payload->hour, payload->minute, payload->second, payload->frame}));
        EXPECT_EQ(state.last_update_us.load(), 777'000u);
        return;
    }

    // Nothing else anchors: the record keeps every previous value.
    EXPECT_EQ(shown(state), before);
    EXPECT_EQ(state.last_tc_us.load(), 1234u);
    EXPECT_EQ(state.last_update_us.load(), 555u);
    EXPECT_EQ(state.fps.load(), 50);
    const auto lines = log.lines();
    if (expect == "other_type") {
        EXPECT_EQ(outcome, quic::EnvelopeOutcome::other_type);
        EXPECT_TRUE(lines.empty());
        return;
    }
    // Two outcomes are left at this point. Any word in the table other than "envelope_error" is
    // taken as a timecode error.
    const bool envelope_level = expect == "envelope_error";
    EXPECT_EQ(outcome, envelope_level ? quic::EnvelopeOutcome::envelope_error : quic::EnvelopeOutcome::timecode_error);
    // A bad datagram must give exactly one warning, whose prefix names the stage that failed.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, spdlog::level::warn);
    const std::string prefix = envelope_level ? "envelope decode: " : "timecode decode: ";
    // Searching backwards from position 0 can match only at the start, so 0 means that the message
    // begins with the prefix.
    EXPECT_EQ(lines[0].message.rfind(prefix, 0), 0u) << lines[0].message;
    EXPECT_THAT(lines[0].message, HasSubstr(row["error"].get<std::string>()));
}

INSTANTIATE_TEST_SUITE_P(Datagrams, WireTable, ::testing::ValuesIn(load_cases()),
                         [](const auto& info) {
                             std::string id;
                             for (char c : info.param.name) {
                                 // Test identifiers allow only letters, digits and underscores, so
                                 // "a-b" becomes "a_b". Names that differ only in punctuation
                                 // would collide. The cast is needed because std::isalnum is
                                 // undefined for negative char values.
                                 id += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             }
                             return id;
                         });

TEST(ProbeEncoding, LittleEndianTwentyFourBitFields) {
    const auto probe = quic::encode_probe(0x0012'3456, 0x00AB'CDEF);
    // Byte 0 is zero, then come two stamps of four bytes, lowest byte first. 0x123456 becomes 56
    // 34 12 00, with the zero top byte in position 4.
    const std::array<std::uint8_t, 9> want{0x00, 0x56, 0x34, 0x12, 0x00, 0xEF, 0xCD, 0xAB, 0x00};
    EXPECT_EQ(probe, want);
    // Stamps are carried modulo 2^24: the top byte is always 0.
    const auto wrapped = quic::encode_probe(0xFF00'0001, 0);
    // 0xFF000001 loses its top byte and goes out as 01 00 00 00.
    EXPECT_EQ(wrapped[4], 0x00);
    EXPECT_EQ(wrapped[1], 0x01);
    // A probe reads back through classification as a reply echoing its stamp.
    const auto reply = quic::classify_datagram(probe);
    ASSERT_TRUE(std::holds_alternative<quic::ProbeReply>(reply));
    // The first argument is the one that comes back as the echo. The second differs, so mixing up
    // the two fields would fail here.
    EXPECT_EQ(std::get<quic::ProbeReply>(reply).echo_ticks, 0x0012'3456u);
}

}  // namespace
