// The lines that peers cause: one a second per cause, the next one saying
// how many of its kind were left out, the causes apart.
#include "platform/PeerTrace.h"

#include <gtest/gtest.h>

#include "platform/Trace.h"
#include "support/TraceCapture.h"
#include "support/TraceClocks.h"

namespace quorvex {
namespace {

TEST(PeerTraceTest, TheNoteGoesBeforeTheLineBreak) {
  const struct {
    const char* line;
    uint64_t leftOut;
    const char* expected;
  } cases[] = {
      {"refused\n", 0, "refused\n"},  // nothing left out: the line as it is
      {"refused\n", 7, "refused (7 like it left out)\n"},
      {"refused\r\n", 1, "refused (1 like it left out)\r\n"},
      {"refused", 2, "refused (2 like it left out)"},
      {"\n", 3, " (3 like it left out)\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(WithLeftOut(c.line, c.leftOut), c.expected) << c.line;
}

TEST(PeerTraceTest, EachCauseWritesOneLineASecondAndCountsTheRest) {
  test::TraceCapture trace;
  CPeerTrace peers(test::ManualTick);
  for (int i = 0; i < 50; ++i) {
    peers.Line(PeerCause::kShortDatagram, "short\n");
    peers.Line(PeerCause::kBadJson, "json\n");
  }
  test::ManualTickNow() += 999;
  peers.Line(PeerCause::kShortDatagram, "short\n");  // still within the second
  test::ManualTickNow() += 1;
  peers.Line(PeerCause::kShortDatagram, "short\n");
  FlushTrace();
  EXPECT_EQ(trace.Count("short"), 2);
  EXPECT_EQ(trace.Count("json"), 1);  // a cause of its own, not held back by the other
  EXPECT_TRUE(trace.Saw("short (50 like it left out)"));
}

}  // namespace
}  // namespace quorvex
