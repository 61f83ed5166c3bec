// A raw TCP client for tests of hostile clients: connects from a chosen
// loopback address (all of 127.0.0.0/8 is this host on Linux, so each test
// client can stand for a different remote address), sends what it is told,
// byte by byte if need be, and reads until the server closes.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace quorvex::test {

class TcpClient {
 public:
  // Connects from `from` (port chosen by the kernel) to 127.0.0.1:`port`.
  // Connected() tells whether it did.
  TcpClient(int port, const char* from = "127.0.0.1");
  ~TcpClient();
  TcpClient(const TcpClient&) = delete;
  TcpClient& operator=(const TcpClient&) = delete;

  bool Connected() const { return m_Fd >= 0; }
  // False when the server has closed or reset the connection.
  bool Send(std::string_view data);

  // What the server sent until it closed its side, or until `timeoutMs`
  // passed without its closing (`closed` false then).
  struct Reading {
    std::string data;
    bool closed = false;
  };
  Reading ReadUntilClosed(int timeoutMs);
  // True when the server has closed (or reset) the connection within
  // `timeoutMs`; what it sent before is dropped.
  bool ClosedWithin(int timeoutMs) { return ReadUntilClosed(timeoutMs).closed; }

 private:
  int m_Fd = -1;
};

}  // namespace quorvex::test
