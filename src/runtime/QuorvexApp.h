// CQuorvexApp: the application object. It owns every manager and shared
// list, the operator settings, the ring through which packet-log records
// reach the window, and runs the server's Start and Stop: the UDP receive
// thread on the gateway port, the transmit scheduler thread and the HTTP
// worker. It wires them: the procedures and the scheduler are handed the
// parts they use (FrameServices, SchedulerServices), the datagram path is a
// CDispatcher, and the application itself is their packet log. The window
// (or the headless printer) attaches through IWindowLink.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "downlink/JitManager.h"
#include "downlink/SchedulerServices.h"
#include "forwarding/HttpManager.h"
#include "gateway/GateManager.h"
#include "gateway/JSonIFace2x.h"
#include "gateway/UdpServer.h"
#include "lorawan/FrameServices.h"
#include "lorawan/ServerMetrics.h"
#include "persistence/AppList.h"
#include "persistence/DLinkList.h"
#include "persistence/DbChangeWatcher.h"
#include "persistence/DbManager.h"
#include "persistence/Device.h"
#include "persistence/DeviceManager.h"
#include "persistence/Log.h"
#include "persistence/LogManager.h"
#include "platform/Mutex.h"
#include "platform/PeerTrace.h"
#include "platform/Settings.h"
#include "platform/Tick.h"
#include "platform/TraceThrottle.h"
#include "runtime/Dispatcher.h"
#include "runtime/FramePipeline.h"
#include "runtime/WindowLink.h"

namespace quorvex {

// Every frame the frame queue accepted can be forwarded, even when all of
// them belong to one application server.
static_assert(CHttpManager::kMaxQueuedPerServer >= CFramePipeline::kMaxWaiting);

class CQuorvexApp : public IPacketLog {
 public:
  static constexpr int kDefaultGatewayPort = 1700;
  // Slots of the log ring; one always stays free, so at most 4 records wait.
  static constexpr int kLogRingModulo = 5;

  CQuorvexApp();
  ~CQuorvexApp() override;
  CQuorvexApp(const CQuorvexApp&) = delete;
  CQuorvexApp& operator=(const CQuorvexApp&) = delete;

  // Process start-up: makes `dataDir` (the executable's directory when
  // empty) the current directory, where the database and the settings file
  // live, seeds the pseudo-random generator, empties the log ring and opens
  // the database (a file that cannot be opened leaves every table operation
  // failing, as the window would show). False when the directory cannot be
  // entered.
  bool InitBase(const std::string& dataDir = {});
  // Loads the applications and the gateways from the database, as the
  // LoRaWAN page does when it opens. False when a table could not be read.
  bool LoadRegistries();
  // Takes up what another program changed in APPTBL and GATETBL while the
  // server ran (see CAppList::ReloadApplications and
  // CGateManager::ReloadGateways). False when a table could not be read.
  bool ReloadRegistries();
  // Set before StartServer: while the server runs, a change committed to the
  // file by another program reloads the registries within a second (see
  // CDbChangeWatcher). The headless server sets it; the window leaves it
  // off, because its LoRa page follows the file itself (at all times, not
  // only while the server runs) and reloads the registries with its lists.
  bool m_ReloadOnOutsideChanges = false;
  // The data directory InitBase entered, as an absolute path.
  const std::string& DataDir() const { return m_DataDir; }
  // Full path of a file in the data directory.
  std::string DataPath(const std::string& name) const;

  // The settings file in the data directory.
  void LoadSettings();
  void SaveSettings();

  // Start button: 1 when the server was started, 0 when it was already
  // running, the database cannot be used (StartError() says why), or the
  // receive thread could not be created.
  int StartServer();
  // Why the last StartServer refused to serve; empty when it did not.
  const std::string& StartError() const { return m_StartError; }
  // Stop button: asks every server thread to end, closes the gateway socket,
  // waits at most 1000 ms for the receive thread, then at most
  // m_FrameDrainWaitMs for the frame thread to handle the frames already
  // acknowledged. Frames still waiting then (another program holds the
  // file) are dropped, counted and traced, and the group in hand fails its
  // writes at once, so a stop never waits out a holder.
  void StopServer();
  // How long a stop waits for the acknowledged frames to be stored: a
  // thousand take well under a second, and with the other stop steps a
  // service stop stays well inside systemd's 30 s.
  uint32_t m_FrameDrainWaitMs = 5000;
  // Waits up to `timeoutMs` for every server thread, including those of
  // earlier runs, to end. True when all have ended.
  bool WaitForServerThreads(uint32_t timeoutMs);
  bool IsStarted() const { return m_LoRaUdpServer.m_Started.load() == 1; }

  // Producers: copies the record into the ring; false (dropped) when full.
  bool PostLogRecord(const CLog& record);
  // Window thread: takes the oldest waiting record; false when none waits.
  bool TakeLogRecord(CLog& out);

  // The window; null for none. Messages to no window are dropped.
  void SetWindow(IWindowLink* window) { m_Window.store(window); }
  // Sends a message to the window and waits until it was handled.
  void NotifyWindow(int message);

  // The packet log: a record goes to the ring first, then (typed records)
  // to LOGTBL, then the window is told, only after the database lock has
  // been released, so it is never the one the radio threads wait for.
  void Emit(const CLog& record) override;
  // Copy of the stored fields of the device of the last downlink sent.
  CDeviceRow LastTxDevice() override;

  // The parts the frame procedures and the reply builders use.
  const FrameServices& Services() const { return m_FrameServices; }

  // Receive thread: one datagram from a gateway, under the callback lock.
  // A radio frame is acknowledged at once and handled on the frame thread.
  virtual void OnGatewayDatagram(const SocketAddress& from, uint8_t* data, uint32_t length, uint64_t arrivalTick) {
    m_Dispatcher.OnDatagram(from, data, length, arrivalTick);
  }
  // Waits up to `timeoutMs` until every acknowledged frame has been handled
  // (its records written, its answer queued). True when none waits.
  bool WaitForFramesHandled(uint32_t timeoutMs) { return m_Frames.WaitUntilIdle(timeoutMs); }
  // Frames acknowledged and waiting for the frame thread.
  std::size_t FramesWaiting() const { return m_Frames.Waiting(); }

  // Called once on the receive thread when the gateway port cannot be bound,
  // with the error code and the port, after the trace banner (the headless
  // server tells the operator on stderr).
  std::function<void(int code, int port)> m_BindErrorObserver;
  // The UDP port Start binds (1700 unless the operator chose another).
  int m_GatewayPort = kDefaultGatewayPort;
  // The calendar clock (ms since the Unix epoch, UTC) that stamps each
  // uplink's reception, the time the server tells a device that asks for
  // it. Set before the server starts; tests give their own.
  std::function<int64_t()> m_UnixClockMs = UnixTimeMs;

  // Owned members, constructed in this order and destroyed in reverse.
  CServerMetrics m_Metrics;
  // The lines that strangers' datagrams and refused frames cause, at most
  // one a second per cause (tests set its clock).
  CPeerTrace m_PeerTrace;
  CDbManager m_LoRaDbMgr;
  CAppList m_LoRaAppList{m_LoRaDbMgr};
  int32_t m_SelectedApp = 0;
  CDeviceManager m_LoRaDevMgr{m_LoRaDbMgr};
  CGateManager m_LoRaGateMgr;
  CDLinkList m_LoRaDlinkList{m_LoRaDbMgr};
  CUdpServer m_LoRaUdpServer;
  CJitManager m_LoRaJitMgr;
  CLogManager m_LoRaLogMgr;
  CHttpManager m_LoRaHttpMgr;
  CSettingsBlock m_Settings;

 private:
  static int OnLoRaReceive(const SocketAddress& from, uint8_t* data, uint32_t length, uint64_t arrivalTick,
                           void* user);
  static void OnLoRaError(int code, void* user);
  static void OnTxSent(JitRequest& request, void* owner);

  // Stop, after the drain wait ran out: drops the frames still waiting
  // (counted, traced) and makes the group in hand fail its writes at once.
  void AbandonFrames();

  // Posts trust the authorities of the data directory's CA file, if it has one.
  void UseTrustedCaFile();

  std::string m_DataDir;
  std::string m_StartError;
  // Runs from StartServer to StopServer when m_ReloadOnOutsideChanges is set;
  // declared after the managers it reloads, so it ends before them.
  std::unique_ptr<CDbChangeWatcher> m_Watcher;
  std::atomic<IWindowLink*> m_Window{nullptr};

  // The log ring: m_LogWrite is moved by producers only (under m_LogLock),
  // m_LogRead by the window thread only; a slot is complete before
  // m_LogWrite moves past it. The sixth slot is never used.
  Mutex m_LogLock;
  std::atomic<int32_t> m_LogRead{0};
  std::atomic<int32_t> m_LogWrite{0};
  CLog m_LogRing[6];
  CDeviceRow m_LastTxDevice GUARDED_BY(m_LogLock);
  // What the procedures and the scheduler are handed; they refer to the
  // owned members above and to this object as the packet log.
  FrameServices m_FrameServices{m_LoRaDevMgr, m_LoRaAppList, m_LoRaGateMgr, m_LoRaDlinkList, m_LoRaJitMgr,
                                *this, m_Metrics, m_PeerTrace, m_Settings, m_UnixClockMs};
  SchedulerServices m_SchedulerServices{m_FrameServices, m_LoRaDbMgr, m_LoRaUdpServer, m_LoRaHttpMgr};
  // The datagram path. Declared before the frame thread that calls it, so
  // that it outlives that thread.
  CDispatcher m_Dispatcher{m_SchedulerServices, m_LoRaJitMgr, m_Frames, [this](int message) { NotifyWindow(message); }};
  // The frame thread, from StartServer to StopServer. Declared after the
  // managers its frames use, so it ends before them.
  CFramePipeline m_Frames{[this](PendingFrame& frame) { m_Dispatcher.HandleFrame(frame); },
                          [this] { m_Dispatcher.SettleFrameGroup(); }};
};

}  // namespace quorvex
