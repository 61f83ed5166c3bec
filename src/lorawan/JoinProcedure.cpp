#include "lorawan/JoinProcedure.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <random>
#include <span>
#include <string>

#include "gateway/GateManager.h"
#include "gateway/Gateway.h"
#include "lorawan/DataRate.h"
#include "lorawan/DebugText.h"
#include "lorawan/FrameContext.h"
#include "lorawan/FrameCounter.h"
#include "lorawan/FrameServices.h"
#include "lorawan/LoRaCrypto.h"
#include "lorawan/LoRaFrame.h"
#include "lorawan/LogBuilder.h"
#include "lorawan/PlanSetting.h"
#include "lorawan/Region.h"
#include "lorawan/ServerMetrics.h"
#include "persistence/AppList.h"
#include "persistence/Application.h"
#include "persistence/Device.h"
#include "persistence/DeviceManager.h"
#include "platform/Tick.h"
#include "platform/Trace.h"
#include "util/ByteOrder.h"
#include "util/Saturate.h"
#include "util/WinUtils.h"

namespace quorvex {

namespace {

constexpr uint8_t kJoinAcceptMhdr = 0x20;  // MType 1, Major 0
constexpr int kJoinAcceptLength = 17;      // without a CFList
constexpr int kCfListOffset = 13;          // a CFList stands between RxDelay and the MIC
constexpr int32_t kActivationAbp = 1;

void TraceBanner() {
  const std::string rule(66, '=');
  TraceLine("\n");
  TraceLine("%s\n", rule.c_str());
  TraceLine("SetJoin\n");
  TraceLine("%s\n", rule.c_str());
}

// A 24-bit AppNonce. The generator is seeded once per process, on first use.
uint32_t NextAppNonce() {
  static Mutex lock;
  static std::mt19937 generator = [] {
    std::random_device entropy;
    std::seed_seq seed{entropy(), entropy(), static_cast<unsigned>(std::time(nullptr))};
    return std::mt19937(seed);
  }();
  MutexLock guard(lock);
  return generator() % 0xFFFFFFu;
}

int32_t GatewayKey(const FrameServices& services, const CGateway& gateway) {
  // The window may edit the gateway record at any time.
  RecursiveLock lock(services.gateways.Mutex());
  return gateway.PKEY;
}

void ResetFrameState(CDevice& device, uint64_t now) {
  device.m_Accepted = 0;
  device.RXTICK = static_cast<int64_t>(now);
  device.NBGATE = 0;
  device.m_FrameLength = 0;
  device.m_MacAnswerLength = 0;
}

void ClearAnswerBuffers(CDevice& device) {
  std::memset(device.m_MacAnswers, 0, sizeof device.m_MacAnswers);
  device.m_MacAnswerLength = 0;
  device.m_MacPending = 0;
  std::memset(device.m_Frame, 0, sizeof device.m_Frame);
  device.m_FrameLength = 0;
  std::memset(device.m_TxFrame, 0, sizeof device.m_TxFrame);
  device.m_TxLength = 0;
  device.m_DownMType = MType::kJoinRequest;
}

// AppNonce then NetID, three bytes each, least significant byte first: the
// order in which they stand in the join accept and enter the key derivation.
void MakeAppNonceNetId(uint32_t appNonce, uint32_t networkId, uint8_t (&out)[6]) {
  PutLe24(out, appNonce);
  PutLe24(out + 3, networkId);
}

// DLSettings: RX1DROffset 0 (bits 4-6) and the RX2 datarate (bits 0-3). A
// class C device listens on RX2 all the time, so it must use the datarate
// its application's class C frames go out at: its RX2SF index is that
// datarate where DR0 is SF12 (EU-like plans). A class A device keeps DR0,
// as does an index out of range.
uint8_t DlSettings(const CApplication& application) {
  const bool classC = application.CLASS == CApplication::kClassC;
  const bool known = application.RX2SF >= 0 && application.RX2SF <= CApplication::kRx2SfFastest;
  return classC && known ? static_cast<uint8_t>(application.RX2SF) : 0;
}

// The application's RX2 channel's datr text ("SF12BW125"), as its class C
// frames go out.
std::string Rx2Datr(const CApplication& application) {
  const int bandwidth = application.RX2BW == 1 ? 250 : application.RX2BW == 2 ? 500 : 125;
  return "SF" + std::to_string(12 - application.RX2SF) + "BW" + std::to_string(bandwidth);
}

// Under a radio plan: the plan's RX1 data rate offset, and the RX2 data rate
// of the region, or for a class C device the region's rate of its
// application's RX2 channel when the region has that rate.
uint8_t DlSettings(const CApplication& application, const RadioPlan& plan) {
  int rx2Dr = Rx2Default(plan.region).dr;
  if (application.CLASS == CApplication::kClassC) {
    if (const std::optional<int> dr = DrOfDatr(plan.region, Rx2Datr(application), false)) rx2Dr = *dr;
  }
  return quorvex::DlSettings(plan, rx2Dr);
}

// The join accept in clear (m_Frame) and as sent (m_TxFrame: the MHDR in
// clear, the rest transformed under the AppKey), with the 16-byte `cfList`
// when there is one.
void BuildJoinAccept(CDevice& device, const uint8_t (&appNonceNetId)[6], uint8_t dlSettings,
                     std::span<const uint8_t> cfList) {
  uint8_t* plain = device.m_Frame;
  plain[0] = kJoinAcceptMhdr;
  std::memcpy(plain + 1, appNonceNetId, sizeof appNonceNetId);
  PutLe32(plain + 7, device.DEVADDR);
  plain[11] = dlSettings;
  plain[12] = 0x00;  // RxDelay
  std::copy(cfList.begin(), cfList.end(), plain + kCfListOffset);
  const int micAt = kCfListOffset + static_cast<int>(cfList.size());
  const int length = kJoinAcceptLength + static_cast<int>(cfList.size());
  PutLe32(plain + micAt, ComputeJoinMic(plain, static_cast<std::size_t>(micAt), device.APPKEY));
  device.m_FrameLength = length;

  device.m_TxFrame[0] = plain[0];
  EncryptJoinAccept(plain + 1, static_cast<std::size_t>(length - 1), device.APPKEY, device.m_TxFrame + 1);
  device.m_TxLength = length;
}

// Fresh session for the device: new keys, counters at "none yet", empty
// answer buffers and the join accept that carries the AppNonce.
void StartSession(CDevice& device, const CApplication& application, uint32_t appNonce,
                  const std::optional<RadioPlan>& plan) {
  uint8_t appNonceNetId[6];
  MakeAppNonceNetId(appNonce, device.NETWORKID, appNonceNetId);
  DeriveSessionKeys(device.APPKEY, appNonceNetId, device.m_DevNonce, device.NETSKEY, device.APPSKEY);
  device.TXSEQ = kNoCounterYet;
  device.RXSEQ = kNoCounterYet;
  ClearAnswerBuffers(device);
  if (plan) {
    BuildJoinAccept(device, appNonceNetId, DlSettings(application, *plan), CfList(*plan));
  } else {
    BuildJoinAccept(device, appNonceNetId, DlSettings(application), {});
  }
}

// What becomes of a join request next to the queue.
enum class JoinChoice {
  kAnswer,     // a new session is started and answered
  kDuplicate,  // a copy of the queued request that is not answered
  kReplay,     // its DevNonce was used before: refused
};

// A copy of the queued request: a join request with the same DevNonce,
// heard within the window.
bool IsCopyOf(const CDevice* queued, const CDevice& device, uint64_t now) {
  return queued != nullptr && queued->m_UpMType == MType::kJoinRequest && queued->m_DevNonce == device.m_DevNonce &&
         static_cast<int64_t>(now) - queued->RXTICK <= kJoinDuplicateWindowMs;
}

// Between this join request and one of the same device already waiting in
// the scheduler's queue: which one is answered.
JoinChoice ChooseBetween(IAnswerQueue& answers, const CGateway& gateway, const RadioMetadata& meta, CDevice& device,
                         const CDevice* queued, uint64_t now) {
  if (queued == nullptr) {
    device.NBGATE = SaturatingAdd(device.NBGATE, 1);
    return JoinChoice::kAnswer;
  }
  if (static_cast<int64_t>(now) - queued->RXTICK > kJoinDuplicateWindowMs) {
    TraceLine("Remove Pre Join Data \r\n");
    answers.RemoveQueued(device);
    return JoinChoice::kAnswer;
  }
  if (queued->m_Gateway == &gateway) {
    TraceLine("Remove Curr Join Data 2\r\n");
    return JoinChoice::kDuplicate;
  }
  device.NBGATE = SaturatingAdd(device.NBGATE, 1);
  if (IsHighFloat(meta.rssi, queued->m_RxInfo.rssi) == 1) {
    TraceLine("Remove Pre Join Data \r\n");
    answers.RemoveQueued(device);
    return JoinChoice::kAnswer;
  }
  TraceLine("Remove Curr Join Data 1\r\n");
  return JoinChoice::kDuplicate;
}

// Decides on this join request against the queue. A DevNonce on file
// (`nonceUsed`) is the queued request's own only when this is a copy of it
// through another gateway; otherwise the request is a recorded one sent
// again. The queued record belongs to the queue, so the scheduler's lock is
// held from the lookup to the last use of it.
JoinChoice ResolveDuplicate(IAnswerQueue& answers, const CGateway& gateway, const RadioMetadata& meta, CDevice& device,
                            uint64_t now, bool nonceUsed) {
  RecursiveLock lock(answers.QueueLock());
  const CDevice* queued = answers.FindQueued(device);
  if (nonceUsed && !IsCopyOf(queued, device, now)) return JoinChoice::kReplay;
  return ChooseBetween(answers, gateway, meta, device, queued, now);
}

// "Join Fail, <why> - " and the DevEUI of the request, counted for `reason`,
// as a debug record and a trace line.
void RefuseJoin(const FrameContext& ctx, Refusal reason, const std::string& why, const uint8_t (&devEui)[8]) {
  const std::string text = "Join Fail, " + why + " - " + CWinUtils::BytesToHex(devEui, ' ', sizeof devEui);
  Refuse(ctx, reason, text, {}, RefusalEcho::kAlsoTrace);
}

void MarkJoined(CDevice& device, int32_t gatewayKey) {
  device.JOINED = 1;
  device.ADR = 0;
  device.ADRCNT = 0;
  device.ADRPWR = 0;
  device.PWRREQ = 0;
  device.GPKEY = gatewayKey;
}

// The DevNonce of an accepted join is used from now on. The join goes on
// when it cannot be filed: the device then has a session either way.
void FileDevNonce(const FrameServices& services, const CDevice& device) {
  const DbStatus filed = services.devices.RecordDevNonce(device.PKEY, device.m_DevNonce);
  if (!filed.ok())
    TraceLine("Join DevNonce 0x%04X of device %d not filed (code %d)\r\n", device.m_DevNonce, device.PKEY,
              filed.SqliteCode());
}

// The checks a join request of a known device passes: an OTAA application,
// the MIC under the device's AppKey, the device in that application, and
// (under a radio plan) heard where the plan allows an answer.
// False, with the request refused, at the first that fails.
bool CheckJoin(const FrameContext& ctx, const JoinRequestFrame& request, const CDevice& device,
               const CApplication& application) {
  if (application.ACTIVATION == kActivationAbp) {
    Refuse(ctx, Refusal::kAbpJoin, "Join Fail, Device ABP mode - ", request.devEui);
    return false;
  }
  if (ComputeJoinMic(request.signedPart.data(), request.signedPart.size(), device.APPKEY) != request.mic) {
    // The device's EUI, never its key: debug records reach the window, the
    // packet log and the console.
    Refuse(ctx, Refusal::kMic, "Join Fail, Check app key - ", request.devEui);
    return false;
  }
  if (device.APKEY != application.PKEY) {
    Refuse(ctx, Refusal::kUnknownApplication, FormatText("Join Fail, Check Key %d  %d", device.APKEY, application.PKEY));
    return false;
  }
  // Checked before a session is started: an accept that cannot be sent
  // must not leave the device a session it never heard of.
  if (const std::string offPlan = OffPlanProblem(ctx); !offPlan.empty()) {
    RefuseJoin(ctx, Refusal::kOffPlan, offPlan, request.devEui);
    return false;
  }
  return true;
}

// Decides on a checked join request against its DevNonces on file and the
// queue: refused (unreadable nonces, a replay), a copy not answered, or
// answered with a new session whose nonce is filed. False when refused.
bool DecideJoin(const FrameContext& ctx, const JoinRequestFrame& request, CDevice& device,
                const CApplication& application) {
  const FrameServices& services = ctx.services;
  const DbStatus onFile = services.devices.FindDevNonce(device.PKEY, request.devNonce);
  if (onFile.IsFailed()) {
    RefuseJoin(ctx, Refusal::kDatabase, FormatText("DevNonce unreadable (code %d)", onFile.SqliteCode()),
               request.devEui);
    return false;
  }
  const JoinChoice choice = ResolveDuplicate(services.answers, ctx.gateway, ctx.meta, device, ctx.now, onFile.ok());
  if (choice == JoinChoice::kReplay) {
    RefuseJoin(ctx, Refusal::kDevNonceReplay, FormatText("DevNonce 0x%04X already used", request.devNonce),
               request.devEui);
    return false;
  }
  // A nonce on file that is not a replay is another gateway's copy of the
  // request already counted.
  if (choice == JoinChoice::kAnswer && !onFile.ok()) {
    ++services.metrics.m_Joins;
  } else {
    ++services.metrics.m_Duplicates;
  }
  device.m_Accepted = choice == JoinChoice::kAnswer ? 1 : 0;
  if (device.m_Accepted) {
    const std::optional<RadioPlan> plan = ReadPlan(services.settings).plan;
    StartSession(device, application, NextAppNonce(), plan);
    MarkJoined(device, GatewayKey(services, ctx.gateway));
    // A new session on a fixed plan sends on every channel of the region;
    // the first reply's LinkADRReq block confines it to the plan's sub-band.
    if (plan && IsFixedPlan(plan->region)) device.ADR = 1;
    FileDevNonce(services, device);
  }
  return true;
}

}  // namespace

std::unique_ptr<CDevice> ProcessJoinRequest(const FrameServices& services, const SocketAddress& from, CGateway& gateway,
                                            uint8_t mhdr, const RadioMetadata& meta, const uint8_t* frame,
                                            int length) {
  return ProcessJoinRequestAt(services, from, gateway, mhdr, meta, frame, length, GetTickCount64());
}

std::unique_ptr<CDevice> ProcessJoinRequestAt(const FrameServices& services, const SocketAddress& from,
                                              CGateway& gateway, uint8_t /*mhdr*/, const RadioMetadata& meta,
                                              const uint8_t* frame, int length, uint64_t now) {
  TraceBanner();
  const FrameContext ctx{services, from, gateway, meta, FrameBytes(frame, length), now};
  // Everything but the MIC: MHDR, AppEUI, DevEUI and DevNonce.
  LogFrameHead(services, from, "JOIN RX DATA : ", ctx.bytes, kJoinRequestLength - kMicLength);

  const JoinRequestFrame request = ParseJoinRequest(ctx.bytes);
  if (!request.Ok()) {
    Refuse(ctx, Refusal::kFrameError,
           FormatText("Join Fail, Frame Error (length %d): %s", static_cast<int>(ctx.bytes.size()),
                      FrameErrorText(request.error)));
    return nullptr;
  }
  CApplication application;
  if (!services.applications.CopyApplicationByEui(request.appEui, application)) {
    Refuse(ctx, Refusal::kUnknownApplication, "Not exist application - ", request.appEui);
    return nullptr;
  }
  std::unique_ptr<CDevice> device = services.devices.GetDeviceByEui(request.devEui);
  if (!device) {
    Refuse(ctx, Refusal::kUnknownDevice, "Not exist device - ", request.devEui);
    return nullptr;
  }
  ResetFrameState(*device, now);
  if (!CheckJoin(ctx, request, *device, application)) return device;

  device->m_UpMType = MTypeOf(request.mhdr);
  device->m_DevNonce = request.devNonce;
  if (!DecideJoin(ctx, request, *device, application)) return device;
  LogJoin(services, from, *device, meta);
  return device;
}

}  // namespace quorvex
