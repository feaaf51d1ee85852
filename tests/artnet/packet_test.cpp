/*
 * Checks the exact bytes of an Art-Net timecode packet, the rate code chosen for each way of
 * counting labels, and the parsing of target addresses. The tests share no state and can run in
 * any order. Apart from the packet test, each walks a table of rows and puts the row's input or
 * the parser's error into its failure messages.
 */
#include <arpa/inet.h>

#include <gtest/gtest.h>

#include "artnet/timecode_packet.hpp"

namespace {

TEST(ArtTimeCode, PacketBytes) {
    // The four label values differ, so a swapped field would show. The packet carries them in
    // reverse, frames first and hours last, followed by the type.
    const auto packet = artnet::timecode_packet(ltc::Label{23, 59, 58, 29}, 2);
    const artnet::TimecodePacket expected{'A', 'r', 't', '-', 'N', 'e', 't', 0,  0x00, 0x97,
                                          0,   14,  0,   0,   29,  58,  59,  23, 2};
    EXPECT_EQ(packet, expected);
}

// Art-Net's type and MIDI timecode's rate code alike.
TEST(TimecodeRateCode, ByLabelCounting) {
    // An empty type means the combination has no code: drop-frame has one at 30 labels but none at
    // 24 or 25.
    struct Row {
        std::uint8_t labels;
        bool drop;
        std::optional<std::uint8_t> type;
    };
    // 23.976 counts 24 labels a second, 29.97 non-drop 30: typed as film and SMPTE 30.
    for (const Row row : {Row{24, false, 0}, Row{25, false, 1}, Row{30, true, 2}, Row{30, false, 3},
                          Row{24, true, std::nullopt}, Row{25, true, std::nullopt}, Row{50, false, std::nullopt},
                          Row{60, true, std::nullopt}, Row{48, false, std::nullopt}, Row{0, false, std::nullopt}}) {
        // The cast to int makes a failure print the label count as a number, since a uint8_t
        // streams as a character.
        EXPECT_EQ(ltc::timecode_rate_code(row.labels, row.drop), row.type)
            << int{row.labels} << (row.drop ? " DF" : "");
    }
}

// Without a port in the text, 6454 is expected.
TEST(ArtNetTarget, AddressesAndPorts) {
    struct Row {
        const char* text;
        const char* address;
        std::uint16_t port;
    };
    for (const Row row : {Row{"2.255.255.255", "2.255.255.255", 6454}, Row{"127.0.0.1:50000", "127.0.0.1", 50000},
                          Row{"192.168.1.20", "192.168.1.20", 6454}, Row{"10.0.0.1:1", "10.0.0.1", 1}}) {
        const auto target = artnet::parse_target(row.text);
        // Stops the test on a refusal, before target is dereferenced below.
        ASSERT_TRUE(target) << row.text << ": " << target.error_text();
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &target->address.sin_addr, text, sizeof text);
        EXPECT_STREQ(text, row.address);
        EXPECT_EQ(ntohs(target->address.sin_port), row.port);
        // The text is kept as given, port included, though the address above is compared without
        // it.
        EXPECT_EQ(target->text, row.text);
    }
}

TEST(ArtNetTarget, BadAddressesSayWhy) {
    struct Row {
        const char* text;
        const char* why;
    };
    for (const Row row : {Row{"", "is empty"}, Row{"lighting-desk", "is not an IPv4 address"},
                          Row{"2.255.255.256", "is not an IPv4 address"}, Row{"2.255.255", "is not an IPv4 address"},
                          Row{"::1", "is not an IPv4 address"}, Row{" 2.0.0.1", "is not an IPv4 address"},
                          Row{"2.0.0.1:", "has no valid port"}, Row{"2.0.0.1:0", "has no valid port"},
                          Row{"2.0.0.1:65536", "has no valid port"}, Row{"2.0.0.1:64x", "has no valid port"},
                          Row{"0.0.0.0", "reaches no receiver"}, Row{"255.255.255.255:6454:1", "is too long"},
                          Row{"1.2.3.4:5:6", "is not an IPv4 address"}}) {
        const auto target = artnet::parse_target(row.text);
        ASSERT_FALSE(target) << row.text;
        EXPECT_NE(target.error_text().find(row.why), std::string::npos) << target.error_text();
        // Whatever the reason, the message must also show the expected form.
        EXPECT_NE(target.error_text().find("expected an IPv4 address such as 2.255.255.255"), std::string::npos);
    }
}

}  // namespace
