/*
 * Blocking IPv4 TCP client over one descriptor. The constructor binds to the chosen local address
 * and then connects; on any failure it closes the socket and leaves -1, which Connected reports.
 * Send loops over partial sends. ReadUntilClosed polls against a deadline until the peer closes or
 * the time runs out.
 */
#include "support/TcpClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace quorvex::test {

namespace {

sockaddr_in Loopback(const char* address, int port) {
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, address, &in.sin_addr);
  return in;
}

}  // namespace

TcpClient::TcpClient(int port, const char* from) {
  // Close-on-exec keeps the socket out of any child process the test starts.
  m_Fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (m_Fd < 0) return;
  // Port 0 lets the kernel pick the local port; binding before connect fixes the source address
  // the server sees.
  const sockaddr_in local = Loopback(from, 0);
  const sockaddr_in remote = Loopback("127.0.0.1", port);
  if (::bind(m_Fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(m_Fd, reinterpret_cast<const sockaddr*>(&remote), sizeof remote) != 0) {
    ::close(m_Fd);
    m_Fd = -1;
  }
}

TcpClient::~TcpClient() {
  if (m_Fd >= 0) ::close(m_Fd);
}

bool TcpClient::Send(std::string_view data) {
  while (!data.empty()) {
    // With MSG_NOSIGNAL, a send on a connection the peer has reset returns an error instead of
    // raising SIGPIPE.
    const ssize_t sent = ::send(m_Fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

TcpClient::Reading TcpClient::ReadUntilClosed(int timeoutMs) {
  Reading reading;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return reading;
    pollfd polled{m_Fd, POLLIN, 0};
    // A poll timeout or failure loops back, and the time left is worked out again, so the deadline
    // check ends the loop.
    if (::poll(&polled, 1, static_cast<int>(left)) <= 0) continue;
    char buffer[4096];
    const ssize_t got = ::recv(m_Fd, buffer, sizeof buffer, 0);
    if (got < 0 && errno == EINTR) continue;
    // A recv of 0 (an orderly close) or an error (such as a reset) both count as the server having
    // closed.
    if (got <= 0) {
      reading.closed = true;
      return reading;
    }
    reading.data.append(buffer, static_cast<std::size_t>(got));
  }
}

}  // namespace quorvex::test
