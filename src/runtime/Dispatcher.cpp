#include "runtime/Dispatcher.h"

#include <cinttypes>
#include <cstdio>
#include <optional>
#include <vector>

#include "downlink/JitManager.h"
#include "gateway/GateManager.h"
#include "gateway/JSonIFace2x.h"
#include "gateway/UdpServer.h"
#include "lorawan/JoinProcedure.h"
#include "lorawan/LoRaFrame.h"
#include "lorawan/LogBuilder.h"
#include "lorawan/UplinkProcedure.h"
#include "persistence/AppList.h"
#include "persistence/Application.h"
#include "persistence/DbManager.h"
#include "persistence/DeviceManager.h"
#include "platform/Tick.h"
#include "platform/Trace.h"
#include "runtime/WindowLink.h"
#include "util/Base64.h"

namespace quorvex {

struct ReceivedFrame {
  std::vector<uint8_t> bytes;
  RadioMetadata meta;
};

namespace {

constexpr uint8_t kProtocolVersion = 2;
constexpr uint8_t kPushAck = 1;
constexpr uint8_t kPullAck = 4;
constexpr uint32_t kJoinDelayMs = 5000;
constexpr uint32_t kUplinkDelayMs = 1000;

// What the dispatcher keeps of the gateway of a PUSH_DATA, read under the
// registry's lock (the window may edit the record at any time).
struct PushGateway {
  int32_t active = 0;
  int32_t pullSeen = 0;
  int32_t key = 0;
  SocketAddress pushAddr{};
};

void SendAck(CUdpServer& server, const uint8_t token[2], uint8_t identifier, const SocketAddress& to) {
  const uint8_t ack[4] = {kProtocolVersion, token[0], token[1], identifier};
  server.SendTo(ack, sizeof ack, nullptr, 0, to);
}

std::string EuiText(const CJSonIFace2x& json) {
  char text[17];
  snprintf(text, sizeof text, "%016" PRIX64, json.m_GatewayEui);
  return text;
}

PushGateway ReadPushGateway(CGateManager& gateways, const CGateway& gateway) {
  RecursiveLock lock(gateways.Mutex());
  return {gateway.ACTIVE, gateway.m_PullSeen, gateway.PKEY, gateway.m_PushAddr};
}

bool SameAddress(const SocketAddress& a, const SocketAddress& b) {
  return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

// Whether a TX_ACK comes from where an active gateway pulls: downlinks go
// only to such an address, and anyone can send a TX_ACK.
bool FromActiveGateway(CGateManager& gateways, const CJSonIFace2x& json, const SocketAddress& from) {
  RecursiveLock lock(gateways.Mutex());
  const CGateway* gateway = gateways.FindGateway(EuiText(json).c_str());
  return gateway != nullptr && gateway->ACTIVE != 0 && gateway->m_PullSeen != 0 &&
         SameAddress(gateway->m_PullAddr, from);
}

// A gateway may send its PUSH_DATA only once it is active and has pulled.
// Why it may not, as the reason, the cause and the line of its refusal.
struct PushRefusal {
  Refusal reason;
  PeerCause cause;
  const char* line;
};
std::optional<PushRefusal> PushRefused(const PushGateway& gateway) {
  if (!gateway.active) return PushRefusal{Refusal::kGatewayInactive, PeerCause::kGatewayInactive,
                                          "SetGatewayUpdate Null Error\n"};
  if (!gateway.pullSeen) return PushRefusal{Refusal::kGatewayNotPulling, PeerCause::kGatewayNotPulling,
                                            "m_LoRaGateMgr Not Received PullData\n"};
  return std::nullopt;
}

// The first "rxpk" element's frame (Base64 "data" of "size" bytes) and radio
// metadata; nothing when any of it is missing or wrong, with `why` the line
// that says so.
std::optional<ReceivedFrame> DecodeFirstRxpk(const CJSonIFace2x& json, const std::string& sender, std::string& why) {
  const Json::Value& rxpk = json.GetRxValue();
  if (!rxpk.isArray() || rxpk.empty()) {
    why = sender + ", Rx Packet Dropped: rxpk is empty or not an array\n";
    return std::nullopt;
  }
  std::string field;
  if (CJSonIFace2x::GetRxField(rxpk, "size", field) != 1 || field.empty() || CJSonIFace2x::TextToInt(field) == 0) {
    why = "JSon2x.GetRxField empty !, frame size zero\n";
    return std::nullopt;
  }
  const int size = CJSonIFace2x::TextToInt(field);
  if (CJSonIFace2x::GetRxField(rxpk, "data", field) != 1 || field.empty()) {
    why = "JSon2x.GetRxField no include data..root=" + json.m_RootName + "\n";
    return std::nullopt;
  }
  CBase64 base64;
  if (!base64.SetData(field) || !base64.Decode() || static_cast<int>(base64.GetOutputLength()) != size) {
    why = "Utils.SetBase64Decode size err\n";
    return std::nullopt;
  }
  ReceivedFrame frame;
  frame.bytes.assign(base64.GetOutput(), base64.GetOutput() + base64.GetOutputLength());
  json.GetRadioMetadata(frame.meta);
  if (frame.meta.freq[0] == 0 || frame.meta.rssi[0] == 0) {
    why = sender + ", Rx Packet Dropped: no freq or rssi\n";
    return std::nullopt;
  }
  return frame;
}

bool IsUplinkMType(MType mtype) {
  return mtype == MType::kJoinRequest || mtype == MType::kUnconfirmedUp || mtype == MType::kConfirmedUp;
}

}  // namespace

CDispatcher::CDispatcher(const SchedulerServices& services, CJitManager& scheduler, CFramePipeline& frames,
                         std::function<void(int message)> notifyWindow)
    : m_Services(services), m_Scheduler(scheduler), m_Frames(frames), m_NotifyWindow(std::move(notifyWindow)) {}

void CDispatcher::OnDatagram(const SocketAddress& from, uint8_t* data, uint32_t length,
                                    uint64_t arrivalTick) {
  CJSonIFace2x json;
  json.SetPeerTrace(&m_Services.frame.peerTrace);  // its reports wait until the gateway is known
  const std::string sender = AddressText(from);
  const std::optional<RxParseResult> parsed = json.SetUdpRxParse(sender, data, length);
  if (!parsed) return;
  switch (parsed->kind) {
    case DatagramKind::kTxAck:
      HandleTxAck(from, json, *parsed);
      break;
    case DatagramKind::kPullData:
      HandlePull(from, json);
      break;
    case DatagramKind::kPushStatus:
    case DatagramKind::kPushRxpk:
      HandlePush(from, json, parsed->kind, sender, arrivalTick);
      break;
  }
}

void CDispatcher::HandleTxAck(const SocketAddress& from, const CJSonIFace2x& json, const RxParseResult& parsed) {
  if (!FromActiveGateway(m_Services.frame.gateways, json, from)) {
    CountIgnoredTxAck(from);
    return;
  }
  json.TraceReport();
  if (parsed.txOk != 0) return;
  m_Services.frame.metrics.FailDownlink(DownlinkFailure::kGateway);
  LogTxFail(m_Services.frame, from, "Tx Fail MSG = " + parsed.txError);
}

void CDispatcher::CountIgnoredTxAck(const SocketAddress& from) {
  ++m_IgnoredTxAcks;
  if (!m_IgnoredTxAckTrace.Allow(GetTickCount64())) return;
  TraceLine("TX_ACK ignored from %s: not the pull address of an active gateway (%" PRIu64 " ignored so far)\r\n",
            AddressText(from).c_str(), m_IgnoredTxAcks);
}

void CDispatcher::HandlePull(const SocketAddress& from, const CJSonIFace2x& json) {
  CGateway* gateway = m_Services.frame.gateways.SetGatewayUpdate(from, EuiText(json).c_str(), 1);
  if (gateway->m_IsNew) m_NotifyWindow(UM_GATEWAYS);
  RecursiveLock lock(m_Services.frame.gateways.Mutex());
  if (gateway->ACTIVE) {
    SendAck(m_Services.udp, json.m_PullToken, kPullAck, gateway->m_PullAddr);
    gateway->m_Connected = 1;
    gateway->m_LastPullTick = GetTickCount64();
  }
}

void CDispatcher::HandlePush(const SocketAddress& from, const CJSonIFace2x& json, DatagramKind kind,
                             const std::string& sender, uint64_t arrivalTick) {
  CGateway* gateway = m_Services.frame.gateways.SetGatewayUpdate(from, EuiText(json).c_str(), 0);
  if (gateway->m_IsNew) m_NotifyWindow(UM_GATEWAYS);
  if (kind == DatagramKind::kPushStatus) return;  // status reports are neither acknowledged nor used
  const PushGateway pushing = ReadPushGateway(m_Services.frame.gateways, *gateway);
  if (const std::optional<PushRefusal> refused = PushRefused(pushing)) {
    Refuse(refused->reason, refused->cause, refused->line);
    return;
  }
  json.TraceReport();
  std::string why;
  std::optional<ReceivedFrame> frame = DecodeFirstRxpk(json, sender, why);
  if (!frame) {
    Refuse(Refusal::kBadPacket, PeerCause::kBadPacket, why);
    return;
  }
  const MType mtype = MTypeOf(frame->bytes[0]);
  if (!IsUplinkMType(mtype)) {
    // Not an uplink (a join accept heard by a gateway, say): no PUSH_ACK.
    Refuse(Refusal::kNotUplink, PeerCause::kNotUplink,
           sender + ", Rx Packet Dropped: MType " + std::to_string(MTypeNumber(mtype)) + " is not an uplink\n");
    return;
  }
  // Its receive windows count from its arrival, however long it waited in
  // the socket and then for the frame thread (the arrival tick is rounded
  // up: an answer may leave up to a millisecond late, never early).
  PendingFrame pending{from,
                       gateway,
                       pushing.key,
                       mtype,
                       std::move(frame->bytes),
                       frame->meta,
                       arrivalTick,
                       m_Services.frame.unixClockMs()};
  // Queued before the acknowledgement leaves: whoever has seen the
  // PUSH_ACK may wait for the frame to be handled (WaitForFramesHandled).
  HandOver(std::move(pending));
  SendAck(m_Services.udp, json.m_PushToken, kPushAck, pushing.pushAddr);
}

void CDispatcher::Refuse(Refusal reason, PeerCause cause, const std::string& line) {
  m_Services.frame.metrics.Refuse(reason);
  m_Services.frame.peerTrace.Line(cause, line);
}

void CDispatcher::HandOver(PendingFrame frame) {
  if (!m_Frames.Push(std::move(frame))) CountDroppedFrame();
}

void CDispatcher::CountDroppedFrame() {
  const uint64_t dropped = ++m_Services.frame.metrics.m_FramesDropped;
  if (!m_DroppedFrameTrace.Allow(GetTickCount64())) return;
  TraceLine("Rx Packet Dropped: %zu frames wait for the frame thread, the queue full or the gateway's share "
            "of it taken (%" PRIu64 " dropped so far)\r\n",
            m_Frames.Waiting(), dropped);
}

void CDispatcher::HandleFrame(PendingFrame& frame) {
  // The writes of this frame join the frame thread's group commit, which
  // ends with the group of frames it took.
  m_Services.db.BeginBatch();
  std::unique_ptr<CDevice> device = RouteFrame(frame);
  if (device) QueueAnswer(std::move(device), frame);
}

std::unique_ptr<CDevice> CDispatcher::RouteFrame(const PendingFrame& frame) {
  const int size = static_cast<int>(frame.bytes.size());
  if (frame.mtype == MType::kJoinRequest)
    return ProcessJoinRequestAt(m_Services.frame, frame.from, *frame.gateway, frame.bytes[0], frame.meta, frame.bytes.data(),
                                size, frame.rxTick);
  return ProcessDataUplinkAt(m_Services.frame, frame.from, *frame.gateway, frame.bytes[0], frame.meta, frame.bytes.data(), size,
                             frame.rxTick);
}

void CDispatcher::QueueAnswer(std::unique_ptr<CDevice> device, const PendingFrame& frame) {
  const bool join = frame.mtype == MType::kJoinRequest;
  // The device record is a copy read when the frame came in; the scheduler
  // may have stored a downlink counter since. So a frame that was not
  // accepted writes only its reception, an accepted join starts a new
  // session (the whole row), and an accepted data uplink writes only the
  // columns it changes.
  if (!device->m_Accepted) {
    m_Services.frame.devices.UpdateReception(device.get());
    return;
  }
  auto save = [&] {
    if (join) {
      m_Services.frame.devices.UpdateDevice(device.get());
    } else {
      m_Services.frame.devices.UpdateUplinkState(device.get());
    }
  };
  // The device keeps its own copy of the application: the window may edit
  // or delete the list's record while the answer waits in the queue.
  auto application = std::make_shared<CApplication>();
  if (m_Services.frame.applications.CopyApplication(device->APKEY, *application)) device->m_Application = std::move(application);
  device->GPKEY = frame.gatewayKey;
  device->m_Gateway = frame.gateway;
  device->m_RxInfo = frame.meta;
  device->m_RxUnixMs = frame.rxUnixMs;
  save();
  auto request = std::make_unique<JitRequest>();
  request->m_Delay = static_cast<int32_t>(join ? kJoinDelayMs : kUplinkDelayMs);
  request->m_Device = std::move(device);
  request->m_Group = m_FrameGroup;
  m_Scheduler.AddRequest(std::move(request));
}

void CDispatcher::SettleFrameGroup() {
  const bool stored = m_Services.db.CommitBatch();
  m_Scheduler.SettleGroup(m_FrameGroup, stored);
  m_Services.frame.metrics.SettleUplinks(stored);
  ++m_FrameGroup;
}

}  // namespace quorvex
