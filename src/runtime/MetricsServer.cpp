#include "runtime/MetricsServer.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <vector>

#include "platform/Thread.h"
#include "platform/Tick.h"
#include "runtime/Metrics.h"
#include "runtime/MetricsRequest.h"
#include "runtime/QuorvexApp.h"
#include "util/Format.h"

namespace quorvex {

namespace {

constexpr char kMetricsType[] = "text/plain; version=0.0.4; charset=utf-8";
constexpr char kTextType[] = "text/plain; charset=utf-8";
// Longest wait of the loop: it rechecks the deadlines at least this often.
constexpr int kMaxPollMs = 1000;
// When the process is out of descriptors, accepting pauses this long rather
// than spinning on a listening socket that stays readable.
constexpr uint64_t kAcceptPauseMs = 100;
// After its answer, a connection reads and drops at most this much of what
// the client still sends (a body it was told not to send), so that closing
// does not reset the connection before the client has read the answer.
constexpr std::size_t kMaxDrainBytes = 64 * 1024;
// ... and only for this long: a client that neither sends nor closes then
// holds its descriptor no longer.
constexpr uint64_t kMaxDrainMs = 1000;
constexpr int kListenBacklog = 64;

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : m_Fd(fd) {}
  ~Fd() { Reset(); }
  Fd(Fd&& other) noexcept : m_Fd(other.Release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      Reset();
      m_Fd = other.Release();
    }
    return *this;
  }
  int Get() const { return m_Fd; }
  bool Valid() const { return m_Fd >= 0; }
  int Release() {
    const int fd = m_Fd;
    m_Fd = -1;
    return fd;
  }
  void Reset() {
    if (m_Fd >= 0) ::close(m_Fd);
    m_Fd = -1;
  }

 private:
  int m_Fd = -1;
};

// The client's address without its port: the key of the per-address cap.
std::string AddressText(const sockaddr_storage& address) {
  char text[INET6_ADDRSTRLEN] = "";
  if (address.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(address).sin_addr, text, sizeof text);
  } else if (address.ss_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(address).sin6_addr, text, sizeof text);
  }
  return text;
}

// A listening socket on the first of `host`'s addresses that binds, or an
// invalid one. Address reuse lets a restarted server listen while old
// connections linger; port reuse is not set, as it would let a second server
// bind the same port and take half of the scrapes unnoticed.
Fd Listen(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return Fd();
  Fd listener;
  for (const addrinfo* at = found; at != nullptr && !listener.Valid(); at = at->ai_next) {
    Fd fd(::socket(at->ai_family, at->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, at->ai_protocol));
    if (!fd.Valid()) continue;
    const int yes = 1;
    setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (::bind(fd.Get(), at->ai_addr, at->ai_addrlen) == 0 && ::listen(fd.Get(), kListenBacklog) == 0)
      listener = std::move(fd);
  }
  freeaddrinfo(found);
  return listener;
}

int BoundPort(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
  if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
  return 0;
}

std::string Answer(int status, const char* type, const std::string& body, bool headOnly) {
  std::string text = Format("HTTP/1.1 %d %s\r\nContent-Type: %s\r\nContent-Length: %zu\r\nConnection: close\r\n",
                            status, StatusText(status), type, body.size());
  if (status == 405) text += "Allow: GET, HEAD\r\n";
  text += "\r\n";
  if (!headOnly) text += body;
  return text;
}

}  // namespace

// The serving loop: one poll over the listening socket, the stop signal and
// every connection, none of them ever waited on alone.
class CMetricsServer::Loop {
 public:
  Loop(CQuorvexApp& app, const MetricsServerLimits& limits, Fd listener)
      : m_App(app), m_Limits(limits), m_Listener(std::move(listener)), m_Wake(eventfd(0, EFD_CLOEXEC)) {}

  bool Ready() const { return m_Listener.Valid() && m_Wake.Valid(); }
  int ListenerFd() const { return m_Listener.Get(); }
  // Serves until Wake.
  void Run();
  // Ends Run; safe from any thread.
  void Wake() {
    const uint64_t one = 1;
    (void)!::write(m_Wake.Get(), &one, sizeof one);
  }

 private:
  enum class Phase { Reading, Writing, Draining };
  struct Connection {
    Fd fd;
    std::string address;
    uint64_t deadline = 0;
    Phase phase = Phase::Reading;
    std::string data;  // the request while reading, the answer while writing
    std::size_t done = 0;  // bytes of the answer sent, or drained after it
  };

  int PollTimeout(uint64_t now) const;
  void AcceptAll(uint64_t now);
  bool Admits(const std::string& address) const;
  void Serve(Connection& c);
  void Read(Connection& c);
  void Respond(Connection& c, const RequestVerdict& verdict);
  std::string Document(const RequestVerdict& verdict);
  void Write(Connection& c);
  void Drain(Connection& c);

  CQuorvexApp& m_App;
  const MetricsServerLimits m_Limits;
  Fd m_Listener;
  Fd m_Wake;
  std::vector<Connection> m_Connections;
  uint64_t m_AcceptPausedUntil = 0;
};

void CMetricsServer::Loop::Run() {
  std::vector<pollfd> polled;
  for (;;) {
    const uint64_t now = GetTickCount64();
    // A connection past its deadline is closed, whatever it was doing.
    std::erase_if(m_Connections, [now](const Connection& c) { return now >= c.deadline; });
    polled.clear();
    polled.push_back({m_Wake.Get(), POLLIN, 0});
    polled.push_back({now >= m_AcceptPausedUntil ? m_Listener.Get() : -1, POLLIN, 0});
    for (const Connection& c : m_Connections)
      polled.push_back({c.fd.Get(), static_cast<short>(c.phase == Phase::Writing ? POLLOUT : POLLIN), 0});
    if (::poll(polled.data(), polled.size(), PollTimeout(now)) < 0 && errno != EINTR) return;
    if (polled[0].revents != 0) return;
    for (std::size_t i = 0; i < m_Connections.size(); ++i)
      if (polled[i + 2].revents != 0) Serve(m_Connections[i]);
    std::erase_if(m_Connections, [](const Connection& c) { return !c.fd.Valid(); });
    if (polled[1].revents != 0) AcceptAll(GetTickCount64());
  }
}

int CMetricsServer::Loop::PollTimeout(uint64_t now) const {
  uint64_t until = now + kMaxPollMs;
  if (m_AcceptPausedUntil > now) until = std::min(until, m_AcceptPausedUntil);
  for (const Connection& c : m_Connections) until = std::min(until, c.deadline);
  return static_cast<int>(until - now);
}

void CMetricsServer::Loop::AcceptAll(uint64_t now) {
  for (;;) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    Fd fd(::accept4(m_Listener.Get(), reinterpret_cast<sockaddr*>(&address), &length, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!fd.Valid()) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
        m_AcceptPausedUntil = now + kAcceptPauseMs;
      return;
    }
    std::string text = AddressText(address);
    // One over a cap is closed at once (fd goes out of scope): holding it
    // open, even unread, would spend the descriptors the cap guards.
    if (!Admits(text)) continue;
    Connection& c = m_Connections.emplace_back();
    c.fd = std::move(fd);
    c.address = std::move(text);
    c.deadline = now + static_cast<uint64_t>(m_Limits.deadlineMs);
  }
}

bool CMetricsServer::Loop::Admits(const std::string& address) const {
  if (m_Connections.size() >= m_Limits.maxConnections) return false;
  const auto same = std::count_if(m_Connections.begin(), m_Connections.end(),
                                  [&](const Connection& c) { return c.address == address; });
  return static_cast<std::size_t>(same) < m_Limits.maxPerAddress;
}

void CMetricsServer::Loop::Serve(Connection& c) {
  switch (c.phase) {
    case Phase::Reading: Read(c); break;
    case Phase::Writing: Write(c); break;
    case Phase::Draining: Drain(c); break;
  }
}

void CMetricsServer::Loop::Read(Connection& c) {
  // Never more than one byte past the cap: enough to tell that it is over.
  char buffer[4096];
  const std::size_t room = std::min(sizeof buffer, m_Limits.maxHeadBytes + 1 - c.data.size());
  const ssize_t got = ::recv(c.fd.Get(), buffer, room, 0);
  if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
    c.fd.Reset();  // the client left before its request ended
    return;
  }
  if (got < 0) return;
  c.data.append(buffer, static_cast<std::size_t>(got));
  const RequestVerdict verdict = JudgeRequest(c.data, m_Limits.maxHeadBytes);
  if (verdict.complete) Respond(c, verdict);
}

void CMetricsServer::Loop::Respond(Connection& c, const RequestVerdict& verdict) {
  c.data = Document(verdict);
  c.done = 0;
  c.phase = Phase::Writing;
  Write(c);  // a small answer usually fits the socket at once
}

std::string CMetricsServer::Loop::Document(const RequestVerdict& verdict) {
  if (verdict.status != 200)
    return Answer(verdict.status, kTextType, std::string(StatusText(verdict.status)) + "\n", verdict.headOnly);
  try {
    if (verdict.route == MetricsRoute::Health) {
      const HealthReport report = CheckHealth(m_App);
      return Answer(report.healthy ? 200 : 503, kTextType, report.healthy ? "ok\n" : report.problems,
                    verdict.headOnly);
    }
    const MetricsSnapshot snapshot = ReadMetrics(m_App, UnixTimeMs(), GetTickCount64());
    return Answer(200, kMetricsType, FormatMetrics(snapshot), verdict.headOnly);
  } catch (const std::exception& e) {
    return Answer(503, kTextType, std::string("internal error: ") + e.what() + "\n", verdict.headOnly);
  }
}

void CMetricsServer::Loop::Write(Connection& c) {
  const ssize_t sent = ::send(c.fd.Get(), c.data.data() + c.done, c.data.size() - c.done, MSG_NOSIGNAL);
  if (sent < 0) {
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) c.fd.Reset();
    return;
  }
  c.done += static_cast<std::size_t>(sent);
  if (c.done < c.data.size()) return;
  // The answer is out: tell the client so, and read what it may still send
  // until it closes its side, so that the close does not reset the answer.
  ::shutdown(c.fd.Get(), SHUT_WR);
  c.data.clear();
  c.data.shrink_to_fit();
  c.done = 0;
  c.phase = Phase::Draining;
  c.deadline = std::min(c.deadline, GetTickCount64() + kMaxDrainMs);
}

void CMetricsServer::Loop::Drain(Connection& c) {
  char buffer[4096];
  const ssize_t got = ::recv(c.fd.Get(), buffer, sizeof buffer, 0);
  if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
  if (got > 0) c.done += static_cast<std::size_t>(got);
  if (got <= 0 || c.done > kMaxDrainBytes) c.fd.Reset();
}

CMetricsServer::CMetricsServer(CQuorvexApp& app, const MetricsServerLimits& limits) : m_App(app), m_Limits(limits) {}

CMetricsServer::~CMetricsServer() { Stop(); }

bool CMetricsServer::Start(const std::string& host, int port, std::string& error) {
  if (m_Loop) {
    error = "it already serves";
    return false;
  }
  auto loop = std::make_unique<Loop>(m_App, m_Limits, Listen(host, port));
  if (!loop->Ready()) {
    error = "cannot listen on " + host + " port " + std::to_string(port) + " (in use, or not an address of this host)";
    return false;
  }
  m_Port = BoundPort(loop->ListenerFd());
  m_Loop = std::move(loop);
  m_Thread = std::thread([loop = m_Loop.get()] {
    NameThisThread("qv-metrics");
    // A scrape may always wait a little: the radio threads go first when the
    // processor is short.
    LowerThisThreadPriority(kBackgroundNice);
    loop->Run();
  });
  return true;
}

void CMetricsServer::Stop() {
  if (!m_Loop) return;
  m_Loop->Wake();
  if (m_Thread.joinable()) m_Thread.join();
  m_Loop.reset();
  m_Port = 0;
}

}  // namespace quorvex
