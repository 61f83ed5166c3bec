// The message type of a LoRaWAN frame: the top three bits of its MHDR. It
// lives on this floor because the device record carries the type of the
// frame in hand and of the answer built for it.
//
// The number is the one on the air; it leaves the type only where it meets a
// wire byte or a trace text, through MTypeNumber.
#pragma once
#include <cstdint>

namespace quorvex {

enum class MType : uint8_t {
  kJoinRequest = 0,
  kJoinAccept = 1,
  kUnconfirmedUp = 2,
  kUnconfirmedDown = 3,
  kConfirmedUp = 4,
  kConfirmedDown = 5,
  kRfu = 6,
  kProprietary = 7,
};

// The message type of an MHDR byte; every byte names one of the eight.
constexpr MType MTypeOf(uint8_t mhdr) { return static_cast<MType>(mhdr >> 5); }

// The number of `type` (0..7), as traces print it.
constexpr uint8_t MTypeNumber(MType type) { return static_cast<uint8_t>(type); }

// The MHDR byte of a frame of `type` with major version 0 (the only one).
constexpr uint8_t MhdrOf(MType type) { return static_cast<uint8_t>(MTypeNumber(type) << 5); }

}  // namespace quorvex
