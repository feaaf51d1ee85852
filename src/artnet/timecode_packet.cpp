/*
 * Turns a label into the fixed bytes of one packet, and the user's target text into a socket
 * address ready for sending. The two functions share no state and open no socket. parse_target
 * goes from the checks of length and colons to the port and then the host, and the first check
 * that fails decides the message.
 */
#include "artnet/timecode_packet.hpp"

#include <arpa/inet.h>

#include <charconv>

namespace artnet {

TimecodePacket timecode_packet(ltc::Label label, std::uint8_t type) {
    return TimecodePacket{'A',
                          'r',
                          't',
                          '-',
                          'N',
                          'e',
                          't',
                          0,
                          0x00,
                          0x97,  // OpCode 0x9700, low byte first
                          0,
                          14,  // protocol version, high byte first
                          0,
                          0,  // filler
                          label.frames,
                          label.seconds,
                          label.minutes,
                          label.hours,
                          type};
}

common::Result<Target> parse_target(std::string_view text) {
    const auto bad = [&](const char* why) {
        return common::Error{"Art-Net target \"" + std::string(text.substr(0, 64)) + "\" " + why +
                             "; expected an IPv4 address such as 2.255.255.255 or 192.168.1.20, optionally with :port"};
    };
    if (text.empty() || text.size() > 21) {
        return bad(text.empty() ? "is empty" : "is too long");
    }
    std::string_view host = text;
    std::uint16_t port = default_port;
    // Two different colon positions mean at least two colons, as in an IPv6 address; with none,
    // both searches give npos and are equal.
    if (text.find(':') != text.rfind(':')) {
        return bad("is not an IPv4 address (Art-Net runs over IPv4)");
    }
    if (const auto colon = text.find(':'); colon != std::string_view::npos) {
        host = text.substr(0, colon);
        const std::string_view digits = text.substr(colon + 1);
        unsigned value = 0;
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        // from_chars stops quietly at the first non-digit, so "80x" is caught only by comparing
        // `end`; the upper limit must hold before the cast to 16 bits.
        if (digits.empty() || ec != std::errc{} || end != digits.data() + digits.size() || value == 0 ||
            value > 65535) {
            return bad("has no valid port (1 to 65535)");
        }
        port = static_cast<std::uint16_t>(value);
    }
    // inet_pton takes exactly four decimal numbers 0..255, without leading zeros' octal reading.
    Target target;
    target.address.sin_family = AF_INET;
    target.address.sin_port = htons(port);
    // The view may be followed by ":port", so inet_pton gets a terminated copy of the host alone.
    if (inet_pton(AF_INET, std::string(host).c_str(), &target.address.sin_addr) != 1) {
        return bad("is not an IPv4 address");
    }
    if (target.address.sin_addr.s_addr == htonl(INADDR_ANY)) {
        return bad("is 0.0.0.0, which reaches no receiver");
    }
    target.text = std::string(text);
    return target;
}

}  // namespace artnet
