// What a packet forwarder's datagram says, as CJSonIFace2x::SetUdpRxParse
// reads it (the header, then the "rxpk", "stat" or "txpk_ack" JSON), and how
// its JSON may appear in a trace line.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace quorvex {

// What a packet-forwarder datagram the server takes is.
enum class DatagramKind : uint8_t {
  kPushStatus,  // PUSH_DATA without radio packets: a status report ("stat") or nothing the server uses
  kPushRxpk,    // PUSH_DATA with radio packets ("rxpk") and no "stat"
  kPullData,    // PULL_DATA: the gateway's downlink address and keep-alive
  kTxAck,       // TX_ACK: the gateway's report on a frame sent to it
};

// Outcome of CJSonIFace2x::SetUdpRxParse. All fields are zero/empty (kind
// kPushStatus) before each parse.
struct RxParseResult {
  DatagramKind kind = DatagramKind::kPushStatus;
  int32_t txOk = 0;     // TX_ACK only: 1 when the gateway accepted the frame for transmission
  std::string txError;  // TX_ACK only, on failure: first kTxErrorMax characters of the error
  std::string txWarn;   // TX_ACK only, on success: the gateway's warning ("TX_POWER"), if any
};

// Packet-forwarder JSON as a trace line may show it: the value of every
// "data" member (a device's frame in Base64) replaced by its length, as
// "<24 characters>". Frames and the keys that sign them never reach a log.
std::string WithoutFrameData(std::string_view json);

}  // namespace quorvex
