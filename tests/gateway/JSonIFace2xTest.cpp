/*
 * Tests the gateway-side JSON interface: datagram headers and classification, the text forms of
 * JSON values, the radio metadata taken from the first "rxpk" element, the styled downlink text,
 * the parsing of application-server answers, and the trace lines written along the way. Datagram()
 * builds a UDP datagram, and Parse() passes it to SetUdpRxParse, whose result and member state
 * (m_Result, m_RootName, m_Root, the tokens and m_GatewayEui) the tests then inspect. Each TEST_F
 * makes its own CJSonIFace2x, so no parser state carries from one test to the next. Tests that
 * read trace output call FlushTrace before and after capturing stderr, because lines are written
 * by a separate writer thread.
 */
#include "gateway/JSonIFace2x.h"

#include <gtest/gtest.h>

#include <climits>
#include <clocale>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include <json/writer.h>

#include "platform/Trace.h"

namespace quorvex {
namespace {

using Bytes = std::vector<uint8_t>;

// The eight EUI bytes written at offsets 4 to 11 of every datagram; the tests expect m_GatewayEui
// to be these bytes read in the order written.
constexpr uint8_t kEui[8] = {0xAA, 0x55, 0x5A, 0x00, 0x00, 0x00, 0x01, 0x01};

// A datagram of exactly header + text bytes (no NUL after the text), so a
// read past its end is caught by the sanitizers.
Bytes Datagram(uint8_t id, std::string_view json, uint8_t version = 2, uint8_t tokHi = 0x12,
               uint8_t tokLo = 0x34) {
  // Sized exactly, so the memcpy of the EUI at offset 4 needs kHeaderSize to be at least 12, and
  // the JSON text starts right after the header.
  Bytes d(CJSonIFace2x::kHeaderSize + json.size());
  // Byte 0 is the protocol version, bytes 1 and 2 the token, and byte 3 the datagram identifier
  // that selects PUSH_DATA, PULL_DATA, TX_ACK and so on.
  d[0] = version;
  d[1] = tokHi;
  d[2] = tokLo;
  d[3] = id;
  std::memcpy(d.data() + 4, kEui, sizeof kEui);
  // An empty text skips the copy, which gives a header-only datagram such as PULL_DATA or an empty
  // TX_ACK.
  if (!json.empty()) std::memcpy(d.data() + CJSonIFace2x::kHeaderSize, json.data(), json.size());
  return d;
}

std::optional<RxParseResult> Parse(CJSonIFace2x& json, const Bytes& d) {
  return json.SetUdpRxParse("10.0.0.7", d.data(), d.size());
}

class JSonIFace2xTest : public ::testing::Test {
 protected:
  // Keep our trace lines away from any console program on this machine.
  static void SetUpTestSuite() {
    // Appending the process id gives each test run its own console name, so runs at the same time
    // do not share one console.
    trace_testing::UseConsoleName("quorvex-json-test-" + std::to_string(getpid()));
  }
};

// ---- Text forms -------------------------------------------------------------

struct TextCase {
  const char* json;      // the value as written in the document
  bool present;          // has a text at all
  const char* expected;  // its text
};

// Each value is tested both as a plain member and as a field of the first "rxpk" element. Integers
// that fit signed or unsigned 64 bits keep their digits. Anything larger, or written with an
// exponent, becomes a real with 10 significant digits: "18446744073709551616" is one past the
// unsigned range and prints as "1.844674407e+19". Arrays and objects have no text, and null gives
// an empty text.
const TextCase kTextCases[] = {
    {R"("SF7BW125")", true, "SF7BW125"},
    {R"("")", true, ""},
    {R"("868.1")", true, "868.1"},
    {R"("a\u0000b")", true, "a"},  // texts end at a NUL
    {R"("tab\there")", true, "tab\there"},
    {"868.1", true, "868.1"},
    {"-35", true, "-35"},
    {"7", true, "7"},
    {"7.0", true, "7.0"},
    {"-7.25", true, "-7.25"},
    {"0", true, "0"},
    {"3512348611", true, "3512348611"},
    {"9223372036854775807", true, "9223372036854775807"},
    {"-9223372036854775808", true, "-9223372036854775808"},
    {"18446744073709551615", true, "18446744073709551615"},    // fits unsigned 64 bits
    {"18446744073709551616", true, "1.844674407e+19"},          // does not: a real
    {"123456789012345678901234567890", true, "1.23456789e+29"}, // huge integer
    {"1e3", true, "1000.0"},       // an exponent makes it a real
    {"1E3", true, "1000.0"},
    {"1000.5e0", true, "1000.5"},
    {"923", true, "923"},
    {"923.0", true, "923.0"},
    {"12345678901.0", true, "1.23456789e+10"},  // exponent form: no ".0"
    {"1234567890.6", true, "1234567891.0"},     // 10 significant digits
    {"0.0001", true, "0.0001"},
    {"0.00001", true, "1e-05"},
    {"-0.0", true, "-0.0"},
    {"true", true, "true"},
    {"false", true, "false"},
    {"null", true, ""},
    {"[]", false, ""},
    {"[1]", false, ""},
    {"{}", false, ""},
    {R"({"a":1})", false, ""},
};

TEST_F(JSonIFace2xTest, ValueTextFollowsTheTextRules) {
  for (const TextCase& c : kTextCases) {
    SCOPED_TRACE(c.json);
    Json::Value root;
    // The value is wrapped as the member "v" of an object, so the reader sees it in the same place
    // a datagram field would be.
    ASSERT_TRUE(CJSonIFace2x::ParseJson(std::string(R"({"v":)") + c.json + "}", root));

    // The sentinel shows that a value without a text leaves the output untouched, while GetRxField
    // below clears it to "" instead.
    std::string text = "unchanged";
    EXPECT_EQ(CJSonIFace2x::GetValueText(root["v"], text), c.present);
    EXPECT_EQ(text, c.present ? c.expected : "unchanged");

    // The same value as a field of the first "rxpk" element.
    ASSERT_TRUE(CJSonIFace2x::ParseJson(std::string(R"({"rxpk":[{"v":)") + c.json + "}]}", root));
    std::string field = "unchanged";
    // GetRxField returns 1 when the field has a text and 0 otherwise, which is why the bool is
    // mapped to 1 or 0 here.
    EXPECT_EQ(CJSonIFace2x::GetRxField(root["rxpk"], "v", field), c.present ? 1 : 0);
    EXPECT_EQ(field, c.present ? c.expected : "");
  }
}

// Reals are written with 10 significant digits, and ".0" is added when the result has neither a
// point nor an exponent: 923.0 gives "923" and then "923.0", while 1e21 keeps its exponent form
// "1e+21".
TEST_F(JSonIFace2xTest, RealTextHasTenDigitsAndAPoint) {
  const struct {
    double value;
    const char* expected;
  } cases[] = {
      {868.1, "868.1"},     {922.1, "922.1"},     {923.0, "923.0"},   {7.0, "7.0"},
      {0.5, "0.5"},         {-35.0, "-35.0"},     {1e21, "1e+21"},    {1.0 / 3, "0.3333333333"},
      {868.099999999, "868.1"},  // rounded to 10 significant digits
      {4294967296.0, "4294967296.0"},
      {std::numeric_limits<double>::infinity(), "inf.0"},  // the rule, applied literally
  };
  // Infinity prints as "inf", which has no point or exponent, so the same rule turns it into
  // "inf.0".
  for (const auto& c : cases) EXPECT_EQ(CJSonIFace2x::GetRealText(c.value), c.expected) << c.value;
}

TEST_F(JSonIFace2xTest, RealTextIgnoresACommaLocale) {
  // setlocale with a null name only queries the current LC_NUMERIC; a null result falls back to
  // "C" so that restoring always has a name.
  const char* old = std::setlocale(LC_NUMERIC, nullptr);
  const std::string saved = old ? old : "C";
  bool switched = false;
  // Locale names differ between systems, so several spellings are tried and the first one
  // installed is used.
  for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8"})
    if (std::setlocale(LC_NUMERIC, name) != nullptr) {
      switched = true;
      break;
    }
  // Without a decimal-comma locale nothing is checked, because the C locale would pass anyway.
  if (!switched) GTEST_SKIP() << "no locale with a decimal comma installed";
  const std::string a = CJSonIFace2x::GetRealText(868.1);
  const std::string b = CJSonIFace2x::GetRealText(923.0);
  // The locale is restored before the checks, so the remaining tests in this process run with the
  // saved LC_NUMERIC.
  std::setlocale(LC_NUMERIC, saved.c_str());
  EXPECT_EQ(a, "868.1");
  EXPECT_EQ(b, "923.0");
}

// TextToInt skips leading white space, takes an optional sign and as many digits as follow, stops
// at the first other character, and clamps to the int range: "  -12abc" gives -12, "1.9" gives 1,
// and "2147483648" gives INT_MAX. Without digits right after the sign it gives 0.
TEST_F(JSonIFace2xTest, TextToIntReadsLeadingDigitsAndSaturates) {
  const struct {
    const char* text;
    int expected;
  } cases[] = {
      {"0", 0},        {"42", 42},      {"  -12abc", -12},          {"+7", 7},
      {"\t\n 5", 5},   {"1.9", 1},      {"abc", 0},                 {"", 0},
      {"- 5", 0},      {"true", 0},     {"2147483647", INT_MAX},    {"-2147483648", INT_MIN},
      {"2147483648", INT_MAX},          {"99999999999999999999999", INT_MAX},
      {"-99999999999999999999999", INT_MIN},
  };
  for (const auto& c : cases) EXPECT_EQ(CJSonIFace2x::TextToInt(c.text), c.expected) << c.text;
}

// ---- Datagram header ------------------------------------------------------------

TEST_F(JSonIFace2xTest, HeaderFaultsGiveNoResult) {
  // Eleven bytes are one short of the 12 the header needs, so parsing stops before the JSON.
  const Bytes tooShort = {2, 1, 2, 0, 1, 2, 3, 4, 5, 6, 7};  // 11 bytes
  // The version byte is 1, which SetUdpRxParse refuses.
  const Bytes badVersion = Datagram(0, R"({"stat":{}})", 1);
  // Identifiers 1, 3 and 4 are PUSH_ACK, PULL_RESP and PULL_ACK, which a server sends rather than
  // receives, so none of them gives a result.
  const Bytes pushAck = Datagram(1, "");
  const Bytes pullResp = Datagram(3, "");
  const Bytes pullAck = Datagram(4, "");
  for (const Bytes* d : {&tooShort, &badVersion, &pushAck, &pullResp, &pullAck}) {
    CJSonIFace2x json;
    EXPECT_FALSE(Parse(json, *d).has_value());
  }
  CJSonIFace2x json;
  // A null buffer gives no result even when a non-zero length is passed with it.
  EXPECT_FALSE(json.SetUdpRxParse("x", nullptr, 100).has_value());
}

TEST_F(JSonIFace2xTest, PullDataKeepsTokenAndEui) {
  CJSonIFace2x json;
  // PULL_DATA carries no JSON, so a header-only datagram is a full one; the token bytes here
  // differ from the defaults so they can be told apart.
  const auto r = Parse(json, Datagram(2, "", 31, 0xBE, 0xEF));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->kind, DatagramKind::kPullData);
  // The EUI comes from header bytes 4 to 11, read most significant byte first.
  EXPECT_EQ(json.m_GatewayEui, 0xAA555A0000000101ull);
  EXPECT_EQ(json.m_PullToken[0], 0xBE);
  EXPECT_EQ(json.m_PullToken[1], 0xEF);

  // A later PUSH_DATA keeps its token apart and does not disturb the pull one.
  ASSERT_TRUE(Parse(json, Datagram(0, "{}", 2, 0x01, 0x02)).has_value());
  EXPECT_EQ(json.m_PushToken[0], 0x01);
  EXPECT_EQ(json.m_PushToken[1], 0x02);
  EXPECT_EQ(json.m_PullToken[0], 0xBE);
  EXPECT_EQ(json.m_PullToken[1], 0xEF);
  EXPECT_EQ(json.m_Result.kind, DatagramKind::kPushStatus);
}

// Current forwarders answer every PULL_RESP with a report; only a report of
// an error is a failure.
TEST_F(JSonIFace2xTest, TxAckIsAFailureOnlyWhenItReportsAnError) {
  // An empty body, "{}", a txpk_ack without "error", and the error "NONE" all count as success. A
  // warning is reported in txWarn and is not a failure, and a warn of "NONE" is reported as no
  // warning.
  const struct {
    const char* body;
    int ok;
    std::string error, warn;
  } cases[] = {
      {"", 1, "", ""},
      {R"({"txpk_ack":{"error":"NONE"}})", 1, "", ""},
      {R"({"txpk_ack":{}})", 1, "", ""},
      {R"({"txpk_ack":{"error":""}})", 1, "", ""},
      {"{}", 1, "", ""},
      {R"({"txpk_ack":{"warn":"TX_POWER","value":20}})", 1, "", "TX_POWER"},
      {R"({"txpk_ack":{"error":"NONE","warn":"NONE"}})", 1, "", ""},
      {R"({"txpk_ack":{"error":"TOO_LATE"}})", 0, "TOO_LATE", ""},
      {R"({"txpk_ack":{"error":"COLLISION_PACKET"}})", 0, "COLLISION_PACKET", ""},
      {R"({"error":"GPS_UNLOCKED"})", 0, "GPS_UNLOCKED", ""},
      {R"({"txpk_ack":{"error":"AN_ERROR_TEXT_LONGER_THAN_THIRTY_CHARACTERS"}})", 0,
       "AN_ERROR_TEXT_LONGER_THAN_THIRTY_CHARACTERS", ""},
      {R"({"txpk_ack":{"error":7}})", 0, R"({"txpk_ack":{"error":7}})", ""},
      {R"({"txpk_ack":{"error":"TOO_LATE")", 0, R"({"txpk_ack":{"error":"TOO_LATE)", ""},
      {"[1,2]", 0, "[1,2]", ""},
  };
  // When the "error" member is not a text, or the body is not a JSON object, the body itself
  // becomes the error text, cut to 30 characters like any other error.
  for (const auto& c : cases) {
    CJSonIFace2x json;
    auto r = Parse(json, Datagram(5, c.body));
    ASSERT_TRUE(r.has_value()) << c.body;
    EXPECT_EQ(r->kind, DatagramKind::kTxAck) << c.body;
    EXPECT_EQ(r->txOk, c.ok) << c.body;
    // Only the first 30 characters of an error are kept, so the 43-character error text is
    // expected in its shortened form.
    EXPECT_EQ(r->txError, c.error.substr(0, 30)) << c.body;
    EXPECT_EQ(r->txWarn, c.warn) << c.body;
  }
}

TEST_F(JSonIFace2xTest, ParseTracesWhatTheDispatcherReports) {
  // Eleven bytes, each 2, are too short for a header and trigger the size error.
  const Bytes tooShort(11, 2);
  const struct {
    Bytes datagram;
    std::vector<std::string> lines;  // each expected in the trace output
  } cases[] = {
      {tooShort, {"10.0.0.7, CJSonIFace::Parse Rx Size Error \n"}},
      {Datagram(3, ""), {"CJSonIFace::SetUdpRxParse Not Support IO\n"}},
      {Datagram(0, "{}", 1), {"10.0.0.7, CJSonIFace::Parse Rx Version Error 1\n"}},
      {Datagram(0, "[1]"), {"10.0.0.7, CJSonIFace::Parse Rx JSON Error\n"}},
      {Datagram(0, R"({"stat":{}})"), {}},
      {Datagram(2, ""), {}},
      {Datagram(5, ""), {}},
      {Datagram(5, R"({"txpk_ack":{"error":"NONE"}})"), {}},
      {Datagram(5, R"({"txpk_ack":{"warn":"TX_POWER"}})"), {"10.0.0.7, Tx Ack Warning TX_POWER\n"}},
      {Datagram(5, R"({"txpk_ack":{"error":"TOO_LATE"}})"),
       {std::string(66, '=') + "\n", "10.0.0.7, Tx Ack Fail\n",
        "FAIL MSG >>>  {\"txpk_ack\":{\"error\":\"TOO_LATE\"}} \n\n"}},
      {Datagram(0, R"({"rxpk":[]})"),
       {std::string(66, '=') + "\n", "10.0.0.7, Rx Packet Received\n", R"({"rxpk":[]})"
                                                                          "\n"}},
      {Datagram(0, R"({"rxpk":[{"size":4,"data":"AQIDBA=="}]})"), {R"({"rxpk":[{"size":4,"data":"<8 characters>"}]})"}},
  };
  for (const auto& c : cases) {
    CJSonIFace2x json;
    // Flushing before the capture keeps lines from earlier cases out of this one.
    FlushTrace();
    ::testing::internal::CaptureStderr();
    Parse(json, c.datagram);
    FlushTrace();  // lines reach stderr through the trace's writer thread
    const std::string out = ::testing::internal::GetCapturedStderr();
    // No expected lines means the parse must write nothing at all: a status report, a PULL_DATA,
    // an empty TX_ACK, and an ack with error "NONE" stay silent.
    if (c.lines.empty()) {
      EXPECT_EQ(out, "");
    }
    // The trace writer puts ">>> " before each line, so that prefix is part of every search.
    for (const std::string& line : c.lines) EXPECT_NE(out.find(">>> " + line), std::string::npos) << out;
  }
}

// ---- Classification ----------------------------------------------------------------

struct ClassCase {
  // The whole PUSH_DATA JSON text placed after the header.
  std::string json;
  // Whether SetUdpRxParse gives a result at all.
  bool result;
  DatagramKind kind;
  // The member name expected in m_RootName once classification has picked it.
  const char* rootName;
  // The value expected from GetRxCount, which is the length of the chosen member when it is an
  // array and 0 otherwise.
  int count;
};

// Only the first 57 characters of a member name are searched, so this name, which sorts before
// "stat", is passed over and the real "stat" member is chosen.
const std::string kLongStatFirst = std::string(57, 'a') + "stat";  // "stat" only beyond the cut
// Here "stat" falls within the first 57 characters, so this 70-character name is chosen, and
// m_RootName keeps only its first 57 characters.
const std::string kLongStatEarly = "a" + std::string("stat") + std::string(65, 'z');

// A member whose name contains "stat" makes a status report and wins over any name containing
// "rxpk". Within each kind, the first name in sorted order is taken, which is why "laststat" beats
// "stat" and "arxpk" beats "rxpk". An object with neither kind of name is still a status report,
// with an empty root name. Comments, trailing text and a NUL after the document are accepted;
// anything that is not an object is refused.
const ClassCase kClassCases[] = {
    {R"({"rxpk":[{"tmst":1,"freq":868.1,"rssi":-35,"lsnr":7,"size":1,"data":"QA=="}]})", true, DatagramKind::kPushRxpk,
     "rxpk", 1},
    {R"({"rxpk":[{"a":1},{"a":2},{"a":3}]})", true, DatagramKind::kPushRxpk, "rxpk", 3},
    {R"({"stat":{"time":"x"},"rxpk":[{"a":1}]})", true, DatagramKind::kPushStatus, "stat", 0},
    {R"({"stat":{},"laststat":1})", true, DatagramKind::kPushStatus, "laststat", 0},  // sorts first, contains "stat"
    {R"({"stat":{},"stats":1})", true, DatagramKind::kPushStatus, "stat", 0},
    {R"({"stat":{}})", true, DatagramKind::kPushStatus, "stat", 0},
    {R"({"rxpk":{}})", true, DatagramKind::kPushRxpk, "rxpk", 0},
    {R"({"rxpk":[]})", true, DatagramKind::kPushRxpk, "rxpk", 0},
    {R"({"rxpk":"text"})", true, DatagramKind::kPushRxpk, "rxpk", 0},
    {R"({"rxpk":[5]})", true, DatagramKind::kPushRxpk, "rxpk", 1},
    {R"({"rxpk":[1],"arxpk":[1,2]})", true, DatagramKind::kPushRxpk, "arxpk", 2},
    {R"({"rxpk":[1],"zrxpk":[1,2]})", true, DatagramKind::kPushRxpk, "rxpk", 1},
    {R"({})", true, DatagramKind::kPushStatus, "", 0},
    {R"({"time":1})", true, DatagramKind::kPushStatus, "", 0},
    {"/* status */ {\"stat\":{}} // end", true, DatagramKind::kPushStatus, "stat", 0},  // comments allowed
    {R"({"stat":{}} trailing text)", true, DatagramKind::kPushStatus, "stat", 0},
    {std::string(R"({"stat":{}})") + '\0' + "garbage", true, DatagramKind::kPushStatus, "stat", 0},  // ends at the NUL
    {"{\"" + kLongStatFirst + "\":1,\"stat\":{}}", true, DatagramKind::kPushStatus, "stat", 0},
    {"{\"" + kLongStatEarly + "\":1,\"stat\":{}}", true, DatagramKind::kPushStatus, "", 0},  // checked below
    {R"([1,2])", false, DatagramKind::kPushStatus, "", 0},
    {"5", false, DatagramKind::kPushStatus, "", 0},
    {R"("stat")", false, DatagramKind::kPushStatus, "", 0},
    {"", false, DatagramKind::kPushStatus, "", 0},
    {"not json", false, DatagramKind::kPushStatus, "", 0},
    {R"({"stat":)", false, DatagramKind::kPushStatus, "", 0},
    {std::string(R"({"st)") + '\0' + R"(at":{}})", false, DatagramKind::kPushStatus, "", 0},
};

TEST_F(JSonIFace2xTest, PushDataIsClassifiedByItsMemberNames) {
  for (const ClassCase& c : kClassCases) {
    SCOPED_TRACE(c.json);
    CJSonIFace2x json;
    const auto r = Parse(json, Datagram(0, c.json));
    ASSERT_EQ(r.has_value(), c.result);
    if (!c.result) continue;
    EXPECT_EQ(r->kind, c.kind);
    EXPECT_EQ(json.m_Result.kind, c.kind);
    EXPECT_EQ(json.m_GatewayEui, 0xAA555A0000000101ull);
    // The chosen name is cut to 57 characters, and no member has that shortened name, so the count
    // is 0.
    if (c.json.find(kLongStatEarly) != std::string::npos) {
      // Cut to 57 characters; the cut name is no member, so nothing to count.
      EXPECT_EQ(json.m_RootName, kLongStatEarly.substr(0, 57));
      EXPECT_EQ(json.GetRxCount(), 0);
      continue;
    }
    EXPECT_EQ(json.m_RootName, c.rootName);
    EXPECT_EQ(json.GetRxCount(), c.count);
  }
}

TEST_F(JSonIFace2xTest, EachParseStartsClean) {
  CJSonIFace2x json;
  ASSERT_TRUE(Parse(json, Datagram(0, R"({"rxpk":[{"freq":868.1}]})")).has_value());
  EXPECT_EQ(json.m_RootName, "rxpk");
  // PULL_DATA has no document, and the root name left by the previous PUSH_DATA must not carry
  // over to it.
  ASSERT_TRUE(Parse(json, Datagram(2, "")).has_value());
  EXPECT_EQ(json.m_RootName, "");
  EXPECT_EQ(json.m_Result.kind, DatagramKind::kPullData);
  // A datagram that is not JSON leaves no old document behind.
  EXPECT_FALSE(Parse(json, Datagram(0, "{oops")).has_value());
  EXPECT_TRUE(json.m_Root.isNull());
  EXPECT_EQ(json.GetRxCount(), 0);
  RadioMetadata meta;
  json.GetRadioMetadata(meta);
  EXPECT_STREQ(meta.freq, "");
}

TEST_F(JSonIFace2xTest, DeeplyNestedInputIsRefusedSafely) {
  for (int depth : {1000, 100000}) {
    // Nesting depths of 1000 and 100000 arrays lie beyond what the reader accepts, so the datagram
    // is refused without recursing through every level.
    const std::string deep = R"({"rxpk":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
    CJSonIFace2x json;
    EXPECT_FALSE(Parse(json, Datagram(0, deep)).has_value()) << depth;
    // The same depth made of nested objects, used as the body of an application-server answer.
    const std::string deepObj = [depth] {
      std::string s;
      for (int i = 0; i < depth; ++i) s += R"({"a":)";
      s += "1";
      s += std::string(depth, '}');
      return s;
    }();
    std::string app = "keep";
    std::string mac = "keep";
    // A refused answer gives 1, the same code as text that is not JSON, and leaves appdata
    // untouched.
    EXPECT_EQ(json.SetHttpRxParse(deepObj, app, mac), 1);
    EXPECT_EQ(app, "keep");
  }
  // Numbers beyond the double range make the reader refuse the document.
  for (const char* text : {R"({"rxpk":[{"lsnr":1e400}]})", R"({"rxpk":[{"lsnr":-1e99999}]})"}) {
    CJSonIFace2x json;
    EXPECT_FALSE(Parse(json, Datagram(0, text)).has_value()) << text;
  }
  // Ordinary nesting well inside the limit is fine.
  CJSonIFace2x json;
  // Twenty levels of nesting inside a field are accepted, and the rxpk array still counts one
  // element.
  const std::string nested = R"({"rxpk":[{"a":)" + std::string(20, '[') + std::string(20, ']') + "}]}";
  ASSERT_TRUE(Parse(json, Datagram(0, nested)).has_value());
  EXPECT_EQ(json.GetRxCount(), 1);
}

TEST_F(JSonIFace2xTest, MangledDatagramsAreHandledSafely) {
  // Fixed seed: the same mangled inputs on every run.
  std::mt19937 random(20240611);
  const std::string base =
      R"({"rxpk":[{"tmst":3512348611,"freq":868.1,"chan":2,"rfch":0,"modu":"LORA",)"
      R"("datr":"SF7BW125","codr":"4/5","rssi":-35,"lsnr":7.5,"size":1,"data":"QA=="}]})";
  // The characters most likely to break JSON, with an embedded NUL; sizeof minus 1 leaves out only
  // the terminator, so the NUL inside can still be picked.
  const char kNasty[] = "[]{}\",:0-e.\\u\0/*";
  FlushTrace();
  ::testing::internal::CaptureStderr();  // the reception traces are not the point here
  for (int round = 0; round < 3000; ++round) {
    Bytes d = Datagram(0, base);
    // Each round makes one to six edits, each one either overwriting one byte or cutting the
    // datagram short at that point.
    const int edits = 1 + static_cast<int>(random() % 6);
    for (int e = 0; e < edits; ++e) {
      // Positions are taken within the JSON part of the original datagram, never within the
      // header.
      const std::size_t at = CJSonIFace2x::kHeaderSize + random() % base.size();
      if (random() % 2)
        d[at] = static_cast<uint8_t>(kNasty[random() % (sizeof kNasty - 1)]);
      else
        d.resize(at);  // cut short
      // Once only the header remains there is nothing left to edit.
      if (d.size() <= CJSonIFace2x::kHeaderSize) break;
    }
    CJSonIFace2x json;
    if (!Parse(json, d).has_value()) continue;
    RadioMetadata meta;
    json.GetRadioMetadata(meta);
    // Whatever the input, each metadata field must stay terminated inside its fixed buffer of
    // kTextSize characters.
    for (int i = 0; i < RadioMetadata::kFieldCount; ++i)
      EXPECT_LT(std::strlen(meta.Field(i)), RadioMetadata::kTextSize);
    EXPECT_GE(json.GetRxCount(), 0);
    std::string app, mac;
    // The same mangled text also goes through the application-server answer parser, where only the
    // absence of crashes is checked.
    json.SetHttpRxParse(std::string(d.begin() + CJSonIFace2x::kHeaderSize, d.end()), app, mac);
  }
  FlushTrace();
  ::testing::internal::GetCapturedStderr();
}

// ---- Radio metadata ------------------------------------------------------------------

TEST_F(JSonIFace2xTest, RadioMetadataFromTheFirstElement) {
  CJSonIFace2x json;
  const std::string text =
      R"({"rxpk":[{"tmst":3512348611,"chan":2,"rfch":0,"freq":868.1,"stat":1,"modu":"LORA",)"
      R"("datr":"SF7BW125","codr":"4/5","rssi":-35,"lsnr":7,"size":17,"data":"QAEjRWeAAAABSfSVUg=="},)"
      R"({"tmst":1,"freq":999.9,"chan":7,"lsnr":-20.5}]})";
  const auto r = Parse(json, Datagram(0, text));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->kind, DatagramKind::kPushRxpk);
  EXPECT_EQ(json.GetRxCount(), 2);

  RadioMetadata meta;
  // Every field is filled with 49 characters first, so any field that GetRadioMetadata failed to
  // overwrite or clear would show.
  for (int i = 0; i < RadioMetadata::kFieldCount; ++i)  // everything is cleared first
    meta.SetField(i, std::string(49, 'x'));
  // GetRadioMetadata returns the same object it was given, which lets calls be chained.
  EXPECT_EQ(&json.GetRadioMetadata(meta), &meta);
  EXPECT_STREQ(meta.tmst, "3512348611");
  EXPECT_STREQ(meta.freq, "868.1");
  EXPECT_STREQ(meta.chan, "2");
  EXPECT_STREQ(meta.rfch, "0");
  EXPECT_STREQ(meta.modu, "LORA");
  EXPECT_STREQ(meta.datr, "SF7BW125");
  EXPECT_STREQ(meta.codr, "4/5");
  EXPECT_STREQ(meta.rssi, "-35");
  // Metadata comes only from the first rxpk element, so the second element's freq, chan and lsnr
  // are ignored; an integer lsnr stays "7" without a point.
  EXPECT_STREQ(meta.lsnr, "7");

  std::string field;
  // GetRxValue gives the chosen member, and GetRxField reads its fields from the first element,
  // just as the metadata does.
  const Json::Value rx = json.GetRxValue();
  EXPECT_EQ(CJSonIFace2x::GetRxField(rx, "size", field), 1);
  EXPECT_EQ(field, "17");
  EXPECT_EQ(CJSonIFace2x::GetRxField(rx, "data", field), 1);
  EXPECT_EQ(field, "QAEjRWeAAAABSfSVUg==");
  // A missing field returns 0 and clears the output text.
  EXPECT_EQ(CJSonIFace2x::GetRxField(rx, "nothere", field), 0);
  EXPECT_EQ(field, "");
}

TEST_F(JSonIFace2xTest, RadioMetadataCutsAndSkipsBadFields) {
  const std::string longDatr(80, 'D');
  CJSonIFace2x json;
  const std::string text = R"({"rxpk":[{"datr":")" + longDatr +
                           R"(","freq":"868.1","chan":[2],"rfch":{"x":0},"lsnr":7.0,"rssi":null,)"
                           R"("modu":"LO\u0000RA","codr":")" + std::string(49, 'c') + R"("}]})";
  ASSERT_TRUE(Parse(json, Datagram(0, text)).has_value());
  RadioMetadata meta;
  json.GetRadioMetadata(meta);
  // Each field holds 49 characters and a terminator, so the 80-character datr is cut to its first
  // 49 characters.
  EXPECT_EQ(std::string(meta.datr), longDatr.substr(0, 49));
  EXPECT_EQ(meta.datr[49], '\0');
  EXPECT_STREQ(meta.freq, "868.1");  // a string gives the same text as the number
  // A field that is an array, an object or null counts as absent and leaves the field empty.
  EXPECT_STREQ(meta.chan, "");       // array: absent
  EXPECT_STREQ(meta.rfch, "");       // object: absent
  EXPECT_STREQ(meta.lsnr, "7.0");
  EXPECT_STREQ(meta.rssi, "");
  EXPECT_STREQ(meta.modu, "LO");
  EXPECT_EQ(std::string(meta.codr), std::string(49, 'c'));  // exactly fits
  EXPECT_STREQ(meta.tmst, "");
}

TEST_F(JSonIFace2xTest, RadioMetadataIsEmptyWithoutAnObjectElement) {
  const char* cases[] = {
      R"({"rxpk":[5,{"freq":868.1}]})",  // first element not an object
      R"({"rxpk":[]})",
      R"({"rxpk":{"freq":868.1}})",
      R"({"stat":{"freq":868.1},"rxpk":[{"freq":868.1}]})",  // matched member is "stat"
      R"({"laststat":[{"freq":868.1}],"stat":{}})",         // "laststat" has it, but...
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    CJSonIFace2x json;
    ASSERT_TRUE(Parse(json, Datagram(0, text)).has_value());
    RadioMetadata meta;
    json.GetRadioMetadata(meta);
    // "laststat" sorts first and contains "stat", so it becomes the chosen member even though it
    // is an array, and its first element supplies freq.
    if (json.m_RootName == "laststat") {
      // ...the walk picked it, so its first element is read.
      EXPECT_STREQ(meta.freq, "868.1");
      continue;
    }
    // In every other case there is no object to read as the first element of the chosen member,
    // and all fields stay empty.
    for (int i = 0; i < RadioMetadata::kFieldCount; ++i) EXPECT_STREQ(meta.Field(i), "") << i;
  }
}

TEST_F(JSonIFace2xTest, RxFieldIsCutAndLeavesNonArraysAlone) {
  Json::Value root;
  ASSERT_TRUE(CJSonIFace2x::ParseJson(R"({"rxpk":[{"data":")" + std::string(3000, 'A') + R"("}]})",
                                      root));
  std::string text;
  // A field value longer than kRxFieldMax is cut to that length; the 3000-character data text is
  // longer than the limit.
  EXPECT_EQ(CJSonIFace2x::GetRxField(root["rxpk"], "data", text), 1);
  EXPECT_EQ(text, std::string(CJSonIFace2x::kRxFieldMax, 'A'));

  text = "kept";
  // A number or an object is not an array, so GetRxField returns 0 and leaves the text as it was.
  EXPECT_EQ(CJSonIFace2x::GetRxField(Json::Value(5), "data", text), 0);
  EXPECT_EQ(text, "kept");
  EXPECT_EQ(CJSonIFace2x::GetRxField(Json::Value(Json::objectValue), "data", text), 0);
  EXPECT_EQ(text, "kept");
  // An empty array is an array with no first element: the result is 0 and the text is cleared.
  EXPECT_EQ(CJSonIFace2x::GetRxField(Json::Value(Json::arrayValue), "data", text), 0);
  EXPECT_EQ(text, "");
}

TEST_F(JSonIFace2xTest, RadioMetadataFieldsAreBounded) {
  RadioMetadata meta;
  // The valid indexes run from 0 to kFieldCount - 1; index 9 is refused by FieldName and SetField,
  // and index 8 is accepted and writes lsnr.
  EXPECT_EQ(meta.Field(-1), nullptr);
  EXPECT_EQ(meta.Field(RadioMetadata::kFieldCount), nullptr);
  EXPECT_EQ(RadioMetadata::FieldName(9), nullptr);
  EXPECT_FALSE(meta.SetField(9, "x"));
  // SetField reports success for a valid index even when the text has to be cut, as the 200
  // characters here are.
  EXPECT_TRUE(meta.SetField(8, std::string(200, 'n')));
  EXPECT_EQ(std::string(meta.lsnr), std::string(49, 'n'));
  // SetText zero-fills the rest of the buffer, so no characters from the earlier 49-character text
  // remain after "7".
  RadioMetadata::SetText(meta.lsnr, "7");
  EXPECT_STREQ(meta.lsnr, "7");
  EXPECT_EQ(meta.lsnr[2], '\0');  // the rest of the field is zeroed
  EXPECT_EQ(meta.lsnr[48], '\0');
}

// ---- Downlink document ---------------------------------------------------------

// What the scheduler does with the text before sending it.
std::string Compact(const std::string& text) {
  // Spaces, CR, LF and both kinds of bracket are removed everywhere, including inside string
  // values; the tests only use texts where that changes nothing but the layout.
  std::string out;
  for (char c : text)
    if (c != ' ' && c != '\r' && c != '\n' && c != '[' && c != ']') out += c;
  return out;
}

TEST_F(JSonIFace2xTest, TxpkOfAClassAReply) {
  CJSonIFace2x json;
  // ResetTx clears the downlink document and key before a new txpk is built.
  json.ResetTx();
  json.m_TxKey = "txpk";
  // A reference into m_TxDoc, so every assignment below builds the document that GetTxText writes.
  Json::Value& tx = json.m_TxDoc[json.m_TxKey];
  tx["tmst"] = Json::UInt64(32704);
  tx["freq"] = 868.1;
  tx["datr"] = "SF7BW125";
  tx["rfch"] = 0;
  tx["powe"] = 20;
  tx["modu"] = "LORA";
  tx["codr"] = "4/5";
  tx["ipol"] = true;
  tx["size"] = 17;
  tx["data"] = "IJ8LCRw0FOT3G/+9OLHvNSc=";

  std::string text;
  ASSERT_TRUE(json.GetTxText(text));
  // Members are written in sorted order with a 3-space indent, and GetTxText adds a blank line
  // after the closing brace.
  EXPECT_EQ(text,
            "{\n"
            "   \"txpk\" : {\n"
            "      \"codr\" : \"4/5\",\n"
            "      \"data\" : \"IJ8LCRw0FOT3G/+9OLHvNSc=\",\n"
            "      \"datr\" : \"SF7BW125\",\n"
            "      \"freq\" : 868.1,\n"
            "      \"ipol\" : true,\n"
            "      \"modu\" : \"LORA\",\n"
            "      \"powe\" : 20,\n"
            "      \"rfch\" : 0,\n"
            "      \"size\" : 17,\n"
            "      \"tmst\" : 32704\n"
            "   }\n"
            "}\n"
            "\n");
  // Once compacted, the text is the one-line JSON the scheduler sends.
  EXPECT_EQ(Compact(text),
            R"({"txpk":{"codr":"4/5","data":"IJ8LCRw0FOT3G/+9OLHvNSc=","datr":"SF7BW125",)"
            R"("freq":868.1,"ipol":true,"modu":"LORA","powe":20,"rfch":0,"size":17,"tmst":32704}})");
}

TEST_F(JSonIFace2xTest, TxpkOfAClassCDownlink) {
  const struct {
    double freq;
    const char* text;
  } cases[] = {{921.9, "921.9"}, {923.0, "923.0"}, {922.1, "922.1"}, {869.525, "869.525"}};
  for (const auto& c : cases) {
    CJSonIFace2x json;
    json.ResetTx();
    json.m_TxKey = "txpk";
    Json::Value& tx = json.m_TxDoc[json.m_TxKey];
    tx["imme"] = true;
    tx["freq"] = c.freq;
    tx["datr"] = "SF12BW125";
    tx["size"] = 12;
    std::string text;
    ASSERT_TRUE(json.GetTxText(text));
    EXPECT_EQ(Compact(text), std::string(R"({"txpk":{"datr":"SF12BW125","freq":)") + c.text +
                                 R"(,"imme":true,"size":12}})");
  }
}

TEST_F(JSonIFace2xTest, TxTextNeedsADocument) {
  CJSonIFace2x json;
  std::string text = "unchanged";
  // Without a key there is no txpk to send, so GetTxText returns false and leaves the text
  // unchanged.
  EXPECT_FALSE(json.GetTxText(text));
  EXPECT_EQ(text, "unchanged");

  json.m_TxKey = "txpk";
  json.m_TxDoc["txpk"]["size"] = 1;
  ASSERT_TRUE(json.GetTxText(text));
  // ResetTx also clears m_TxKey, so the document built before no longer counts.
  json.ResetTx();
  EXPECT_EQ(json.m_TxKey, "");
  text = "unchanged";
  EXPECT_FALSE(json.GetTxText(text));
  EXPECT_EQ(text, "unchanged");

  // A document nested beyond reason is refused rather than written.
  Json::Value deep(1);
  // Each round wraps the previous value in a one-element array, giving 200 levels; moving each
  // level in avoids copying the growing tree.
  for (int i = 0; i < 200; ++i) {
    Json::Value outer(Json::arrayValue);
    outer.append(std::move(deep));
    deep = std::move(outer);
  }
  json.m_TxDoc = std::move(deep);
  EXPECT_FALSE(json.GetTxText(text));
  EXPECT_EQ(text, "unchanged");
}

// WriteStyled writes short arrays on one line as "[ 868.1, 7.0 ]" and reals by the GetRealText
// rule. Infinities become 1e+9999 and -1e+9999, so the text stays valid JSON, and NaN becomes
// null. Unlike GetTxText, it adds no trailing blank line.
TEST_F(JSonIFace2xTest, StyledLayoutOfRealsAndArrays) {
  Json::Value doc;
  doc["a"] = Json::Value(Json::arrayValue);
  doc["a"].append(868.1);
  doc["a"].append(7.0);
  doc["b"] = 1e21;
  doc["c"] = std::numeric_limits<double>::infinity();
  doc["d"] = -std::numeric_limits<double>::infinity();
  doc["e"] = std::numeric_limits<double>::quiet_NaN();
  std::string text;
  ASSERT_TRUE(CJSonIFace2x::WriteStyled(doc, text));
  EXPECT_EQ(text,
            "{\n"
            "   \"a\" : [ 868.1, 7.0 ],\n"
            "   \"b\" : 1e+21,\n"
            "   \"c\" : 1e+9999,\n"
            "   \"d\" : -1e+9999,\n"
            "   \"e\" : null\n"
            "}\n");
}

// Documents without real numbers, where our layout must equal the library's
// styled writer byte for byte.
const char* const kLayoutDocs[] = {
    R"({"txpk":{"imme":true,"rfch":0,"datr":"SF12BW125","data":"QAEjRWeAAAABSfSVUg=="}})",
    R"({})",
    R"([])",
    R"(5)",
    R"("just a string")",
    R"(null)",
    R"({"a":[],"b":{},"c":[[],{}],"d":[1,"two",true,null,-3]})",
    R"({"short":[1,2,3],"nested":[[1,2],[3]],"objs":[{"x":1},{"y":[1,2]}]})",
    R"({"margin":["aaaaaaaaaaaaaaaa","bbbbbbbbbbbbbbbb","cccccccccccccccc","dddddddd"]})",
    R"({"margin":["aaaaaaaaaaaaaaaa","bbbbbbbbbbbbbbbb","cccccccccccccccc","ddddddddd"]})",
    R"({"many":[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25]})",
    R"({"few":[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24]})",
    R"([[[1,[2,[3]]]],{"k":{"k":{"k":[]}}}])",
    R"({"esc":"quote\" back\\ slash/ \b\f\n\r\t \u0001 \u001f \u007f"})",
    R"({"utf8":"caf\u00e9 \u20ac \ud83d\ude00 \u00ff"})",
    R"({"nul":"a\u0000b","k\u0000ey":1})",
    R"({"big":18446744073709551615,"neg":-9223372036854775808})",
    "{\"bad\":\"\xC3\x28 \xE2\x82 \xF0\x9F\x98 \xC0\xAF \xED\xA0\x80 \xF8\x88\x80\x80\x80 \xFF\"}",
};

TEST_F(JSonIFace2xTest, StyledLayoutMatchesTheLibraryWriter) {
  for (const char* doc : kLayoutDocs) {
    SCOPED_TRACE(doc);
    Json::Value value;
    // Parsing first means both writers see exactly the same value tree.
    ASSERT_TRUE(CJSonIFace2x::ParseJson(doc, value));
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    // StyledWriter is deprecated in the library, which is why the warning is silenced around it;
    // it serves only as the reference layout here.
    Json::StyledWriter writer;
    const std::string expected = writer.write(value);
#pragma GCC diagnostic pop
    std::string text;
    ASSERT_TRUE(CJSonIFace2x::WriteStyled(value, text));
    EXPECT_EQ(text, expected);
  }
}

// ---- Application-server answers ---------------------------------------------

struct AnswerCase {
  // The answer text passed to SetHttpRxParse.
  std::string body;
  // The expected return: 1 for text that is not JSON, 5 when "result" is missing or has no text,
  // and otherwise TextToInt applied to the text of "result".
  int result;
  const char* appdata;  // expected outputs; both start as "old"
  const char* macdata;
};

// Each value is read through its text form: true gives "true", which TextToInt reads as 0, and
// -1e300 gives "-1e+300", which becomes -1. A null appdata gives "", a number macdata gives "12",
// and arrays or objects leave the outputs untouched. Member names must match exactly, including
// case.
const AnswerCase kAnswerCases[] = {
    {R"({"result":0,"appdata":"0102A0"})", 0, "0102A0", "old"},
    {R"({"result":0,"appdata":"01","macdata":"0203"})", 0, "01", "0203"},
    {R"({"appdata":"01"})", 5, "01", "old"},
    {R"({})", 5, "old", "old"},
    {"not json", 1, "old", "old"},
    {"", 1, "old", "old"},
    {R"({"result":0,)", 1, "old", "old"},
    {R"([{"result":0}])", 5, "old", "old"},  // JSON, but no members to read
    {R"(0)", 5, "old", "old"},
    {R"({"result":"3x"})", 3, "old", "old"},
    {R"({"result":-2})", -2, "old", "old"},
    {R"({"result":1.9})", 1, "old", "old"},
    {R"({"result":true})", 0, "old", "old"},
    {R"({"result":null})", 0, "old", "old"},
    {R"({"result":[0]})", 5, "old", "old"},
    {R"({"result":99999999999})", INT_MAX, "old", "old"},
    {R"({"result":-1e300})", -1, "old", "old"},  // "-1e+300": leading digits only
    {R"({"Result":0,"APPDATA":"01"})", 5, "old", "old"},  // names compared exactly
    {R"({"appdata":{"a":1},"macdata":[1]})", 5, "old", "old"},
    {R"({"appdata":null,"macdata":12})", 5, "", "12"},
    {R"({"appdata":"a\u0000b"})", 5, "a", "old"},
    {"// answer\n{\"result\":0 /* ok */}", 0, "old", "old"},
    {std::string(R"({"result":0})") + '\0' + "garbage", 0, "old", "old"},
    {R"({"result":0,"appdata":")" + std::string(5000, 'F') + R"("})", 0, nullptr, "old"},
};

TEST_F(JSonIFace2xTest, AnswerParsing) {
  for (const AnswerCase& c : kAnswerCases) {
    SCOPED_TRACE(c.body.substr(0, 80));
    CJSonIFace2x json;
    std::string app = "old";
    std::string mac = "old";
    EXPECT_EQ(json.SetHttpRxParse(c.body, app, mac), c.result);
    // A null appdata in the table stands for the 5000-character text, which arrives uncut.
    EXPECT_EQ(app, c.appdata ? c.appdata : std::string(5000, 'F'));  // long texts are not cut
    EXPECT_EQ(mac, c.macdata);
  }
}

// WithoutFrameData replaces the string value of each "data" member with its length in characters,
// wherever that member sits and whatever space surrounds the colon. A value that is not a string,
// a string that is never closed, and "data" used as a value are all left as they are.
TEST(WithoutFrameDataTest, EveryFrameGivesWayToItsLength) {
  const struct {
    const char* name;
    std::string json;
    std::string shown;
  } cases[] = {
      {"one frame", R"({"rxpk":[{"data":"QNobASaA","size":6}]})", R"({"rxpk":[{"data":"<8 characters>","size":6}]})"},
      {"spaces around the colon", "{\"data\" :\n \"QNob\"}", "{\"data\" :\n \"<4 characters>\"}"},
      {"two packets", R"([{"data":"AA=="},{"data":"QUJD"}])", R"([{"data":"<4 characters>"},{"data":"<4 characters>"}])"},
      {"an empty frame", R"({"data":""})", R"({"data":"<0 characters>"})"},
      {"no frame", R"({"stat":{"rxnb":1}})", R"({"stat":{"rxnb":1}})"},
      {"not a text", R"({"data":12,"size":1})", R"({"data":12,"size":1})"},
      {"cut short", R"({"data":"QNob)", R"({"data":"QNob)"},
      {"the name as a value", R"({"x":"data"})", R"({"x":"data"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The parse trace uses this form, which keeps frame payloads out of the trace output.
    EXPECT_EQ(WithoutFrameData(c.json), c.shown);
  }
}

}  // namespace
}  // namespace quorvex
