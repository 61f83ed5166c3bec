// The datagram dispatcher: runs on the UDP receive thread, inside the
// socket's callback lock, once for every datagram a gateway sends. It parses
// the packet-forwarder header and JSON, finds or registers the gateway,
// acknowledges as the protocol rules say and decodes the first radio packet.
// A join request or data uplink is acknowledged at once (the protocol gives
// the PUSH_ACK no durability meaning) and handed to the frame thread, which
// runs the LoRaWAN procedures and queues the answer for the transmit
// scheduler. Each step is a member below, in the order a datagram takes them.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "downlink/SchedulerServices.h"
#include "lorawan/ServerMetrics.h"
#include "platform/PeerTrace.h"
#include "platform/SocketAddress.h"
#include "platform/TraceThrottle.h"
#include "runtime/FramePipeline.h"

namespace quorvex {

class CDevice;
class CJSonIFace2x;
class CJitManager;
struct RxParseResult;
enum class DatagramKind : uint8_t;

class CDispatcher {
 public:
  // Every part is owned by the application and outlives the dispatcher;
  // `frames` is only bound here (it may be built after the dispatcher).
  // `notifyWindow` tells the window of a message (UM_GATEWAYS).
  CDispatcher(const SchedulerServices& services, CJitManager& scheduler, CFramePipeline& frames,
              std::function<void(int message)> notifyWindow);
  CDispatcher(const CDispatcher&) = delete;
  CDispatcher& operator=(const CDispatcher&) = delete;

  // Receive thread: one datagram from a gateway, under the callback lock.
  void OnDatagram(const SocketAddress& from, uint8_t* data, uint32_t length, uint64_t arrivalTick);
  // Frame thread: a queued frame, in the order the frames arrived.
  void HandleFrame(PendingFrame& frame);
  // Frame thread, after each group: commits the group's writes and tells the
  // scheduler and the counters whether its frames are on file.
  void SettleFrameGroup();

 private:
  // A TX_ACK counts only from the pull address of an active gateway; the
  // rest are counted and traced once per burst (CountIgnoredTxAck).
  void HandleTxAck(const SocketAddress& from, const CJSonIFace2x& json, const RxParseResult& parsed);
  void CountIgnoredTxAck(const SocketAddress& from);
  void HandlePull(const SocketAddress& from, const CJSonIFace2x& json);
  void HandlePush(const SocketAddress& from, const CJSonIFace2x& json, DatagramKind kind, const std::string& sender,
                  uint64_t arrivalTick);
  // The one way the receive thread refuses a datagram: `reason` counted and
  // `line` traced at most once a second for its cause.
  void Refuse(Refusal reason, PeerCause cause, const std::string& line);
  // The receive thread's part ends here: the frame goes to the frame thread,
  // or is dropped (counted, traced) when too many wait.
  void HandOver(PendingFrame frame);
  void CountDroppedFrame();
  // Hands a join request or data uplink to the LoRaWAN procedures.
  std::unique_ptr<CDevice> RouteFrame(const PendingFrame& frame);
  // Saves the processed device and, when accepted, queues its answer.
  void QueueAnswer(std::unique_ptr<CDevice> device, const PendingFrame& frame);

  const SchedulerServices& m_Services;
  CJitManager& m_Scheduler;
  CFramePipeline& m_Frames;
  std::function<void(int)> m_NotifyWindow;
  // TX_ACKs ignored since the start (the receive thread's alone); the lines
  // about them and about dropped frames are traced at most once a second.
  uint64_t m_IgnoredTxAcks = 0;
  CTraceThrottle m_IgnoredTxAckTrace;
  CTraceThrottle m_DroppedFrameTrace;
  // The frame thread's current group of frames, whose writes share one
  // commit; its answers wait for that commit (SettleFrameGroup). The frame
  // thread's own.
  uint64_t m_FrameGroup = 1;
};

}  // namespace quorvex
