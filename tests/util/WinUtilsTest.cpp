/*
 * Tests the CWinUtils helpers for hex, base64, paths and local time against tables of expected
 * bytes and text. Each destination is pre-filled with guard bytes, so any write beyond the
 * requested length shows up. HexToBytes runs as a parameterised suite over kHexCases, alongside
 * separate checks of refused and largest lengths. BytesToHex output is parsed back through
 * HexToBytes, and base64 output is decoded with CBase64 to close each round trip.
 */
#include "util/WinUtils.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "util/Base64.h"

namespace quorvex {
namespace {

using Bytes = std::vector<uint8_t>;

// ---- HexToBytes ------------------------------------------------------------

struct HexCase {
  const char* text;
  int length;
  bool reverse;
  Bytes expected;  // all `length` destination bytes
  // The count HexToBytes returns: the whole bytes filled from the text, or 0 when it refuses.
  int result;
};

// Separators ('-', ':', ',', spaces, tabs) and 0x prefixes are skipped. Digits past length × 2 are
// not read. A trailing odd digit fills the low half of the next byte without being counted, and
// with reverse it is dropped. On a bad digit or empty text, all requested bytes become 0.
const HexCase kHexCases[] = {
    {"00-11-22-33-44-55-66-77", 8, false, {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77}, 8},
    {"0x0011223344556677", 8, false, {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77}, 8},
    {"aa:bb:cc", 3, false, {0xAA, 0xBB, 0xCC}, 3},
    {"0xaa, 0Xbb\t0xCc", 3, false, {0xAA, 0xBB, 0xCC}, 3},
    {"1234", 2, true, {0x34, 0x12}, 2},
    {"12345", 2, false, {0x12, 0x34}, 2},
    {"12345G", 2, false, {0x12, 0x34}, 2},  // text beyond the request is not looked at
    {"ABC", 2, false, {0xAB, 0x0C}, 1},     // odd digit: low half of the next byte
    {"ABC", 2, true, {0xAB, 0x00}, 1},
    {"1234", 4, true, {0x34, 0x12, 0x00, 0x00}, 2},
    {"70B3D57ED00000DC", 8, true, {0xDC, 0x00, 0x00, 0xD0, 0x7E, 0xD5, 0xB3, 0x70}, 8},  // EUI on air
    {"12G4", 2, false, {0x00, 0x00}, 0},
    {"1234 zz", 4, false, {0, 0, 0, 0}, 0},
    {"", 4, false, {0, 0, 0, 0}, 0},
    {"12", 0, false, {}, 0},
};

class HexToBytesTest : public ::testing::TestWithParam<HexCase> {};

TEST_P(HexToBytesTest, ParsesIntoExactlyTheRequestedBytes) {
  const HexCase& c = GetParam();
  // Pre-filled, with a guard byte after the destination.
  Bytes buffer(static_cast<std::size_t>(c.length) + 1, 0xEE);
  EXPECT_EQ(CWinUtils::HexToBytes(c.text, buffer.data(), c.length, c.reverse), c.result);
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + c.length), c.expected);
  EXPECT_EQ(buffer.back(), 0xEE);
}

INSTANTIATE_TEST_SUITE_P(Table, HexToBytesTest, ::testing::ValuesIn(kHexCases));

// Lengths of 1024 and above, and negative ones, return 0 in both directions and leave all 6000
// bytes at 0xEE; a null destination also returns 0.
TEST(HexToBytesBoundsTest, LengthsOutsideTheWorkAreaAreRefusedWithoutWriting) {
  const std::string text(5000, 'A');
  Bytes buffer(6000, 0xEE);
  for (int length : {1024, 1025, 5000, -1, std::numeric_limits<int>::min()}) {
    SCOPED_TRACE(length);
    EXPECT_EQ(CWinUtils::HexToBytes(text, buffer.data(), length, false), 0);
    EXPECT_EQ(CWinUtils::HexToBytes(text, buffer.data(), length, true), 0);
    EXPECT_EQ(buffer, Bytes(6000, 0xEE));
  }
  EXPECT_EQ(CWinUtils::HexToBytes("1234", nullptr, 2, false), 0);
}

TEST(HexToBytesBoundsTest, LargestRequestAndOverlongTextStayInBounds) {
  const std::string text(100000, 'F');  // far more digits than the work area holds
  for (bool reverse : {false, true}) {
    Bytes buffer(1024, 0xEE);
    // 1023 is accepted: 100000 'F' digits fill exactly 1023 bytes with 0xFF, leaving the guard
    // after them untouched.
    EXPECT_EQ(CWinUtils::HexToBytes(text, buffer.data(), 1023, reverse), 1023);
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 1023), Bytes(1023, 0xFF));
    EXPECT_EQ(buffer[1023], 0xEE);
  }
}

// ---- BytesToHex ------------------------------------------------------------

TEST(BytesToHexTest, SeparatorsAndCounts) {
  const uint8_t bytes[] = {0x01, 0xAB, 0x0F};
  struct {
    char separator;
    int count;
    const char* text;
  } cases[] = {
      {'-', 2, "01-AB"}, {0, 2, "01AB"}, {' ', 3, "01 AB 0F"}, {'-', 1, "01"}, {'-', 0, ""}, {'-', -3, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CWinUtils::BytesToHex(bytes, c.separator, c.count), c.text);
  }
  // A null source gives empty text even with a count of 4.
  EXPECT_EQ(CWinUtils::BytesToHex(nullptr, 0, 4), "");
}

TEST(BytesToHexTest, RoundTripsThroughHexToBytesForEveryByteValue) {
  Bytes all(256);
  for (int i = 0; i < 256; ++i) all[static_cast<std::size_t>(i)] = static_cast<uint8_t>(i);
  // The separators include '\0' (none), so HexToBytes must read back every style BytesToHex writes
  // and return all 256 bytes.
  for (char separator : {'\0', ' ', '-', ':'}) {
    const std::string text = CWinUtils::BytesToHex(all.data(), separator, 256);
    Bytes back(256);
    ASSERT_EQ(CWinUtils::HexToBytes(text, back.data(), 256, false), 256);
    EXPECT_EQ(back, all);
  }
}

// ---- EncodeBase64InPlace ---------------------------------------------------

TEST(EncodeBase64InPlaceTest, ReplacesTheBytesWithTheirText) {
  struct {
    const char* bytes;
    const char* text;
  } cases[] = {{"abc", "YWJj"}, {"ab", "YWI="}, {"a", "YQ=="}, {"foobar", "Zm9vYmFy"}};
  for (const auto& c : cases) {
    const std::string text = c.text;
    std::array<char, 16> buffer{};
    buffer.fill('#');
    std::memcpy(buffer.data(), c.bytes, std::strlen(c.bytes));
    // The capacity is exactly the text length plus its NUL, the smallest that should succeed; the
    // '#' filling shows any write beyond that.
    const int n = CWinUtils::EncodeBase64InPlace(reinterpret_cast<uint8_t*>(buffer.data()),
                                                 static_cast<int>(std::strlen(c.bytes)), text.size() + 1);
    ASSERT_EQ(n, static_cast<int>(text.size()));
    EXPECT_EQ(std::string(buffer.data()), text);  // NUL-terminated
    EXPECT_EQ(buffer[text.size() + 1], '#');      // nothing beyond the NUL
  }
}

TEST(EncodeBase64InPlaceTest, EmptyAndRefusedCases) {
  uint8_t buffer[8] = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'};
  // A count of 0 returns 0 and still writes the terminating NUL at buffer[0].
  EXPECT_EQ(CWinUtils::EncodeBase64InPlace(buffer, 0, sizeof buffer), 0);
  EXPECT_EQ(buffer[0], 0);

  uint8_t abc[4] = {'a', 'b', 'c', '#'};
  EXPECT_EQ(CWinUtils::EncodeBase64InPlace(abc, 3, 4), -1);  // "YWJj" needs 5 with its NUL
  EXPECT_EQ(std::string(reinterpret_cast<char*>(abc), 4), "abc#");
  EXPECT_EQ(CWinUtils::EncodeBase64InPlace(abc, -1, 4), -1);
  EXPECT_EQ(CWinUtils::EncodeBase64InPlace(nullptr, 3, 100), -1);
}

TEST(EncodeBase64InPlaceTest, DecodesBackForEveryLengthUpTo30) {
  for (int count = 1; count <= 30; ++count) {
    Bytes original(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) original[static_cast<std::size_t>(i)] = static_cast<uint8_t>(i * 37 + 200);
    Bytes buffer(64, 0);
    std::copy(original.begin(), original.end(), buffer.begin());
    const int n = CWinUtils::EncodeBase64InPlace(buffer.data(), count, buffer.size());
    // Four characters per started group of three bytes: a count of 4 gives 8, and 30 gives 40; the
    // bytes i × 37 + 200 wrap as uint8, so i = 2 gives 18.
    ASSERT_EQ(n, (count + 2) / 3 * 4);
    CBase64 codec;
    ASSERT_TRUE(codec.SetData(buffer.data(), static_cast<uint32_t>(n)));
    ASSERT_TRUE(codec.Decode());
    EXPECT_EQ(Bytes(codec.GetOutput(), codec.GetOutput() + codec.GetOutputLength()), original);
  }
}

// ---- Paths -----------------------------------------------------------------

TEST(ModulePathTest, NamesFilesBesideTheRunningExecutable) {
  const std::string dir = CWinUtils::GetModulePath();
  ASSERT_FALSE(dir.empty());
  // Without a name the result is the executable's folder, absolute and without a trailing slash;
  // with a name it is that folder plus "/name".
  EXPECT_EQ(dir.front(), '/');
  EXPECT_NE(dir.back(), '/');
  // This test runs inside the executable test_util.
  EXPECT_EQ(CWinUtils::GetModulePath("test_util"), dir + "/test_util");
  EXPECT_TRUE(std::filesystem::equivalent(CWinUtils::GetModulePath("test_util"), "/proc/self/exe"));
  EXPECT_EQ(CWinUtils::GetImagesPath(), dir + "/Images");
}

}  // namespace
}  // namespace quorvex

namespace quorvex {
namespace {

TEST(WinUtilsLocalTimeTest, FormatsLocalTimeAndRefusesWhatDoesNotFit) {
  const time_t when = 1700000000;  // 2023-11-14 22:13:20 UTC
  std::tm local{};
  ASSERT_NE(localtime_r(&when, &local), nullptr);
  char expected[64];
  strftime(expected, sizeof expected, "%Y-%m-%d  %H:%M", &local);
  // The expected text comes from localtime_r and strftime with the same format, so the test holds
  // in any time zone.
  EXPECT_EQ(CWinUtils::LocalTimeText("%Y-%m-%d  %H:%M", when), expected);
  EXPECT_EQ(CWinUtils::LocalTimeText("%%", when), "%");
  EXPECT_EQ(CWinUtils::LocalTimeText(std::string(200, 'x').c_str(), when), "") << "longer than the buffer";
  // A null format returns empty text.
  EXPECT_EQ(CWinUtils::LocalTimeText(nullptr, when), "");
}

}  // namespace
}  // namespace quorvex
