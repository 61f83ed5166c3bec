/*
 * Converts between IPv4 socket addresses and dotted text through the address's four bytes in
 * network order.
 */
#include "platform/SocketAddress.h"

#include <arpa/inet.h>

#include <cstdio>

namespace quorvex {

std::string AddressText(const SocketAddress& address) {
  const auto* b = reinterpret_cast<const uint8_t*>(&address.sin_addr.s_addr);
  char text[16];
  snprintf(text, sizeof text, "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
  return text;
}

bool MakeAddress(const std::string& dotted, uint16_t port, SocketAddress& out) {
  out = SocketAddress{};
  out.sin_family = AF_INET;
  out.sin_port = htons(port);
  return inet_pton(AF_INET, dotted.c_str(), &out.sin_addr) == 1;
}

}  // namespace quorvex
