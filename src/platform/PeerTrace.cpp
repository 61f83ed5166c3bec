/*
 * Sends each peer-caused line through the throttle of its cause, read against the settable clock,
 * and adds the held-back count before tracing it.
 */
#include "platform/PeerTrace.h"

#include "platform/Tick.h"
#include "platform/Trace.h"

namespace quorvex {

CPeerTrace::CPeerTrace(Clock clock) : m_Clock(clock != nullptr ? clock : GetTickCount64) {}

void CPeerTrace::SetClock(Clock clock) { m_Clock.store(clock != nullptr ? clock : GetTickCount64); }

bool CPeerTrace::Allow(PeerCause cause, uint64_t& leftOut) {
  return m_Throttles[static_cast<std::size_t>(cause)].Allow(m_Clock.load(std::memory_order_relaxed)(), leftOut);
}

void CPeerTrace::Line(PeerCause cause, const std::string& line) {
  uint64_t leftOut = 0;
  if (!Allow(cause, leftOut)) return;
  TraceLine("%s", WithLeftOut(line, leftOut).c_str());
}

std::string WithLeftOut(const std::string& line, uint64_t leftOut) {
  if (leftOut == 0) return line;
  const std::size_t end = line.find_last_not_of("\r\n");
  // For "refused\r\n" and 3: end is 6, body 7, so the result is "refused (3 like it left
  // out)\r\n".
  const std::size_t body = end == std::string::npos ? 0 : end + 1;
  return line.substr(0, body) + " (" + std::to_string(leftOut) + " like it left out)" + line.substr(body);
}

}  // namespace quorvex
