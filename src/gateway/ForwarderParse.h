// What a packet forwarder's datagram says, as CJSonIFace2x::SetUdpRxParse
// reads it (the header, then the "rxpk", "stat" or "txpk_ack" JSON), and how
// its JSON may appear in a trace line.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace quorvex {

// Outcome of CJSonIFace2x::SetUdpRxParse. All fields are zero/empty before
// each parse.
struct RxParseResult {
  int32_t kind = 0;     // 0 status report or PULL_DATA, 1 radio packets ("rxpk"), 2 TX_ACK
  int32_t pull = 0;     // 1 for PULL_DATA
  int32_t txOk = 0;     // TX_ACK only: 1 when the gateway accepted the frame for transmission
  std::string txError;  // TX_ACK only, on failure: first kTxErrorMax characters of the error
  std::string txWarn;   // TX_ACK only, on success: the gateway's warning ("TX_POWER"), if any
};

// Packet-forwarder JSON as a trace line may show it: the value of every
// "data" member (a device's frame in Base64) replaced by its length, as
// "<24 characters>". Frames and the keys that sign them never reach a log.
std::string WithoutFrameData(std::string_view json);

}  // namespace quorvex
