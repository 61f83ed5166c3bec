/*
 * Turns the application form into a record and back, and keeps the rules for which form controls
 * are enabled. ApplyApplicationForm hands ReadForm a copy of the record. ReadForm first runs the
 * checks that write nothing (list indexes, required texts, RX2 frequency), then writes the
 * settings, hex fields and texts into the copy, and in edit mode finally compares the locked
 * fields with the stored record. Only after the duplicate EUI check is the copy assigned back.
 * FormOf and NewApplicationForm fill a form, and OpeningFieldStates replays the class and ADR
 * rules of ChooseApplicationClass and ChooseApplicationAdr.
 */
#include "records/ApplicationRules.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>

#include "lorawan/PlanSetting.h"
#include "persistence/Log.h"
#include "util/WinUtils.h"

namespace quorvex {
namespace {

constexpr char kEmptyEuiMessage[] = "Please Enter Application Eui";
constexpr char kRx2LengthMessage[] = "Rx 2 Channel Length Error";
constexpr char kDuplicateEuiMessage[] = "The values of the Application EUI are duplicated.";
constexpr char kUrlSchemeMessage[] = "App Server Url: enter an address starting with http:// or https://";

constexpr char kEuiLabel[] = "Application EUI";
constexpr char kMaskLabel[] = "Channel Mask";

// Shows a stored index in its list, or 0 when it lies outside; e.g. an RX2SF of 9 against six
// choices shows as 0 (SF12).
template <size_t N>
int32_t IndexOrZero(int32_t index, const std::array<const char*, N>& choices) {
  return IsChoice(index, choices) ? index : 0;
}

// The first list whose index is out of range decides the refusal; the later ones are not checked.
RuleResult CheckChoices(const ApplicationForm& form) {
  if (!IsChoice(form.activation, kActivationChoices)) return RefuseChoice("Activation", kActivationChoices, "activation");
  if (!IsChoice(form.deviceClass, kClassChoices)) return RefuseChoice("Class", kClassChoices, "deviceClass");
  if (!IsChoice(form.rx2Sf, kRx2SfChoices)) return RefuseChoice("Rx 2 Datarate", kRx2SfChoices, "rx2Sf");
  if (!IsChoice(form.rx2Bw, kRx2BwChoices)) return RefuseChoice("Rx 2 Bandwidth", kRx2BwChoices, "rx2Bw");
  return RuleResult::Accept();
}

RuleResult CheckRequiredTexts(const ApplicationForm& form) {
  if (form.appEui.empty()) return RuleResult::Refuse(kEmptyEuiMessage, "appEui");
  // The nine-character length is demanded only for class C, but CheckRx2Channel still checks the
  // range for every class.
  if (form.deviceClass == kClassC && form.rx2Channel.size() != kRx2ChannelDigits) {
    return RuleResult::Refuse(kRx2LengthMessage, "rx2Channel");
  }
  return RuleResult::Accept();
}

RuleResult RefuseRx2Channel() {
  return RuleResult::Refuse("Rx 2 Channel: enter a frequency from " + std::to_string(kRx2ChannelMinHz) + " to " +
                                std::to_string(kRx2ChannelMaxHz) + " Hz",
                            "rx2Channel");
}

// The frequency a class C downlink is sent on; every class keeps a
// plausible one, since a gateway refuses (or a radio cannot tune to) any other.
RuleResult CheckRx2Channel(const ApplicationForm& form) {
  const std::string& text = form.rx2Channel;
  // The all-digits test comes first, so the leading digits read next are the whole text.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return RefuseRx2Channel();
  const int32_t hz = LeadingDigitsValue(text);
  if (hz < kRx2ChannelMinHz || hz > kRx2ChannelMaxHz) return RefuseRx2Channel();
  return RuleResult::Accept();
}

// The settings taken from the lists and the RX2 frequency; they cannot fail.
void FillSettings(const ApplicationForm& form, CApplication& row) {
  // Runs only after every check that writes nothing has passed; later refusals still reach only
  // the copy, never the caller's record.
  row.ACTIVATION = form.activation;
  row.CLASS = form.deviceClass;
  // The class rule holds for every front end, not only for the dialog's list.
  row.ADR = (form.adrOn && form.deviceClass == kClassA) ? 1 : 0;
  row.RX2CHAN = LeadingDigitsValue(form.rx2Channel);
  row.RX2SF = form.rx2Sf;
  row.RX2BW = form.rx2Bw;
}

RuleResult ReadHexFields(const ApplicationForm& form, CApplication& row) {
  uint8_t mask[2] = {};
  if (!ReadExactHex(form.channelMask, mask)) return RefuseHexField(kMaskLabel, sizeof mask, "channelMask");
  if (!ReadExactHex(form.appEui, row.APPEUI)) return RefuseHexField(kEuiLabel, sizeof row.APPEUI, "appEui");
  // E.g. "00FF" reads as {0x00, 0xFF}, which gives 255.
  row.CHMASK = (mask[0] << 8) | mask[1];  // typed high byte first
  return RuleResult::Accept();
}

bool IsHttpUrl(const std::string& url) {
  const auto startsWith = [&url](const char* scheme) { return strncasecmp(url.c_str(), scheme, strlen(scheme)) == 0; };
  return startsWith("http://") || startsWith("https://");
}

RuleResult CheckText(const char* label, const std::string& text, const char* field) {
  if (text.size() > kAppTextMax) return RefuseLongText(label, kAppTextMax, field);
  return CheckTypedText(label, text, field);
}

// An empty URL is an application whose uplinks are posted nowhere.
RuleResult CheckTexts(const ApplicationForm& form) {
  // The scheme is checked only once the URL's length and characters have passed, and the path and
  // memo only after the URL is accepted.
  RuleResult result = CheckText("App Server Url", form.url, "url");
  if (result.ok && !form.url.empty() && !IsHttpUrl(form.url)) result = RuleResult::Refuse(kUrlSchemeMessage, "url");
  if (result.ok) result = CheckText("App Server Parameter", form.path, "path");
  if (result.ok) result = CheckText("Memo", form.memo, "memo");
  return result;
}

RuleResult ReadTexts(const ApplicationForm& form, CApplication& row) {
  // No text field is written unless all three texts pass.
  if (RuleResult checked = CheckTexts(form); !checked.ok) return checked;
  SetField(row.APPURL, form.url);
  SetField(row.APPPARM, form.path);
  SetField(row.MEMO, form.memo);
  return RuleResult::Accept();
}

// The application's devices were made for its activation mode, class and
// EUI; an edit must leave them as they are.
RuleResult CheckUnchanged(const CApplication& row, const CApplication& stored) {
  // Compares the row after it has been filled, so these are the form's values against the stored
  // ones.
  if (row.ACTIVATION != stored.ACTIVATION) return RefuseLockedField("Activation", "activation");
  if (row.CLASS != stored.CLASS) return RefuseLockedField("Class", "deviceClass");
  if (memcmp(row.APPEUI, stored.APPEUI, sizeof row.APPEUI) != 0) return RefuseLockedField(kEuiLabel, "appEui");
  return RuleResult::Accept();
}

RuleResult ReadForm(const ApplicationForm& form, FormMode mode, const CApplication& stored, CApplication& row) {
  RuleResult result = CheckChoices(form);
  if (result.ok) result = CheckRequiredTexts(form);
  if (result.ok) result = CheckRx2Channel(form);
  // A failed early check returns before FillSettings, so nothing has been written to the row.
  if (!result.ok) return result;
  FillSettings(form, row);
  result = ReadHexFields(form, row);
  if (result.ok) result = ReadTexts(form, row);
  if (result.ok && mode == FormMode::kEdit) result = CheckUnchanged(row, stored);
  return result;
}

}  // namespace

ApplicationForm NewApplicationForm() {
  ApplicationForm form;
  form.channelMask = kDefaultChannelMask;
  form.rx2Channel = kDefaultRx2Channel;
  form.path = kDefaultAppPath;
  return form;
}

ApplicationForm NewApplicationForm(const CSettingsBlock& settings) {
  ApplicationForm form = NewApplicationForm();
  // Without a readable plan the form keeps the fixed defaults.
  const std::optional<RadioPlan> plan = ReadPlan(settings).plan;
  if (!plan) return form;
  const Channel rx2 = Rx2Default(plan->region);
  const std::optional<std::string> datr = DatrOf(plan->region, rx2.dr);
  int sf = 0;
  int bw = 0;
  // Only a data rate text of the form "SF<n>BW<n>" is used; anything else keeps every default,
  // including the RX2 frequency.
  if (!datr || std::sscanf(datr->c_str(), "SF%dBW%d", &sf, &bw) != 2) return form;
  form.rx2Channel = std::to_string(rx2.freqHz);
  // The list runs from SF12 at index 0 to SF7 at index 5, so 12 - sf maps SF12 to 0 and SF7 to 5;
  // the clamp keeps other factors inside the list.
  form.rx2Sf = std::clamp(12 - sf, 0, static_cast<int>(kRx2SfChoices.size()) - 1);
  // Any bandwidth other than 250 or 500 shows as index 0 (BW125).
  form.rx2Bw = bw == 500 ? 2 : bw == 250 ? 1 : 0;
  return form;
}

ApplicationForm FormOf(const CApplication& record) {
  ApplicationForm form;
  form.activation = IndexOrZero(record.ACTIVATION, kActivationChoices);
  form.adrOn = record.ADR != 0;
  char mask[16] = {};
  // E.g. a CHMASK of 255 shows as "00FF".
  snprintf(mask, sizeof mask, "%04X", static_cast<unsigned>(record.CHMASK));
  form.channelMask = mask;
  form.appEui = CWinUtils::BytesToHex(record.APPEUI, ' ', sizeof record.APPEUI);
  form.rx2Channel = std::to_string(record.RX2CHAN);
  form.rx2Sf = IndexOrZero(record.RX2SF, kRx2SfChoices);
  form.rx2Bw = IndexOrZero(record.RX2BW, kRx2BwChoices);
  form.url = TextOfField(record.APPURL);
  form.path = TextOfField(record.APPPARM);
  form.memo = TextOfField(record.MEMO);
  // The states are thrown away; the call is made for its effect on the form (class C forces ADR
  // off).
  ApplicationFieldStates states;
  ChooseApplicationClass(form, states, IndexOrZero(record.CLASS, kClassChoices));
  return form;
}

const char* ApplicationFormTitle(FormMode mode) {
  return mode == FormMode::kEdit ? "Edit Application" : "New Application";
}

ApplicationFieldStates OpeningFieldStates(const ApplicationForm& form, FormMode mode) {
  ApplicationFieldStates states;
  const bool adding = mode == FormMode::kAdd;
  states.activation = adding;
  states.deviceClass = adding;
  states.appEui = adding;
  // When adding, ADR and the channel mask keep their enabled defaults; only the RX2 settings are
  // disabled.
  if (adding) {
    states.rx2 = false;
    return states;
  }
  // The rules run on a copy, so the caller's form keeps its ADR choice even when the class rule
  // would turn it off.
  ApplicationForm shown = form;
  ChooseApplicationClass(shown, states, form.deviceClass);
  ChooseApplicationAdr(shown, states, shown.adrOn);
  return states;
}

void ChooseApplicationClass(ApplicationForm& form, ApplicationFieldStates& states, int32_t deviceClass) {
  form.deviceClass = deviceClass;
  const bool classA = deviceClass == kClassA;
  // A class C device listens all the time at the fixed RX2 settings: there
  // is no data rate for the server to adapt.
  if (!classA) form.adrOn = false;
  states.adr = classA;
  states.channelMask = classA;
  states.rx2 = !classA;
}

void ChooseApplicationAdr(ApplicationForm& form, ApplicationFieldStates& states, bool adrOn) {
  form.adrOn = adrOn;
  // For class C the states are left as the class rule set them.
  if (form.deviceClass == kClassA) states.channelMask = adrOn;
}

RuleResult ApplyApplicationForm(const ApplicationForm& form, FormMode mode, CAppList& existing,
                                CApplication& record) {
  // In edit mode the row starts as the stored record, so fields the form does not cover keep their
  // stored values.
  CApplication row = mode == FormMode::kAdd ? CApplication{} : record;
  RuleResult result = ReadForm(form, mode, record, row);
  if (!result.ok) return result;
  // The row's own PKEY goes with the EUI; per the header, only another application holding the EUI
  // refuses it.
  if (existing.HasApplicationEui(row.APPEUI, row.PKEY)) return RuleResult::Refuse(kDuplicateEuiMessage, "appEui");
  // The only write to `record`, so every refusal above leaves it untouched.
  record = row;
  return result;
}

}  // namespace quorvex
