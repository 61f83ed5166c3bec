// Little-endian integers in byte buffers: the order of every multi-byte field
// on air (DevAddr, FCnt, DevNonce, AppNonce, NetID, MIC, DeviceTime seconds)
// and of the words in the settings file. The one place that knows the order,
// so that a frame built here and a frame parsed here cannot disagree.
//
// Contract for all of them:
//  - PutLeN writes exactly N/8 bytes at `out`, least significant byte first;
//    GetLeN reads exactly N/8 bytes at `in` the same way round.
//  - The caller guarantees that the bytes exist; nothing is checked.
//  - No alignment is needed and the host's own byte order does not matter.
//  - PutLe24 writes the low 24 bits of `value` and ignores the top byte;
//    GetLe24 returns a value below 2^24.
// Nothing is kept: the pointers are used only during the call.
#pragma once
#include <cstdint>

namespace quorvex {

namespace byte_order_detail {

template <int Bytes>
constexpr void PutLe(uint8_t* out, uint64_t value) {
  for (int i = 0; i < Bytes; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

template <int Bytes>
constexpr uint64_t GetLe(const uint8_t* in) {
  uint64_t value = 0;
  for (int i = 0; i < Bytes; ++i) value |= static_cast<uint64_t>(in[i]) << (8 * i);
  return value;
}

}  // namespace byte_order_detail

constexpr void PutLe16(uint8_t* out, uint16_t value) { byte_order_detail::PutLe<2>(out, value); }
constexpr void PutLe24(uint8_t* out, uint32_t value) { byte_order_detail::PutLe<3>(out, value); }
constexpr void PutLe32(uint8_t* out, uint32_t value) { byte_order_detail::PutLe<4>(out, value); }
constexpr void PutLe64(uint8_t* out, uint64_t value) { byte_order_detail::PutLe<8>(out, value); }

constexpr uint16_t GetLe16(const uint8_t* in) { return static_cast<uint16_t>(byte_order_detail::GetLe<2>(in)); }
constexpr uint32_t GetLe24(const uint8_t* in) { return static_cast<uint32_t>(byte_order_detail::GetLe<3>(in)); }
constexpr uint32_t GetLe32(const uint8_t* in) { return static_cast<uint32_t>(byte_order_detail::GetLe<4>(in)); }
constexpr uint64_t GetLe64(const uint8_t* in) { return byte_order_detail::GetLe<8>(in); }

}  // namespace quorvex
