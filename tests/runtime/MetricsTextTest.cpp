// The metrics text a Prometheus server scrapes: every line must parse, every
// family be announced once before its samples, label values escaped, and the
// commit histogram cumulative with +Inf equal to the count.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/Metrics.h"

namespace quorvex {
namespace {

// Splits the text at each newline with getline, so the final newline the format ends with adds no
// empty element, and an empty text gives no lines.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The value of the sample written exactly as `series` (name and labels).
std::string ValueOf(const std::string& text, const std::string& series) {
  // The prefix test with a trailing space keeps one series from matching a longer name that begins
  // the same way, such as the commit histogram's _count, _sum and _bucket samples; the first
  // matching line wins.
  for (const std::string& line : Lines(text))
    if (line.rfind(series + " ", 0) == 0) return line.substr(series.size() + 1);
  // A text that cannot be a number, so a missing series is told apart from one written as zero.
  return "<absent>";
}

// Every field gets its own non-zero value, so a sample that reads the wrong field shows up as a
// wrong number; the second gateway's ID holds a quote, a backslash and a newline for the escaping
// checks.
MetricsSnapshot Sample() {
  MetricsSnapshot s;
  s.uplinks = 12;
  s.joins = 3;
  s.micFailures = 2;
  s.duplicates = 5;
  s.framesDropped = 9;
  s.frameQueue = 11;
  s.refused[static_cast<size_t>(Refusal::kMic)] = 2;
  s.refused[static_cast<size_t>(Refusal::kCounterBehind)] = 7;
  s.downlinksSent = 4;
  s.downlinksFailed[static_cast<size_t>(DownlinkFailure::kGateway)] = 1;
  s.posts = {10, 1, 2};
  s.forwardingQueue = 6;
  s.schedulerQueue = 8;
  // Last-seen times are Unix milliseconds and are written as seconds with three decimals:
  // 1765432100123 becomes 1765432100.123.
  s.gateways = {{"AA555A0000000001", 1765432100123}, {"odd \"id\"\\\nx", 1000}};
  CLatencyHistogram commits;
  // Durations in microseconds: 50 and 100 fall in the 0.0001 bucket, 101 reaches the 0.00025
  // bucket, the two 3000s reach 0.005, and 9000000 only +Inf; the sum 9006251 us is 9.006251 s.
  for (uint64_t us : {50, 100, 101, 3000, 3000, 9000000}) commits.Add(us);
  s.commits = commits.Read();
  s.commitFailures = 1;
  return s;
}

TEST(MetricsTextTest, EverySampleHasTheValueOfItsCounter) {
  const std::string text = FormatMetrics(Sample());
  const struct {
    const char* series;
    const char* value;
  } cases[] = {
      {"quorvex_uplinks_total", "12"},
      {"quorvex_joins_total", "3"},
      {"quorvex_mic_failures_total", "2"},
      {"quorvex_duplicates_total", "5"},
      {"quorvex_frames_dropped_total", "9"},
      {"quorvex_frame_queue_depth", "11"},
      {"quorvex_frames_refused_total{reason=\"mic\"}", "2"},
      {"quorvex_frames_refused_total{reason=\"counter_behind\"}", "7"},
      {"quorvex_frames_refused_total{reason=\"gateway_inactive\"}", "0"},  // present at zero
      {"quorvex_downlinks_sent_total", "4"},
      {"quorvex_downlinks_failed_total{where=\"gateway\"}", "1"},
      {"quorvex_downlinks_failed_total{where=\"server\"}", "0"},
      {"quorvex_posts_total{result=\"succeeded\"}", "10"},
      {"quorvex_posts_total{result=\"failed\"}", "1"},
      {"quorvex_posts_total{result=\"dropped\"}", "2"},
      {"quorvex_forwarding_queue_depth", "6"},
      {"quorvex_scheduler_queue_depth", "8"},
      {"quorvex_gateways_connected", "2"},
      {"quorvex_gateway_last_seen_timestamp_seconds{gateway=\"AA555A0000000001\"}", "1765432100.123"},
      {"quorvex_gateway_last_seen_timestamp_seconds{gateway=\"odd \\\"id\\\"\\\\\\nx\"}", "1.000"},
      {"quorvex_db_commit_duration_seconds_bucket{le=\"0.0001\"}", "2"},  // 50 and 100 us: a bound is inclusive
      {"quorvex_db_commit_duration_seconds_bucket{le=\"0.00025\"}", "3"},
      {"quorvex_db_commit_duration_seconds_bucket{le=\"0.0025\"}", "3"},
      {"quorvex_db_commit_duration_seconds_bucket{le=\"0.005\"}", "5"},
      {"quorvex_db_commit_duration_seconds_bucket{le=\"5\"}", "5"},  // 9 s is above every bound
      {"quorvex_db_commit_duration_seconds_bucket{le=\"+Inf\"}", "6"},
      {"quorvex_db_commit_duration_seconds_count", "6"},
      {"quorvex_db_commit_duration_seconds_sum", "9.006251"},
      {"quorvex_db_commit_failures_total", "1"},
  };
  // The series is streamed with each failure, so a mismatch names the line it concerns.
  for (const auto& c : cases) EXPECT_EQ(ValueOf(text, c.series), c.value) << c.series;
}

// What a scraper's parser demands of the text format.
TEST(MetricsTextTest, TheTextIsWellFormed) {
  const std::string text = FormatMetrics(Sample());
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  const std::regex help(R"(# HELP ([a-z_]+) \S.*)");
  const std::regex type(R"(# TYPE ([a-z_]+) (counter|gauge|histogram))");
  // One optional label pair whose quoted value may hold backslash escapes; the value allows only
  // digits and dots, so a sign or an exponent fails the match.
  const std::regex sample(R"(([a-z_]+)(\{[a-z]+="(?:[^"\\]|\\.)*"\})? [0-9.]+)");
  std::set<std::string> announced;
  std::string current;
  // `current` is the family named by the last HELP line; each TYPE line and sample must belong to
  // it, so a sample before any HELP fails.
  for (const std::string& line : Lines(text)) {
    std::smatch m;
    if (std::regex_match(line, m, help)) {
      // insert's second member is false when the name was already in the set, which catches a
      // family announced twice.
      EXPECT_TRUE(announced.insert(m[1]).second) << "announced twice: " << line;
      current = m[1];
    } else if (std::regex_match(line, m, type)) {
      EXPECT_EQ(m[1], current) << line;
    } else {
      // ASSERT ends the test at the first unparsable line rather than reporting every later one.
      ASSERT_TRUE(std::regex_match(line, m, sample)) << "not a sample: " << line;
      const std::string name = m[1];
      // A histogram's samples carry the family name with a suffix.
      EXPECT_EQ(name.rfind(current, 0), 0u) << line << " under " << current;
    }
  }
}

TEST(MetricsTextTest, LabelValuesAreEscaped) {
  const struct {
    const char* raw;
    const char* quoted;
  } cases[] = {
      {"", R"("")"},
      {"AA555A0000000001", R"("AA555A0000000001")"},
      {"a\"b", R"("a\"b")"},
      {"a\\b", R"("a\\b")"},
      {"a\nb", R"("a\nb")"},
      {"\\\"\n", R"("\\\"\n")"},
  };
  // Backslash, quote and newline become \\, \" and \n inside the quotes; an empty value still gets
  // its two quotes.
  for (const auto& c : cases) EXPECT_EQ(QuotedLabel(c.raw), c.quoted) << c.raw;
}

// LatestGateways keeps the `limit` entries with the greatest last-seen time and returns them in
// their input order, not sorted by time.
TEST(MetricsTextTest, OnlyTheGatewaysThatPulledLastGetASeries) {
  using Seen = std::vector<GatewaySeen>;
  const Seen four = {{"A", 40}, {"B", 10}, {"C", 30}, {"D", 20}};
  const struct {
    const char* name;
    Seen gateways;
    std::size_t limit;
    Seen expected;
  } cases[] = {
      {"within the limit: all", four, 4, four},
      {"the latest, in list order", four, 2, {{"A", 40}, {"C", 30}}},
      {"ties taken in list order until full", {{"A", 5}, {"B", 5}, {"C", 9}, {"D", 5}}, 2, {{"A", 5}, {"C", 9}}},
      {"limit zero", four, 0, {}},
      {"none", {}, 3, {}},
  };
  // In the tie case C (9) is kept first by time, then the fives are taken in list order, so A
  // fills the second place and B and D are left out.
  for (const auto& c : cases) {
    const Seen got = LatestGateways(c.gateways, c.limit);
    // Sizes are compared first so the index loop below stays within both vectors.
    ASSERT_EQ(got.size(), c.expected.size()) << c.name;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].id, c.expected[i].id) << c.name;
      EXPECT_EQ(got[i].lastSeenUnixMs, c.expected[i].lastSeenUnixMs) << c.name;
    }
  }
}

// Many pulling gateways (invented EUIs, say) must not grow the text without
// bound: the count counts them all, the series stop at the bound.
TEST(MetricsTextTest, PerGatewaySeriesAreBounded) {
  MetricsSnapshot s;
  // Times rise with the index, so G0 to G24 are the 25 oldest and the ones beyond the bound.
  for (std::size_t i = 0; i < kMaxGatewaySeries + 25; ++i)
    s.gateways.push_back({"G" + std::to_string(i), static_cast<int64_t>(1000 + i)});
  s.autoRegRefused = 7;
  const std::string text = FormatMetrics(s);
  std::size_t series = 0;
  for (const std::string& line : Lines(text))
    series += line.rfind("quorvex_gateway_last_seen_timestamp_seconds{", 0) == 0 ? 1 : 0;
  EXPECT_EQ(series, kMaxGatewaySeries);
  // The connected count is taken from the full list, not from the series written.
  EXPECT_EQ(ValueOf(text, "quorvex_gateways_connected"), std::to_string(kMaxGatewaySeries + 25));
  EXPECT_EQ(ValueOf(text, "quorvex_gateways_autoreg_refused_total"), "7");
  EXPECT_EQ(ValueOf(text, "quorvex_gateway_last_seen_timestamp_seconds{gateway=\"G0\"}"), "<absent>");  // the oldest
}

}  // namespace
}  // namespace quorvex
