// One radio frame on its way through a procedure, and the single way a
// procedure refuses it. The procedures read as named steps over one context:
// each step either moves the frame on or refuses it with a reason, a text
// and the frame's counters and debug record kept alike.
#pragma once
#include <cstdint>
#include <span>
#include <string>

#include "lorawan/FrameServices.h"
#include "lorawan/ServerMetrics.h"
#include "persistence/RadioMetadata.h"
#include "platform/SocketAddress.h"

namespace quorvex {

class CGateway;

// Everything is borrowed from the caller of the procedure and lives for
// the whole call; `bytes` views the frame as received.
struct FrameContext {
  const FrameServices& services;
  const SocketAddress& from;
  CGateway& gateway;
  const RadioMetadata& meta;
  std::span<const uint8_t> bytes;
  // Millisecond tick of the frame's arrival (the clock of RXTICK and of the
  // scheduler's queue).
  uint64_t now;
};

// Whether a refusal's debug record is also a trace line (the refusals an
// operator looks for in the trace: counters, replays, an unreadable nonce).
enum class RefusalEcho { kRecordOnly, kAlsoTrace };

// Refuses the frame: its debug record `text` followed by `bytes` in hex (at
// most one such record a second; see LogRefusal), then `reason` counted (a
// MIC failure also as one).
void Refuse(const FrameContext& ctx, Refusal reason, const std::string& text, std::span<const uint8_t> bytes = {},
            RefusalEcho echo = RefusalEcho::kRecordOnly);

// Under the operator's radio plan, why the frame of `ctx` must not be
// answered: heard on a frequency or data rate the plan does not have (an
// answer would go out where the region allows none), or a plan in the
// settings that the region tables refuse. Empty without a plan (the server
// then answers on the uplink's own channel) and for a frame on the plan.
std::string OffPlanProblem(const FrameContext& ctx);

}  // namespace quorvex
