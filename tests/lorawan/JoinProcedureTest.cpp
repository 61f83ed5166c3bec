// The join procedure on the published OTAA join request: refusals, the
// accepted join and its join accept as the device sees it, and the choice
// between copies of one request heard through several gateways.
#include "lorawan/JoinProcedure.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "lorawan/Aes.h"
#include "lorawan/PlanSetting.h"
#include "lorawan/ProcedureFixture.h"
#include "support/RegistryPeek.h"

namespace quorvex {
namespace {

using test::Bytes;
using test::Hex;

// The published OTAA exchange (see LoRaCryptoTest.cpp for its source).
const std::vector<uint8_t> kAppKey = Hex("B6F92270D9928B305143770D8BA45C29");
// Twenty-three bytes: the first 19 are the signed header fields and the last four are the MIC,
// which is why lengths 22 and 24 are refused and debug dumps stop at 19 bytes.
const std::vector<uint8_t> kJoinRequest = Hex("00DC0000D07ED5B3701E6FEDF57CEEAF0085CC587FE913");
const std::vector<uint8_t> kAppEui = Hex("70B3D57ED00000DC");
const std::vector<uint8_t> kDevEui = Hex("00AFEE7CF5ED6F1E");
// The DevNonce carried inside kJoinRequest, as the replay refusal text "0xCC85" expects; session
// keys are derived from it.
constexpr uint16_t kDevNonce = 0xCC85;

// Reads four bytes low byte first, the order in which a MIC is appended to a frame.
uint32_t Le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

// The published request with another DevNonce, signed under its AppKey.
std::vector<uint8_t> RequestWithNonce(uint16_t devNonce) {
  // Keeps the 19 signed bytes and drops the old MIC, which would no longer match.
  std::vector<uint8_t> frame(kJoinRequest.begin(), kJoinRequest.begin() + 19);
  // The DevNonce goes into bytes 17 and 18, low byte first, so kDevNonce + 1 differs from the
  // original only there before re-signing.
  frame[17] = static_cast<uint8_t>(devNonce);
  frame[18] = static_cast<uint8_t>(devNonce >> 8);
  const uint32_t mic = ComputeJoinMic(frame.data(), frame.size(), kAppKey.data());
  // The new MIC is appended low byte first, matching Le32, so the frame passes the MIC check as a
  // fresh request.
  for (int i = 0; i < 4; ++i) frame.push_back(static_cast<uint8_t>(mic >> (8 * i)));
  return frame;
}

// AddKnownDevice must run before any test that expects a device to be found; it keeps the stored
// row in before so results can be compared with the state prior to the join.
class JoinProcedureTest : public test::ProcedureTest {
 protected:
  // The application and device of the published request; the device was
  // in a session before (keys, counters and ADR state set).
  void AddKnownDevice(int32_t activation = 0) {
    // activation 1 makes the application ABP, which the failure test uses to refuse the join.
    appKey = AddApplication(kAppEui, activation);
    CDeviceRow row;
    row.APKEY = appKey;
    std::copy(kDevEui.begin(), kDevEui.end(), row.DEVEUI);
    std::copy(kAppKey.begin(), kAppKey.end(), row.APPKEY);
    // Fixed fill patterns make it visible whether a join replaced the session keys or left them
    // alone.
    std::memset(row.NETSKEY, 0x11, 16);
    std::memset(row.APPSKEY, 0x22, 16);
    row.DEVADDR = 0x26012E43;
    row.NETWORKID = 0xAB000013;
    // Nonzero counters and ADR fields let the accepted join show that it resets them (TXSEQ and
    // RXSEQ to -1, ADR fields to 0).
    row.TXSEQ = 40;
    row.RXSEQ = 41;
    row.ADR = 1;
    row.ADRCNT = 3;
    row.ADRPWR = 2;
    row.PWRREQ = 1;
    row.NBGATE = 2;
    // before is copied first, then given the PKEY that AddDevice returns, which is also kept in
    // devKey for Stored and the DevNonce calls.
    before = row;
    before.PKEY = devKey = AddDevice(row);
  }
  std::unique_ptr<CDevice> Join(CGateway& gateway, const RadioMetadata& m, const std::vector<uint8_t>& frame) {
    // The address follows the gateway, addrA for gatewayA and addrB otherwise; an empty frame
    // passes 0 as its first byte, and every call is made at the fixed time kNow.
    return ProcessJoinRequestAt(services, gateway.PKEY == gatewayA.PKEY ? addrA : addrB, gateway,
                                frame.empty() ? 0 : frame[0], m, frame.data(), static_cast<int>(frame.size()),
                                kNow);
  }
  // The plain case: the unmodified request heard through gatewayA with the fixture's metadata.
  std::unique_ptr<CDevice> Join() { return Join(gatewayA, meta, kJoinRequest); }

  // Key of the application made by AddKnownDevice; the failure test edits that application through
  // it.
  int32_t appKey = 0;
  int32_t devKey = 0;
  CDeviceRow before;
};

// The application exists only from the second case on, and cases three to five also have no device
// yet still report the length error, so a bad length is reported before the device lookup.
TEST_F(JoinProcedureTest, RefusedBeforeAnyDeviceIsFound) {
  struct Case {
    const char* name;
    std::vector<uint8_t> frame;
    std::string text;
  } cases[] = {
      {"no application", kJoinRequest, "Not exist application - 70 B3 D5 7E D0 00 00 DC"},
      {"no device", kJoinRequest, "Not exist device - 00 AF EE 7C F5 ED 6F 1E"},
      {"22 bytes", Bytes(kJoinRequest.data(), 22), "Join Fail, Frame Error (length 22): join request is not 23 bytes"},
      {"24 bytes", Hex("00DC0000D07ED5B3701E6FEDF57CEEAF0085CC587FE91300"),
       "Join Fail, Frame Error (length 24): join request is not 23 bytes"},
      {"empty", {}, "Join Fail, Frame Error (length 0): join request is not 23 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared per case so DebugTexts holds exactly this case's two lines: the received-data dump
    // and the refusal.
    log.records.clear();
    EXPECT_EQ(Join(gatewayA, meta, c.frame), nullptr);
    const auto texts = DebugTexts();
    ASSERT_EQ(texts.size(), 2u);
    const int head = std::min(19, int(c.frame.size()));  // never the MIC
    EXPECT_EQ(texts[0], "JOIN RX DATA : " + std::to_string(c.frame.size()) + " bytes" +
                            (head > 0 ? ": " + CWinUtils::BytesToHex(c.frame.data(), ' ', head) : ""));
    EXPECT_EQ(texts[1], c.text);
    // No refusal writes a join log record.
    EXPECT_EQ(CountRecords(CLog::Join), 0);
    if (Records(applications).empty()) AddApplication(kAppEui);  // from the second case on
  }
}

// Once the device is found, each refusal still returns its record, so the caller gets the stored
// state with m_Accepted 0.
TEST_F(JoinProcedureTest, FailuresReturnTheDeviceUnchangedAndNotAccepted) {
  AddKnownDevice();
  const int32_t otherApp = AddApplication(Hex("0000000000000001"));
  struct Case {
    const char* name;
    int32_t activation;
    bool wrongAppKey;
    bool otherApplication;
    std::string text;
  } cases[] = {
      {"ABP application", 1, false, false, "Join Fail, Device ABP mode - 00 AF EE 7C F5 ED 6F 1E"},
      {"MIC", 0, true, false, "Join Fail, Check app key - 00 AF EE 7C F5 ED 6F 1E"},
      {"device of another application", 0, false, true,
       "Join Fail, Check Key " + std::to_string(otherApp) + "  " + std::to_string(appKey)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log.records.clear();
    // Set on every pass, so the MIC and other-application cases run with activation 0, under OTAA.
    applications.FindApplication(appKey)->ACTIVATION = c.activation;
    // Each case starts from the stored original row, so one case's edits do not leak into the
    // next.
    CDeviceRow row = before;
    // One flipped bit in the last AppKey byte is enough for the MIC computed under the stored key
    // to mismatch.
    if (c.wrongAppKey) row.APPKEY[15] ^= 1;
    // The expected text names the device's application key first, then the key of the application
    // the request was addressed to.
    if (c.otherApplication) row.APKEY = otherApp;
    // The edit must be stored, because the procedure reads the device from the store rather than
    // from row.
    ASSERT_EQ(devices.UpdateDevice(&row), DbStatus::Code::kOk);

    auto result = Join();
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(DebugTexts().back(), c.text);
    EXPECT_EQ(result->m_Accepted, 0);
    // Even on refusal the record is stamped with the receive time kNow and its gateway count is 0.
    EXPECT_EQ(result->NBGATE, 0);
    EXPECT_EQ(result->RXTICK, static_cast<int64_t>(kNow));
    EXPECT_EQ(Bytes(result->NETSKEY, 16), Bytes(before.NETSKEY, 16));
    EXPECT_EQ(Bytes(result->APPSKEY, 16), Bytes(before.APPSKEY, 16));
    EXPECT_EQ(result->RXSEQ, before.RXSEQ);
    EXPECT_EQ(result->TXSEQ, before.TXSEQ);
    EXPECT_EQ(result->JOINED, 0);
    EXPECT_EQ(result->m_TxLength, 0);
    EXPECT_EQ(CountRecords(CLog::Join), 0);
  }
}

TEST_F(JoinProcedureTest, AcceptedJoinGivesAJoinAcceptTheDeviceCanRead) {
  AddKnownDevice();
  auto device = Join();
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(device->m_Accepted, 1);
  EXPECT_EQ(device->m_UpMType, MType::kJoinRequest);
  EXPECT_EQ(device->JOINED, 1);
  EXPECT_EQ(device->GPKEY, gatewayA.PKEY);
  EXPECT_EQ(device->NBGATE, 1);
  // -1 marks no frame counted yet in the new session, so the first uplink and downlink can both
  // use counter 0.
  EXPECT_EQ(device->TXSEQ, -1);
  EXPECT_EQ(device->RXSEQ, -1);
  EXPECT_EQ(std::vector<int32_t>({device->ADR, device->ADRCNT, device->ADRPWR, device->PWRREQ}),
            std::vector<int32_t>({0, 0, 0, 0}));

  // The device decrypts the join accept with AES encryption under its AppKey.
  ASSERT_EQ(device->m_TxLength, 17);
  ASSERT_EQ(device->m_FrameLength, 17);
  // 0x20 is the join accept MHDR; it is sent in the clear, so only bytes 1 to 16 pass through AES.
  EXPECT_EQ(device->m_TxFrame[0], 0x20);
  AesKeySchedule schedule;
  ASSERT_EQ(AesExpandKey(kAppKey.data(), 16, schedule), kAesOk);
  std::array<uint8_t, 17> plain{};
  plain[0] = device->m_TxFrame[0];
  // The server builds the accept with AES decryption, so the device recovers it by encrypting the
  // single 16-byte block under the AppKey.
  AesEncryptBlock(device->m_TxFrame + 1, plain.data() + 1, schedule);
  // m_Frame holds the plaintext accept that the procedure built before transforming it.
  EXPECT_EQ(Bytes(plain.data(), 17), Bytes(device->m_Frame, 17));
  EXPECT_EQ(Bytes(plain.data() + 4, 9), Hex("130000 432E0126 00 00"));  // NetID, DevAddr, DLSettings, RxDelay
  // The MIC in the last four bytes covers the first 13 plaintext bytes under the AppKey.
  EXPECT_EQ(Le32(plain.data() + 13), ComputeJoinMic(plain.data(), 13, kAppKey.data()));

  // Its session keys are those of the AppNonce and NetID it received.
  std::array<uint8_t, 16> nwkSKey{}, appSKey{};
  // plain.data() + 1 points at the AppNonce, followed by the NetID, which is the input the key
  // derivation reads.
  DeriveSessionKeys(kAppKey.data(), plain.data() + 1, kDevNonce, nwkSKey.data(), appSKey.data());
  EXPECT_EQ(Bytes(device->NETSKEY, 16), Bytes(nwkSKey.data(), 16));
  EXPECT_EQ(Bytes(device->APPSKEY, 16), Bytes(appSKey.data(), 16));
  // The new network key must differ from the 0x11 fill, proving the old session was replaced.
  EXPECT_NE(Bytes(device->NETSKEY, 16), Bytes(before.NETSKEY, 16));

  const auto texts = DebugTexts();
  ASSERT_EQ(texts.size(), 1u);
  // An accepted join adds no debug line beyond the dump of its first 19 bytes.
  EXPECT_EQ(texts[0], "JOIN RX DATA : 23 bytes: " + CWinUtils::BytesToHex(kJoinRequest.data(), ' ', 19));
  EXPECT_EQ(CountRecords(CLog::Join), 1);

  // Counters of "none yet" survive the row being saved and read back.
  ASSERT_EQ(devices.UpdateDevice(device.get()), DbStatus::Code::kOk);
  // Stored reads the row back by devKey, so a -1 counter must survive storage unchanged.
  const auto stored = Stored(devKey);
  EXPECT_EQ(stored->TXSEQ, -1);
  EXPECT_EQ(stored->RXSEQ, -1);
}

// The two accepts share the AppKey, NetID and DevAddr, and the DevNonce is not part of an accept,
// so different accept frames show that the AppNonce changed.
TEST_F(JoinProcedureTest, EachJoinDrawsAFreshAppNonce) {
  AddKnownDevice();
  auto first = Join();
  // Removes the first join's queued answer, so the second request is not handled as a copy of it.
  scheduler.DeleteAll();
  // A new DevNonce is needed because the first join recorded kDevNonce, and reusing it would be
  // refused as a replay.
  auto second = Join(gatewayA, meta, RequestWithNonce(kDevNonce + 1));
  ASSERT_TRUE(first && second);
  EXPECT_NE(Bytes(first->m_TxFrame, 17), Bytes(second->m_TxFrame, 17));
  EXPECT_NE(Bytes(first->NETSKEY, 16), Bytes(second->NETSKEY, 16));
}

// Read across the rows: a queued copy older than 500 ms is dropped in favour of the new one;
// through the other gateway the stronger RSSI wins and a tie keeps the queued copy; a queued copy
// without RSSI loses; and through the same gateway, a copy within 500 ms is dropped whatever its
// strength.
TEST_F(JoinProcedureTest, CopiesOfOneRequestThroughSeveralGateways) {
  struct Case {
    const char* name;
    int64_t queuedAgeMs;
    bool queuedViaA;  // this copy arrives through gateway B
    const char* queuedRssi;
    const char* rssi;
    int accepted;
    size_t queueAfter;
    int32_t nbGate;
    const char* trace;
  } cases[] = {
      {"repeat after 600 ms", 600, false, "-90", "-100", 1, 0, 0, "Remove Pre Join Data "},
      {"other gateway, stronger", 120, true, "-90", "-60", 1, 0, 1, "Remove Pre Join Data "},
      {"other gateway, weaker", 120, true, "-60", "-90", 0, 1, 1, "Remove Curr Join Data 1"},
      {"other gateway, as strong", 120, true, "-60", "-60", 0, 1, 1, "Remove Curr Join Data 1"},
      {"other gateway, queued without RSSI", 500, true, "", "-90", 1, 0, 1, "Remove Pre Join Data "},
      {"same gateway within 500 ms", 500, false, "-90", "-60", 0, 1, 0, "Remove Curr Join Data 2"},
  };
  AddKnownDevice();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    scheduler.DeleteAll();
    ASSERT_EQ(devices.ClearDevNonces(devKey), DbStatus::Code::kOk);  // each case is the request's first hearing
    trace.Clear();
    // Each case queues an earlier hearing of the same request, aged, routed and with RSSI as the
    // row says; the copy under test then always arrives through gatewayB.
    Queue(before, c.queuedAgeMs, c.queuedViaA ? gatewayA : gatewayB, c.queuedRssi);
    auto device = Join(gatewayB, Meta(c.rssi, "5", "SF7BW125"), kJoinRequest);
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->m_Accepted, c.accepted);
    EXPECT_EQ(scheduler.Count(), c.queueAfter);
    EXPECT_EQ(device->NBGATE, c.nbGate);
    EXPECT_EQ(device->JOINED, c.accepted);
    // The winning copy's gateway becomes the device's downlink gateway; a dropped copy leaves 0.
    EXPECT_EQ(device->GPKEY, c.accepted ? gatewayB.PKEY : 0);
    EXPECT_TRUE(trace.Saw(c.trace));
    EXPECT_EQ(device->m_TxLength, c.accepted ? 17 : 0);  // only the answered copy starts a session
  }
  // Six cases, six records: each hearing is logged whether it is answered or dropped.
  EXPECT_EQ(CountRecords(CLog::Join), 6);  // duplicates are logged too
}

// Read across the rows: a used DevNonce passes only when a copy of the same request, with the same
// nonce, is queued less than 600 ms earlier, and then the RSSI decides as in the copies test.
TEST_F(JoinProcedureTest, AUsedDevNonceIsAReplayUnlessTheRequestIsACopyOfTheQueuedOne) {
  enum Outcome { kAnswered, kDuplicate, kReplay };
  struct Case {
    const char* name;
    bool nonceOnFile;
    int64_t queuedAgeMs;  // -1: nothing queued
    uint16_t queuedNonce;
    const char* rssi;     // of this copy, through gateway B; the queued one came through A at -80
    Outcome outcome;
  } cases[] = {
      {"used, nothing queued", true, -1, 0, "-90", kReplay},
      {"used, queued with another nonce", true, 100, kDevNonce + 1, "-60", kReplay},
      {"used, a copy of the queued request after the window", true, 600, kDevNonce, "-60", kReplay},
      {"a stronger copy of the queued request", true, 100, kDevNonce, "-60", kAnswered},
      {"a weaker copy of the queued request", true, 100, kDevNonce, "-90", kDuplicate},
      {"fresh, nothing queued", false, -1, 0, "-90", kAnswered},
  };
  AddKnownDevice();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    scheduler.DeleteAll();
    ASSERT_EQ(devices.ClearDevNonces(devKey), DbStatus::Code::kOk);
    if (c.nonceOnFile) {
      ASSERT_EQ(devices.RecordDevNonce(devKey, kDevNonce), DbStatus::Code::kOk);
    }
    // The queued copy came through gatewayA at -80 dB; queuedNonce lets the queued request carry a
    // nonce other than this request's.
    if (c.queuedAgeMs >= 0) Queue(before, c.queuedAgeMs, gatewayA, "-80", 1, c.queuedNonce);
    log.records.clear();
    trace.Clear();
    // Snapshots taken so that only this case's change in each counter is checked.
    const uint64_t joins = metrics.m_Joins, duplicates = metrics.m_Duplicates;
    auto device = Join(gatewayB, Meta(c.rssi, "5", "SF7BW125"), kJoinRequest);
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->m_Accepted, c.outcome == kAnswered ? 1 : 0);
    // A join is counted once, at its first hearing; every later copy, answered
    // in its place or not, is a duplicate; a replay is neither.
    const bool first = c.outcome == kAnswered && !c.nonceOnFile;
    EXPECT_EQ(metrics.m_Joins - joins, first ? 1u : 0u);
    EXPECT_EQ(metrics.m_Duplicates - duplicates, c.outcome != kReplay && !first ? 1u : 0u);
    const std::string refusal = "Join Fail, DevNonce 0xCC85 already used - 00 AF EE 7C F5 ED 6F 1E";
    EXPECT_EQ(trace.Saw(refusal), c.outcome == kReplay);
    if (c.outcome == kReplay) {
      EXPECT_EQ(DebugTexts().back(), refusal);
      // A replay leaves any queued answer in place, so the earlier copy is still sent.
      EXPECT_EQ(scheduler.Count(), c.queuedAgeMs >= 0 ? 1u : 0u);  // the queued answer stays
    }
    if (c.outcome != kAnswered) {
      // No session of its own: the record keeps the stored keys.
      EXPECT_EQ(Bytes(device->NETSKEY, 16), Bytes(before.NETSKEY, 16));
      EXPECT_EQ(device->m_TxLength, 0);
      continue;
    }
    EXPECT_NE(Bytes(device->NETSKEY, 16), Bytes(before.NETSKEY, 16));
    // After answering, the nonce is on file, so a later request carrying it is refused unless it
    // is a copy of a queued one.
    EXPECT_EQ(devices.FindDevNonce(devKey, kDevNonce), DbStatus::Code::kOk);  // used from now on
  }
}

// Only class C applications move the RX2 rate into DLSettings: RX2SF 2 gives 0x02, class A keeps
// 0x00 whatever RX2SF holds, and index 9 falls back to 0x00.
TEST_F(JoinProcedureTest, TheJoinAcceptCarriesTheRx2DatarateOfAClassCApplication) {
  struct Case {
    const char* name;
    int32_t deviceClass;
    int32_t rx2Sf;
    uint8_t dlSettings;
  } cases[] = {
      {"class A keeps DR0", CApplication::kClassA, 3, 0x00},
      {"class C at SF12", CApplication::kClassC, 0, 0x00},
      {"class C at SF10", CApplication::kClassC, 2, 0x02},
      {"class C at SF7", CApplication::kClassC, 5, 0x05},
      {"class C, an index out of range", CApplication::kClassC, 9, 0x00},
  };
  AddKnownDevice();
  // A new nonce per case keeps every request fresh, and DeleteAll stops it from being taken as a
  // copy of the previous case's answer.
  uint16_t nonce = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CApplication* application = applications.FindApplication(appKey);
    application->CLASS = c.deviceClass;
    application->RX2SF = c.rx2Sf;
    scheduler.DeleteAll();
    auto device = Join(gatewayA, meta, RequestWithNonce(nonce++));
    ASSERT_NE(device, nullptr);
    ASSERT_EQ(device->m_Accepted, 1);
    EXPECT_EQ(device->m_Frame[11], c.dlSettings);  // RX1DROffset 0, RX2 datarate
    AesKeySchedule schedule;
    ASSERT_EQ(AesExpandKey(kAppKey.data(), 16, schedule), kAesOk);
    uint8_t plain[16];
    // Here plain starts at frame byte 1, so plain[10] is the same DLSettings byte as m_Frame[11].
    AesEncryptBlock(device->m_TxFrame + 1, plain, schedule);  // as the device reads it
    EXPECT_EQ(plain[10], c.dlSettings);
  }
}

// Under a radio plan the accept carries the plan's RX1 data rate offset and
// the region's RX2 rate, and in a dynamic plan the extra channels as a
// CFList; a request heard off the plan starts no session. The expected bytes
// are written out by hand from the Regional Parameters.
TEST_F(JoinProcedureTest, UnderARadioPlanTheAcceptFollowsTheRegion) {
  // DLSettings holds the RX1 offset in the high nibble and the RX2 rate in the low one, e.g. 0x12
  // for AS923 with offset 1 and rate 2; a non-empty cfList adds 16 bytes to the accept.
  struct Case {
    const char* name;
    RadioPlan plan;
    const char* freq;
    const char* datr;
    bool accepted;
    uint8_t dlSettings;
    std::vector<uint8_t> cfList;  // empty: a 17-byte accept
  } cases[] = {
      {"EU868 with five channels", {RegionId::kEU868, 0, {867100000, 867300000, 867500000, 867700000, 867900000}, 0},
       "868.1", "SF12BW125", true, 0x00, Hex("184F84 E85684 B85E84 886684 586E84 00")},
      {"EU868, RX1 offset 2, one channel", {RegionId::kEU868, 0, {867100000}, 2}, "868.3", "SF9BW125", true, 0x20,
       Hex("184F84 000000 000000 000000 000000 00")},
      {"EU868 without channels", {RegionId::kEU868, 0, {}, 0}, "868.5", "SF7BW125", true, 0x00, {}},
      {"US915 sub-band 2, channel 8", {RegionId::kUS915, 2, {}, 0}, "903.9", "SF10BW125", true, 0x08, {}},
      {"AS923, RX1 offset 1", {RegionId::kAS923, 0, {}, 1}, "923.2", "SF10BW125", true, 0x12, {}},
      {"US915 sub-band 2, heard on channel 0", {RegionId::kUS915, 2, {}, 0}, "902.3", "SF10BW125", false, 0, {}},
      {"EU868, a channel the plan lacks", {RegionId::kEU868, 0, {}, 0}, "867.1", "SF7BW125", false, 0, {}},
      {"US915, a downlink rate", {RegionId::kUS915, 2, {}, 0}, "903.9", "SF10BW500", false, 0, {}},
  };
  AddKnownDevice();
  uint16_t nonce = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The plan is stored in settings before the join; ReadPlan must accept it, and its problem
    // text is printed if not.
    WritePlan(settings, c.plan);
    ASSERT_TRUE(ReadPlan(settings).problem.empty()) << ReadPlan(settings).problem;
    scheduler.DeleteAll();
    // The frequency is set apart from Meta, which takes no frequency; it is what puts a request on
    // or off the plan.
    RadioMetadata heard = Meta("-90", "7.5", c.datr);
    RadioMetadata::SetText(heard.freq, c.freq);
    // Each refused row must raise the off-plan refusal count by exactly one, and an accepted row
    // must leave it alone.
    const uint64_t offPlanBefore = metrics.Refused(Refusal::kOffPlan);
    auto device = Join(gatewayA, heard, RequestWithNonce(nonce++));
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->m_Accepted, c.accepted ? 1 : 0);
    EXPECT_EQ(metrics.Refused(Refusal::kOffPlan), offPlanBefore + (c.accepted ? 0 : 1));
    if (!c.accepted) continue;
    // 17 bytes without a CFList, 33 with one: the MHDR plus one or two 16-byte blocks.
    const int length = 17 + static_cast<int>(c.cfList.size());
    ASSERT_EQ(device->m_TxLength, length);
    // As the device reads it: every block after the MHDR transformed back.
    AesKeySchedule schedule;
    ASSERT_EQ(AesExpandKey(kAppKey.data(), 16, schedule), kAesOk);
    std::vector<uint8_t> plain(static_cast<size_t>(length));
    plain[0] = device->m_TxFrame[0];
    // Each 16-byte block after the MHDR is transformed on its own, at offsets 1 and, for a 33-byte
    // accept, 17.
    for (int at = 1; at < length; at += 16) AesEncryptBlock(device->m_TxFrame + at, plain.data() + at, schedule);
    EXPECT_EQ(plain[11], c.dlSettings);
    EXPECT_EQ(Bytes(plain.data() + 13, c.cfList.size()), c.cfList);
    // The MIC sits in the last four bytes and covers everything before them, CFList included.
    EXPECT_EQ(Le32(plain.data() + length - 4), ComputeJoinMic(plain.data(), static_cast<size_t>(length - 4), kAppKey.data()));
  }
  // Clears the plan from settings so later tests run without one.
  ClearPlan(settings);
}

}  // namespace
}  // namespace quorvex
