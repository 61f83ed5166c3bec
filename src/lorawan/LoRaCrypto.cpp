/*
 * Implements the LoRaWAN cryptography on 16-byte keys: MICs from an AES-CMAC tag, the counter-mode
 * payload cipher, session-key derivation and the join-accept transform. The data MIC and the
 * payload cipher share one block layout and differ only in the tag byte and byte 15.
 */
#include "lorawan/LoRaCrypto.h"

#include <algorithm>
#include <cstring>

#include "lorawan/Aes.h"
#include "lorawan/Cmac.h"
#include "util/ByteOrder.h"

namespace quorvex {
namespace {

// The MIC is the first four bytes of the CMAC tag, read as they go on air.
uint32_t MicFromTag(const uint8_t* tag) { return GetLe32(tag); }

// The common layout of B0 and the Ai blocks: tag byte, direction, DevAddr and
// frame counter; byte 15 is left for the caller.
void FrameBlock(uint8_t* block, uint8_t first, uint8_t direction, uint32_t devAddr, uint32_t frameCounter) {
  std::memset(block, 0, kAesBlockSize);
  block[0] = first;
  block[5] = direction;
  PutLe32(block + 6, devAddr);
  PutLe32(block + 10, frameCounter);
}

}  // namespace

uint32_t ComputeDataMic(const uint8_t* message, std::size_t length, const uint8_t* key,
                        uint32_t devAddr, uint8_t direction, uint32_t frameCounter) {
  uint8_t b0[kAesBlockSize];
  FrameBlock(b0, 0x49, direction, devAddr, frameCounter);
  // Byte 15 of B0 is the length of the covered message, so the tag depends on its size as well as
  // its bytes.
  b0[15] = static_cast<uint8_t>(length);

  CmacState state;
  CmacInit(state);
  CmacSetKey(state, key);
  CmacUpdate(state, b0, sizeof b0);
  CmacUpdate(state, message, length);
  uint8_t tag[kCmacTagSize];
  CmacFinal(state, tag);
  return MicFromTag(tag);
}

uint32_t ComputeJoinMic(const uint8_t* message, std::size_t length, const uint8_t* key) {
  CmacState state;
  CmacInit(state);
  CmacSetKey(state, key);
  CmacUpdate(state, message, length);
  uint8_t tag[kCmacTagSize];
  CmacFinal(state, tag);
  return MicFromTag(tag);
}

void CipherPayload(const uint8_t* payload, uint16_t length, const uint8_t* key, uint32_t devAddr,
                   uint8_t direction, uint32_t frameCounter, uint8_t* out) {
  // An empty payload writes nothing and skips the key expansion.
  if (length == 0) return;
  AesKeySchedule schedule;
  AesExpandKey(key, kLoRaKeySize, schedule);

  uint8_t a[kAesBlockSize];
  FrameBlock(a, 0x01, direction, devAddr, frameCounter);
  uint8_t s[kAesBlockSize] = {};
  std::size_t done = 0;
  // The counter starts at 1; a 40-byte payload uses blocks 1, 2 and 3, the last XORing only 8
  // bytes of its keystream.
  for (unsigned i = 1; done < length; ++i) {
    a[15] = static_cast<uint8_t>(i);  // the block counter is one byte on air
    AesEncryptBlock(a, s, schedule);
    const std::size_t n = std::min<std::size_t>(kAesBlockSize, length - done);
    for (std::size_t j = 0; j < n; ++j) out[done + j] = static_cast<uint8_t>(payload[done + j] ^ s[j]);
    done += n;
  }
}

void DeriveSessionKeys(const uint8_t* appKey, const uint8_t* appNonceNetId, uint16_t devNonce,
                       uint8_t* nwkSKey, uint8_t* appSKey) {
  AesKeySchedule schedule;
  AesExpandKey(appKey, kLoRaKeySize, schedule);

  // Bytes 1 to 6 take AppNonce and NetID, 7 and 8 the DevNonce, the rest stay zero; only byte 0
  // differs between the two keys.
  uint8_t block[kAesBlockSize] = {};
  std::memcpy(block + 1, appNonceNetId, 6);
  PutLe16(block + 7, devNonce);

  block[0] = 0x01;
  AesEncryptBlock(block, nwkSKey, schedule);
  block[0] = 0x02;
  AesEncryptBlock(block, appSKey, schedule);
}

bool EncryptJoinAccept(const uint8_t* in, std::size_t length, const uint8_t* appKey, uint8_t* out) {
  // Only whole blocks are handled: 16 bytes for an accept without CFList, 32 with one; otherwise
  // false and nothing written.
  if (length % kAesBlockSize != 0) return false;
  AesKeySchedule schedule;
  AesExpandKey(appKey, kLoRaKeySize, schedule);
  for (std::size_t off = 0; off < length; off += kAesBlockSize) {
    // AES decryption, as LoRaWAN prescribes for the join accept, so the device undoes it with
    // encryption alone.
    AesDecryptBlock(in + off, out + off, schedule);
  }
  return true;
}

}  // namespace quorvex
