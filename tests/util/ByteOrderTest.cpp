#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "util/ByteOrder.h"

namespace quorvex {
namespace {

// Every width, with the bytes as they stand in a frame, written out by hand.
struct Case {
  int width;  // in bytes
  uint64_t value;
  std::vector<uint8_t> bytes;
};

const Case kCases[] = {
    {2, 0x0000, {0x00, 0x00}},
    {2, 0x1234, {0x34, 0x12}},
    {2, 0x8001, {0x01, 0x80}},
    {2, 0xFFFF, {0xFF, 0xFF}},
    {3, 0x000000, {0x00, 0x00, 0x00}},
    {3, 0x010203, {0x03, 0x02, 0x01}},
    {3, 0x800001, {0x01, 0x00, 0x80}},
    {3, 0xFFFFFF, {0xFF, 0xFF, 0xFF}},
    {4, 0x00000000, {0x00, 0x00, 0x00, 0x00}},
    {4, 0x01020304, {0x04, 0x03, 0x02, 0x01}},
    {4, 0x26011BDA, {0xDA, 0x1B, 0x01, 0x26}},
    {4, 0x000000FF, {0xFF, 0x00, 0x00, 0x00}},
    {4, 0x80000000, {0x00, 0x00, 0x00, 0x80}},
    {4, 0xFFFFFFFF, {0xFF, 0xFF, 0xFF, 0xFF}},
    {8, 0x0000000000000000, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
    {8, 0x0102030405060708, {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01}},
    {8, 0x8000000000000001, {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80}},
    {8, 0xFFFFFFFFFFFFFFFF, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
};

void Put(int width, uint8_t* out, uint64_t value) {
  switch (width) {
    case 2: return PutLe16(out, static_cast<uint16_t>(value));
    case 3: return PutLe24(out, static_cast<uint32_t>(value));
    case 4: return PutLe32(out, static_cast<uint32_t>(value));
    case 8: return PutLe64(out, value);
  }
  ADD_FAILURE() << "no width " << width;
}

uint64_t Get(int width, const uint8_t* in) {
  switch (width) {
    case 2: return GetLe16(in);
    case 3: return GetLe24(in);
    case 4: return GetLe32(in);
    case 8: return GetLe64(in);
  }
  ADD_FAILURE() << "no width " << width;
  return 0;
}

std::string Hex(const uint8_t* bytes, std::size_t n) {
  std::string text;
  char two[4];
  for (std::size_t i = 0; i < n; ++i) {
    std::snprintf(two, sizeof two, "%02X", bytes[i]);
    text += (i == 0 ? "" : " ") + std::string(two);
  }
  return text;
}

std::string What(const Case& c) {
  char value[32];
  std::snprintf(value, sizeof value, "0x%llX", static_cast<unsigned long long>(c.value));
  return std::to_string(c.width) + " bytes, " + value;
}

// Around the field: bytes a write past either end, or a read of one, would show.
constexpr uint8_t kGuard = 0xEE;
// An odd offset: the field is not aligned for its width.
constexpr std::size_t kAt = 1;

TEST(ByteOrderTest, PutWritesItsBytesLowFirstAndNothingElse) {
  for (const auto& c : kCases) {
    std::vector<uint8_t> buffer(kAt + c.bytes.size() + 2, kGuard);
    Put(c.width, buffer.data() + kAt, c.value);

    std::vector<uint8_t> expected(buffer.size(), kGuard);
    std::copy(c.bytes.begin(), c.bytes.end(), expected.begin() + kAt);
    EXPECT_EQ(Hex(buffer.data(), buffer.size()), Hex(expected.data(), expected.size())) << What(c);
  }
}

TEST(ByteOrderTest, GetReadsOnlyItsBytes) {
  for (const auto& c : kCases) {
    std::vector<uint8_t> buffer(kAt + c.bytes.size() + 2, kGuard);
    std::copy(c.bytes.begin(), c.bytes.end(), buffer.begin() + kAt);
    EXPECT_EQ(Get(c.width, buffer.data() + kAt), c.value) << What(c);
  }
}

// A 24-bit field (AppNonce, NetID) is cut from a wider value: the top byte
// is not written, not even past the field.
TEST(ByteOrderTest, Put24DropsTheTopByte) {
  uint8_t buffer[5] = {kGuard, kGuard, kGuard, kGuard, kGuard};
  PutLe24(buffer + 1, 0xAB123456);
  EXPECT_EQ(Hex(buffer, sizeof buffer), "EE 56 34 12 EE");
}

// Usable where a constant is needed (a frame layout known when compiling);
// checked by the compiler, so there is no test to run.
constexpr uint8_t kConstantBytes[] = {0x04, 0x03, 0x02, 0x01, 0x06, 0x05, 0x08, 0x07};
static_assert(GetLe16(kConstantBytes) == 0x0304);
static_assert(GetLe24(kConstantBytes) == 0x020304);
static_assert(GetLe32(kConstantBytes) == 0x01020304);
static_assert(GetLe64(kConstantBytes) == 0x0708050601020304);
static_assert([] {
  uint8_t out[4] = {};
  PutLe32(out, 0xA1B2C3D4);
  return out[0] == 0xD4 && out[1] == 0xC3 && out[2] == 0xB2 && out[3] == 0xA1;
}());

}  // namespace
}  // namespace quorvex
