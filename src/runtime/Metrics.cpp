/*
 * Collects the server's counters, queue depths, connected gateways and database commit statistics
 * into a MetricsSnapshot (ReadMetrics) and renders that snapshot as Prometheus text exposition
 * (FormatMetrics). The formatting helpers append each family's HELP and TYPE lines, then its
 * samples, and the sections follow a fixed order. LatestGateways caps how many per-gateway
 * last-seen series are written. CheckHealth reports the UDP socket's state and the database's
 * write problem as one text line per source; it is healthy only when there are none.
 */
#include "runtime/Metrics.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <mutex>

#include "runtime/QuorvexApp.h"
#include "util/Format.h"

namespace quorvex {

namespace {

std::vector<GatewaySeen> ConnectedGateways(CGateManager& gateways, int64_t unixNowMs, uint64_t tickNow) {
  std::vector<GatewaySeen> seen;
  for (const CGateway& gateway : gateways.Snapshot()) {
    if (!gateway.m_Connected || !gateway.ACTIVE) continue;  // a switched-off one no longer serves
    // The age in ticks is subtracted from the Unix time in milliseconds, so ticks are taken as
    // milliseconds. For example, with the time now 1,000,000 ms and the last pull 500 ticks ago,
    // the gateway was last seen at 999,500.
    const auto age = static_cast<int64_t>(tickNow - gateway.m_LastPullTick);
    seen.push_back({gateway.ID, unixNowMs - age});
  }
  return seen;
}

// One family's HELP and TYPE lines.
void Family(std::string& out, const char* name, const char* type, const char* help) {
  // Counter and Gauge differ only in the TYPE written here.
  out += Format("# HELP %s %s\n# TYPE %s %s\n", name, help, name, type);
}

void Sample(std::string& out, const char* name, uint64_t value) {
  out += Format("%s %llu\n", name, static_cast<unsigned long long>(value));
}

void LabelledSample(std::string& out, const char* name, const char* label, const std::string& labelValue,
                    uint64_t value) {
  out += Format("%s{%s=%s} %llu\n", name, label, QuotedLabel(labelValue).c_str(),
                static_cast<unsigned long long>(value));
}

void Counter(std::string& out, const char* name, const char* help, uint64_t value) {
  Family(out, name, "counter", help);
  Sample(out, name, value);
}

void Gauge(std::string& out, const char* name, const char* help, uint64_t value) {
  Family(out, name, "gauge", help);
  Sample(out, name, value);
}

void FormatFrames(std::string& out, const MetricsSnapshot& s) {
  Counter(out, "quorvex_uplinks_total", "Data uplinks verified with a new frame counter.", s.uplinks);
  Counter(out, "quorvex_joins_total", "Join requests answered with a new session.", s.joins);
  Counter(out, "quorvex_mic_failures_total", "Data uplinks and join requests whose MIC did not match.",
          s.micFailures);
  Counter(out, "quorvex_duplicates_total",
          "Copies of a frame already taken, through another gateway or sent again.", s.duplicates);
  Counter(out, "quorvex_frames_dropped_total",
          "Radio frames acknowledged but dropped because too many waited to be handled.", s.framesDropped);
  Gauge(out, "quorvex_frame_queue_depth", "Radio frames acknowledged and waiting to be handled.", s.frameQueue);
  Family(out, "quorvex_frames_refused_total", "counter", "Radio frames not taken, by reason.");
  // One sample per Refusal value, indexed 0 to kRefusalCount-1, all under the single family header
  // written above and labelled by RefusalLabel.
  for (std::size_t i = 0; i < kRefusalCount; ++i)
    LabelledSample(out, "quorvex_frames_refused_total", "reason", RefusalLabel(static_cast<Refusal>(i)),
                   s.refused[i]);
}

void FormatDownlinks(std::string& out, const MetricsSnapshot& s) {
  Counter(out, "quorvex_downlinks_sent_total", "Downlink frames sent to gateways.", s.downlinksSent);
  Family(out, "quorvex_downlinks_failed_total", "counter",
         "Downlinks not sent: by the server (not built, state not stored, class C request failed) or "
         "refused by the gateway.");
  for (std::size_t i = 0; i < kDownlinkFailureCount; ++i)
    LabelledSample(out, "quorvex_downlinks_failed_total", "where",
                   DownlinkFailureLabel(static_cast<DownlinkFailure>(i)), s.downlinksFailed[i]);
  Gauge(out, "quorvex_scheduler_queue_depth", "Answers waiting for their receive window.", s.schedulerQueue);
}

void FormatForwarding(std::string& out, const MetricsSnapshot& s) {
  Family(out, "quorvex_posts_total", "counter",
         "Uplinks forwarded to application servers: answered 200, failed, dropped before posting, or not "
         "posted because their frame could not be stored.");
  LabelledSample(out, "quorvex_posts_total", "result", "succeeded", s.posts.succeeded);
  LabelledSample(out, "quorvex_posts_total", "result", "failed", s.posts.failed);
  LabelledSample(out, "quorvex_posts_total", "result", "dropped", s.posts.dropped);
  LabelledSample(out, "quorvex_posts_total", "result", "not_stored", s.postsNotStored);
  Gauge(out, "quorvex_forwarding_queue_depth", "Uplinks waiting to be posted.", s.forwardingQueue);
}

void FormatGateways(std::string& out, const MetricsSnapshot& s) {
  // This counts every connected gateway, while the last-seen series below is capped at
  // kMaxGatewaySeries, so the two can differ.
  Gauge(out, "quorvex_gateways_connected", "Gateways pulling in this run.", s.gateways.size());
  Counter(out, "quorvex_gateways_autoreg_refused_total",
          "New gateways registered inactive because Auto Reg had switched on as many as it may.", s.autoRegRefused);
  Family(out, "quorvex_gateway_last_seen_timestamp_seconds", "gauge",
         "When each connected gateway last pulled, in seconds since the Unix epoch (the latest ones only).");
  for (const GatewaySeen& gateway : LatestGateways(s.gateways, kMaxGatewaySeries))
    out += Format("quorvex_gateway_last_seen_timestamp_seconds{gateway=%s} %.3f\n", QuotedLabel(gateway.id).c_str(),
                  static_cast<double>(gateway.lastSeenUnixMs) / 1000.0);
}

void FormatDatabase(std::string& out, const MetricsSnapshot& s) {
  const char* name = "quorvex_db_commit_duration_seconds";
  Family(out, name, "histogram", "How long the database's group commits took.");
  // Buckets are cumulative: atOrBelow[i] counts the commits at or below bound i. Bounds held in
  // microseconds are printed in seconds, so a 2500 µs bound becomes le="0.0025".
  for (std::size_t i = 0; i < CLatencyHistogram::kBuckets; ++i)
    out += Format("%s_bucket{le=\"%g\"} %llu\n", name, static_cast<double>(CLatencyHistogram::kBoundsUs[i]) / 1e6,
                  static_cast<unsigned long long>(s.commits.atOrBelow[i]));
  // The +Inf bucket holds every commit, so it equals the count.
  out += Format("%s_bucket{le=\"+Inf\"} %llu\n", name, static_cast<unsigned long long>(s.commits.count));
  out += Format("%s_sum %.6f\n", name, static_cast<double>(s.commits.sumUs) / 1e6);
  out += Format("%s_count %llu\n", name, static_cast<unsigned long long>(s.commits.count));
  Counter(out, "quorvex_db_commit_failures_total", "Group commits that failed (their writes were lost).",
          s.commitFailures);
}

// An empty answer means no problem. A socket that is missing, or one with bound port 0, counts as
// not open.
std::string UdpProblem(CQuorvexApp& app) {
  if (!app.IsStarted()) return "the server is not started";
  if (app.m_LoRaUdpServer.Socket() == CUdpServer::kNoSocket || app.m_LoRaUdpServer.BoundPort() == 0)
    return Format("UDP port %d is not open", app.m_GatewayPort);
  return {};
}

}  // namespace

MetricsSnapshot ReadMetrics(CQuorvexApp& app, int64_t unixNowMs, uint64_t tickNow) {
  const CServerMetrics& m = app.m_Metrics;
  MetricsSnapshot s;
  // Each counter is loaded on its own, so counters read early and late can differ by the frames
  // counted in between.
  s.uplinks = m.m_Uplinks.load();
  s.joins = m.m_Joins.load();
  s.micFailures = m.m_MicFailures.load();
  s.duplicates = m.m_Duplicates.load();
  s.framesDropped = m.m_FramesDropped.load();
  s.frameQueue = app.FramesWaiting();
  for (std::size_t i = 0; i < kRefusalCount; ++i) s.refused[i] = m.Refused(static_cast<Refusal>(i));
  s.downlinksSent = m.m_DownlinksSent.load();
  for (std::size_t i = 0; i < kDownlinkFailureCount; ++i)
    s.downlinksFailed[i] = m.DownlinksFailed(static_cast<DownlinkFailure>(i));
  s.posts = app.m_LoRaHttpMgr.PostCounts();
  s.postsNotStored = m.m_PostsNotStored.load();
  s.forwardingQueue = app.m_LoRaHttpMgr.Count();
  s.schedulerQueue = app.m_LoRaJitMgr.Count();
  s.gateways = ConnectedGateways(app.m_LoRaGateMgr, unixNowMs, tickNow);
  s.autoRegRefused = app.m_LoRaGateMgr.AutoRegRefused();
  s.commits = app.m_LoRaDbMgr.CommitLatency().Read();
  s.commitFailures = app.m_LoRaDbMgr.CommitFailures();
  return s;
}

std::string FormatMetrics(const MetricsSnapshot& snapshot) {
  std::string out;
  FormatFrames(out, snapshot);
  FormatDownlinks(out, snapshot);
  FormatForwarding(out, snapshot);
  FormatGateways(out, snapshot);
  FormatDatabase(out, snapshot);
  return out;
}

std::vector<GatewaySeen> LatestGateways(const std::vector<GatewaySeen>& gateways, std::size_t limit) {
  // At or under the limit, the list is returned whole and in its own order.
  if (gateways.size() <= limit) return gateways;
  // Needed before limit - 1 is used below, which would wrap for 0.
  if (limit == 0) return {};
  std::vector<int64_t> seen;
  seen.reserve(gateways.size());
  for (const GatewaySeen& gateway : gateways) seen.push_back(gateway.lastSeenUnixMs);
  // The limit-th latest time; ties at it are taken in list order until full.
  std::nth_element(seen.begin(), seen.begin() + static_cast<std::ptrdiff_t>(limit - 1), seen.end(),
                   std::greater<>());
  const int64_t cutoff = seen[limit - 1];
  std::size_t newer = 0;
  for (const GatewaySeen& gateway : gateways) newer += gateway.lastSeenUnixMs > cutoff ? 1 : 0;
  std::size_t tiesLeft = limit - newer;
  std::vector<GatewaySeen> latest;
  latest.reserve(limit);
  for (const GatewaySeen& gateway : gateways) {
    if (gateway.lastSeenUnixMs > cutoff) {
      latest.push_back(gateway);
    } else if (gateway.lastSeenUnixMs == cutoff && tiesLeft > 0) {
      latest.push_back(gateway);
      --tiesLeft;
    }
  }
  return latest;
}

std::string QuotedLabel(const std::string& value) {
  // Backslash, double quote and newline are escaped as label values require, and all other bytes
  // pass unchanged, so a"b becomes "a\"b".
  std::string out = "\"";
  for (const char c : value) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out + "\"";
}

HealthReport CheckHealth(CQuorvexApp& app) {
  HealthReport report;
  // Each problem becomes one line prefixed by its source, and `healthy` follows from no line
  // having been added.
  if (const std::string udp = UdpProblem(app); !udp.empty()) report.problems += "udp: " + udp + "\n";
  if (const std::string db = app.m_LoRaDbMgr.WriteProblem(); !db.empty()) report.problems += "database: " + db + "\n";
  report.healthy = report.problems.empty();
  return report;
}

}  // namespace quorvex
