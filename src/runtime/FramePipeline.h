// The hand-over from the UDP receive thread to the frame thread. The receive
// thread reads a datagram, checks its header and gateway, acknowledges it at
// once and queues its radio frame here; the frame thread then does the
// LoRaWAN work and the database writes, in arrival order. So a slow write (a
// file another program holds) delays frames, never the acknowledgements,
// and the queue is bounded so that a long stall cannot take all the memory.
#pragma once
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

#include "gateway/UdpServer.h"
#include "persistence/MType.h"
#include "persistence/RadioMetadata.h"
#include "platform/Mutex.h"
#include "platform/Thread.h"

namespace quorvex {

class CGateway;

// One radio frame waiting for the frame thread, with what the receive thread
// knew when it arrived.
struct PendingFrame {
  SocketAddress from{};
  // The gateway's registry record. The registry never frees a record while
  // the application lives (deleted ones are retired), so it outlives the frame.
  CGateway* gateway = nullptr;
  int32_t gatewayKey = 0;
  MType mtype = MType::kJoinRequest;
  std::vector<uint8_t> bytes;
  RadioMetadata meta;
  uint64_t rxTick = 0;   // tick of its reception: its receive windows count from here
  int64_t rxUnixMs = 0;  // calendar time of its reception
};

// Whether a frame may join the queue, given the frames waiting (`total`),
// those of its own gateway (`own`) and the gateways with frames waiting
// (`senders`, its own among them when `own` > 0). The first kOpenToAll
// places are anyone's, in arrival order; the rest go to a gateway with none
// waiting, or one that holds no more than the average of the gateways
// waiting while there are others. So one gateway (a self-registered flooder,
// say) that filled the queue while the frame thread was held leaves a
// quarter of it to the others, and gateways that keep sending share the
// last quarter about equally. Pure.
bool AdmitFrame(std::size_t total, std::size_t own, std::size_t senders);

class CFramePipeline {
 public:
  // Frames waiting at most: two seconds of 10,000 uplinks a second. Beyond
  // that, or beyond a gateway's share (AdmitFrame), the receive thread
  // drops (counted, traced) instead of queueing.
  static constexpr std::size_t kMaxWaiting = 20000;
  // The places any gateway may take; a lone gateway gets no more.
  static constexpr std::size_t kOpenToAll = kMaxWaiting * 3 / 4;
  // Frames the thread takes in one go; `afterBurst` runs after each take.
  static constexpr std::size_t kMaxBurst = 64;
  // Once a frame waits, the thread lets more gather for up to this long
  // (or until kMaxBurst wait) before taking them: one wake-up and one commit
  // for a group instead of for every frame, which leaves the processor to
  // the receive thread. Small beside the receive windows (a second or more).
  static constexpr uint32_t kGatherMs = 2;

  using Handler = std::function<void(PendingFrame&)>;
  // `handle` runs for every frame on the frame thread, in queue order;
  // `afterBurst` after each group of at most kMaxBurst (the group commit).
  CFramePipeline(Handler handle, std::function<void()> afterBurst);
  // Stops the thread after it has handled what waits.
  ~CFramePipeline();
  CFramePipeline(const CFramePipeline&) = delete;
  CFramePipeline& operator=(const CFramePipeline&) = delete;

  // Starts the frame thread. False when a thread of an earlier run has not
  // ended or cannot be created.
  bool Start();
  // Asks the thread to end once every waiting frame was handled; no wait.
  void Stop();
  // Waits up to `timeoutMs` for the thread to end; true when none runs.
  bool WaitForThread(uint32_t timeoutMs) const;
  // True while a frame thread is running (Start called, and not yet stopped).
  bool Running() const;

  // Queues a frame (receive thread). False, the frame not queued, when no
  // thread runs or AdmitFrame refuses it (its gateway is frame.gateway).
  bool Push(PendingFrame frame);
  // Drops every frame still waiting (the group in hand is still handled)
  // and answers how many: for a stop that cannot wait for them.
  std::size_t Abandon();
  // Waits up to `timeoutMs` until nothing waits and nothing is being handled.
  bool WaitUntilIdle(uint32_t timeoutMs);
  std::size_t Waiting() const;

 private:
  int Run();
  // Takes the next group of frames; empty when the thread is to end.
  std::vector<PendingFrame> Take();
  // One frame of `gateway` left the queue.
  void ForgetOne(const CGateway* gateway) REQUIRES(m_Mutex);

  Handler m_Handle;
  std::function<void()> m_AfterBurst;
  mutable Mutex m_Mutex;
  std::condition_variable m_Wake;
  std::condition_variable m_Idle;
  std::deque<PendingFrame> m_Waiting GUARDED_BY(m_Mutex);
  // Frames waiting per gateway, for AdmitFrame; no entry for a gateway with
  // none.
  std::unordered_map<const CGateway*, std::size_t> m_WaitingPerGateway GUARDED_BY(m_Mutex);
  std::size_t m_InHand GUARDED_BY(m_Mutex) = 0;
  bool m_Running GUARDED_BY(m_Mutex) = false;
  bool m_Stopping GUARDED_BY(m_Mutex) = false;
  std::unique_ptr<CThread> m_Thread;
};

}  // namespace quorvex
