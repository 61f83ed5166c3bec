// The IPv4 socket address every datagram carries, and its text forms. The
// gateway transport, the procedures that remember where a gateway listens
// and the transmit scheduler all hold one, so it lives below all of them.
#pragma once
#include <netinet/in.h>

#include <cstdint>
#include <string>

namespace quorvex {

// The 16-byte IPv4 socket address: family 2, port and address in network
// byte order, 8 bytes of zero.
using SocketAddress = sockaddr_in;
static_assert(sizeof(SocketAddress) == 16, "IPv4 socket address must be 16 bytes");

// "a.b.c.d" of the four address bytes.
std::string AddressText(const SocketAddress& address);
// An IPv4 address for `dotted` ("127.0.0.1") and `port`; false when the text is no address.
bool MakeAddress(const std::string& dotted, uint16_t port, SocketAddress& out);

}  // namespace quorvex
