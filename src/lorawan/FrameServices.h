// What the frame procedures (join, uplink, the packet-log builders and the
// reply builder) work with, handed to them instead of the whole application:
// the registries they read and write, the transmit queue as far as they see
// it, where their log records go, the counters, and the calendar clock. A
// test of one procedure builds these few parts; the application object
// builds them once for the server.
#pragma once
#include <cstdint>
#include <functional>

#include "platform/Mutex.h"

namespace quorvex {

class CAppList;
class CDLinkList;
class CDevice;
class CDeviceManager;
class CGateManager;
class CLog;
class CPeerTrace;
class CServerMetrics;
struct CSettingsBlock;
struct CDeviceRow;

// Where a finished packet-log record goes. The application implements it:
// its log ring for the window, LOGTBL for the typed records, then the
// window's notification. Called on the frame thread and the scheduler thread.
class IPacketLog {
 public:
  virtual ~IPacketLog() = default;
  // Takes one record. The window must be told only after every lock this
  // call takes is released, so that the radio threads never wait for it.
  virtual void Emit(const CLog& record) = 0;
  // Copy of the stored fields of the device of the last downlink sent (a
  // TX_ACK failure names it); PKEY -1 before the first.
  virtual CDeviceRow LastTxDevice() = 0;
};

// The answers waiting in the transmit scheduler, as the procedures see them:
// a second gateway's copy of a frame is decided against the copy whose
// answer is queued. The queued record stays owned by the queue, so whoever
// looks one up holds QueueLock() from FindQueued to its last use of it.
class IAnswerQueue {
 public:
  virtual ~IAnswerQueue() = default;
  virtual RecursiveMutex& QueueLock() = 0;
  // The device record of the first queued answer for the device with the
  // same PKEY, or null.
  virtual CDevice* FindQueued(const CDeviceRow& device) REQUIRES(QueueLock()) = 0;
  // Removes the first queued answer for the device with the same PKEY.
  virtual void RemoveQueued(const CDeviceRow& device) = 0;
};

// The parts are owned elsewhere and outlive every call that is given them.
struct FrameServices {
  CDeviceManager& devices;
  CAppList& applications;
  CGateManager& gateways;
  CDLinkList& downlinks;
  IAnswerQueue& answers;
  IPacketLog& log;
  CServerMetrics& metrics;
  // The lines refused frames cause, at most one a second.
  CPeerTrace& peerTrace;
  // The operator's options (server debug mode, the ADR run length).
  const CSettingsBlock& settings;
  // The calendar clock (ms since the Unix epoch, UTC) that stamps an uplink
  // and answers a device that asks for the time; read at each use, so a
  // test may set it after the services were built.
  const std::function<int64_t()>& unixClockMs;
};

}  // namespace quorvex
