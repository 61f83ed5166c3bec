// The application form's rules as both front ends meet them: the message and
// field of every refusal, what an accepted form stores (checked in the
// database), the texts a stored application shows, the enable rules through
// the form's events, and the duplicate test in add and edit mode.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "persistence/AppList.h"
#include "persistence/DbFixture.h"
#include "persistence/Log.h"
#include "records/ApplicationRules.h"
#include "records/PlanOptions.h"
#include "support/RegistryPeek.h"

namespace quorvex {
namespace {

using test::DbTest;
using test::RawDb;

// The EUI typed with spaces between byte pairs. An accepted form stores it as the compact hex
// "70B3D57ED0000001", as the Defaults row expects, and later cases write the same bytes with
// dashes to reach the duplicate check.
constexpr char kEui[] = "70 B3 D5 7E D0 00 00 01";

// Starts from NewApplicationForm's defaults and fills only the EUI, whose default is empty and
// would be refused with "Please Enter Application Eui". Each table row then changes one thing from
// this base, so any refusal it gets comes from that change.
ApplicationForm ValidForm() {
  ApplicationForm form = NewApplicationForm();
  form.appEui = kEui;
  return form;
}

// A record that no accepted form leaves as it is.
CApplication Untouched() {
  CApplication record;
  record.CHMASK = 7;
  SetField(record.MEMO, "before");
  return record;
}

// Shared by every RX2 range refusal: a value below the band, above the band, too large for int32,
// or text that is not all digits such as "869.525" all give this one message.
constexpr char kRx2Range[] = "Rx 2 Channel: enter a frequency from 137000000 to 1020000000 Hz";
constexpr char kUrlScheme[] = "App Server Url: enter an address starting with http:// or https://";

// One row of the form table: a name, an edit applied to a valid form, and either the refusal
// expected (message and field) or, when message is nullptr, the values read back from APPTBL after
// the insert. Refusal rows leave the trailing fields at their defaults, and those fields go
// unused.
struct AppFormCase {
  const char* name;
  void (*change)(ApplicationForm&);
  const char* message;  // nullptr: accepted
  const char* field;
  // What an accepted form stores.
  int32_t chmask = 0;
  int32_t rx2chan = 0;
  int32_t adr = 0;
  // Compared with SQLite's hex(APPEUI), which gives uppercase digits with no separators. Every
  // accepted spelling (dashes, colons, lower case, a 0x prefix) must therefore reduce to the same
  // 16 digits.
  const char* eui = "";  // compact hex
};

// The mask rows show the text is read high byte first: "1234" stores 0x1234 = 4660, and a space
// between the two pairs is allowed. In the class C rows only a nine-digit RX2 passes the length
// rule. Even then it must lie in 137000000..1020000000; for example "100000000" is refused for
// range.
const AppFormCase kAppFormCases[] = {
    {"Defaults", [](ApplicationForm&) {}, nullptr, "", 255, 921900000, 1, "70B3D57ED0000001"},
    {"EuiEmpty", [](ApplicationForm& f) { f.appEui = ""; }, "Please Enter Application Eui", "appEui"},
    {"EuiBlank", [](ApplicationForm& f) { f.appEui = "   "; }, "Application EUI: enter 16 hex digits (8 bytes)",
     "appEui"},
    {"EuiSevenBytes", [](ApplicationForm& f) { f.appEui = "70B3D57ED00000"; },
     "Application EUI: enter 16 hex digits (8 bytes)", "appEui"},
    {"EuiNineBytes", [](ApplicationForm& f) { f.appEui = "70B3D57ED000000102"; },
     "Application EUI: enter 16 hex digits (8 bytes)", "appEui"},
    {"EuiOddDigits", [](ApplicationForm& f) { f.appEui = "70B3D57ED00000012"; },
     "Application EUI: enter 16 hex digits (8 bytes)", "appEui"},
    {"EuiBadDigit", [](ApplicationForm& f) { f.appEui = "70B3D57ED000000G"; },
     "Application EUI: enter 16 hex digits (8 bytes)", "appEui"},
    {"EuiDashes", [](ApplicationForm& f) { f.appEui = "00-11-22-33-44-55-66-77"; }, nullptr, "", 255, 921900000, 1,
     "0011223344556677"},
    {"EuiColonsLowerCase", [](ApplicationForm& f) { f.appEui = "70:b3:d5:7e:d0:00:00:01"; }, nullptr, "", 255,
     921900000, 1, "70B3D57ED0000001"},
    {"EuiHexPrefix", [](ApplicationForm& f) { f.appEui = "0x70B3D57ED0000001"; }, nullptr, "", 255, 921900000, 1,
     "70B3D57ED0000001"},
    {"MaskEmpty", [](ApplicationForm& f) { f.channelMask = ""; }, "Channel Mask: enter 4 hex digits (2 bytes)",
     "channelMask"},
    {"MaskThreeDigits", [](ApplicationForm& f) { f.channelMask = "0FF"; },
     "Channel Mask: enter 4 hex digits (2 bytes)", "channelMask"},
    {"MaskFiveDigits", [](ApplicationForm& f) { f.channelMask = "00FF0"; },
     "Channel Mask: enter 4 hex digits (2 bytes)", "channelMask"},
    {"MaskBadDigit", [](ApplicationForm& f) { f.channelMask = "00FG"; },
     "Channel Mask: enter 4 hex digits (2 bytes)", "channelMask"},
    {"MaskHighByteFirst", [](ApplicationForm& f) { f.channelMask = "1234"; }, nullptr, "", 4660, 921900000, 1,
     "70B3D57ED0000001"},
    {"MaskSpacedPair", [](ApplicationForm& f) { f.channelMask = "12 34"; }, nullptr, "", 4660, 921900000, 1,
     "70B3D57ED0000001"},
    {"ClassCEightDigitRx2", [](ApplicationForm& f) { f.deviceClass = kClassC; f.rx2Channel = "92190000"; },
     "Rx 2 Channel Length Error", "rx2Channel"},
    {"ClassCTenDigitRx2", [](ApplicationForm& f) { f.deviceClass = kClassC; f.rx2Channel = "9219000000"; },
     "Rx 2 Channel Length Error", "rx2Channel"},
    // Class A has no length rule, only the band's range.
    {"ClassATenDigitRx2", [](ApplicationForm& f) { f.rx2Channel = "1000000000"; }, nullptr, "", 255, 1000000000, 1,
     "70B3D57ED0000001"},
    {"Rx2Of5Hz", [](ApplicationForm& f) { f.rx2Channel = "5"; }, kRx2Range, "rx2Channel"},
    {"Rx2BelowTheBand", [](ApplicationForm& f) { f.rx2Channel = "92190000"; }, kRx2Range, "rx2Channel"},
    {"Rx2AboveInt32", [](ApplicationForm& f) { f.rx2Channel = "99999999999"; }, kRx2Range, "rx2Channel"},
    {"Rx2AboveTheBand", [](ApplicationForm& f) { f.rx2Channel = "1020000001"; }, kRx2Range, "rx2Channel"},
    {"Rx2NotDigits", [](ApplicationForm& f) { f.rx2Channel = "869.525"; }, kRx2Range, "rx2Channel"},
    {"ClassCRx2BelowTheBand", [](ApplicationForm& f) { f.deviceClass = kClassC; f.rx2Channel = "100000000"; },
     kRx2Range, "rx2Channel"},
    {"Rx2LowestOfTheBand", [](ApplicationForm& f) { f.deviceClass = kClassC; f.rx2Channel = "137000000"; }, nullptr,
     "", 255, 137000000, 0, "70B3D57ED0000001"},
    // The class rule holds even when a front end sends ADR on with class C.
    {"ClassCStoresAdrOff", [](ApplicationForm& f) { f.deviceClass = kClassC; f.rx2Channel = "869525000"; }, nullptr,
     "", 255, 869525000, 0, "70B3D57ED0000001"},
    {"ClassAAdrOff", [](ApplicationForm& f) { f.adrOn = false; }, nullptr, "", 255, 921900000, 0, "70B3D57ED0000001"},
    // With two faults, the empty EUI is named first.
    {"EmptyEuiBeforeRx2Length",
     [](ApplicationForm& f) {
       f.appEui = "";
       f.deviceClass = kClassC;
       // "1" fails the class C length rule as well as the band range, yet the expected message is
       // still the EUI one.
       f.rx2Channel = "1";
     },
     "Please Enter Application Eui", "appEui"},
    {"UrlOf51", [](ApplicationForm& f) { f.url = std::string(51, 'u'); }, "App Server Url: at most 50 characters",
     "url"},
    {"PathOf51", [](ApplicationForm& f) { f.path = std::string(51, 'p'); },
     "App Server Parameter: at most 50 characters", "path"},
    {"MemoOf51", [](ApplicationForm& f) { f.memo = std::string(51, 'm'); }, "Memo: at most 50 characters", "memo"},
    {"TextsOf50",
     [](ApplicationForm& f) {
       f.path = f.memo = std::string(50, 'x');
       f.url = "http://" + std::string(43, 'x');
     },
     nullptr, "", 255, 921900000, 1, "70B3D57ED0000001"},
    {"UrlFtp", [](ApplicationForm& f) { f.url = "ftp://x"; }, kUrlScheme, "url"},
    {"UrlWithoutScheme", [](ApplicationForm& f) { f.url = "as.example/up"; }, kUrlScheme, "url"},
    {"UrlHttpsAnyCase", [](ApplicationForm& f) { f.url = "HTTPS://as.example"; }, nullptr, "", 255, 921900000, 1,
     "70B3D57ED0000001"},
    {"UrlLineBreak", [](ApplicationForm& f) { f.url = "http://as.example\r\nX: y"; },
     "App Server Url: control characters are not allowed", "url"},
    {"PathNul", [](ApplicationForm& f) { f.path = std::string("/up\0/x", 6); },
     "App Server Parameter: control characters are not allowed", "path"},
    {"MemoLatin1", [](ApplicationForm& f) { f.memo = "caf\xE9"; }, "Memo: enter UTF-8 text", "memo"},
    {"MemoUtf8", [](ApplicationForm& f) { f.memo = "caf\xC3\xA9"; }, nullptr, "", 255, 921900000, 1,
     "70B3D57ED0000001"},
    {"ActivationOutsideList", [](ApplicationForm& f) { f.activation = 2; }, "Activation: choose OTAA or ABP",
     "activation"},
    {"ClassOutsideList", [](ApplicationForm& f) { f.deviceClass = -1; }, "Class: choose A or C", "deviceClass"},
    {"SfOutsideList", [](ApplicationForm& f) { f.rx2Sf = 6; },
     "Rx 2 Datarate: choose SF12, SF11, SF10, SF9, SF8 or SF7", "rx2Sf"},
    {"BwOutsideList", [](ApplicationForm& f) { f.rx2Bw = 3; }, "Rx 2 Bandwidth: choose BW125, BW250 or BW500", "rx2Bw"},
};

// Combines DbTest's database with the table parameter. Base classes are built before members, so
// db is ready when apps is constructed on it.
class ApplicationFormTest : public DbTest, public ::testing::WithParamInterface<AppFormCase> {
 protected:
  // Both the duplicate scan inside ApplyApplicationForm and InsertApplication go through this
  // list, on the same database that RawDb later opens.
  CAppList apps{db};
};

TEST_P(ApplicationFormTest, RefusesWithItsMessageOrStoresTheForm) {
  const AppFormCase& c = GetParam();
  ApplicationForm form = ValidForm();
  c.change(form);
  CApplication record = Untouched();
  // Add mode against a list the test has not filled, so the duplicate check has no stored EUI to
  // match.
  const RuleResult result = ApplyApplicationForm(form, FormMode::kAdd, apps, record);

  // Refusal branch: the result must name the expected message and field, and the record must keep
  // Untouched's values.
  if (c.message != nullptr) {
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.message, c.message);
    EXPECT_EQ(result.field, c.field);
    EXPECT_EQ(record.CHMASK, 7);
    EXPECT_STREQ(record.MEMO, "before");
    return;
  }
  // ASSERT stops here on an unexpected refusal and streams the rule's message, so the failure
  // shows which rule refused.
  ASSERT_TRUE(result.ok) << result.message;
  // An accepted add leaves PKEY at -1. The row's key comes only from InsertApplication and is read
  // back below from the list's last record.
  EXPECT_EQ(record.PKEY, -1);
  // The list takes ownership of a heap copy, which leaves the local record unchanged.
  ASSERT_EQ(apps.InsertApplication(std::make_unique<CApplication>(record)), DbStatus::Code::kOk);
  // Reads the database file directly, so the checks see what was actually written rather than the
  // list's in-memory records.
  RawDb raw(DbPath());
  const std::string where = " FROM APPTBL WHERE PKEY=" + std::to_string(Records(apps).back()->PKEY);
  EXPECT_EQ(raw.Scalar("SELECT CHMASK" + where), std::to_string(c.chmask));
  EXPECT_EQ(raw.Scalar("SELECT RX2CHAN" + where), std::to_string(c.rx2chan));
  EXPECT_EQ(raw.Scalar("SELECT ADR" + where), std::to_string(c.adr));
  // hex() turns the 8-byte blob into 16 uppercase digits, the spelling held in AppFormCase::eui.
  EXPECT_EQ(raw.Scalar("SELECT hex(APPEUI)" + where), c.eui);
  // URL and memo are compared with the form's own text: accepted text is stored exactly as typed.
  EXPECT_EQ(raw.Scalar("SELECT APPURL" + where), form.url);
  EXPECT_EQ(raw.Scalar("SELECT MEMO" + where), form.memo);
}

// Each row runs under its own name. The names must stay unique and consist only of letters, digits
// and underscores for gtest to accept them.
INSTANTIATE_TEST_SUITE_P(Table, ApplicationFormTest, ::testing::ValuesIn(kAppFormCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- The texts a stored application shows ------------------------------------

CApplication Stored(int32_t activation, int32_t deviceClass, int32_t adr, int32_t chmask) {
  // Builds a record the way a stored row holds it: key 4, a fixed EUI, RX2 921900000, RX2SF index
  // 5 and RX2BW index 2. The caller chooses activation, class, ADR and mask.
  CApplication record;
  record.PKEY = 4;
  record.ACTIVATION = activation;
  record.CLASS = deviceClass;
  record.ADR = adr;
  record.CHMASK = chmask;
  // FormOf shows these eight bytes as "00 11 22 33 44 55 66 77": uppercase pairs separated by
  // spaces.
  const uint8_t eui[8] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77};
  memcpy(record.APPEUI, eui, sizeof eui);
  record.RX2CHAN = 921900000;
  record.RX2SF = 5;
  record.RX2BW = 2;
  SetField(record.APPURL, "http://as.example");
  SetField(record.APPPARM, "/up/deveui");
  SetField(record.MEMO, "north field");
  return record;
}

// The mask is shown as four hex digits, high byte first: 255 gives "00FF", 4660 gives "1234" and 0
// gives "0000". ADR shows on only when ADR is 1 and the class is A; the class C row stores ADR 1
// but shows it off.
TEST(ApplicationFormOfTest, ShowsTheRecordAsTheFormTypesIt) {
  const struct {
    CApplication record;
    const char* mask;
    bool adrOn;
  } cases[] = {
      {Stored(0, 0, 1, 255), "00FF", true},
      {Stored(1, 0, 1, 4660), "1234", true},
      {Stored(0, 0, 0, 0), "0000", false},
      {Stored(0, 1, 1, 0xFF00), "FF00", false},  // class C shows ADR OFF
  };
  // Every row shares Stored's other fields, so the EUI, RX2 and text checks are the same on each
  // pass.
  for (const auto& c : cases) {
    const ApplicationForm form = FormOf(c.record);
    EXPECT_EQ(form.channelMask, c.mask);
    EXPECT_EQ(form.adrOn, c.adrOn) << c.mask;
    EXPECT_EQ(form.appEui, "00 11 22 33 44 55 66 77");
    EXPECT_EQ(form.rx2Channel, "921900000");
    EXPECT_EQ(form.activation, c.record.ACTIVATION);
    EXPECT_EQ(form.deviceClass, c.record.CLASS);
    EXPECT_EQ(form.rx2Sf, 5);
    EXPECT_EQ(form.rx2Bw, 2);
    EXPECT_EQ(form.url, "http://as.example");
    EXPECT_EQ(form.path, "/up/deveui");
    EXPECT_EQ(form.memo, "north field");
  }
}

// Activation 5, class 3, RX2SF 9 and RX2BW -1 all lie outside their lists and all show as index 0.
// Class shows as A, so the stored ADR of 1 shows as on.
TEST(ApplicationFormOfTest, AnIndexOutsideItsListShowsAsTheFirst) {
  CApplication record = Stored(5, 3, 1, 255);
  record.RX2SF = 9;
  record.RX2BW = -1;
  const ApplicationForm form = FormOf(record);
  EXPECT_EQ(form.activation, 0);
  EXPECT_EQ(form.deviceClass, 0);
  EXPECT_TRUE(form.adrOn);
  EXPECT_EQ(form.rx2Sf, 0);
  EXPECT_EQ(form.rx2Bw, 0);
}

// Without settings the new form gets mask "00FF", RX2 921900000 and the first entry of every list.
// The EUI stays empty, so it must be typed before the form is accepted.
TEST(ApplicationFormOfTest, NewFormOffersTheDefaults) {
  const ApplicationForm form = NewApplicationForm();
  EXPECT_EQ(form.channelMask, "00FF");
  EXPECT_EQ(form.rx2Channel, "921900000");
  EXPECT_EQ(form.path, "/example1/example2/appeui/deveui/up");
  EXPECT_EQ(form.url, "");  // no server until the operator names one: nothing is posted to an example host
  EXPECT_EQ(form.appEui, "");
  EXPECT_EQ(form.activation, 0);
  EXPECT_EQ(form.deviceClass, 0);
  EXPECT_TRUE(form.adrOn);
  EXPECT_EQ(form.rx2Sf, 0);
  EXPECT_EQ(form.rx2Bw, 0);
  // The title depends only on the mode.
  EXPECT_STREQ(ApplicationFormTitle(FormMode::kAdd), "New Application");
  EXPECT_STREQ(ApplicationFormTitle(FormMode::kEdit), "Edit Application");
}

// ---- Enable rules through the form's events -----------------------------------

struct StatesCase {
  // Test name, used by INSTANTIATE_TEST_SUITE_P below.
  const char* name;
  FormMode mode;
  CApplication opened;  // the record edited (ignored when adding)
  // Events run in order on the same form and states, so later calls see what earlier ones changed.
  void (*events)(ApplicationForm&, ApplicationFieldStates&);
  ApplicationFieldStates expected;
  // The form's ADR value after the events, which the enable states alone do not show.
  bool adrOn;
};

// Used by rows that check only the opening states.
void NoEvent(ApplicationForm&, ApplicationFieldStates&) {}

// In EditClassC the stored ADR is 1 but the form shows it off, as FormOf does for class C.
// Choosing C sets adrOn to false; going back to A does not turn it on again. After C, choosing ADR
// on changes adrOn but leaves the enable states as C set them.
const StatesCase kStatesCases[] = {
    {"AddOpens", FormMode::kAdd, {}, NoEvent, {true, true, true, true, true, false}, true},
    {"EditClassAAdrOn", FormMode::kEdit, Stored(0, 0, 1, 255), NoEvent, {false, false, true, true, false, false}, true},
    {"EditClassAAdrOff", FormMode::kEdit, Stored(0, 0, 0, 255), NoEvent, {false, false, true, false, false, false},
     false},
    {"EditClassC", FormMode::kEdit, Stored(1, 1, 1, 255), NoEvent, {false, false, false, false, false, true}, false},
    {"AddChoosesC", FormMode::kAdd, {},
     [](ApplicationForm& f, ApplicationFieldStates& s) { ChooseApplicationClass(f, s, kClassC); },
     {true, true, false, false, true, true}, false},
    // Back to A: ADR and the mask are enabled again, ADR still shows OFF.
    {"AddChoosesCThenA", FormMode::kAdd, {},
     [](ApplicationForm& f, ApplicationFieldStates& s) {
       // The order matters: the row checks the states that remain after C is undone.
       ChooseApplicationClass(f, s, kClassC);
       ChooseApplicationClass(f, s, kClassA);
     },
     {true, true, true, true, true, false}, false},
    {"AddAdrOff", FormMode::kAdd, {},
     [](ApplicationForm& f, ApplicationFieldStates& s) { ChooseApplicationAdr(f, s, false); },
     {true, true, true, false, true, false}, false},
    {"AddAdrOffThenOn", FormMode::kAdd, {},
     [](ApplicationForm& f, ApplicationFieldStates& s) {
       // Turning ADR back on must restore the same states as a freshly opened add form.
       ChooseApplicationAdr(f, s, false);
       ChooseApplicationAdr(f, s, true);
     },
     {true, true, true, true, true, false}, true},
    {"ClassCIgnoresAdrChoice", FormMode::kAdd, {},
     [](ApplicationForm& f, ApplicationFieldStates& s) {
       // ADR is chosen after C, so the row shows that the ADR event does not undo class C's enable
       // rules.
       ChooseApplicationClass(f, s, kClassC);
       ChooseApplicationAdr(f, s, true);
     },
     {true, true, false, false, true, true}, true},
};

class ApplicationStatesTest : public ::testing::TestWithParam<StatesCase> {};

// Each row builds the form for its mode and takes the opening states from it. The events then
// change both, and the final states and adrOn are compared.
TEST_P(ApplicationStatesTest, FollowTheClassAndAdrRules) {
  const StatesCase& c = GetParam();
  // In add mode the row's opened record is not used.
  ApplicationForm form = c.mode == FormMode::kAdd ? NewApplicationForm() : FormOf(c.opened);
  ApplicationFieldStates states = OpeningFieldStates(form, c.mode);
  c.events(form, states);
  EXPECT_EQ(states.activation, c.expected.activation);
  EXPECT_EQ(states.deviceClass, c.expected.deviceClass);
  EXPECT_EQ(states.adr, c.expected.adr);
  EXPECT_EQ(states.channelMask, c.expected.channelMask);
  EXPECT_EQ(states.appEui, c.expected.appEui);
  EXPECT_EQ(states.rx2, c.expected.rx2);
  EXPECT_EQ(form.adrOn, c.adrOn);
}

INSTANTIATE_TEST_SUITE_P(Table, ApplicationStatesTest, ::testing::ValuesIn(kStatesCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Editing and duplicates ------------------------------------------------------

class ApplicationEditTest : public DbTest {
 protected:
  // Stores an application made from a valid form with `eui`; its list record.
  CApplication& Add(const char* eui) {
    // Starts from the valid form so the EUI is the only thing that differs between added
    // applications.
    ApplicationForm form = ValidForm();
    form.appEui = eui;
    CApplication record;
    // These checks are EXPECT rather than ASSERT because gtest's fatal assertions can be used only
    // in functions returning void, and this one returns a reference.
    EXPECT_TRUE(ApplyApplicationForm(form, FormMode::kAdd, apps, record).ok);
    EXPECT_EQ(apps.InsertApplication(std::make_unique<CApplication>(record)), DbStatus::Code::kOk);
    // Returns the list's own record after insert. Callers that edit copy it first, so the list
    // keeps the stored values until an update.
    return *Records(apps).back();
  }

  // The list shares the fixture's database, so Add's inserts are what the duplicate scan reads.
  CAppList apps{db};
};

// Duplicates are found by comparing EUI bytes, not text. The dashed spelling of the stored EUI is
// refused, while the same bytes in reverse order are a different EUI and are accepted.
TEST_F(ApplicationEditTest, AnEuiThatAnotherApplicationHasIsRefused) {
  Add(kEui);
  ApplicationForm form = ValidForm();
  form.appEui = "70-B3-D5-7E-D0-00-00-01";  // the same EUI written another way
  CApplication record = Untouched();
  const RuleResult result = ApplyApplicationForm(form, FormMode::kAdd, apps, record);
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.message, "The values of the Application EUI are duplicated.");
  EXPECT_EQ(result.field, "appEui");
  // The refusal must leave the record as Untouched made it.
  EXPECT_STREQ(record.MEMO, "before");
  form.appEui = "01 00 00 D0 7E D5 B3 70";  // the bytes reversed: another EUI
  // The same record is used again after the refusal; the second form has only the EUI changed.
  EXPECT_TRUE(ApplyApplicationForm(form, FormMode::kAdd, apps, record).ok);
}

// A second application is stored first so the duplicate scan has another row to compare against.
// The edited record's own EUI must not count as a duplicate of itself.
TEST_F(ApplicationEditTest, EditingKeepsItsOwnEuiAndStoresTheChange) {
  Add("11 11 11 11 11 11 11 11");
  CApplication& stored = Add(kEui);
  ApplicationForm form = FormOf(stored);
  form.memo = "renamed";
  form.url = "http://other.example";
  // The edit is applied to a copy, so the list's record keeps its old values until
  // UpdateApplication.
  CApplication edited = stored;
  const RuleResult result = ApplyApplicationForm(form, FormMode::kEdit, apps, edited);
  ASSERT_TRUE(result.ok) << result.message;
  // The key must survive the edit, since it selects the row that UpdateApplication rewrites.
  EXPECT_EQ(edited.PKEY, stored.PKEY);
  ASSERT_EQ(apps.UpdateApplication(&edited), DbStatus::Code::kOk);
  RawDb raw(DbPath());
  EXPECT_EQ(raw.Scalar("SELECT MEMO FROM APPTBL WHERE PKEY=" + std::to_string(stored.PKEY)), "renamed");
  // The EUI is unchanged by the edit.
  EXPECT_EQ(raw.Scalar("SELECT hex(APPEUI) FROM APPTBL WHERE PKEY=" + std::to_string(stored.PKEY)),
            "70B3D57ED0000001");
}

// Each row starts from a fresh FormOf(stored), so only the one field under test differs from the
// stored record.
TEST_F(ApplicationEditTest, EditingRefusesToChangeWhatItsDevicesDependOn) {
  // A copy rather than a reference, so every row compares against the values as first stored.
  const CApplication stored = Add(kEui);
  const struct {
    void (*change)(ApplicationForm&);
    const char* message;
    const char* field;
  } cases[] = {
      {[](ApplicationForm& f) { f.appEui = "11 11 11 11 11 11 11 11"; }, "Application EUI: cannot be changed when editing",
       "appEui"},
      {[](ApplicationForm& f) { f.activation = kActivationAbp; }, "Activation: cannot be changed when editing",
       "activation"},
      {[](ApplicationForm& f) { f.deviceClass = kClassC; }, "Class: cannot be changed when editing", "deviceClass"},
  };
  for (const auto& c : cases) {
    ApplicationForm form = FormOf(stored);
    c.change(form);
    CApplication edited = stored;
    const RuleResult result = ApplyApplicationForm(form, FormMode::kEdit, apps, edited);
    EXPECT_EQ(result.message, c.message);
    EXPECT_EQ(result.field, c.field);
    // After a refusal, activation and class in the working record keep their stored values.
    EXPECT_EQ(edited.ACTIVATION, stored.ACTIVATION);
    EXPECT_EQ(edited.CLASS, stored.CLASS);
  }
}

TEST_F(ApplicationEditTest, AStoredDuplicateRefusesTheEditAsWell) {
  // Two applications with one EUI can only come from outside the program;
  // the join would serve only the first, so the edit says so.
  CApplication& stored = Add(kEui);
  // A second row with the same EUI, inserted directly so that the form rules are bypassed.
  auto twin = std::make_unique<CApplication>(stored);
  ASSERT_EQ(apps.InsertApplication(std::move(twin)), DbStatus::Code::kOk);
  CApplication edited = stored;
  // The form of the stored record, with nothing changed, is still refused because another row
  // holds its EUI.
  const RuleResult result = ApplyApplicationForm(FormOf(stored), FormMode::kEdit, apps, edited);
  EXPECT_EQ(result.message, "The values of the Application EUI are duplicated.");
}

TEST_F(ApplicationEditTest, AFormOfAStoredRecordGivesTheRecordBack) {
  // The three records cover mask 4660, class A with ADR off, and class C. In edit mode the "cannot
  // be changed" checks pass because the form comes from the same record.
  for (const CApplication& original : {Stored(0, 0, 1, 4660), Stored(1, 0, 0, 255), Stored(0, 1, 0, 0)}) {
    CApplication record = original;
    // The list is empty here, so the duplicate scan finds nothing to match.
    const RuleResult result = ApplyApplicationForm(FormOf(original), FormMode::kEdit, apps, record);
    ASSERT_TRUE(result.ok) << result.message;
    EXPECT_EQ(record.PKEY, original.PKEY);
    EXPECT_EQ(record.ADR, original.ADR);
    EXPECT_EQ(record.CHMASK, original.CHMASK);
    EXPECT_EQ(record.RX2CHAN, original.RX2CHAN);
    EXPECT_EQ(record.RX2SF, original.RX2SF);
    EXPECT_EQ(record.RX2BW, original.RX2BW);
    EXPECT_EQ(0, memcmp(record.APPEUI, original.APPEUI, sizeof record.APPEUI));
    EXPECT_STREQ(record.APPPARM, original.APPPARM);
  }
}

// Accepts 2 to 10 inclusive. "4294967298" is 2^32 + 2 and must be refused rather than wrap round
// to 2.
TEST(AdrRxSetupCountTest, TakesTwoToTenOnly) {
  const struct {
    const char* text;
    bool ok;
  } cases[] = {{"2", true}, {"10", true}, {"6", true}, {"1", false}, {"11", false}, {"-3", false},
               {"", false}, {"5x", false}, {"4294967298", false}};
  for (const auto& c : cases) {
    // Starts at 99 so a failed read can be seen to leave the output untouched.
    int32_t count = 99;
    const RuleResult result = ReadAdrRxSetupCount(c.text, count);
    EXPECT_EQ(result.ok, c.ok) << c.text;
    if (c.ok) {
      // Each accepted text is plain decimal with no leading zero, so writing the count back gives
      // the same text.
      EXPECT_EQ(std::to_string(count), c.text);
    } else {
      // Every refusal, whether from range, sign, empty text or stray characters, gives this one
      // message.
      EXPECT_EQ(result.message, "ADR Count Range : 2 ~ 10") << c.text;
      EXPECT_EQ(count, 99) << c.text;
    }
  }
}

// A new application under a radio plan starts on the region's RX2 channel
// (Regional Parameters' RX2 defaults); without a plan on the form's own.
TEST(NewApplicationFormTest, TakesTheRegionsRx2Defaults) {
  // Each row sets the region in a fresh settings block and expects the RX2 channel, SF index and
  // BW index of a new form. "none" gives the same channel as the form without a plan.
  const struct {
    const char* region;
    const char* rx2Channel;
    int32_t rx2Sf;  // index: 0 SF12 .. 5 SF7
    int32_t rx2Bw;  // index: 0 BW125, 1 BW250, 2 BW500
  } cases[] = {
      {"none", kDefaultRx2Channel, 0, 0},   {"EU868", "869525000", 0, 0}, {"US915", "923300000", 0, 2},
      {"AU915", "923300000", 0, 2},         {"AS923", "923200000", 2, 0}, {"KR920", "921900000", 0, 0},
      {"IN865", "866550000", 2, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.region);
    CSettingsBlock settings;
    // ASSERT here because an unknown region name would make the row's expectations meaningless.
    ASSERT_TRUE(SetPlanOption(settings, "region", c.region).ok);
    const ApplicationForm form = NewApplicationForm(settings);
    EXPECT_EQ(form.rx2Channel, c.rx2Channel);
    EXPECT_EQ(form.rx2Sf, c.rx2Sf);
    EXPECT_EQ(form.rx2Bw, c.rx2Bw);
  }
}

}  // namespace
}  // namespace quorvex
