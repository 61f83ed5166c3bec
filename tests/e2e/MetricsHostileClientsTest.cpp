// The operator's endpoint facing hostile clients: a request is its head
// alone, answered at once and the connection closed; a slow client is cut
// at its deadline and never holds up another's health check; connections
// over the caps are closed at once; its thread gives way to the radio ones.
#include <dirent.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/E2eFixture.h"
#include "platform/Thread.h"
#include "runtime/MetricsServer.h"
#include "support/TcpClient.h"

namespace quorvex {
namespace {

using test::TcpClient;

class MetricsHostileClientsTest : public e2e::E2eFixture {
 protected:
  void Serve(const MetricsServerLimits& limits = {}) {
    Start();
    endpoint = std::make_unique<CMetricsServer>(app, limits);
    std::string error;
    ASSERT_TRUE(endpoint->Start("127.0.0.1", 0, error)) << error;
  }
  // A plain client's health check, with a generous time-out.
  httplib::Result Health() {
    httplib::Client client("127.0.0.1", endpoint->Port());
    client.set_connection_timeout(10, 0);
    client.set_read_timeout(10, 0);
    return client.Get("/health");
  }

  std::unique_ptr<CMetricsServer> endpoint;
};

// The status of an answer's first line ("HTTP/1.1 405 ..."), or 0.
int StatusOf(const std::string& answer) {
  if (answer.rfind("HTTP/1.1 ", 0) != 0 || answer.size() < 12) return 0;
  return std::stoi(answer.substr(9, 3));
}

std::string BodyOf(const std::string& answer) {
  const std::size_t end = answer.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : answer.substr(end + 4);
}

TEST_F(MetricsHostileClientsTest, EachRequestIsAnsweredAtOnceAndItsConnectionClosed) {
  Serve();
  const std::string chunk = std::string("100000\r\n") + std::string(0x100000, 'x') + "\r\n";
  const struct {
    const char* what;
    std::string sent;  // never followed by anything: a body is left unfinished
    int status;
    bool bodyShown;
  } cases[] = {
      {"a GET of /health", "GET /health HTTP/1.1\r\nHost: x\r\n\r\n", 200, true},
      {"a HEAD of /metrics", "HEAD /metrics HTTP/1.1\r\n\r\n", 200, false},
      {"a GET of /metrics with a query", "GET /metrics?x=1 HTTP/1.0\r\n\r\n", 200, true},
      {"a chunked POST whose body never ends",
       "POST /health HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk, 405, true},
      {"a POST announcing 512 MiB", "POST /metrics HTTP/1.1\r\nContent-Length: 536870912\r\n\r\n" + chunk, 405,
       true},
      {"a GET announcing a body", "GET /health HTTP/1.1\r\nContent-Length: 536870912\r\n\r\nabc", 413, true},
      {"a GET with a chunked body", "GET /health HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk, 413, true},
      {"a head over the size cap", "GET /health HTTP/1.1\r\nX-Pad: " + std::string(64 * 1024, 'a'), 431, true},
      {"a DELETE", "DELETE /health HTTP/1.1\r\n\r\n", 405, true},
      {"an unknown path", "GET /nothing HTTP/1.1\r\n\r\n", 404, true},
      {"no request line", "hello\r\n\r\n", 400, true},
      {"a bad Content-Length", "GET /health HTTP/1.1\r\nContent-Length: -1\r\n\r\n", 400, true},
  };
  for (const auto& c : cases) {
    TcpClient client(endpoint->Port());
    ASSERT_TRUE(client.Connected()) << c.what;
    client.Send(c.sent);  // may fail part way: the server stops reading a body it refused
    const TcpClient::Reading answer = client.ReadUntilClosed(10000);
    EXPECT_EQ(StatusOf(answer.data), c.status) << c.what << ": " << answer.data.substr(0, 200);
    EXPECT_NE(answer.data.find("Connection: close\r\n"), std::string::npos) << c.what;
    EXPECT_EQ(BodyOf(answer.data).empty(), !c.bodyShown) << c.what;
    EXPECT_TRUE(answer.closed) << c.what << ": the connection stays open after its answer";
  }
}

TEST_F(MetricsHostileClientsTest, ASlowClientIsCutAtTheDeadlineHoweverOftenItSends) {
  MetricsServerLimits limits;
  limits.deadlineMs = 1000;
  Serve(limits);
  TcpClient client(endpoint->Port());
  ASSERT_TRUE(client.Connected());
  ASSERT_TRUE(client.Send("GET /health HTTP/1.1\r\n"));
  // A header byte every 100 ms: no single read ever waits long. The head
  // never ends, and the server must close the connection on its own.
  bool closed = false;
  for (int i = 0; i < 100 && !closed; ++i) closed = !client.Send("a") || client.ClosedWithin(100);
  EXPECT_TRUE(closed) << "a client sending a byte every 100 ms was served for 10 s";
}

TEST_F(MetricsHostileClientsTest, HealthAnswersWhileSlowClientsHoldConnections) {
  MetricsServerLimits limits;
  limits.deadlineMs = 60000;  // they stay for the whole test: only the serving is under test
  Serve(limits);
  std::vector<std::unique_ptr<TcpClient>> slow;
  for (const char* from : {"127.0.0.2", "127.0.0.3", "127.0.0.4"})
    for (int i = 0; i < 2; ++i) {
      slow.push_back(std::make_unique<TcpClient>(endpoint->Port(), from));
      ASSERT_TRUE(slow.back()->Connected());
      ASSERT_TRUE(slow.back()->Send("GET /health HTTP/1.1\r\n"));
    }
  std::atomic<bool> stop{false};
  std::thread drip([&] {
    while (!stop) {
      for (auto& client : slow) client->Send("a");
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
  });
  for (int i = 0; i < 3; ++i) {
    auto health = Health();
    ASSERT_TRUE(health) << "check " << i << " not answered while slow clients were connected";
    EXPECT_EQ(health->status, 200);
  }
  stop = true;
  drip.join();
  for (auto& client : slow) EXPECT_FALSE(client->ClosedWithin(50)) << "the slow clients were not held while checked";
}

TEST_F(MetricsHostileClientsTest, ConnectionsOverTheCapsAreClosedAtOnce) {
  MetricsServerLimits limits;
  limits.maxConnections = 5;
  limits.maxPerAddress = 3;
  limits.deadlineMs = 60000;  // the idle ones stay
  Serve(limits);
  std::vector<std::unique_ptr<TcpClient>> held;
  const auto open = [&](const char* from) {
    held.push_back(std::make_unique<TcpClient>(endpoint->Port(), from));
    return held.back().get();
  };
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(open("127.0.0.2")->ClosedWithin(200)) << "within the caps: " << i;
  EXPECT_TRUE(open("127.0.0.2")->ClosedWithin(5000)) << "a fourth from one address";
  for (int i = 0; i < 2; ++i) ASSERT_FALSE(open("127.0.0.3")->ClosedWithin(200)) << "within the caps: " << i;
  EXPECT_TRUE(open("127.0.0.4")->ClosedWithin(5000)) << "a sixth in all";

  // A held connection that ends makes room for another client.
  held.front().reset();
  ASSERT_TRUE(test::WaitUntil([&] {
    TcpClient client(endpoint->Port(), "127.0.0.4");
    if (!client.Send("GET /health HTTP/1.1\r\n\r\n")) return false;
    return StatusOf(client.ReadUntilClosed(5000).data) == 200;
  }));
}

// The nice value of the thread `tid` of this process.
std::optional<int> NiceOf(const std::string& tid) {
  std::ifstream stat("/proc/self/task/" + tid + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const std::size_t end = text.rfind(')');  // the name may hold spaces
  if (end == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(end + 2));
  std::string field;
  for (int i = 3; i <= 19 && fields >> field; ++i)
    if (i == 19) return std::stoi(field);
  return std::nullopt;
}

std::vector<std::string> ThreadsNamed(const std::string& name) {
  std::vector<std::string> found;
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return found;
  while (const dirent* entry = readdir(tasks)) {
    const std::string tid = entry->d_name;
    if (tid == "." || tid == "..") continue;
    std::ifstream comm("/proc/self/task/" + tid + "/comm");
    std::string comm_name;
    std::getline(comm, comm_name);
    if (comm_name == name) found.push_back(tid);
  }
  closedir(tasks);
  return found;
}

TEST_F(MetricsHostileClientsTest, ItsThreadRunsBelowTheRadioThreads) {
  Serve();
  const std::string self = std::to_string(::syscall(SYS_gettid));
  const std::optional<int> ours = NiceOf(self);
  ASSERT_TRUE(ours);
  std::vector<std::string> serving;
  ASSERT_TRUE(test::WaitUntil([&] { return !(serving = ThreadsNamed("qv-metrics")).empty(); }));
  for (const std::string& tid : serving) {
    const std::optional<int> nice = NiceOf(tid);
    ASSERT_TRUE(nice);
    // Lowering is best effort, but a nice value can always be raised.
    EXPECT_EQ(*nice, std::min(*ours + kBackgroundNice, 19)) << "thread " << tid;
  }
}

}  // namespace
}  // namespace quorvex
