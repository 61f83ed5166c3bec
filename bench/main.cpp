// quorvex-bench: the load instrument of quorvex-server (and, with --window,
// of the operator window program, which runs the same engine). See PrintUsage
// (BenchOptions.cpp) for the options and README.md ("Benchmarks") for how
// to run it. It prints one report on stdout and its progress on stderr, and
// exits 0 whatever the numbers are: 1 only when it could not run, 2 for a
// bad option.
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "AdminDuringLoad.h"
#include "BenchDb.h"
#include "BenchOptions.h"
#include "Load.h"
#include "Peers.h"
#include "Stats.h"
#include "persistence/DbManager.h"
#include "platform/Settings.h"
#include "support/Ports.h"

#ifndef QUORVEX_BENCH_SERVER_BIN
#define QUORVEX_BENCH_SERVER_BIN ""
#endif
#ifndef QUORVEX_BENCH_WINDOW_BIN
#define QUORVEX_BENCH_WINDOW_BIN ""
#endif
#ifndef QUORVEX_BENCH_ADMIN_BIN
#define QUORVEX_BENCH_ADMIN_BIN ""
#endif

namespace quorvex::bench {

namespace {

// A confirmed uplink's reply is due 1000 ms after it and leaves 200 ms early;
// it is on time between 800 and 900 ms.
constexpr double kReplyEarliestMs = 800;
constexpr double kReplyLatestMs = 900;
// An uplink is handed to the application server about 400 ms after it came.
constexpr double kForwardDelayMs = 400;
constexpr int kPullTimeoutMs = 10000;
// The window program loads Qt, its fonts and pictures and opens the window
// before Start is pressed, so its socket is up later than the headless one.
constexpr int kWindowPullTimeoutMs = 30000;
// The event-loop delay an operator starts to notice as a sluggish window.
constexpr double kLoopP99LimitMs = 50;
constexpr int kStopTimeoutMs = 15000;
constexpr auto kLead = std::chrono::milliseconds(200);

void Note(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Note(const char* format, ...) {
  va_list args;
  va_start(args, format);
  fprintf(stderr, "[bench] ");
  vfprintf(stderr, format, args);
  fprintf(stderr, "\n");
  va_end(args);
}

std::string Mib(long kb) { return Fixed(static_cast<double>(kb) / 1024.0, 1) + " MiB"; }

double ToolCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void SleepUntilSeconds(const PhaseClock& clock, double seconds, ChildProcess* child) {
  while (clock.NowSeconds() < seconds) {
    if (child != nullptr && !child->Running()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// The server (or with --window the window program) next to this tool's
// build, unless told otherwise.
std::string ServerBinary(const BenchOptions& options) {
  if (!options.server.empty()) return options.server;
  const std::string built = options.window ? QUORVEX_BENCH_WINDOW_BIN : QUORVEX_BENCH_SERVER_BIN;
  if (!built.empty() && access(built.c_str(), X_OK) == 0) return built;
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    const auto src = self.parent_path().parent_path() / "src";
    const auto sibling = options.window ? src / "ui" / "quorvex" : src / "quorvex-server";
    if (access(sibling.c_str(), X_OK) == 0) return sibling.string();
  }
  return built;
}

// quorvex-admin of this build, unless told otherwise.
std::string AdminBinary(const BenchOptions& options) {
  return options.admin.empty() ? std::string(QUORVEX_BENCH_ADMIN_BIN) : options.admin;
}

bool FillLogFor(const BenchOptions& o, const std::string& dbPath, std::string& error) {
  if (o.clearRows == 0) return true;
  Note("filling the packet log with %llu rows to be cleared during the load",
       static_cast<unsigned long long>(o.clearRows));
  return FillLog(dbPath, o.clearRows, error);
}

// Schedules the admin commands of the options, `start` seconds being the
// load's start on the admin's clock.
void ScheduleAdmin(const BenchOptions& o, AdminDuringLoad& admin, double start, const std::string& dataDir) {
  if (o.clearRows > 0) admin.Schedule("log clear", start + o.clearAt, {"log", "clear", "--yes"});
  if (o.backupAt >= 0)
    admin.Schedule("backup", start + o.backupAt, {"backup", dataDir + "/bench-backup.db", "--overwrite"});
}

// The window's "event-loop delay: N samples, p50 A ms, p99 B ms, max C ms"
// line, printed on its stderr at exit (--loop-stats).
struct LoopDelay {
  bool found = false;
  unsigned long samples = 0;
  double p50 = 0, p99 = 0, max = 0;
};

LoopDelay ReadLoopDelay(const std::string& path) {
  LoopDelay delay;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    const size_t at = line.find("event-loop delay:");
    if (at == std::string::npos) continue;
    LoopDelay read;
    if (sscanf(line.c_str() + at, "event-loop delay: %lu samples, p50 %lf ms, p99 %lf ms, max %lf ms", &read.samples,
               &read.p50, &read.p99, &read.max) == 4) {
      read.found = true;
      delay = read;  // the last one, should there be several
    }
  }
  return delay;
}

// ---- Measurements -----------------------------------------------------------

struct PhaseNumbers {
  double seconds = 0;  // the load window's length
  uint64_t planned = 0, sent = 0, acked = 0, ackedInWindow = 0;
  double sendSpanSeconds = 0;  // from the first due time to the last send
  Summary ackMs;
  Summary lateMs;  // how late the sends were against their due times
  uint64_t lowestSecond = 0, highestSecond = 0;  // acks per full second of the window
  bool haveSeconds = false;
  double AckedPerSecond() const { return seconds > 0 ? static_cast<double>(ackedInWindow) / seconds : 0; }
  double SentPerSecond() const { return sendSpanSeconds > 0 ? static_cast<double>(sent) / sendSpanSeconds : 0; }
};

PhaseNumbers Measure(const Plan& plan, const Track& track, const LoadPhase& phase, uint64_t uplinks, double seconds) {
  PhaseNumbers n;
  n.seconds = seconds;
  n.planned = uplinks;
  const double start = phase.StartSeconds() * 1000.0;
  const double end = start + seconds * 1000.0;
  std::vector<double> latency, lateness;
  std::vector<uint64_t> perSecond(static_cast<size_t>(std::ceil(seconds)) + 1, 0);
  double lastSent = start;
  for (uint64_t s = 0; s < uplinks; ++s) {
    const uint32_t sent = track.sent[s].load();
    if (sent == 0) continue;
    ++n.sent;
    const double sentMs = PhaseClock::Ms(sent);
    lastSent = std::max(lastSent, sentMs);
    lateness.push_back(std::max(0.0, sentMs - (start + std::chrono::duration<double, std::milli>(plan.DueAfter(s)).count())));
    const uint32_t ack = track.ack[s].load();
    if (ack == 0) continue;
    ++n.acked;
    const double ackMs = PhaseClock::Ms(ack);
    latency.push_back(ackMs - sentMs);
    if (ackMs <= end) {
      ++n.ackedInWindow;
      const auto second = static_cast<size_t>(std::max(0.0, ackMs - start) / 1000.0);
      if (second < perSecond.size()) ++perSecond[second];
    }
  }
  n.sendSpanSeconds = (lastSent - start) / 1000.0 + 1.0 / plan.Rate();
  n.ackMs = Summarize(latency);
  n.lateMs = Summarize(lateness);
  const size_t full = static_cast<size_t>(std::floor(seconds));
  if (full >= 1) {
    n.haveSeconds = true;
    n.lowestSecond = *std::min_element(perSecond.begin(), perSecond.begin() + static_cast<std::ptrdiff_t>(full));
    n.highestSecond = *std::max_element(perSecond.begin(), perSecond.begin() + static_cast<std::ptrdiff_t>(full));
  }
  return n;
}

void PrintPhase(const char* title, const PhaseNumbers& n, double rate) {
  printf("%s\n", title);
  printf("  sent          %llu of %llu in %.2f s = %.1f/s (target %.1f/s); sends late vs schedule: p99 %.2f, max %.2f ms\n",
         static_cast<unsigned long long>(n.sent), static_cast<unsigned long long>(n.planned), n.sendSpanSeconds,
         n.SentPerSecond(), rate, n.lateMs.p99, n.lateMs.max);
  printf("  PUSH_ACK      %llu (%s of sent); %llu within the %.1f s window = %.1f/s sustained",
         static_cast<unsigned long long>(n.acked), Percent(static_cast<double>(n.acked), static_cast<double>(n.sent)).c_str(),
         static_cast<unsigned long long>(n.ackedInWindow), n.seconds, n.AckedPerSecond());
  if (n.haveSeconds)
    printf(" (per second: lowest %llu, highest %llu)", static_cast<unsigned long long>(n.lowestSecond),
           static_cast<unsigned long long>(n.highestSecond));
  printf("\n  ack latency   %s\n", FormatMs(n.ackMs, 3).c_str());
}

struct TraceCounts {
  bool known = false;
  uint64_t postOk = 0, postFail = 0, queueFull = 0, bindError = 0;
};

TraceCounts CountTrace(const std::string& path) {
  TraceCounts counts;
  std::ifstream in(path);
  if (!in) return counts;
  counts.known = true;
  std::string line;
  while (std::getline(in, line)) {
    if (line.find("HTTP SEND SUCCESS") != std::string::npos) ++counts.postOk;
    if (line.find("HTTP SEND FAIL") != std::string::npos) ++counts.postFail;
    // The forwarder traces drops at most once a second and at its stop,
    // each line with the count so far.
    const size_t so = line.find(" dropped so far)");
    const size_t open = so == std::string::npos ? so : line.rfind('(', so);
    if (open != std::string::npos && line.find("CHttpManager") != std::string::npos)
      counts.queueFull = std::max<uint64_t>(counts.queueFull, std::strtoull(line.c_str() + open + 1, nullptr, 10));
    if (line.find("OnLoRaError") != std::string::npos) ++counts.bindError;
  }
  return counts;
}

std::string Tail(const std::string& path, size_t lines) {
  std::ifstream in(path);
  std::vector<std::string> all;
  std::string line;
  while (std::getline(in, line)) all.push_back(line);
  std::string text;
  for (size_t i = all.size() > lines ? all.size() - lines : 0; i < all.size(); ++i) text += "    " + all[i] + "\n";
  return text;
}

// ---- The second application ---------------------------------------------------

// The misbehaving server of --other-app: a slow AppServer or a port that
// refuses connections; none without the option.
struct OtherServer {
  std::unique_ptr<AppServer> server;
  std::unique_ptr<RefusingPort> refusing;
  std::string url;   // empty: no second application
  std::string what;  // how it misbehaves, for the report
};

OtherServer StartOtherServer(const BenchOptions& o) {
  OtherServer other;
  if (o.otherApp == "slow") {
    other.server = std::make_unique<AppServer>(0, o.otherDelayMs);
    other.url = "http://127.0.0.1:" + std::to_string(other.server->Port());
    other.what = "answers after " + std::to_string(o.otherDelayMs) + " ms";
  } else if (o.otherApp == "refuse") {
    other.refusing = std::make_unique<RefusingPort>();
    other.url = "http://127.0.0.1:" + std::to_string(other.refusing->Port());
    other.what = "refuses connections";
  }
  if (!other.url.empty())
    Note("%.0f%% of the devices belong to a second application whose server %s", o.otherShare * 100,
         other.what.c_str());
  return other;
}

// The posts of one application's uplinks.
struct PostFigures {
  uint64_t accepted = 0;    // uplinks with a PUSH_ACK
  uint64_t posted = 0;      // uplinks whose post arrived
  uint64_t inWindow = 0;    // of those, posts within the load window shifted by the forwarding delay
  uint64_t missing = 0;     // acknowledged uplinks never posted
  uint64_t withoutAck = 0;  // posts of uplinks without a PUSH_ACK
  Summary delayMs;          // uplink sent -> post received
};

// The posts of the uplinks of the benchmark application's devices, or with
// `other` of the second application's.
PostFigures CountPosts(const Plan& plan, const Track& track, uint64_t uplinks, bool other, double windowStartMs,
                       double seconds) {
  PostFigures figures;
  std::vector<double> delay;
  const double windowEndMs = windowStartMs + seconds * 1000.0;
  for (uint64_t s = 0; s < uplinks; ++s) {
    if (plan.Device(plan.DeviceOf(s)).other != other) continue;
    const uint32_t sent = track.sent[s].load(), ack = track.ack[s].load(), post = track.post[s].load();
    if (ack != 0) ++figures.accepted;
    if (post == 0) {
      if (ack != 0) ++figures.missing;
      continue;
    }
    ++figures.posted;
    const double postMs = PhaseClock::Ms(post);
    if (postMs >= windowStartMs && postMs <= windowEndMs) ++figures.inWindow;
    delay.push_back(postMs - PhaseClock::Ms(sent));
    if (ack == 0) ++figures.withoutAck;
  }
  figures.delayMs = Summarize(delay);
  return figures;
}

void PrintPosts(const PostFigures& posts, double seconds) {
  printf("  posts         %llu received, %llu within the window (shifted by 400 ms) = %.1f/s; %llu of %llu accepted "
         "uplinks never posted\n",
         static_cast<unsigned long long>(posts.posted), static_cast<unsigned long long>(posts.inWindow),
         seconds > 0 ? static_cast<double>(posts.inWindow) / seconds : 0.0,
         static_cast<unsigned long long>(posts.missing), static_cast<unsigned long long>(posts.accepted));
  printf("  post delay    %s (uplink sent -> post received)\n", FormatMs(posts.delayMs, 1).c_str());
}

// ---- The run -----------------------------------------------------------------

int PrepareOnly(const BenchOptions& o) {
  int port = o.httpPort;
  if (port == 0) {
    // Any free TCP port now; the user starts the tool on it later.
    AppServer probe(0);
    port = probe.Port();
  }
  const std::string url = o.noForward ? std::string() : "http://127.0.0.1:" + std::to_string(port);
  std::string error;
  if (!PrepareDatabase(o.dataDir, o.devices, url, error)) {
    fprintf(stderr, "quorvex-bench: %s\n", error.c_str());
    return 1;
  }
  printf("Prepared %u ABP devices in %s/%s; the application posts to %s.\n"
         "Start the server on it, e.g.  quorvex-server --data-dir %s --port 1700\n"
         "then run                     quorvex-bench --connect 1700 --data-dir %s [--rate R --seconds D ...]\n",
         o.devices, o.dataDir.c_str(), CDbManager::kFileName, url.c_str(), o.dataDir.c_str(), o.dataDir.c_str());
  return 0;
}

// Removes a data directory this tool made, unless it is to be kept.
class DataDirGuard {
 public:
  DataDirGuard(std::string dir, bool remove) : m_Dir(std::move(dir)), m_Remove(remove) {}
  ~DataDirGuard() {
    if (!m_Remove || m_Dir.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(m_Dir, ec);
  }
  DataDirGuard(const DataDirGuard&) = delete;
  DataDirGuard& operator=(const DataDirGuard&) = delete;

 private:
  std::string m_Dir;
  bool m_Remove;
};

// ---- The phases of a run --------------------------------------------------------

// Where the run keeps its data, and the program it starts.
struct DataPlace {
  std::string dataDir;
  bool madeDir = false;   // a temporary directory this tool made
  std::string serverBin;  // empty with --connect: the server runs already
};

// The program to run and the directory of its data: the one given, or a
// fresh temporary one. Nothing without a program to run or with a directory
// that already holds a database (the reason printed).
std::optional<DataPlace> ChooseDataPlace(const BenchOptions& o, bool connect) {
  DataPlace place;
  place.dataDir = o.dataDir;
  if (connect) return place;
  place.serverBin = ServerBinary(o);
  if (place.serverBin.empty() || access(place.serverBin.c_str(), X_OK) != 0) {
    fprintf(stderr, "quorvex-bench: no %s to run at '%s' (build %s or give --server PATH)\n",
            o.window ? "window program" : "server", place.serverBin.c_str(), o.window ? "quorvex" : "quorvex-server");
    return std::nullopt;
  }
  if (place.dataDir.empty()) {
    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != 0 ? tmp : "/tmp") + "/quorvex-bench.XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
      fprintf(stderr, "quorvex-bench: cannot make a data directory %s: %s\n", pattern.c_str(), strerror(errno));
      return std::nullopt;
    }
    place.dataDir = pattern;
    place.madeDir = true;
  } else if (std::filesystem::exists(std::filesystem::path(place.dataDir) / CDbManager::kFileName)) {
    fprintf(stderr, "quorvex-bench: %s already holds a database; give a fresh directory (or use --connect)\n",
            place.dataDir.c_str());
    return std::nullopt;
  }
  return place;
}

// The database's benchmark devices and the application servers their
// uplinks are posted to.
struct Prepared {
  std::unique_ptr<AppServer> appServer;
  OtherServer other;
  BenchSet set;
};

// Starts the application servers and prepares the database (with
// --connect, reads the one the running server uses). Nothing when that
// fails (the reason printed).
std::optional<Prepared> PrepareData(const BenchOptions& o, bool connect, const std::string& dataDir,
                                    const std::string& dbPath) {
  Prepared prepared;
  BenchSet& set = prepared.set;
  std::string error;
  if (!connect) {
    prepared.appServer = std::make_unique<AppServer>(o.httpPort);
    const std::string url =
        o.noForward ? std::string() : "http://127.0.0.1:" + std::to_string(prepared.appServer->Port());
    prepared.other = StartOtherServer(o);
    Note("preparing %u ABP devices in %s", o.devices, dataDir.c_str());
    if (!PrepareDatabase(dataDir, o.devices, url, error, OtherApplication{prepared.other.url, o.otherShare}) ||
        !FillLogFor(o, dbPath, error) || !LoadBenchSet(dbPath, o.devices, set, error)) {
      fprintf(stderr, "quorvex-bench: %s\n", error.c_str());
      return std::nullopt;
    }
    // The window is measured showing every record as it comes: a settings
    // file of the defaults (server debug, debug log view and auto scroll on,
    // auto-restart off since --start presses Start) replaces any file the
    // directory holds, which might have turned those off.
    if (o.window) {
      CSettingsBlock defaults;
      if (!defaults.SaveSettings((std::filesystem::path(dataDir) / kSettingsFileName).string())) {
        fprintf(stderr, "quorvex-bench: cannot write %s/%s\n", dataDir.c_str(), kSettingsFileName);
        return std::nullopt;
      }
    }
  } else {
    if (!FillLogFor(o, dbPath, error) || !LoadBenchSet(dbPath, o.devices, set, error)) {
      fprintf(stderr, "quorvex-bench: %s\n", error.c_str());
      return std::nullopt;
    }
    const size_t colon = set.appUrl.rfind(':');
    const int port = colon == std::string::npos ? 0 : std::atoi(set.appUrl.c_str() + colon + 1);
    if (set.appUrl.rfind("http://127.0.0.1:", 0) != 0 || port <= 0) {
      fprintf(stderr, "quorvex-bench: the benchmark application posts to '%s', not to a loopback port of this tool\n",
              set.appUrl.c_str());
      return std::nullopt;
    }
    prepared.appServer = std::make_unique<AppServer>(port);
    if (set.devices.size() < o.devices)
      Note("the database holds %zu benchmark devices; using those", set.devices.size());
  }
  return prepared;
}

// The same load against this tool's UDP echo responder; none with
// --baseline-seconds 0.
struct BaselineResult {
  std::optional<PhaseNumbers> numbers;
  std::optional<uint64_t> drops;  // kernel receive-buffer drops meanwhile, when known
};

BaselineResult RunBaseline(const BenchOptions& o, const Plan& plan) {
  BaselineResult result;
  const double baselineSeconds = BaselineSeconds(o);
  if (baselineSeconds <= 0) return result;
  Note("baseline: %.1f uplinks/s for %.1f s against the UDP echo responder", o.rate, baselineSeconds);
  const uint64_t count = std::max<uint64_t>(1, static_cast<uint64_t>(std::llround(o.rate * baselineSeconds)));
  PhaseClock clock;
  Track track(count);
  EchoResponder echo;
  const auto drops = UdpReceiveBufferDrops();
  LoadPhase phase(plan, track, clock, echo.Port(), o.threads, count);
  phase.Start(kLead);
  phase.WaitForSenders();
  std::this_thread::sleep_for(std::chrono::seconds(1));  // late acks
  phase.StopReceiver();
  result.numbers = Measure(plan, track, phase, count, baselineSeconds);
  const auto after = UdpReceiveBufferDrops();
  if (drops && after) result.drops = *after - *drops;
  return result;
}

// The server under load and what watches it: its process (when this tool
// started it), the sampler of its memory and processor, and the gateways'
// PULL side. Members go in the reverse order of their declaration: the
// watchers before the track and the clock they write to.
struct ServerSide {
  explicit ServerSide(uint64_t uplinks) : track(uplinks) {}
  PhaseClock clock;
  Track track;
  std::unique_ptr<ChildProcess> child;  // null with --connect
  pid_t pid = 0;                        // 0: unknown
  uint16_t port = 0;
  std::string outPath, errPath;
  std::unique_ptr<ProcessSampler> sampler;  // null when the process is unknown
  std::unique_ptr<PullSide> pull;
  double readySeconds = 0;  // from the start until every gateway's PULL was answered
};

// Starts the server (or finds the running one) and waits until every
// gateway's PULL has been answered: the server is up and its socket bound.
// Null when it does not answer (the reason and the end of its stderr printed).
std::unique_ptr<ServerSide> StartServer(const BenchOptions& o, bool connect, const DataPlace& place,
                                        const std::string& qpa, const Plan& plan, uint64_t uplinks) {
  auto server = std::make_unique<ServerSide>(uplinks);
  server->outPath = place.dataDir + "/server.out";
  server->errPath = place.dataDir + "/server.err";
  if (!connect) {
    server->port = test::FreeUdpPort();
    std::vector<std::string> args{"--data-dir", place.dataDir, "--port", std::to_string(server->port)};
    if (o.window) {
      args.insert(args.end(), {"--start", "--loop-stats"});
      Note("starting %s on UDP port %u (QT_QPA_PLATFORM=%s)", place.serverBin.c_str(), server->port, qpa.c_str());
    } else {
      Note("starting %s on UDP port %u", place.serverBin.c_str(), server->port);
    }
    for (const std::string& extra : o.serverArgs) Note("  with the server argument %s", extra.c_str());
    args.insert(args.end(), o.serverArgs.begin(), o.serverArgs.end());
    server->child = std::make_unique<ChildProcess>(place.serverBin, args, server->outPath, server->errPath);
    server->pid = server->child->Pid();
  } else {
    server->port = static_cast<uint16_t>(o.connectPort);
    server->pid = o.pid != 0 ? o.pid : FindServerProcess(o.connectPort);
  }
  if (server->pid != 0) server->sampler = std::make_unique<ProcessSampler>(server->pid, server->clock, o.sampleMs);

  // The load starts only once every gateway's PULL has been answered: the
  // server is up and its socket bound.
  const double startedAt = server->clock.NowSeconds();
  server->pull = std::make_unique<PullSide>(plan, server->track, server->clock, server->port);
  ChildProcess* const child = server->child.get();
  const auto serverGone = [child] { return child != nullptr && !child->Running(); };
  std::string error;
  if (!server->pull->PullAll(o.window ? kWindowPullTimeoutMs : kPullTimeoutMs, error, serverGone)) {
    fprintf(stderr, "quorvex-bench: the server does not answer the gateways: %s\n", error.c_str());
    if (child != nullptr) {
      const auto exit = child->WaitExit(0);
      if (exit) fprintf(stderr, "quorvex-bench: the server ended with status %d\n", *exit);
      fprintf(stderr, "quorvex-bench: the end of its stderr:\n%s", Tail(server->errPath, 20).c_str());
    }
    return nullptr;
  }
  server->readySeconds = server->clock.NowSeconds() - startedAt;
  return server;
}

// Samples of the server's process (valid when taken: the process may be
// unknown or gone).
struct Sample {
  ProcessSample value{};
  bool taken = false;
};

Sample TakeSample(ProcessSampler* sampler) {
  Sample sample;
  const auto now = sampler != nullptr ? sampler->SampleNow() : std::nullopt;
  if (now) sample.value = *now;
  sample.taken = now.has_value();
  return sample;
}

// The load itself, from its first uplink to its last send. The admin
// commands scheduled during it are still running when it ends.
struct LoadRun {
  std::optional<uint64_t> dropsBefore;  // kernel receive-buffer drops when the load began
  Sample atStart, atEnd;
  std::unique_ptr<LoadPhase> phase;
  std::unique_ptr<AdminDuringLoad> admin;
};

std::unique_ptr<LoadRun> RunLoad(const BenchOptions& o, const std::string& dataDir, const Plan& plan,
                                 uint64_t uplinks, uint32_t devices, ServerSide& server) {
  auto load = std::make_unique<LoadRun>();
  Note("load: %.1f uplinks/s for %.1f s from %u gateways over %u devices, %.0f%% confirmed", o.rate, o.seconds,
       o.gateways, devices, o.confirmed * 100);
  load->dropsBefore = UdpReceiveBufferDrops();
  load->atStart = TakeSample(server.sampler.get());
  load->phase = std::make_unique<LoadPhase>(plan, server.track, server.clock, server.port, o.threads, uplinks);
  load->phase->Start(kLead);
  load->admin = std::make_unique<AdminDuringLoad>(AdminBinary(o), dataDir, server.clock);
  ScheduleAdmin(o, *load->admin, load->phase->StartSeconds(), dataDir);
  load->phase->WaitForSenders();
  load->atEnd = TakeSample(server.sampler.get());
  return load;
}

// The wait for late answers after the load, and what it ends with.
struct DrainResult {
  Sample afterDrain;
  std::vector<AdminRun> adminRuns;
  std::optional<uint64_t> dropsAfter;  // kernel receive-buffer drops after the drain
};

DrainResult Drain(const BenchOptions& o, ServerSide& server, LoadRun& load) {
  DrainResult drain;
  Note("load sent; waiting %.1f s for late answers", o.drain);
  SleepUntilSeconds(server.clock, load.phase->EndSeconds() + o.drain, server.child.get());
  drain.afterDrain = TakeSample(server.sampler.get());
  drain.adminRuns = load.admin->Join();
  drain.dropsAfter = UdpReceiveBufferDrops();
  if (server.sampler) server.sampler->Stop();
  return drain;
}

// How the server and the peers stopped.
struct StopResult {
  std::optional<int> exitCode;  // none: did not exit within kStopTimeoutMs (killed), or not started here
  double stopSeconds = 0;       // from SIGTERM to the exit
  bool diedEarly = false;       // it had ended before it was asked to
  double toolCpu = 0;           // this tool's processor time over the whole run
};

StopResult StopPeers(ServerSide& server, LoadRun& load, Prepared& prepared, double toolCpuAtStart) {
  StopResult stop;
  if (server.child) {
    stop.diedEarly = !server.child->Running();
    const double asked = server.clock.NowSeconds();
    server.child->Signal(SIGTERM);
    stop.exitCode = server.child->WaitExit(kStopTimeoutMs);
    stop.stopSeconds = server.clock.NowSeconds() - asked;
    if (!stop.exitCode) {
      server.child->Signal(SIGKILL);
      server.child->WaitExit(kStopTimeoutMs);
    }
  }
  server.pull->Stop();
  load.phase->StopReceiver();
  prepared.appServer->Stop();
  if (prepared.other.server) prepared.other.server->Stop();
  stop.toolCpu = ToolCpuSeconds() - toolCpuAtStart;
  return stop;
}

// Confirmed uplinks and their PULL_RESP.
struct ReplyFigures {
  uint64_t confirmedSent = 0, confirmedAcked = 0, replied = 0, early = 0, late = 0, neverAcked = 0, neverCame = 0;
  Summary reply;          // uplink sent -> PULL_RESP
  Summary replyAfterAck;  // PUSH_ACK -> PULL_RESP
};

ReplyFigures CountReplies(const Plan& plan, const Track& track, uint64_t uplinks) {
  ReplyFigures f;
  std::vector<double> replyMs, replyAfterAckMs;
  for (uint64_t s = 0; s < uplinks; ++s) {
    const uint32_t sent = track.sent[s].load();
    if (sent == 0 || !plan.IsConfirmed(s)) continue;
    ++f.confirmedSent;
    if (track.ack[s].load() != 0) ++f.confirmedAcked;
    const uint32_t resp = track.resp[s].load();
    if (resp == 0) {
      ++f.neverCame;
      if (track.ack[s].load() == 0) ++f.neverAcked;
      continue;
    }
    ++f.replied;
    const double delay = PhaseClock::Ms(resp) - PhaseClock::Ms(sent);
    replyMs.push_back(delay);
    if (track.ack[s].load() != 0) replyAfterAckMs.push_back(PhaseClock::Ms(resp) - PhaseClock::Ms(track.ack[s].load()));
    if (delay < kReplyEarliestMs) ++f.early;
    if (delay > kReplyLatestMs) ++f.late;
  }
  f.reply = Summarize(replyMs);
  f.replyAfterAck = Summarize(replyAfterAckMs);
  return f;
}

// What the run measured and what the server left behind, once it stopped.
struct Collected {
  StoredState stored;
  std::string storedError;
  bool haveStored = false;
  TraceCounts trace;
  LoopDelay loop;
  PhaseNumbers server;
  ReplyFigures replies;
  PostFigures posts, otherPosts;  // of the benchmark application's devices and of the second one's
};

Collected Collect(const BenchOptions& o, const Prepared& prepared, const Plan& plan, uint64_t uplinks,
                  const ServerSide& server, const LoadRun& load, const std::string& dbPath) {
  Collected c;
  c.haveStored = ReadStoredState(dbPath, prepared.set, c.stored, c.storedError);
  c.trace = server.child ? CountTrace(server.errPath) : TraceCounts{};
  c.loop = o.window ? ReadLoopDelay(server.errPath) : LoopDelay{};
  c.server = Measure(plan, server.track, *load.phase, uplinks, o.seconds);
  c.replies = CountReplies(plan, server.track, uplinks);
  // Posts follow their uplinks by about 400 ms: they are counted over the
  // load window shifted by that much.
  const double windowStart = load.phase->StartSeconds() * 1000.0 + kForwardDelayMs;
  c.posts = CountPosts(plan, server.track, uplinks, false, windowStart, o.seconds);
  c.otherPosts = CountPosts(plan, server.track, uplinks, true, windowStart, o.seconds);
  return c;
}

// Everything the report and the checks read, once the run is over.
struct RunView {
  const BenchOptions& o;
  bool connect;
  const std::string& qpa;
  const char* serverName;
  const DataPlace& place;
  const Prepared& prepared;
  const Plan& plan;
  uint64_t uplinks;
  uint32_t devices;
  const BaselineResult& baseline;
  const ServerSide& server;
  const LoadRun& load;
  const DrainResult& drain;
  const StopResult& stop;
  const Collected& collected;
};

// ---- The report -------------------------------------------------------------------

void PrintSetup(const RunView& r) {
  const BenchOptions& o = r.o;
  printf("\n==================== quorvex-bench report ====================\n");
  printf("Setup\n");
  printf("  preset %s: %u devices, %u gateways, %.1f uplinks/s for %.1f s (%llu uplinks), %.0f%% confirmed, "
         "%d sender thread(s)\n",
         o.preset.c_str(), r.devices, o.gateways, o.rate, o.seconds, static_cast<unsigned long long>(r.uplinks),
         o.confirmed * 100, r.load.phase->Threads());
  if (r.connect)
    printf("  server: already running on UDP 127.0.0.1:%u (pid %s), data %s\n", r.server.port,
           r.server.pid != 0 ? std::to_string(r.server.pid).c_str() : "unknown", r.place.dataDir.c_str());
  else if (o.window)
    printf("  server: the window program %s --start --loop-stats (pid %d) on UDP 127.0.0.1:%u, QT_QPA_PLATFORM=%s; "
           "every gateway's PULL answered %.2f s after it was started\n",
           r.place.serverBin.c_str(), r.server.pid, r.server.port, r.qpa.c_str(), r.server.readySeconds);
  else
    printf("  server: %s (pid %d) on UDP 127.0.0.1:%u; every gateway's PULL answered %.2f s after it was started\n",
           r.place.serverBin.c_str(), r.server.pid, r.server.port, r.server.readySeconds);
  printf("  data: %s (%s)%s\n", r.place.dataDir.c_str(), FileSystemType(r.place.dataDir).c_str(),
         r.place.madeDir && !o.keepData ? ", removed afterwards (--keep-data keeps it)" : "");
  printf("  application server: http://127.0.0.1:%d (this tool); %u CPU core(s)\n", r.prepared.appServer->Port(),
         std::thread::hardware_concurrency());
  const BenchSet& set = r.prepared.set;
  if (!set.otherAppUrl.empty()) {
    const auto count = std::count_if(set.devices.begin(), set.devices.end(), [](const BenchDevice& d) { return d.other; });
    printf("  second application: %ld of the devices post to %s%s\n", static_cast<long>(count),
           set.otherAppUrl.c_str(), r.prepared.other.what.empty() ? "" : (", which " + r.prepared.other.what).c_str());
  }
  if (o.rate > r.devices) printf("  WARNING: devices send more than once a second (rate > devices)\n");
}

void PrintUplinks(const RunView& r) {
  const PhaseNumbers& server = r.collected.server;
  const Track& track = r.server.track;
  printf("\n");
  PrintPhase(r.o.window ? "Uplinks through the window program (quorvex)" : "Uplinks through quorvex-server", server,
             r.o.rate);
  const uint64_t unacked = server.sent - server.acked;
  printf("  no PUSH_ACK   %llu", static_cast<unsigned long long>(unacked));
  if (r.load.dropsBefore && r.drain.dropsAfter)
    printf("; kernel UDP receive-buffer drops during the phase: %llu (all sockets)",
           static_cast<unsigned long long>(*r.drain.dropsAfter - *r.load.dropsBefore));
  printf("\n");
  if (track.sendErrors || track.ackUnmatched || track.ackDuplicate || track.otherDatagrams)
    printf("  oddities      send errors %llu, acks naming no uplink %llu, repeated acks %llu, other datagrams %llu\n",
           static_cast<unsigned long long>(track.sendErrors.load()),
           static_cast<unsigned long long>(track.ackUnmatched.load()),
           static_cast<unsigned long long>(track.ackDuplicate.load()),
           static_cast<unsigned long long>(track.otherDatagrams.load()));
}

void PrintReplies(const RunView& r) {
  const ReplyFigures& f = r.collected.replies;
  const Track& track = r.server.track;
  printf("\nConfirmed uplinks: PULL_RESP timing (uplink sent -> PULL_RESP at the gateway; due 800-900 ms)\n");
  printf("  confirmed     %llu sent, %llu acknowledged, %llu answered\n", static_cast<unsigned long long>(f.confirmedSent),
         static_cast<unsigned long long>(f.confirmedAcked), static_cast<unsigned long long>(f.replied));
  printf("  delay         %s\n", FormatMs(f.reply, 1).c_str());
  printf("  after the ack %s (PUSH_ACK -> PULL_RESP: leaves out the time the uplink waited to be read)\n",
         FormatMs(f.replyAfterAck, 1).c_str());
  printf("  outside       %llu of %llu answered (%llu before 800 ms, %llu after 900 ms)\n",
         static_cast<unsigned long long>(f.early + f.late), static_cast<unsigned long long>(f.replied),
         static_cast<unsigned long long>(f.early), static_cast<unsigned long long>(f.late));
  printf("  never came    %llu (%llu of them had no PUSH_ACK either), waiting %.1f s after the last uplink\n",
         static_cast<unsigned long long>(f.neverCame), static_cast<unsigned long long>(f.neverAcked), r.o.drain);
  printf("  downlinks     %llu did not open (MIC/shape), %llu without ACK, %llu for unconfirmed uplinks, "
         "%llu through another gateway, %llu repeated, %llu naming no uplink\n",
         static_cast<unsigned long long>(track.respBad.load()), static_cast<unsigned long long>(track.respNoAck.load()),
         static_cast<unsigned long long>(track.respUnconfirmed.load()),
         static_cast<unsigned long long>(track.respWrongGateway.load()),
         static_cast<unsigned long long>(track.respDuplicate.load()),
         static_cast<unsigned long long>(track.respUnknown.load()));
}

void PrintApplicationServer(const RunView& r) {
  const BenchOptions& o = r.o;
  const BenchSet& set = r.prepared.set;
  const PostFigures& posts = r.collected.posts;
  const PostFigures& otherPosts = r.collected.otherPosts;
  const TraceCounts& trace = r.collected.trace;
  if (o.noForward) {
    printf("\nApplication server: none (--no-forward: the application has no server URL)\n");
    return;
  }
  printf("\nApplication server (every uplink carries application data on FPort 1, so each accepted one is forwarded)\n");
  if (!set.otherAppUrl.empty()) printf("  the benchmark application's devices (%s):\n", set.appUrl.c_str());
  PrintPosts(posts, o.seconds);
  if (!set.otherAppUrl.empty()) {
    printf("  the other application's devices (%s, %s):\n", set.otherAppUrl.c_str(), r.prepared.other.what.c_str());
    PrintPosts(otherPosts, o.seconds);
  }
  printf("  all posts     %llu received\n", static_cast<unsigned long long>(r.server.track.postsTotal.load()));
  if (trace.known) {
    const uint64_t accounted = trace.postOk + trace.postFail + trace.queueFull;
    const uint64_t accepted = posts.accepted + otherPosts.accepted;
    printf("  server trace  %llu posts succeeded, %llu failed, %llu dropped (forwarding queue full)\n",
           static_cast<unsigned long long>(trace.postOk), static_cast<unsigned long long>(trace.postFail),
           static_cast<unsigned long long>(trace.queueFull));
    printf("  unaccounted   %llu accepted uplinks neither posted nor traced as failed or dropped: still queued at the "
           "stop, or never handed to the forwarder (the trace cannot tell which)\n",
           static_cast<unsigned long long>(accepted > accounted ? accepted - accounted : 0));
  } else {
    printf("  server trace  unknown (not a server this tool started): failed posts and forwarding-queue drops "
           "cannot be counted\n");
  }
}

void PrintMemory(const RunView& r) {
  const BenchOptions& o = r.o;
  const LoadPhase& phase = *r.load.phase;
  const Sample& atStart = r.load.atStart;
  const Sample& atEnd = r.load.atEnd;
  const Sample& afterDrain = r.drain.afterDrain;
  printf("\nMemory of %s\n", r.serverName);
  const std::vector<ProcessSample> samples = r.server.sampler ? r.server.sampler->Samples() : std::vector<ProcessSample>{};
  if (samples.empty()) {
    printf("  unknown (%s)\n", r.connect ? "no process found for the port; give --pid" : "no sample could be read");
    return;
  }
  long peak = 0;
  for (const auto& sample : samples) peak = std::max(peak, sample.hwmKb);
  printf("  VmHWM (peak resident) %s\n", Mib(peak).c_str());
  printf("  VmRSS         before the load %s, end of the load %s, after the drain %s\n",
         atStart.taken ? Mib(atStart.value.rssKb).c_str() : "?", atEnd.taken ? Mib(atEnd.value.rssKb).c_str() : "?",
         afterDrain.taken ? Mib(afterDrain.value.rssKb).c_str() : "?");
  // At most 24 evenly picked samples of the load and drain.
  std::vector<ProcessSample> during;
  for (const auto& sample : samples)
    if (sample.seconds >= phase.StartSeconds()) during.push_back(sample);
  printf("  VmRSS over time (s after the load began: MiB):");
  const size_t shown = std::min<size_t>(during.size(), 24);
  for (size_t i = 0; i < shown; ++i) {
    const auto& sample = during[shown > 1 ? i * (during.size() - 1) / (shown - 1) : 0];
    printf(" %s:%s", Fixed(sample.seconds - phase.StartSeconds(), o.sampleMs < 1000 ? 1 : 0).c_str(),
           Fixed(static_cast<double>(sample.rssKb) / 1024.0, 1).c_str());
  }
  printf("\n");
  std::vector<double> x, y;
  const double half = phase.StartSeconds() + o.seconds / 2;
  for (const auto& sample : during) {
    if (sample.seconds < half || sample.seconds > phase.EndSeconds()) continue;
    x.push_back(sample.seconds / 60.0);
    y.push_back(static_cast<double>(sample.rssKb) / 1024.0);
  }
  if (x.size() >= 3)
    printf("  trend         %+.2f MiB/min over the second half of the load (%zu samples)\n", Slope(x, y), x.size());
  else
    printf("  trend         too few samples in the second half of the load to tell (use --sample-ms)\n");
  if (atStart.taken && atEnd.taken && atEnd.value.seconds > atStart.value.seconds)
    printf("  CPU           %.2f s user+system during the load = %.0f%% of one core\n",
           atEnd.value.cpuSeconds - atStart.value.cpuSeconds,
           100.0 * (atEnd.value.cpuSeconds - atStart.value.cpuSeconds) / (atEnd.value.seconds - atStart.value.seconds));
}

// The window thread's responsiveness over the whole life of the program.
void PrintEventLoop(const RunView& r) {
  if (!r.o.window) return;
  const LoopDelay& loop = r.collected.loop;
  printf("\nWindow event loop (--loop-stats: how late a 10 ms timer fires, from the window's open to its close)\n");
  if (loop.found)
    printf("  delay         %lu samples, p50 %.2f ms, p99 %.2f ms, max %.2f ms\n", loop.samples, loop.p50, loop.p99,
           loop.max);
  else
    printf("  delay         no event-loop delay line in the window's stderr (did it exit normally?)\n");
}

void PrintBaseline(const RunView& r) {
  const std::optional<PhaseNumbers>& baseline = r.baseline.numbers;
  const PhaseNumbers& server = r.collected.server;
  printf("\n");
  if (baseline) {
    char title[160];
    snprintf(title, sizeof title, "Baseline: UDP echo responder in this tool (same gateways, frames and rate, %.1f s)",
             baseline->seconds);
    PrintPhase(title, *baseline, r.o.rate);
    if (r.baseline.drops)
      printf("  kernel UDP receive-buffer drops: %llu\n", static_cast<unsigned long long>(*r.baseline.drops));
    printf("  server/baseline: throughput %s, ack latency p50 %s, p99 %s, max %s\n",
           Ratio(server.AckedPerSecond(), baseline->AckedPerSecond()).c_str(),
           Ratio(server.ackMs.p50, baseline->ackMs.p50).c_str(), Ratio(server.ackMs.p99, baseline->ackMs.p99).c_str(),
           Ratio(server.ackMs.max, baseline->ackMs.max).c_str());
  } else {
    printf("Baseline: none (--baseline-seconds 0)\n");
  }
  printf("  this tool used %.2f s of CPU over the whole run\n", r.stop.toolCpu);
}

// The figures of the run, section by section, up to the checks.
void Report(const RunView& r) {
  PrintSetup(r);
  PrintUplinks(r);
  PrintReplies(r);
  PrintAdminRuns(r.drain.adminRuns, r.load.phase->StartSeconds(), r.load.phase->EndSeconds());
  PrintApplicationServer(r);
  PrintMemory(r);
  PrintEventLoop(r);
  PrintBaseline(r);
}

// ---- The checks -------------------------------------------------------------------

// What the run got right: each check's verdict and the figures it rests on.
struct CheckVerdicts {
  // The stored RXSEQ of every device against its last sent (and last
  // acknowledged) counter.
  uint32_t rxSeqWrong = 0, rxSeqWrongButLastAcked = 0;
  bool rxSeqOk = false;
  // The stored UP-LINK rows against the acknowledged uplinks.
  uint64_t missingRows = 0, extraRows = 0;
  bool logOk = false;
  // The posts against the forwarded uplinks.
  uint64_t posted = 0, postWithoutAck = 0;
  bool postsOk = false;
  bool orderOk = false;
  bool loopOk = false;  // the window's event-loop p99 under kLoopP99LimitMs
};

// Decides the checks; those of the database only when it could be read.
CheckVerdicts Checks(const RunView& r) {
  CheckVerdicts v;
  const Plan& plan = r.plan;
  const Track& track = r.server.track;
  const Collected& c = r.collected;
  if (c.haveStored) {
    // Every device's stored RXSEQ against its last sent (and last acknowledged) counter.
    std::vector<int64_t> lastSent(r.devices, -1), lastAcked(r.devices, -1);
    std::unordered_map<uint64_t, uint64_t> expectedRows;  // (PKEY << 16 | counter) -> acknowledged uplinks
    for (uint64_t s = 0; s < r.uplinks; ++s) {
      if (track.sent[s].load() == 0) continue;
      const uint32_t d = plan.DeviceOf(s);
      lastSent[d] = static_cast<int64_t>(s);
      if (track.ack[s].load() != 0) {
        lastAcked[d] = static_cast<int64_t>(s);
        ++expectedRows[static_cast<uint64_t>(plan.Device(d).pkey) << 16 | plan.CounterOf(s)];
      }
    }
    for (uint32_t d = 0; d < r.devices; ++d) {
      const BenchDevice& device = plan.Device(d);
      const int32_t want = lastSent[d] < 0 ? device.rxSeqAtStart : plan.CounterOf(static_cast<uint64_t>(lastSent[d]));
      const auto found = c.stored.rxSeq.find(device.pkey);
      if (found != c.stored.rxSeq.end() && found->second == want) continue;
      ++v.rxSeqWrong;
      const int32_t acked =
          lastAcked[d] < 0 ? device.rxSeqAtStart : plan.CounterOf(static_cast<uint64_t>(lastAcked[d]));
      if (found != c.stored.rxSeq.end() && found->second == acked) ++v.rxSeqWrongButLastAcked;
    }
    v.rxSeqOk = v.rxSeqWrong == 0;

    for (const auto& [key, count] : expectedRows) {
      const auto found = c.stored.uplinkRows.find({static_cast<int32_t>(key >> 16), static_cast<int32_t>(key & 0xFFFF)});
      const uint64_t have = found == c.stored.uplinkRows.end() ? 0 : found->second;
      if (have < count) v.missingRows += count - have;
    }
    for (const auto& [key, count] : c.stored.uplinkRows) {
      const auto found = expectedRows.find(static_cast<uint64_t>(key.first) << 16 | static_cast<uint16_t>(key.second));
      const uint64_t want = found == expectedRows.end() ? 0 : found->second;
      if (count > want) v.extraRows += count - want;
    }
    v.logOk = c.stored.uplinkRowCount == c.server.acked && v.missingRows == 0 && v.extraRows == 0;
  }
  v.posted = c.posts.posted + c.otherPosts.posted;
  v.postWithoutAck = c.posts.withoutAck + c.otherPosts.withoutAck;
  v.postsOk = c.posts.missing == 0 && track.postDuplicate == 0 && track.postBad == 0 && track.postUnknown == 0;
  v.orderOk = track.postOutOfOrder == 0;
  v.loopOk = c.loop.found && c.loop.p99 < kLoopP99LimitMs;
  return v;
}

void PrintChecks(const RunView& r, const CheckVerdicts& v) {
  const BenchOptions& o = r.o;
  const Collected& c = r.collected;
  const Track& track = r.server.track;
  const StopResult& stop = r.stop;
  printf("\nChecks (%s)\n", r.connect ? "the live database of a running server: it may still be writing"
                                        : "database read after the server was stopped with SIGTERM");
  if (r.server.child) {
    if (stop.diedEarly)
      printf("  FAIL  the server ended before the stop (status %d)\n", stop.exitCode.value_or(-1));
    else if (stop.exitCode)
      printf("  %s  the server exited with status %d %.2f s after SIGTERM\n", *stop.exitCode == 0 ? "PASS" : "FAIL",
             *stop.exitCode, stop.stopSeconds);
    else
      printf("  FAIL  the server did not exit within %d s of SIGTERM (killed)\n", kStopTimeoutMs / 1000);
  }
  if (!c.haveStored) {
    printf("  FAIL  the database could not be read: %s\n", c.storedError.c_str());
  } else {
    if (v.rxSeqOk)
      printf("  PASS  RXSEQ: all %u devices hold their last sent counter\n", r.devices);
    else
      printf("  FAIL  RXSEQ: %u of %u devices differ from their last sent counter (%u of them hold their last "
             "acknowledged one: the later uplinks were never processed)\n",
             v.rxSeqWrong, r.devices, v.rxSeqWrongButLastAcked);
    printf("  %s  LOGTBL: %llu UP-LINK rows for %llu accepted (acknowledged) uplinks; %llu missing, %llu extra\n",
           v.logOk ? "PASS" : "FAIL", static_cast<unsigned long long>(c.stored.uplinkRowCount),
           static_cast<unsigned long long>(c.server.acked), static_cast<unsigned long long>(v.missingRows),
           static_cast<unsigned long long>(v.extraRows));
    if (o.clearRows > 0)
      printf("  note: the log clear deleted the run's rows stored before it began; they count as missing here\n");
  }
  if (!o.noForward) {
    printf("  %s  post order: %llu posts arrived after a later uplink of their device had been posted\n",
           v.orderOk ? "PASS" : "FAIL", static_cast<unsigned long long>(track.postOutOfOrder.load()));
    printf("  %s  posts: %llu posts for %llu forwarded uplinks; %llu missing%s, %llu repeated, %llu unreadable or "
           "disagreeing, %llu naming no uplink sent%s\n",
           v.postsOk ? "PASS" : "FAIL", static_cast<unsigned long long>(v.posted),
           static_cast<unsigned long long>(c.server.acked), static_cast<unsigned long long>(c.posts.missing),
           r.prepared.set.otherAppUrl.empty() ? "" : " (not counting the other application's, which may be lost)",
           static_cast<unsigned long long>(track.postDuplicate.load()),
           static_cast<unsigned long long>(track.postBad.load()), static_cast<unsigned long long>(track.postUnknown.load()),
           v.postWithoutAck != 0 ? (" (" + std::to_string(v.postWithoutAck) + " for uplinks without PUSH_ACK)").c_str()
                                 : "");
  }
  if (o.window) {
    if (c.loop.found)
      printf("  %s  event-loop p99 under %.0f ms: p99 %.2f ms (max %.2f ms)\n", v.loopOk ? "PASS" : "FAIL",
             kLoopP99LimitMs, c.loop.p99, c.loop.max);
    else
      printf("  FAIL  event-loop p99 under %.0f ms: the window printed no event-loop delay\n", kLoopP99LimitMs);
  }
  if (r.server.child && c.trace.bindError != 0) printf("  note: the server trace shows a bind error banner\n");
}

// ---- The run -----------------------------------------------------------------------

int Run(const BenchOptions& o) {
  signal(SIGPIPE, SIG_IGN);
  if (o.prepareOnly) return PrepareOnly(o);
  const bool connect = o.connectPort != 0;
  // The window program needs a display; offscreen draws into memory, so
  // the figures are those of the window's own work and not of an X server.
  // Set here, before any thread of this tool runs, and inherited by the child.
  if (o.window && getenv("QT_QPA_PLATFORM") == nullptr) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  const std::string qpa = o.window ? getenv("QT_QPA_PLATFORM") : "";
  const char* const serverName = o.window ? "the window program" : "quorvex-server";
  const double toolCpuAtStart = ToolCpuSeconds();

  const std::optional<DataPlace> place = ChooseDataPlace(o, connect);
  if (!place) return 1;
  DataDirGuard guard(place->dataDir, place->madeDir && !o.keepData);
  const std::string dbPath = (std::filesystem::path(place->dataDir) / CDbManager::kFileName).string();
  std::optional<Prepared> prepared = PrepareData(o, connect, place->dataDir, dbPath);
  if (!prepared) return 1;

  const BenchSet& set = prepared->set;
  const uint64_t uplinks = std::max<uint64_t>(1, static_cast<uint64_t>(std::llround(o.rate * o.seconds)));
  const uint32_t devices = static_cast<uint32_t>(set.devices.size());
  Plan plan(set.devices, o.gateways, o.rate, uplinks, o.confirmed);
  if (o.rate > devices)
    Note("warning: %.0f uplinks/s over %u devices: each device sends every %.2f s, more than once a second",
         o.rate, devices, devices / o.rate);

  const BaselineResult baseline = RunBaseline(o, plan);
  const std::unique_ptr<ServerSide> server = StartServer(o, connect, *place, qpa, plan, uplinks);
  if (!server) return 1;
  AppServer& appServer = *prepared->appServer;
  AppServer* const otherServer = prepared->other.server.get();
  appServer.Attach(&plan, &server->track, &server->clock);
  if (otherServer != nullptr) otherServer->Attach(&plan, &server->track, &server->clock);
  // Posts must stop reaching the track before it goes, on every way out.
  struct DetachOnExit {
    AppServer& server;
    AppServer* other;
    ~DetachOnExit() {
      server.Stop();
      if (other != nullptr) other->Stop();
    }
  } detach{appServer, otherServer};

  const std::unique_ptr<LoadRun> load = RunLoad(o, place->dataDir, plan, uplinks, devices, *server);
  const DrainResult drain = Drain(o, *server, *load);
  const StopResult stop = StopPeers(*server, *load, *prepared, toolCpuAtStart);
  const Collected collected = Collect(o, *prepared, plan, uplinks, *server, *load, dbPath);

  const RunView view{o,        connect, qpa,   serverName, *place, *prepared, plan, uplinks,
                     devices, baseline, *server, *load,    drain,  stop,      collected};
  Report(view);
  PrintChecks(view, Checks(view));
  if (place->madeDir && o.keepData)
    printf("\nData kept in %s (server.out, server.err, %s)\n", place->dataDir.c_str(), CDbManager::kFileName);
  printf("==============================================================\n");
  fflush(stdout);
  return 0;
}

}  // namespace
}  // namespace quorvex::bench

int main(int argc, char** argv) {
  using namespace quorvex::bench;
  BenchOptions options;
  std::string error;
  switch (ParseOptions(argc, argv, options, error)) {
    case ParseOutcome::Help:
      PrintUsage(stdout);
      return 0;
    case ParseOutcome::Error:
      fprintf(stderr, "quorvex-bench: %s\n", error.c_str());
      PrintUsage(stderr);
      return 2;
    case ParseOutcome::Run:
      break;
  }
  try {
    return Run(options);
  } catch (const std::exception& e) {
    fprintf(stderr, "quorvex-bench: %s\n", e.what());
    return 1;
  }
}
