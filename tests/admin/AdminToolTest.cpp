// quorvex-admin against a fresh data directory: the commands run in process
// (RunAdmin) and the file is checked with a raw SQLite connection of its
// own; a few cases run the real binary as a process.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <json/json.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "admin/AdminAnswer.h"
#include "admin/AdminTool.h"
#include "persistence/DbFixture.h"
#include "persistence/DbManager.h"
#include "platform/Settings.h"
#include "support/ServerProcess.h"
#include "support/TempDir.h"
#include "util/Utf8Text.h"

namespace quorvex::test {
namespace {

using admin::kExitDone;
using admin::kExitRefused;
using admin::kExitUsage;
using ::testing::HasSubstr;
using ::testing::Not;

// Written in spaced pairs, while kAbpEui below has no spaces, so the tests exercise both EUI forms
// the forms accept. Lists print EUIs in this spaced uppercase form, which is why the process test
// matches it.
constexpr char kOtaaEui[] = "70 B3 D5 7E D0 00 00 01";
constexpr char kAbpEui[] = "70B3D57ED0000002";
// One 32-hex-digit (16-byte) key, reused wherever a form wants a 16-byte key (App Key, App SKey,
// Network SKey), since only the length and the hex digits are checked.
constexpr char kAppKey[] = "00112233445566778899AABBCCDDEEFF";

// A JSON number as the value it holds; a text or anything else is no
// number and gives a value no test expects.
uint64_t Number(const Json::Value& value) { return value.isIntegral() ? value.asUInt64() : UINT64_MAX; }

// Each test gets its own fresh TempDir through the `dir` member, so the database and the settings
// file start absent and no test sees another's rows.
class AdminTest : public ::testing::Test {
 protected:
  // Runs one command line on the test's data directory.
  Answer Run(std::vector<std::string> args) {
    // Every in-process command is prefixed with the data directory and --create, so the first
    // command of a test makes the database. Tests that need the refusal for a missing database
    // call RunAdmin directly or run the binary without --create.
    args.insert(args.begin(), {"--data-dir", dir.Path().string(), "--create"});
    std::ostringstream out, err;
    Answer answer;
    // Output goes to string streams rather than the real stdout and stderr, so a case can check
    // the exit code, the answer on `out` and the message on `err` separately.
    answer.code = admin::RunAdmin(args, out, err);
    answer.out = out.str();
    answer.err = err.str();
    return answer;
  }
  Json::Value RunJson(std::vector<std::string> args) {
    // The flag goes in front, and Run then puts --data-dir and --create before it, so the final
    // order is global options first, then the command.
    args.insert(args.begin(), "--json");
    const Answer answer = Run(args);
    // This is EXPECT rather than ASSERT so the output is still parsed and returned, and a failing
    // case reports both the code and the stderr text.
    EXPECT_EQ(answer.code, kExitDone) << answer.err;
    return ParseJson(answer.out);
  }
  // An OTAA application (key 1) and an ABP application (key 2).
  void AddApplications() {
    // Application 1 gets key 1 and is used as OTAA with a URL. Application 2 gets key 2 and is
    // ABP. Later tests address them by these keys or by their EUIs.
    ASSERT_EQ(Run({"app", "add", "--eui", kOtaaEui, "--url", "http://127.0.0.1:9/up"}).code, kExitDone);
    ASSERT_EQ(Run({"app", "add", "--eui", kAbpEui, "--activation", "abp"}).code, kExitDone);
  }
  // The table and the condition are pasted into the SQL text, so callers pass only fixed test
  // strings. The default "1" makes the WHERE match every row.
  std::string Count(const std::string& table, const std::string& where = "1") {
    // A new raw connection is opened for each count, so it sees whatever the preceding Run
    // committed to the file.
    RawDb raw(dir.File(CDbManager::kFileName));
    return raw.Scalar("SELECT COUNT(*) FROM " + table + " WHERE " + where);
  }

  TempDir dir;
};

// Every refusal of the application form reaches the operator with the
// rules' own text and the field it is about, and nothing is stored.
TEST_F(AdminTest, ApplicationAddRefusals) {
  const std::string kRx2Range = "Rx 2 Channel: enter a frequency from 137000000 to 1020000000 Hz";
  const std::string kUrlScheme = "App Server Url: enter an address starting with http:// or https://";
  // This row exists so that the duplicate-EUI case below has something to collide with. At the end
  // it must be the only row in APPTBL.
  ASSERT_EQ(Run({"app", "add", "--eui", kOtaaEui}).code, kExitDone);
  struct Case {
    std::vector<std::string> options;
    std::string message;
    std::string field;
  };
  // Cases whose field is empty check only the message. This is used where the refusal carries no
  // field, or where the field is not asserted.
  const std::vector<Case> cases = {
      {{}, "Please Enter Application Eui", "appEui"},
      {{"--eui", "70B3D57ED00000ZZ"}, "Application EUI: enter 16 hex digits (8 bytes)", "appEui"},
      {{"--eui", "70B3D57ED000"}, "Application EUI: enter 16 hex digits (8 bytes)", "appEui"},
      {{"--eui", kOtaaEui}, "The values of the Application EUI are duplicated.", "appEui"},
      {{"--eui", "0000000000000009", "--mask", "0FFG"}, "Channel Mask: enter 4 hex digits (2 bytes)", "channelMask"},
      {{"--eui", "0000000000000009", "--activation", "otab"}, "Activation: choose OTAA or ABP", "activation"},
      {{"--eui", "0000000000000009", "--class", "B"}, "Class: choose A or C", "deviceClass"},
      {{"--eui", "0000000000000009", "--adr", "maybe"}, "ADR: choose ON or OFF", "adrOn"},
      {{"--eui", "0000000000000009", "--class", "C", "--rx2-freq", "92190000"}, "Rx 2 Channel Length Error", ""},
      {{"--eui", "0000000000000009", "--url", std::string(51, 'u')}, "App Server Url: at most 50 characters", "url"},
      {{"--eui", "0000000000000009", "--rx2-freq", "5"}, kRx2Range, "rx2Channel"},
      {{"--eui", "0000000000000009", "--rx2-freq", "99999999999"}, kRx2Range, "rx2Channel"},
      {{"--eui", "0000000000000009", "--class", "C", "--rx2-freq", "100000000"}, kRx2Range, "rx2Channel"},
      {{"--eui", "0000000000000009", "--url", "ftp://x"}, kUrlScheme, "url"},
      {{"--eui", "0000000000000009", "--url", "www.example.com"}, kUrlScheme, "url"},
      {{"--eui", "0000000000000009", "--memo", std::string("a\0b", 3)}, "Memo: control characters are not allowed",
       "memo"},
      {{"--eui", "0000000000000009", "--path", "/up\n"}, "App Server Parameter: control characters are not allowed",
       "path"},
      {{"--eui", "0000000000000009", "--memo", "caf\xE9"}, "Memo: enter UTF-8 text", "memo"},
  };
  // Each case is run with --json, so the refusal must appear both as text on stderr and as a JSON
  // object on stdout with ok false, the same message and, where given, the field name.
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--json", "app", "add"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const Answer answer = Run(args);
    EXPECT_EQ(answer.code, kExitRefused) << c.message;
    EXPECT_THAT(answer.err, HasSubstr(c.message));
    const Json::Value json = ParseJson(answer.out);
    EXPECT_FALSE(json["ok"].asBool());
    EXPECT_EQ(json["message"].asString(), c.message);
    if (!c.field.empty()) {
      EXPECT_EQ(json["field"].asString(), c.field) << c.message;
    }
  }
  // None of the refused forms stored a row; only the application added before the loop remains.
  EXPECT_EQ(Count("APPTBL"), "1");
}

// What the form stores: a class C application has ADR off whatever was
// typed, the mask is read high byte first, the texts are kept.
TEST_F(AdminTest, ApplicationAddStoresTheFormsValues) {
  // Lowercase "c" and "sf9" are accepted. ADR is typed on but stored off because the class is C,
  // as the test's comment says.
  const Json::Value added = RunJson({"app", "add", "--eui", kOtaaEui, "--class", "c", "--adr", "on", "--rx2-freq",
                                     "869525000", "--rx2-sf", "sf9", "--memo", "field test"});
  EXPECT_EQ(added["class"].asString(), "C");
  EXPECT_FALSE(added["adr"].asBool());
  RawDb raw(dir.File(CDbManager::kFileName));
  // The stored integers are compared as one concatenated text. The test expects CLASS 1 for class
  // C, RX2SF 3 for sf9 and CHMASK 255 when no mask was typed.
  EXPECT_EQ(raw.Scalar("SELECT ADR || ',' || CLASS || ',' || RX2CHAN || ',' || RX2SF || ',' || CHMASK || ',' || MEMO "
                       "FROM APPTBL"),
            "0,1,869525000,3,255,field test");
  // `show` takes the EUI in spaced form and must find the same row by its key that `add` reported.
  const Json::Value shown = RunJson({"app", "show", kOtaaEui});
  EXPECT_EQ(shown["key"].asInt(), added["key"].asInt());
  EXPECT_EQ(shown["memo"].asString(), "field test");
}

// Editing application 1 may change its memo and URL. Class, activation and EUI are locked, and a
// malformed mask is still refused by the format rule.
TEST_F(AdminTest, ApplicationEditKeepsWhatTheFormLocks) {
  AddApplications();
  struct Case {
    std::vector<std::string> options;
    int code;
    std::string message;
  };
  // An empty message makes HasSubstr match any stderr, so the accepted case checks only the exit
  // code.
  const std::vector<Case> cases = {
      {{"--memo", "renamed", "--url", "http://127.0.0.1:9/new"}, kExitDone, ""},
      {{"--class", "C"}, kExitRefused, "Class: cannot be changed when editing"},
      {{"--activation", "abp"}, kExitRefused, "Activation: cannot be changed when editing"},
      {{"--eui", kAbpEui}, kExitRefused, "cannot be changed when editing"},
      {{"--mask", "12"}, kExitRefused, "Channel Mask: enter 4 hex digits (2 bytes)"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"app", "edit", "1"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const Answer answer = Run(args);
    EXPECT_EQ(answer.code, c.code) << answer.err;
    EXPECT_THAT(answer.err, HasSubstr(c.message));
  }
  // After the loop, only the accepted first case has written. CLASS stays 0, so the refused
  // --class C left the row alone.
  RawDb raw(dir.File(CDbManager::kFileName));
  EXPECT_EQ(raw.Scalar("SELECT MEMO || ' ' || APPURL || ' ' || CLASS FROM APPTBL WHERE PKEY = 1"),
            "renamed http://127.0.0.1:9/new 0");
}

TEST_F(AdminTest, DeviceAddRefusals) {
  const std::string kAddressMessage = "Address: enter a number from 0 to 4294967295, or 8 hex digits (0x26011BDA)";
  AddApplications();
  // Device 1 is OTAA in application 1. Device 2 is ABP in application 2 with address 77. These
  // give the duplicate-EUI and duplicate-address cases their targets.
  ASSERT_EQ(Run({"device", "add", "--app", "1", "--eui", "0000000000000001", "--appkey", kAppKey, "--netid", "1"}).code,
            kExitDone);
  ASSERT_EQ(Run({"device", "add", "--app", "2", "--eui", "0000000000000002", "--addr", "77", "--appskey", kAppKey,
                 "--nwkskey", kAppKey})
                .code,
            kExitDone);
  struct Case {
    std::string app;
    std::vector<std::string> options;
    std::string message;
    std::string field;
  };
  // A missing App Key and a short one give the same message. Address refusals cover non-numbers,
  // negatives, 4294967296 (one past the 32-bit maximum) and a hex value over 32 bits.
  const std::vector<Case> cases = {
      {"1", {"--appkey", kAppKey}, "Please Enter Device Eui !", "devEui"},
      {"1", {"--eui", "00000000000000GG", "--appkey", kAppKey}, "Device EUI: enter 16 hex digits (8 bytes)", "devEui"},
      {"1",
       {"--eui", "0000000000000003", "--appkey", "0011", "--netid", "1"},
       "App Key: enter 32 hex digits (16 bytes)",
       "appKey"},
      {"1", {"--eui", "0000000000000003", "--netid", "1"}, "App Key: enter 32 hex digits (16 bytes)", "appKey"},
      {"1",
       {"--eui", "0000000000000003", "--appkey", kAppKey, "--netid", "x"},
       "Network ID (Dec): enter a number from 0 to 4294967295",
       "networkId"},
      {"1",
       {"--netid", "1", "--eui", "00 00 00 00 00 00 00 01", "--appkey", kAppKey},
       "The values of the EUI are duplicated.",
       ""},
      {"2",
       {"--eui", "0000000000000003", "--appskey", "zz", "--nwkskey", kAppKey},
       "App SKey: enter 32 hex digits (16 bytes)",
       "appSKey"},
      {"2",
       {"--eui", "0000000000000003", "--appskey", kAppKey, "--nwkskey", "00"},
       "Network SKey: enter 32 hex digits (16 bytes)",
       "netSKey"},
      {"2",
       {"--eui", "0000000000000003", "--addr", "abc", "--appskey", kAppKey, "--nwkskey", kAppKey},
       kAddressMessage,
       "address"},
      {"2",
       {"--eui", "0000000000000003", "--addr", "-5", "--appskey", kAppKey, "--nwkskey", kAppKey},
       kAddressMessage,
       "address"},
      {"2",
       {"--eui", "0000000000000003", "--addr", "4294967296", "--appskey", kAppKey, "--nwkskey", kAppKey},
       kAddressMessage,
       "address"},
      {"2",
       {"--eui", "0000000000000003", "--addr", "0x1FFFFFFFF", "--appskey", kAppKey, "--nwkskey", kAppKey},
       kAddressMessage,
       "address"},
      {"2",
       {"--eui", "0000000000000003", "--addr", "0x4D", "--appskey", kAppKey, "--nwkskey", kAppKey},
       "The values of the ADDRESS are duplicated.",
       "address"},
      {"2",
       {"--eui", "0000000000000003", "--appskey", kAppKey, "--nwkskey", kAppKey, "--memo", "two\nlines"},
       "Memo: control characters are not allowed",
       "memo"},
      {"2",
       {"--eui", "0000000000000003", "--appskey", kAppKey, "--nwkskey", kAppKey, "--memo", "\xFF\xFE"},
       "Memo: enter UTF-8 text",
       "memo"},
      {"2",
       {"--eui", "0000000000000003", "--addr", "77", "--appskey", kAppKey, "--nwkskey", kAppKey},
       "The values of the ADDRESS are duplicated.",
       ""},
      {"1",
       {"--eui", "0000000000000003", "--appkey", kAppKey, "--netid", "1", "--addr", "5"},
       "Address: not typed for an OTAA device",
       "address"},
      {"1",
       {"--eui", "0000000000000003", "--appkey", kAppKey, "--netid", "1", "--nwkskey", kAppKey},
       "Network SKey: not typed for an OTAA device",
       "netSKey"},
      {"2",
       {"--eui", "0000000000000003", "--appskey", kAppKey, "--nwkskey", kAppKey, "--appkey", kAppKey},
       "App Key: not typed for an ABP device",
       "appKey"},
  };
  // Every case goes through `device add` with --json and the application key. Each must be
  // refused, and the two rows added above must remain the only ones.
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--json", "device", "add", "--app", c.app};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const Answer answer = Run(args);
    EXPECT_EQ(answer.code, kExitRefused) << c.message;
    EXPECT_THAT(answer.err, HasSubstr(c.message));
    if (!c.field.empty()) {
      EXPECT_EQ(ParseJson(answer.out)["field"].asString(), c.field) << c.message;
    }
  }
  // All refused cases stored nothing; the count is still the two devices added before the loop.
  EXPECT_EQ(Count("DEVTBL"), "2");
}

// A new device is offered one above the largest address stored in any
// application; a new device starts with no frame counted.
TEST_F(AdminTest, DeviceAddTakesTheProposedAddress) {
  AddApplications();
  // --app is given by EUI here rather than by key. The ABP device takes address 41 in application
  // 2.
  ASSERT_EQ(Run({"device", "add", "--app", kAbpEui, "--eui", "0000000000000002", "--addr", "41", "--appskey", kAppKey,
                 "--nwkskey", kAppKey})
                .code,
            kExitDone);
  // No --addr is typed, so the OTAA device in application 1 gets the proposed address. The largest
  // stored is 41 in the other application, so the proposal is 41 + 1 = 42.
  const Json::Value added =
      RunJson({"device", "add", "--app", kOtaaEui, "--eui", "0000000000000001", "--appkey", kAppKey, "--netid", "1"});
  EXPECT_EQ(Number(added["addr"]), 42u);
  // A counter of -1 marks that no frame has been counted yet, and a new device starts not joined.
  EXPECT_EQ(added["rxseq"].asInt64(), -1);
  EXPECT_EQ(added["txseq"].asInt64(), -1);
  EXPECT_FALSE(added["joined"].asBool());
  RawDb raw(dir.File(CDbManager::kFileName));
  // APKEY 1 confirms that giving application 1 by its EUI stored the application's key.
  EXPECT_EQ(raw.Scalar("SELECT DEVADDR || ',' || APKEY || ',' || JOINED FROM DEVTBL WHERE DEVADDR = 42"), "42,1,0");
  // With --app only application 1's device is listed; without it, both devices are listed.
  const Json::Value list = RunJson({"device", "list", "--app", "1"});
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["eui"].asString(), "00 00 00 00 00 00 00 01");
  EXPECT_EQ(RunJson({"device", "list"}).size(), 2u);
}

// An edit writes only the operator's fields of the device's activation mode,
// so the counters the server keeps and the fields the form locks stay.
TEST_F(AdminTest, DeviceEditWritesOnlyTheOperatorsFields) {
  AddApplications();
  ASSERT_EQ(Run({"device", "add", "--app", "1", "--eui", "0000000000000001", "--appkey", kAppKey, "--netid", "1"}).code,
            kExitDone);
  ASSERT_EQ(Run({"device", "add", "--app", "2", "--eui", "0000000000000002", "--addr", "9", "--appskey", kAppKey,
                 "--nwkskey", kAppKey})
                .code,
            kExitDone);
  RawDb raw(dir.File(CDbManager::kFileName));
  // Counters are set directly in the file, standing in for what the server counts, so the test can
  // see whether an edit writes over them.
  ASSERT_EQ(raw.Exec("UPDATE DEVTBL SET RXSEQ = 5, TXSEQ = 7"), SQLITE_OK);
  const std::string otaaKey = "FFEEDDCCBBAA99887766554433221100";
  struct Case {
    std::vector<std::string> command;
    int code;
    std::string message;
  };
  // Edits name the device by EUI. An ABP device refuses a Network ID, and the last case changes
  // only the ABP device's Network SKey.
  const std::vector<Case> cases = {
      {{"device", "edit", "0000000000000001", "--netid", "3", "--appkey", otaaKey, "--memo", "moved"}, kExitDone, ""},
      {{"device", "edit", "0000000000000001", "--eui", "0000000000000005"},
       kExitRefused,
       "Device EUI: cannot be changed when editing"},
      {{"device", "edit", "0000000000000002", "--addr", "10"},
       kExitRefused,
       "Address: cannot be changed when editing"},
      {{"device", "edit", "0000000000000002", "--appskey", "00"},
       kExitRefused,
       "App SKey: enter 32 hex digits (16 bytes)"},
      {{"device", "edit", "0000000000000002", "--netid", "4"},
       kExitRefused,
       "Network ID (Dec): not typed for an ABP device"},
      {{"device", "edit", "0000000000000002", "--nwkskey", otaaKey}, kExitDone, ""},
  };
  for (const Case& c : cases) {
    const Answer answer = Run(c.command);
    EXPECT_EQ(answer.code, c.code) << answer.err;
    EXPECT_THAT(answer.err, HasSubstr(c.message));
  }
  // SQLite's hex() gives uppercase digits, so it matches otaaKey as written. RXSEQ 5 and TXSEQ 7
  // survive the accepted edit.
  EXPECT_EQ(raw.Scalar("SELECT NETWORKID || ',' || hex(APPKEY) || ',' || MEMO || ',' || RXSEQ || ',' || TXSEQ "
                       "FROM DEVTBL WHERE PKEY = 1"),
            "3," + otaaKey + ",moved,5,7");
  // DEVADDR is still 9 after the refused --addr 10, and the accepted Network SKey edit left RXSEQ
  // at 5.
  EXPECT_EQ(raw.Scalar("SELECT DEVADDR || ',' || hex(NETSKEY) || ',' || RXSEQ FROM DEVTBL WHERE PKEY = 2"),
            "9," + otaaKey + ",5");
}

// The cascades in the file: an application takes its devices and their
// downlinks, a device its downlinks; other records and the packet log stay.
TEST_F(AdminTest, DeletionCascades) {
  AddApplications();
  // Devices 0000000000000001 and 0000000000000003 go to application 1 and take keys 1 and 2. The
  // ABP device 0000000000000002 below takes key 3.
  for (const char* eui : {"0000000000000001", "0000000000000003"}) {
    ASSERT_EQ(Run({"device", "add", "--app", "1", "--eui", eui, "--appkey", kAppKey, "--netid", "1"}).code, kExitDone);
  }
  ASSERT_EQ(
      Run({"device", "add", "--app", "2", "--eui", "0000000000000002", "--appskey", kAppKey, "--nwkskey", kAppKey})
          .code,
      kExitDone);
  {
    RawDb raw(dir.File(CDbManager::kFileName));
    // One downlink per device, with keys 1 to 3 in insert order, and one log row for device 1. The
    // log row is used to check that deletions leave the packet log alone.
    ASSERT_EQ(raw.Exec("INSERT INTO DLINKTBL (DEVPKEY, PORT, TXDONE) VALUES (1, 2, 0), (2, 2, 0), (3, 2, 0);"
                       "INSERT INTO LOGTBL (DEVPKEY, TYPE) VALUES (1, 0);"),
              SQLITE_OK);
  }
  struct Step {
    std::vector<std::string> command;
    std::string devices, downlinks, apps;
  };
  // The counts are cumulative. Deleting downlink 3 leaves 3 devices and 2 downlinks. Deleting
  // device 3 (key 2) also takes its downlink, leaving 2 devices and 1 downlink. Deleting
  // application 1 takes device 1 and the last downlink, leaving 1 device, 0 downlinks and 1
  // application.
  const std::vector<Step> steps = {
      {{"downlink", "delete", "3"}, "3", "2", "2"},
      {{"device", "delete", "0000000000000003"}, "2", "1", "2"},
      {{"app", "delete", "1", "--yes"}, "1", "0", "1"},
  };
  for (const Step& step : steps) {
    const Answer answer = Run(step.command);
    EXPECT_EQ(answer.code, kExitDone) << answer.err;
    EXPECT_EQ(Count("DEVTBL"), step.devices) << step.command[0];
    EXPECT_EQ(Count("DLINKTBL"), step.downlinks) << step.command[0];
    EXPECT_EQ(Count("APPTBL"), step.apps) << step.command[0];
  }
  // The one device left belongs to application 2, and the log row survives even though its device
  // 1 is gone.
  EXPECT_EQ(Count("DEVTBL", "APKEY = 2"), "1");
  EXPECT_EQ(Count("LOGTBL"), "1");
}

TEST_F(AdminTest, GatewaysAndDownlinks) {
  // The ID is typed with spaces and a lowercase 'a' and comes back normalized to 16 uppercase
  // digits without spaces.
  const Json::Value added = RunJson({"gateway", "add", "--id", "01 02 03 04 05 06 07 0a", "--active", "off"});
  EXPECT_EQ(added["id"].asString(), "010203040506070A");
  EXPECT_FALSE(added["active"].asBool());
  // The same ID typed in normalized form collides with the stored gateway.
  EXPECT_EQ(Run({"gateway", "add", "--id", "010203040506070A"}).code, kExitRefused);
  EXPECT_THAT(Run({"gateway", "add", "--id", "0102"}).err, HasSubstr("Gateway ID: enter 16 hex digits (8 bytes)"));
  // `edit` finds the gateway by its ID in lowercase, while `delete` below takes its key 1.
  EXPECT_EQ(Run({"gateway", "edit", "010203040506070a", "--active", "on"}).code, kExitDone);
  EXPECT_EQ(Count("GATETBL", "ACTIVE = 1"), "1");
  EXPECT_EQ(RunJson({"gateway", "list"})[0]["active"].asBool(), true);
  EXPECT_EQ(Run({"gateway", "delete", "1"}).code, kExitDone);
  EXPECT_EQ(Count("GATETBL"), "0");

  AddApplications();
  ASSERT_EQ(Run({"device", "add", "--app", "1", "--eui", "0000000000000001", "--appkey", kAppKey, "--netid", "1"}).code,
            kExitDone);
  {
    RawDb raw(dir.File(CDbManager::kFileName));
    // A downlink is inserted directly so that `downlink list` is tested apart from `downlink add`.
    // APP holds spaced hex text.
    ASSERT_EQ(raw.Exec("INSERT INTO DLINKTBL (DEVPKEY, PORT, CONFIRMED, CHANNEL, MAC, APP, TIME, TXDONE) "
                       "VALUES (1, 5, 1, 0, '', '01 02', '', 0);"),
              SQLITE_OK);
  }
  const Json::Value downlinks = RunJson({"downlink", "list", "--device", "0000000000000001"});
  ASSERT_EQ(downlinks.size(), 1u);
  EXPECT_EQ(downlinks[0]["port"].asInt(), 5);
  EXPECT_TRUE(downlinks[0]["confirmed"].asBool());
  EXPECT_EQ(downlinks[0]["app"].asString(), "01 02");
}

// Requests are queued through the downlink form's rules: a class A device
// has no RX 2 request, data is stored as spaced hex pairs.
TEST_F(AdminTest, DownlinkAdd) {
  AddApplications();
  ASSERT_EQ(Run({"device", "add", "--app", "1", "--eui", "0000000000000001", "--appkey", kAppKey, "--netid", "1"}).code,
            kExitDone);
  struct Case {
    std::vector<std::string> options;
    std::string message;
  };
  // Device 1 belongs to application 1, which was added without --class. The test expects a refusal
  // for --window rx2 with the class C hint. 600 hex digits make 300 bytes, over the 16-byte limit.
  const std::vector<Case> refused = {
      {{"--port", "0"}, "Port: choose 1 to 253"},
      {{"--port", "254"}, "Port: choose 1 to 253"},
      {{"--port", "x"}, "Port: choose 1 to 253"},
      {{"--confirmed", "maybe"}, "Confirmed Type: choose Unconfirmed or Confirmed"},
      {{"--window", "rx2"}, "Channel: choose RX 1 (RX 2 only for a class C application)"},
      {{"--data", "0G"}, "Application Data: enter whole bytes of hex, such as 01 02 FF"},
      {{"--mac", "01 02 03 04 05 06 07 08 09 0A 0B"}, "Mac Data: at most 10 bytes"},
      {{"--data", std::string(600, '5')}, "Application Data: at most 16 bytes"},
  };
  // A case passes only the option it is about. None may queue a row, which the count after the
  // loop checks.
  for (const Case& c : refused) {
    std::vector<std::string> args = {"downlink", "add", "--device", "0000000000000001"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const Answer answer = Run(args);
    EXPECT_EQ(answer.code, kExitRefused) << c.message;
    EXPECT_THAT(answer.err, HasSubstr(c.message));
  }
  EXPECT_EQ(Count("DLINKTBL"), "0");
  // Bytes typed as "0x01, 0x02, 0xFF" are stored as the spaced pairs "01 02 FF". CHANNEL 0 and
  // TXDONE 0 are the values the queued row is expected to get.
  const Json::Value queued = RunJson({"downlink", "add", "--device", "0000000000000001", "--port", "9", "--confirmed",
                                      "on", "--data", "0x01, 0x02, 0xFF"});
  EXPECT_EQ(queued["port"].asInt(), 9);
  RawDb raw(dir.File(CDbManager::kFileName));
  EXPECT_EQ(raw.Scalar("SELECT DEVPKEY || ',' || PORT || ',' || CONFIRMED || ',' || CHANNEL || ',' || APP || ',' || "
                       "TXDONE FROM DLINKTBL"),
            "1,9,1,0,01 02 FF,0");
}

TEST_F(AdminTest, ExitCodes) {
  AddApplications();
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string says;
  };
  // Malformed command lines give kExitUsage, rules or lookups that fail give kExitRefused, and
  // --help exits with kExitDone.
  const std::vector<Case> cases = {
      {{}, kExitUsage, "Usage:"},
      {{"bogus", "list"}, kExitUsage, "unknown command"},
      {{"app"}, kExitUsage, "Usage:"},
      {{"app", "list", "extra"}, kExitUsage, "Usage:"},
      {{"app", "add", "--colour", "red"}, kExitUsage, "unknown option --colour"},
      {{"app", "add", "--eui"}, kExitUsage, "--eui needs a value"},
      {{"device", "show"}, kExitUsage, "needs one device EUI"},
      {{"options", "set", "auto-reg"}, kExitUsage, "NAME VALUE"},
      {{"options", "set", "colour", "red"}, kExitUsage, "unknown option 'colour'"},
      {{"app", "show", "99"}, kExitRefused, "no application 99"},
      {{"device", "show", "0011"}, kExitRefused, "Device EUI: enter 16 hex digits (8 bytes)"},
      {{"device", "show", "0000000000000077"}, kExitRefused, "no device"},
      {{"gateway", "delete", "5"}, kExitRefused, "no gateway 5"},
      {{"app", "list"}, kExitDone, ""},
      {{"--help"}, kExitDone, ""},
  };
  for (const Case& c : cases) {
    const Answer answer = Run(c.args);
    EXPECT_EQ(answer.code, c.code) << answer.err;
    EXPECT_THAT(answer.err, HasSubstr(c.says));
  }
  // RunAdmin is called directly, without Run's --create, on a path that does not exist, so even a
  // read-only command is refused rather than creating a database.
  for (const char* noun : {"app", "options"}) {
    std::ostringstream out, err;
    EXPECT_EQ(admin::RunAdmin({"--data-dir", dir.File("missing"), noun, "show"}, out, err), kExitRefused) << noun;
    EXPECT_THAT(err.str(), HasSubstr("does not exist"));
  }
}

TEST_F(AdminTest, OptionsRoundTripThroughTheSettingsFile) {
  struct Case {
    std::string name, value;
    Json::Value shown;
  };
  // The values are parsed case-insensitively ("OFF" is accepted). adr-rx-count is set twice, so 10
  // is the value left in the file.
  const std::vector<Case> cases = {
      {"auto-restart", "on", true},  {"server-debug", "off", false}, {"debug-log-view", "OFF", false},
      {"auto-scroll", "off", false}, {"auto-reg", "off", false},     {"adr-rx-count", "2", 2},
      {"adr-rx-count", "10", 10},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Run({"options", "set", c.name, c.value}).code, kExitDone) << c.name;
    EXPECT_EQ(RunJson({"options", "show"})[c.name], c.shown) << c.name;
  }
  // The window reads the same file.
  CSettingsBlock block;
  ASSERT_TRUE(block.LoadSettings(dir.File(kSettingsFileName)));
  EXPECT_EQ(block.m_bAutoRestart.Load(), 1);
  EXPECT_EQ(block.m_bAutoReg.Load(), 0);
  EXPECT_EQ(block.m_nAdrRxCount.Load(), 10);

  // 1 and 11 lie just outside the 2..10 range. The refusals must leave the last stored values, 10
  // and off, unchanged.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"adr-rx-count", "1"}, {"adr-rx-count", "11"}, {"adr-rx-count", "x"}, {"auto-reg", "maybe"}};
  for (const auto& [name, value] : refused) {
    const Answer answer = Run({"options", "set", name, value});
    EXPECT_EQ(answer.code, kExitRefused) << name << " " << value;
    if (name == "adr-rx-count") {
      EXPECT_THAT(answer.err, HasSubstr("ADR Count Range : 2 ~ 10"));
    }
  }
  EXPECT_EQ(RunJson({"options", "show"})["adr-rx-count"].asInt(), 10);
  EXPECT_EQ(RunJson({"options", "show"})["auto-reg"].asBool(), false);
}

// The radio plan from the command line, with the names scripts rely on.
TEST_F(AdminTest, TheRadioPlanIsSetAndShownByName) {
  // With no region set, `show` reports "none".
  EXPECT_EQ(RunJson({"options", "show"})["region"].asString(), "none");
  // The steps run in order: the sub-band is checked against the region chosen just before, and
  // channels are refused because US915 is already set.
  const struct {
    std::vector<std::string> args;
    int code;
    const char* says;  // in the refusal
  } steps[] = {
      {{"options", "set", "region", "US915"}, kExitDone, ""},
      {{"options", "set", "sub-band", "2"}, kExitDone, ""},
      {{"options", "set", "sub-band", "0"}, kExitRefused, "sub-band 0 is outside 1..8"},
      {{"options", "set", "region", "EU869"}, kExitRefused, "unknown region 'EU869'"},
      {{"options", "set", "channels", "903.9"}, kExitRefused, "extra channels do not apply to US915"},
  };
  for (const auto& step : steps) {
    const Answer answer = Run(step.args);
    EXPECT_EQ(answer.code, step.code) << answer.err;
    EXPECT_THAT(answer.err, HasSubstr(step.says));
  }
  const Answer shown = Run({"options", "show"});
  // The plain text form prints one "name value" line per setting, and the JSON form gives the same
  // values under the same names.
  EXPECT_THAT(shown.out, HasSubstr("region US915\nsub-band 2\nrx1-dr-offset 0\nchannels none\n"));
  const Json::Value json = RunJson({"options", "show"});
  EXPECT_EQ(json["region"].asString(), "US915");
  EXPECT_EQ(json["sub-band"], 2);
  EXPECT_EQ(json["rx1-dr-offset"], 0);
  EXPECT_EQ(json["channels"], "none");
}

// The resets write only their own columns.
TEST_F(AdminTest, DeviceResets) {
  AddApplications();
  ASSERT_EQ(Run({"device", "add", "--app", "1", "--eui", "0000000000000001", "--appkey", kAppKey, "--netid", "1"}).code,
            kExitDone);
  ASSERT_EQ(
      Run({"device", "add", "--app", "2", "--eui", "0000000000000002", "--appskey", kAppKey, "--nwkskey", kAppKey})
          .code,
      kExitDone);
  RawDb raw(dir.File(CDbManager::kFileName));
  // Counters, the joined flag, ADR count and nonces are set directly. Device 1 gets two nonces and
  // device 2 gets one, so the count starts at 3.
  ASSERT_EQ(raw.Exec("UPDATE DEVTBL SET RXSEQ = 5, TXSEQ = 7, JOINED = 1, ADRCNT = 3;"
                     "INSERT INTO NONCETBL (DEVPKEY, DEVNONCE) VALUES (1, 10), (1, 11), (2, 12);"),
            SQLITE_OK);
  const std::string row = "SELECT RXSEQ || ',' || TXSEQ || ',' || JOINED || ',' || ADRCNT FROM DEVTBL WHERE PKEY = ";
  struct Case {
    std::vector<std::string> command;
    int code;
    std::string device1, device2, nonces;
  };
  // Each row is the state after its command and the ones before it. reset-counters sets only RXSEQ
  // and TXSEQ to -1. rejoin also clears JOINED. rejoin is refused for the ABP device 2 and changes
  // nothing. clear-nonces removes only device 1's two nonces, leaving 1.
  const std::vector<Case> cases = {
      {{"device", "reset-counters", "0000000000000001"}, kExitDone, "-1,-1,1,3", "5,7,1,3", "3"},
      {{"device", "rejoin", "0000000000000001"}, kExitDone, "-1,-1,0,3", "5,7,1,3", "3"},
      {{"device", "rejoin", "0000000000000002"}, kExitRefused, "-1,-1,0,3", "5,7,1,3", "3"},
      {{"device", "clear-nonces", "0000000000000001"}, kExitDone, "-1,-1,0,3", "5,7,1,3", "1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Run(c.command).code, c.code) << c.command[1];
    EXPECT_EQ(raw.Scalar(row + "1"), c.device1) << c.command[1];
    EXPECT_EQ(raw.Scalar(row + "2"), c.device2) << c.command[1];
    EXPECT_EQ(raw.Scalar("SELECT COUNT(*) FROM NONCETBL"), c.nonces) << c.command[1];
  }
}

// Addresses are unsigned 32-bit values throughout: typed in decimal or hex,
// proposed past 2147483647, stored and shown unsigned, JSON numbers.
TEST_F(AdminTest, DeviceAddressesUseTheWhole32Bits) {
  AddApplications();
  // Adds an ABP device to application 2 with the given address options, or none to take the
  // proposal, and returns the answer's addr field.
  const auto add = [this](const std::string& eui, std::vector<std::string> address) {
    std::vector<std::string> args = {"device", "add", "--app", "2", "--eui", eui, "--appskey", kAppKey, "--nwkskey",
                                     kAppKey};
    args.insert(args.end(), address.begin(), address.end());
    return RunJson(args)["addr"];
  };
  // 2147483647 is the largest signed 32-bit value. The next two proposals, 2147483648 and
  // 2147483649, pass it.
  EXPECT_EQ(Number(add("0000000000000011", {"--addr", "2147483647"})), 2147483647u);
  EXPECT_EQ(Number(add("0000000000000012", {})), 2147483648u);
  EXPECT_EQ(Number(add("0000000000000013", {})), 2147483649u);
  // After 4294967295 is typed, the next proposal is 2147483650, one above the previous proposal,
  // so the proposal does not wrap past the top value.
  EXPECT_EQ(Number(add("0000000000000014", {"--addr", "4294967295"})), 4294967295u);
  EXPECT_EQ(Number(add("0000000000000015", {})), 2147483650u);
  // Hex is accepted with the 0x prefix and, as "26011bdb" shows, in lowercase without it.
  EXPECT_EQ(Number(add("0000000000000016", {"--addr", "0x26011BDA"})), 0x26011BDAu);
  EXPECT_EQ(Number(add("0000000000000017", {"--addr", "26011bdb"})), 0x26011BDBu);
  RawDb raw(dir.File(CDbManager::kFileName));
  // SQLite keeps the value as the positive integer 4294967295. Both the JSON and the text form of
  // `show` print it unsigned.
  EXPECT_EQ(raw.Scalar("SELECT DEVADDR FROM DEVTBL WHERE hex(DEVEUI) = '0000000000000014'"), "4294967295");
  EXPECT_EQ(Number(RunJson({"device", "show", "0000000000000014"})["addr"]), 4294967295u);
  EXPECT_THAT(Run({"device", "show", "0000000000000014"}).out, HasSubstr("addr: 4294967295"));
}

// A file written before kept an address with the top bit set negative.
TEST_F(AdminTest, AnAddressStoredNegativeShowsUnsignedAndStaysTaken) {
  AddApplications();
  {
    RawDb raw(dir.File(CDbManager::kFileName));
    // The address is written as -2 directly in the file, as the test's comment says a file written
    // before kept it.
    ASSERT_EQ(raw.Exec("INSERT INTO DEVTBL (APKEY, JOINED, DEVEUI, DEVADDR, NETWORKID, RXSEQ, TXSEQ) "
                       "VALUES (2, 1, x'0000000000000021', -2, 0, -1, -1)"),
              SQLITE_OK);
  }
  // -2 read as an unsigned 32-bit value is 4294967296 - 2 = 4294967294.
  EXPECT_EQ(Number(RunJson({"device", "show", "0000000000000021"})["addr"]), 4294967294u);
  // 0xFFFFFFFE is 4294967294, the same address in its unsigned form, so the add must find it
  // taken.
  const Answer taken = Run({"device", "add", "--app", "2", "--eui", "0000000000000022", "--addr", "0xFFFFFFFE",
                            "--appskey", kAppKey, "--nwkskey", kAppKey});
  EXPECT_EQ(taken.code, kExitRefused);
  EXPECT_THAT(taken.err, HasSubstr("The values of the ADDRESS are duplicated."));
}

// Numbers are JSON numbers, and texts stored before the forms refused
// bytes that are not UTF-8 still give a valid JSON answer.
TEST_F(AdminTest, JsonAnswersHoldNumbersAndValidUtf8) {
  AddApplications();
  ASSERT_EQ(Run({"device", "add", "--app", "1", "--eui", "0000000000000001", "--appkey", kAppKey, "--netid", "7"}).code,
            kExitDone);
  {
    RawDb raw(dir.File(CDbManager::kFileName));
    // Both memos are cast from blobs holding bytes that are not valid UTF-8. The tests expect each
    // such byte to appear in the answer as the replacement character.
    ASSERT_EQ(raw.Exec("UPDATE DEVTBL SET MEMO = CAST(x'636166E9206F6B' AS TEXT);"
                       "UPDATE APPTBL SET MEMO = CAST(x'FF6E6F7465' AS TEXT) WHERE PKEY = 1"),
              SQLITE_OK);
  }
  // The UTF-8 encoding of U+FFFD, the Unicode replacement character.
  const std::string replacement = "\xEF\xBF\xBD";
  const Answer device = Run({"--json", "device", "show", "0000000000000001"});
  EXPECT_TRUE(IsValidUtf8(device.out)) << device.out;
  const Json::Value shown = ParseJson(device.out);
  EXPECT_EQ(shown["memo"].asString(), "caf" + replacement + " ok");
  EXPECT_TRUE(shown["addr"].isUInt());
  EXPECT_EQ(Number(shown["netid"]), 7u);
  const Answer app = Run({"--json", "app", "show", "1"});
  EXPECT_TRUE(IsValidUtf8(app.out)) << app.out;
  EXPECT_EQ(ParseJson(app.out)["memo"].asString(), replacement + "note");
  // Application 1 was added without --rx2-freq. The answer gives its stored frequency, 921900000,
  // as a JSON number in both `show` and `list`.
  EXPECT_EQ(Number(ParseJson(app.out)["rx2Freq"]), 921900000u);
  EXPECT_EQ(Number(RunJson({"app", "list"})[0]["rx2Freq"]), 921900000u);
}

// Texts stored by another program (the sqlite3 shell, an older version, a
// gateway's own address text) may hold control characters; every command
// that prints them writes them as "\xHH", so that no escape sequence reaches
// the terminal and no carriage return overwrites what came before.
TEST_F(AdminTest, StoredControlCharactersNeverReachTheTerminal) {
  AddApplications();
  ASSERT_EQ(Run({"device", "add", "--app", "1", "--eui", "0000000000000001", "--appkey", kAppKey, "--netid", "1"}).code,
            kExitDone);
  ASSERT_EQ(Run({"gateway", "add", "--id", "0102030405060708"}).code, kExitDone);
  // The text holds ESC, BEL and a carriage return. It has no single quote, so it can be pasted
  // into the SQL literals below as it is.
  const std::string hostile = "\x1B]0;owned\x07\x1B[2Jgone\rX";  // set the title, clear the screen, overwrite
  // Each control byte appears as backslash, x and two uppercase hex digits, so the carriage return
  // becomes \x0D.
  const std::string escaped = "\\x1B]0;owned\\x07\\x1B[2Jgone\\x0DX";
  {
    RawDb raw(dir.File(CDbManager::kFileName));
    const std::string text = "'" + hostile + "'";
    // The same text goes into a device memo, an application memo, a gateway's IP column and a
    // downlink's data, so each printing command has one to escape.
    ASSERT_EQ(raw.Exec("UPDATE DEVTBL SET MEMO = " + text + "; UPDATE APPTBL SET MEMO = " + text +
                       "; UPDATE GATETBL SET IP = " + text +
                       "; INSERT INTO DLINKTBL (DEVPKEY, PORT, CONFIRMED, CHANNEL, MAC, APP, TIME, TXDONE) "
                       "VALUES (1, 5, 1, 0, '', " + text + ", '', 0);"),
              SQLITE_OK);
  }
  const std::vector<std::vector<std::string>> commands = {
      {"device", "show", "0000000000000001"},
      {"app", "show", "1"},
      {"gateway", "list"},
      {"downlink", "list", "--device", "0000000000000001"},
  };
  // SCOPED_TRACE names the command in any failure. Each command must print the escaped form and
  // none of the raw ESC, BEL or CR bytes.
  for (const auto& command : commands) {
    SCOPED_TRACE(command[0] + " " + command[1]);
    const Answer answer = Run(command);
    EXPECT_EQ(answer.code, kExitDone) << answer.err;
    EXPECT_THAT(answer.out, HasSubstr(escaped));
    for (const char control : {'\x1B', '\x07', '\r'}) {
      EXPECT_EQ(answer.out.find(control), std::string::npos) << static_cast<int>(control);
    }
  }
  // A refusal that quotes a file's text says it the same way.
  const std::string csv = dir.File("devices.csv");
  // The CSV header names a column with the control text, so the import is refused, and the refusal
  // must quote the column name escaped.
  std::ofstream(csv) << "DevEUI," << hostile << "\n0000000000000009,x\n";
  const Answer refused = Run({"import", "devices", csv, "--app", "1"});
  EXPECT_EQ(refused.code, kExitRefused);
  EXPECT_THAT(refused.err, HasSubstr("unknown column '" + escaped + "'"));
  EXPECT_EQ(refused.err.find('\x1B'), std::string::npos) << refused.err;
}

// An application added without a URL has none, and so posts nothing.
TEST_F(AdminTest, AnApplicationWithoutUrlStoresNone) {
  ASSERT_EQ(Run({"app", "add", "--eui", kAbpEui}).code, kExitDone);
  // The URL is stored as an empty text, not NULL, which is what the condition APPURL = '' checks.
  EXPECT_EQ(Count("APPTBL", "APPURL = ''"), "1");
  EXPECT_EQ(RunJson({"app", "show", "1"})["url"].asString(), "");
}

// Deleting an application takes its devices, so it asks for --yes when it
// has any and says how many would go.
TEST_F(AdminTest, DeletingAnApplicationWithDevicesNeedsYes) {
  AddApplications();
  for (const char* eui : {"0000000000000001", "0000000000000003"}) {
    ASSERT_EQ(Run({"device", "add", "--app", "1", "--eui", eui, "--appkey", kAppKey, "--netid", "1"}).code, kExitDone);
  }
  // Application 1 has 2 devices, so deleting it without --yes is refused, and its message gives
  // the count and the option to add.
  const Answer refused = Run({"app", "delete", "1"});
  EXPECT_EQ(refused.code, kExitRefused);
  EXPECT_THAT(refused.err, HasSubstr("with its 2 devices"));
  EXPECT_THAT(refused.err, HasSubstr("--yes"));
  EXPECT_EQ(Count("DEVTBL"), "2");
  EXPECT_EQ(Count("APPTBL"), "2");
  // Application 2 has no devices, so it is deleted without --yes.
  EXPECT_EQ(Run({"app", "delete", "2"}).code, kExitDone);  // no devices: nothing to confirm
  EXPECT_EQ(Run({"app", "delete", "1", "--yes"}).code, kExitDone);
  EXPECT_EQ(Count("DEVTBL"), "0");
}

// A usage error names what is wrong and the usage of that one command, not
// the whole help.
TEST_F(AdminTest, UsageErrorsShowOnlyTheirCommand) {
  struct Case {
    std::vector<std::string> args;
    std::string says;
    std::string notSaid;
  };
  // Each case names a text its command's usage must contain and one from another command's usage
  // that must be absent. The empty command line shows the general usage line.
  const std::vector<Case> cases = {
      {{"app", "frobnicate"}, "  app add --eui EUI", "device add"},
      {{"device", "add", "--colour", "red"}, "  device add --app APP", "app add"},
      {{"options", "set", "auto-reg"}, "adr-rx-count (2..10)", "device add"},
      {{}, "Usage: quorvex-admin", "app add"},
  };
  for (const Case& c : cases) {
    const Answer answer = Run(c.args);
    EXPECT_EQ(answer.code, kExitUsage) << c.says;
    EXPECT_THAT(answer.err, HasSubstr(c.says));
    // Every usage error ends with a pointer to --help, and none prints the "Exit status:" text.
    EXPECT_THAT(answer.err, HasSubstr("See 'quorvex-admin --help'"));
    EXPECT_THAT(answer.err, Not(HasSubstr(c.notSaid))) << answer.err;
    EXPECT_THAT(answer.err, Not(HasSubstr("Exit status:"))) << answer.err;
  }
}

// Run as root in a directory that belongs to the server's user, the tool
// leaves its files to that user, so that the server can still write them.
TEST_F(AdminTest, FilesMadeAsRootGoToTheDirectorysOwner) {
  // Changing a file's owner needs root, so the test is skipped elsewhere.
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  // Arbitrary IDs with no account behind them; only the numbers are compared.
  constexpr uid_t kServerUser = 4242;
  constexpr gid_t kServerGroup = 4343;
  ASSERT_EQ(chown(dir.Path().c_str(), kServerUser, kServerGroup), 0);
  ASSERT_EQ(Run({"options", "set", "auto-reg", "on"}).code, kExitDone);
  ASSERT_EQ(Run({"app", "add", "--eui", kOtaaEui}).code, kExitDone);
  // Both the settings file and the database were created by root inside the chowned directory, and
  // each must carry the directory's owner and group.
  for (const char* name : {kSettingsFileName, CDbManager::kFileName}) {
    struct stat file {};
    ASSERT_EQ(stat(dir.File(name).c_str(), &file), 0) << name;
    EXPECT_EQ(file.st_uid, kServerUser) << name;
    EXPECT_EQ(file.st_gid, kServerGroup) << name;
  }
}

// `sudo quorvex-admin options set ...` in a data directory where another
// user has linked the settings file to a file of root's: the command is
// refused and root's file keeps its bytes.
TEST_F(AdminTest, OptionsSetAsRootRefusesASymbolicLink) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  // The link target is in a separate temporary directory, outside the data directory.
  TempDir outside;
  const std::string target = outside.File("shadow");
  std::ofstream(target) << "root:secret\n";
  // The settings file name in the data directory is made a symbolic link before the tool writes
  // it.
  ASSERT_EQ(symlink(target.c_str(), dir.File(kSettingsFileName).c_str()), 0);
  const Answer answer = Run({"options", "set", "auto-reg", "off"});
  EXPECT_EQ(answer.code, kExitRefused);
  EXPECT_THAT(answer.err, HasSubstr("symbolic link"));
  std::ifstream in(target);
  // The target is read back in full and must hold exactly the bytes written before the command.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "root:secret\n");
}

// The real binary: its exit status, its JSON on stdout, its usage on stderr.
TEST_F(AdminTest, TheBinaryAsAProcess) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out, err;
  };
  const std::string data = dir.Path().string();
  // An empty directory with no database, standing in for a wrong --data-dir.
  TempDir empty;  // a mistyped or forgotten --data-dir
  // Run is not used here, so there is no implicit --create. Only the third case passes --create,
  // and the later cases find the database it made.
  const std::vector<Case> cases = {
      {{"--data-dir", empty.Path().string(), "app", "list"}, kExitRefused, "", "add --create to make a new database"},
      {{"--data-dir", empty.Path().string(), "options", "set", "auto-reg", "off"}, kExitRefused, "", "no database"},
      {{"--data-dir", data, "--create", "--json", "app", "add", "--eui", kOtaaEui}, kExitDone, "\"ok\":true", ""},
      {{"--data-dir", data, "app", "add", "--eui", kOtaaEui}, kExitRefused, "", "duplicated"},
      {{"--data-dir", data, "app", "frobnicate"}, kExitUsage, "", "Usage: quorvex-admin"},
      {{"--data-dir", data, "--json", "app", "list"}, kExitDone, "\"eui\":\"70 B3 D5 7E D0 00 00 01\"", ""},
  };
  TempDir outputs;
  for (const Case& c : cases) {
    std::string out, err;
    // QUORVEX_ADMIN_BIN names the built binary to run. Its exit status, stdout and stderr come
    // back for comparison.
    const std::optional<int> code = RunToEnd(QUORVEX_ADMIN_BIN, c.args, outputs.Path().string(), &out, &err);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, c.code) << err;
    EXPECT_THAT(out, HasSubstr(c.out));
    EXPECT_THAT(err, HasSubstr(c.err));
  }
  // Neither refused command on the empty directory left a file behind.
  EXPECT_TRUE(std::filesystem::is_empty(empty.Path())) << "a refused command made files";
}

}  // namespace
}  // namespace quorvex::test
