// The two small forms: the downlink request (its defaults, choices, how data
// is normalised, cut or refused) and the gateway (its ID read strictly and
// stored as the registry matches it, the duplicate test, edits that switch
// ACTIVE only).
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "gateway/GateManager.h"
#include "persistence/DbFixture.h"
#include "persistence/Log.h"
#include "records/ApplicationRules.h"
#include "records/DownlinkRules.h"
#include "records/GatewayRules.h"
#include "support/RegistryPeek.h"

namespace quorvex {
namespace {

using test::DbTest;
using test::RawDb;

// One table row: the application class the downlink is for, a change made to a fresh form, and
// either the refusal message with the field it names, or the APP and MAC texts an accepted record
// must hold. The empty defaults let refused rows leave app and mac out.
struct DownlinkCase {
  const char* name;
  int32_t appClass;
  // The table's lambdas capture nothing, so each one converts to this plain function pointer.
  void (*change)(DownlinkForm&);
  const char* message;  // nullptr: accepted
  const char* field;
  const char* app = "";  // stored when accepted
  const char* mac = "";
};

// Hex is normalised to upper-case bytes joined by single spaces, and "0x" prefixes and commas are
// dropped, so "a1b2" becomes "A1 B2". Application data may hold at most 16 bytes and MAC data at
// most 10. Longer data is refused rather than cut. A byte split by a space, as in "0 0", is
// refused.
const DownlinkCase kDownlinkCases[] = {
    {"SaveAtOnce", kClassA, [](DownlinkForm&) {}, nullptr, "", "", ""},
    {"AppPrefixedBytes", kClassA, [](DownlinkForm& f) { f.appData = "0x01, 0x02, 0xFF"; }, nullptr, "", "01 02 FF",
     ""},
    {"AppBadDigit", kClassA, [](DownlinkForm& f) { f.appData = "01G2"; },
     "Application Data: enter whole bytes of hex, such as 01 02 FF", "appData"},
    {"AppOddDigits", kClassA, [](DownlinkForm& f) { f.appData = "010"; },
     "Application Data: enter whole bytes of hex, such as 01 02 FF", "appData"},
    {"AppSixteenBytes", kClassA, [](DownlinkForm& f) { f.appData = "000102030405060708090A0B0C0D0E0F"; }, nullptr,
     "", "00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F", ""},
    {"AppSeventeenBytesRefusedNotCut", kClassA,
     [](DownlinkForm& f) { f.appData = "000102030405060708090A0B0C0D0E0F10"; }, "Application Data: at most 16 bytes",
     "appData"},
    {"AppThreeHundredBytes", kClassA, [](DownlinkForm& f) { f.appData = std::string(600, 'A'); },
     "Application Data: at most 16 bytes", "appData"},
    {"MacCompact", kClassA, [](DownlinkForm& f) { f.macData = "030700"; }, nullptr, "", "", "03 07 00"},
    {"MacTenBytes", kClassA, [](DownlinkForm& f) { f.macData = "00112233445566778899"; }, nullptr, "", "",
     "00 11 22 33 44 55 66 77 88 99"},
    {"MacElevenBytes", kClassA, [](DownlinkForm& f) { f.macData = "00112233445566778899AA"; },
     "Mac Data: at most 10 bytes", "macData"},
    {"MacSplitPair", kClassA, [](DownlinkForm& f) { f.macData = "0307 0 0"; },
     "Mac Data: enter whole bytes of hex, such as 03 07 00", "macData"},
    {"BothData", kClassA,
     [](DownlinkForm& f) {
       f.appData = "a1b2";
       f.macData = "02";
     },
     nullptr, "", "A1 B2", "02"},
    {"PortZero", kClassA, [](DownlinkForm& f) { f.port = 0; }, "Port: choose 1 to 253", "port"},
    {"Port254", kClassA, [](DownlinkForm& f) { f.port = 254; }, "Port: choose 1 to 253", "port"},
    {"Port253", kClassA, [](DownlinkForm& f) { f.port = 253; }, nullptr, "", "", ""},
    {"ConfirmedOutsideList", kClassA, [](DownlinkForm& f) { f.confirmed = 2; },
     "Confirmed Type: choose Unconfirmed or Confirmed", "confirmed"},
    {"Rx2ForClassA", kClassA, [](DownlinkForm& f) { f.channel = CDLink::kRx2; },
     "Channel: choose RX 1 (RX 2 only for a class C application)", "channel"},
    {"Rx2ForClassC", kClassC, [](DownlinkForm& f) { f.channel = CDLink::kRx2; }, nullptr, "", "", ""},
};

class DownlinkFormTest : public ::testing::TestWithParam<DownlinkCase> {};

TEST_P(DownlinkFormTest, RefusesWithItsMessageOrMakesTheRequest) {
  const DownlinkCase& c = GetParam();
  DownlinkForm form = NewDownlinkForm();
  c.change(form);
  CDLink record;
  // With DEVPKEY at 99, a refusal shows the record was left untouched, and an acceptance shows the
  // key reset to 0.
  record.DEVPKEY = 99;  // a record no accepted form leaves as it is
  const RuleResult result = ApplyDownlinkForm(form, c.appClass, record);
  if (c.message != nullptr) {
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.message, c.message);
    EXPECT_EQ(result.field, c.field);
    EXPECT_EQ(record.DEVPKEY, 99);
    return;
  }
  // ASSERT stops a wrongly refused case here and prints the refusal text.
  ASSERT_TRUE(result.ok) << result.message;
  EXPECT_EQ(record.PORT, form.port);
  EXPECT_EQ(record.CONFIRMED, form.confirmed);
  EXPECT_EQ(record.CHANNEL, form.channel);
  EXPECT_STREQ(record.APP, c.app);
  EXPECT_STREQ(record.MAC, c.mac);
  // An accepted form resets the keys, the time and TXDONE, so the record holds only the new
  // request.
  EXPECT_EQ(record.DEVPKEY, 0);
  EXPECT_EQ(record.PKEY, 0);
  EXPECT_STREQ(record.TIME, "");
  EXPECT_EQ(record.TXDONE, 0);
}

// gtest requires the names given to parameters to be non-empty, unique and made only of letters,
// digits and underscores, so each table name must keep to that.
INSTANTIATE_TEST_SUITE_P(Table, DownlinkFormTest, ::testing::ValuesIn(kDownlinkCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The port list runs from "1" to "253", the same range the table accepts. RX 2 is offered only to
// class C, matching the Rx2ForClassA refusal.
TEST(DownlinkChoicesTest, OfferPort2UnconfirmedRx1AndRx2OnlyForClassC) {
  const DownlinkForm form = NewDownlinkForm();
  EXPECT_EQ(form.port, 2);
  EXPECT_EQ(form.confirmed, 0);
  EXPECT_EQ(form.channel, CDLink::kRx1);
  const auto ports = DownlinkPortChoices();
  ASSERT_EQ(ports.size(), 253u);
  EXPECT_EQ(ports[0], "1");
  EXPECT_EQ(ports[1], "2");
  EXPECT_EQ(ports.back(), "253");
  EXPECT_EQ(DownlinkChannelChoices(kClassA), (std::vector<std::string>{"RX 1"}));
  EXPECT_EQ(DownlinkChannelChoices(kClassC), (std::vector<std::string>{"RX 1", "RX 2"}));
  EXPECT_STREQ(kConfirmedChoices[0], "Unconfimed");
  EXPECT_STREQ(kConfirmedChoices[1], "Confimed");
}

// ---- Gateways --------------------------------------------------------------------

class GatewayFormTest : public DbTest {
 protected:
  // Each test attaches the manager to the fixture's fresh database, so the duplicate test in Add
  // and the inserts in Store use the same table.
  void SetUp() override {
    DbTest::SetUp();
    gateways.Attach(&db, nullptr);
  }

  // Only applies an add-mode form to the record and checks it against the gateways already held.
  // Nothing is inserted.
  RuleResult Add(const char* id, bool active, CGatewayRow& record) {
    GatewayForm form = NewGatewayForm();
    form.id = id;
    form.active = active;
    return ApplyGatewayForm(form, FormMode::kAdd, gateways, record);
  }

  // Inserting hands ownership to the manager. The returned reference is the manager's last record,
  // which is taken to be the one just inserted, and it lives as long as the fixture.
  CGateway& Store(const char* id) {
    auto gateway = std::make_unique<CGateway>();
    EXPECT_TRUE(Add(id, true, *gateway).ok);
    EXPECT_EQ(gateways.InsertGateway(std::move(gateway)), DbStatus::Code::kOk);
    return *Records(gateways).back();
  }

  CGateManager gateways;
};

TEST_F(GatewayFormTest, AnIdIsReadStrictlyAndStoredAsDatagramsCarryIt) {
  // This stored gateway makes the last case a duplicate.
  Store("AA555A0000000101");
  const struct {
    const char* id;
    bool active;
    const char* message;  // nullptr: accepted
    const char* stored;
  } cases[] = {
      {"B827EBFFFE000001", true, nullptr, "B827EBFFFE000001"},
      {"b8-27-eb-ff-fe-00-00-02", false, nullptr, "B827EBFFFE000002"},
      {"B8 27 EB FF FE 00 00 03", true, nullptr, "B827EBFFFE000003"},
      {"", true, "Gateway ID: enter 16 hex digits (8 bytes)", ""},
      {"B827EBFFFE0000", true, "Gateway ID: enter 16 hex digits (8 bytes)", ""},
      {"gateway-1", true, "Gateway ID: enter 16 hex digits (8 bytes)", ""},
      {"aa555a0000000101", true, "The values of the Gateway ID are duplicated.", ""},
  };
  for (const auto& c : cases) {
    CGatewayRow record;
    // ACTIVE starts at 7, so a refusal is seen to leave it alone and an acceptance to set it to 1
    // or 0.
    record.ACTIVE = 7;
    const RuleResult result = Add(c.id, c.active, record);
    // The duplicate test compares normalised IDs, so the lower-case "aa555a0000000101" matches the
    // stored upper-case ID.
    EXPECT_EQ(result.ok, c.message == nullptr) << c.id;
    if (!result.ok) {
      EXPECT_EQ(result.message, c.message) << c.id;
      EXPECT_EQ(result.field, "id");
      EXPECT_EQ(record.ACTIVE, 7) << c.id;
      continue;
    }
    EXPECT_STREQ(record.ID, c.stored);
    EXPECT_EQ(record.ACTIVE, c.active ? 1 : 0);
    // The form never assigns the key, so PKEY stays 0.
    EXPECT_EQ(record.PKEY, 0);
  }
}

TEST_F(GatewayFormTest, AnEditSwitchesActiveAndKeepsTheId) {
  CGateway& stored = Store("AA555A0000000101");
  const GatewayForm shown = FormOf(stored);
  EXPECT_TRUE(shown.active);
  EXPECT_EQ(shown.id, "AA555A0000000101");
  EXPECT_FALSE(GatewayIdEditable(FormMode::kEdit));
  EXPECT_TRUE(GatewayIdEditable(FormMode::kAdd));

  const struct {
    const char* id;
    const char* message;  // nullptr: accepted
  } cases[] = {
      {"AA555A0000000101", nullptr},
      {"aa 55 5a 00 00 00 01 01", nullptr},  // the same EUI written another way
      {"AA555A0000000102", "Gateway ID: cannot be changed when editing"},
  };
  for (const auto& c : cases) {
    GatewayForm form = shown;
    form.id = c.id;
    form.active = false;
    // Copies only the row part of the stored gateway, so the managed record is not changed by
    // ApplyGatewayForm.
    CGatewayRow edited = stored;
    const RuleResult result = ApplyGatewayForm(form, FormMode::kEdit, gateways, edited);
    // An accepted edit returns an empty message.
    EXPECT_EQ(result.message, c.message != nullptr ? c.message : "") << c.id;
    EXPECT_STREQ(edited.ID, "AA555A0000000101");
    // Only an accepted edit takes ACTIVE from the form. A refused one keeps the stored 1.
    EXPECT_EQ(edited.ACTIVE, c.message == nullptr ? 0 : 1) << c.id;
    EXPECT_EQ(edited.PKEY, stored.PKEY);
  }
}

// A row written straight into GATETBL with an ID the add rules would refuse can still be edited,
// because an edit keeps the stored ID as it is.
TEST_F(GatewayFormTest, AnIdStoredByAnotherProgramCanStillBeSwitched) {
  RawDb raw(DbPath());
  ASSERT_EQ(raw.Exec("INSERT INTO GATETBL (ACTIVE, ID, IP) VALUES (1, 'gw 1', '')"), SQLITE_OK);
  ASSERT_EQ(gateways.LoadGateways(), DbStatus::Code::kOk);
  CGatewayRow edited = *Records(gateways).back();
  GatewayForm form = FormOf(edited);
  form.active = false;
  ASSERT_TRUE(ApplyGatewayForm(form, FormMode::kEdit, gateways, edited).ok);
  EXPECT_STREQ(edited.ID, "gw 1");
  CGateway& record = *Records(gateways).back();
  // Assigning through the row base copies the edited fields onto the managed record, which
  // UpdateGateway then writes.
  static_cast<CGatewayRow&>(record) = edited;
  ASSERT_EQ(gateways.UpdateGateway(&record), DbStatus::Code::kOk);
  // Joining the two columns checks the new ACTIVE and the unchanged ID in one query.
  EXPECT_EQ(raw.Scalar("SELECT ACTIVE || ID FROM GATETBL"), "0gw 1");
}

}  // namespace
}  // namespace quorvex
