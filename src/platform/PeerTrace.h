// Trace lines that a peer on the network can cause without bound: a
// datagram that is not the protocol, a gateway that is unknown or switched
// off, a frame that is refused. Anyone can send those at line rate, and a
// line each would flood the log and cost the processor time of real
// traffic, so each cause writes at most one line a second; the next line
// of a cause says how many of its lines were left out. Lines of a working
// gateway's and device's normal traffic do not come here.
#pragma once
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/TraceThrottle.h"

namespace quorvex {

enum class PeerCause : uint8_t {
  kShortDatagram,      // shorter than the protocol header
  kBadVersion,         // a protocol version this server does not speak
  kUnknownIdentifier,  // a message type this server does not take
  kBadJson,            // the JSON part does not parse to an object
  kGatewayInactive,    // a PUSH_DATA from a switched-off or unknown gateway
  kGatewayNotPulling,  // a PUSH_DATA before the gateway's first PULL_DATA
  kBadPacket,          // a radio packet that is missing a field or malformed
  kNotUplink,          // a downlink message type heard by a gateway
  kRefusedFrame,       // a frame the LoRaWAN layer refuses (unknown device, MIC, counter)
  kGatewayMoved,       // a gateway's EUI pulls from another host
  kGatewayEvicted,     // an inactive gateway pushed out by newer unknown ones
  kCount
};

class CPeerTrace {
 public:
  using Clock = uint64_t (*)();

  // `clock` gives milliseconds of a monotonic clock (GetTickCount64 when null).
  explicit CPeerTrace(Clock clock = nullptr);

  // Counts one event of `cause`. True when its line may be written;
  // `leftOut` is then how many lines of the cause were held back before it.
  bool Allow(PeerCause cause, uint64_t& leftOut);

  // Traces `line` as TraceLine("%s", line) would, unless the cause had a
  // line within the last second: then it is only counted. A line after some
  // were left out ends with " (N like it left out)" before its line break.
  void Line(PeerCause cause, const std::string& line);

  // Later ticks come from `clock` (null: GetTickCount64); tests give one they move.
  void SetClock(Clock clock);

 private:
  std::atomic<Clock> m_Clock;  // a test may set it while the server runs
  std::array<CCountingThrottle, static_cast<std::size_t>(PeerCause::kCount)> m_Throttles;
};

// `line` with the note of `leftOut` held-back lines put before its trailing
// line break ("\n", "\r\n" or none); `line` itself when none were left out.
std::string WithLeftOut(const std::string& line, uint64_t leftOut);

}  // namespace quorvex
