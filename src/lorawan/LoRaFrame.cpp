/*
 * Turns raw uplink bytes into JoinRequestFrame or DataUplinkFrame values and gives each FrameError
 * a readable text. Each parser checks the length and the MHDR's MType first. On failure it returns
 * a frame from Failed; otherwise it reads fields at fixed offsets with the little-endian helpers.
 * The spans in the result refer into the caller's bytes. FrameBytes turns a pointer and int length
 * into the span the parsers take.
 */
#include "lorawan/LoRaFrame.h"

#include <cstddef>

#include "util/ByteOrder.h"

namespace quorvex {

namespace {

// An EUI travels least significant byte first; the server keeps it the other way round.
void ReadEui(std::span<const uint8_t> bytes, std::size_t at, uint8_t (&eui)[8]) {
  // Wire byte at+0 lands in eui[7] and wire byte at+7 in eui[0].
  for (std::size_t i = 0; i < 8; ++i) eui[i] = bytes[at + 7 - i];
}

// Only error is set, so Ok() is false and every other field keeps its zero default or empty span.
template <typename Frame>
Frame Failed(FrameError error) {
  Frame frame;
  frame.error = error;
  return frame;
}

}  // namespace

const char* FrameErrorText(FrameError error) {
  switch (error) {
    case FrameError::kOk:
      return "ok";
    case FrameError::kWrongMType:
      return "wrong message type";
    case FrameError::kJoinLength:
      return "join request is not 23 bytes";
    case FrameError::kTooShort:
      return "data frame shorter than 12 bytes";
    case FrameError::kTooLong:
      return "frame longer than 255 bytes";
    case FrameError::kFOptsOverrun:
      return "FOpts longer than the frame";
  }
  // Reached only for a value outside the listed enumerators, such as an integer cast to
  // FrameError.
  return "unknown error";
}

std::span<const uint8_t> FrameBytes(const uint8_t* frame, int length) {
  // An empty span makes ParseJoinRequest report kJoinLength and ParseDataUplink kTooShort.
  if (frame == nullptr || length < 1) return {};
  return {frame, static_cast<std::size_t>(length)};
}

JoinRequestFrame ParseJoinRequest(std::span<const uint8_t> frame) {
  if (frame.size() != kJoinRequestLength) return Failed<JoinRequestFrame>(FrameError::kJoinLength);
  if (MTypeOf(frame[0]) != MType::kJoinRequest) return Failed<JoinRequestFrame>(FrameError::kWrongMType);
  JoinRequestFrame out;
  out.mhdr = frame[0];
  ReadEui(frame, 1, out.appEui);
  ReadEui(frame, 9, out.devEui);
  // Offsets follow from 1 MHDR + 8 AppEUI + 8 DevEUI + 2 DevNonce + 4 MIC = 23, so the MIC starts
  // at 19.
  out.devNonce = GetLe16(frame.data() + 17);
  out.mic = GetLe32(frame.data() + 19);
  out.signedPart = frame.first(19);
  return out;
}

DataUplinkFrame ParseDataUplink(std::span<const uint8_t> frame) {
  const std::size_t n = frame.size();
  if (n < kDataFrameMinLength) return Failed<DataUplinkFrame>(FrameError::kTooShort);
  if (n > kMaxPhyPayloadLength) return Failed<DataUplinkFrame>(FrameError::kTooLong);
  const MType mtype = MTypeOf(frame[0]);
  if (mtype != MType::kUnconfirmedUp && mtype != MType::kConfirmedUp)
    return Failed<DataUplinkFrame>(FrameError::kWrongMType);

  DataUplinkFrame out;
  out.mhdr = frame[0];
  out.devAddr = GetLe32(frame.data() + 1);
  out.fctrl = frame[5];
  out.fcnt = GetLe16(frame.data() + 6);
  // Example: a 12-byte frame with FOptsLen 0 gives micAt 8 and fportAt 8, so it has no FPort; 13
  // bytes give fport = frame[8] and an empty payload.
  const std::size_t micAt = n - kMicLength;
  const std::size_t foptsAt = 8;
  const std::size_t fportAt = foptsAt + out.FOptsLen();
  // FOptsLen can reach 15: a 12-byte frame with FOptsLen 1 gives fportAt 9 > micAt 8 and fails
  // here.
  if (fportAt > micAt) return Failed<DataUplinkFrame>(FrameError::kFOptsOverrun);

  out.fopts = frame.subspan(foptsAt, out.FOptsLen());
  // When fportAt equals micAt, hasFPort stays false, fport 0 and frmPayload empty.
  if (fportAt < micAt) {
    out.hasFPort = true;
    out.fport = frame[fportAt];
    out.frmPayload = frame.subspan(fportAt + 1, micAt - fportAt - 1);
  }
  out.mic = GetLe32(frame.data() + micAt);
  out.signedPart = frame.first(micAt);
  return out;
}

}  // namespace quorvex
