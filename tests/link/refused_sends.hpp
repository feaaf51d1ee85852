#pragma once
// A stand-in for a full socket buffer: while a refusal is set, every UDP packet this process sends goes
// to it first, and a packet it refuses fails as the kernel fails it then (EAGAIN), without leaving. A
// test binary that links refused_sends.cpp gets its send and sendmsg in place of the C library's, which
// they call for every other packet: the client under test sends through its real socket as ever.

#include <cstdint>
#include <functional>
#include <span>

namespace link_test {

using SendRefusal = std::function<bool(std::span<const std::uint8_t> packet)>;

// Replaces the refusal (empty: none). Called from the connection's executor, where the packets are
// sent, or while nothing sends.
void refuse_sends_when(SendRefusal refuse);

// Sets a refusal for the life of this object.
class RefusedSends {
public:
    explicit RefusedSends(SendRefusal refuse) { refuse_sends_when(std::move(refuse)); }
    ~RefusedSends() { refuse_sends_when({}); }
    RefusedSends(const RefusedSends&) = delete;
    RefusedSends& operator=(const RefusedSends&) = delete;
};

}  // namespace link_test
