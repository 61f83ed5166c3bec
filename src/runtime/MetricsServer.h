// The operator's HTTP endpoint of a running server: GET /health answers 200
// "ok" while the gateway socket is open and the database can be written,
// 503 with the problems otherwise; GET /metrics answers the counters in the
// Prometheus text format. HEAD is taken too; nothing else.
//
// The port may be reachable by hostile clients, so what one client can hold
// is bounded: a request is its head alone (no body), of at most
// maxHeadBytes; every connection answers one request and is closed, at the
// latest deadlineMs after it was accepted, however slowly the client sends
// or reads; at most maxConnections are open at once, maxPerAddress of them
// from one client address, and a connection beyond either is closed at
// once. One thread, below the radio threads' priority, serves every
// connection without blocking on any, so a slow client never holds up the
// health check of another. It reads the managers only through their locks,
// so a scraper never holds up a frame.
#pragma once
#include <atomic>
#include <cstddef>
#include <memory>
#include <string>

#include <thread>

namespace quorvex {

class CQuorvexApp;

struct MetricsServerLimits {
  std::size_t maxConnections = 64;  // open at once, all clients together
  std::size_t maxPerAddress = 8;    // open at once from one client address
  std::size_t maxHeadBytes = 8192;  // request line and header lines
  int deadlineMs = 5000;            // from accept to the answer's last byte
};

class CMetricsServer {
 public:
  // `app` must outlive this server.
  explicit CMetricsServer(CQuorvexApp& app, const MetricsServerLimits& limits = {});
  // Stops serving and waits for the serving thread.
  ~CMetricsServer();
  CMetricsServer(const CMetricsServer&) = delete;
  CMetricsServer& operator=(const CMetricsServer&) = delete;

  // Listens on `host` (a numeric address or a name) and `port` (0: any free
  // port) and serves until Stop. False, with the reason in `error`, when the
  // address cannot be bound or it already serves.
  bool Start(const std::string& host, int port, std::string& error);
  // The port it listens on; 0 when it does not.
  int Port() const { return m_Port; }
  // Closes every connection and the listening socket; waits for the thread.
  void Stop();

 private:
  class Loop;

  CQuorvexApp& m_App;
  const MetricsServerLimits m_Limits;
  std::unique_ptr<Loop> m_Loop;
  std::thread m_Thread;
  int m_Port = 0;
};

}  // namespace quorvex
