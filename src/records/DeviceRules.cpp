/*
 * Turns the operator's device form into a CDeviceRow, and a stored row back into form text.
 * ReadForm parses the identity fields, then the fields of the activation mode, then the memo, and
 * stops at the first refusal. ApplyDeviceForm then checks in edit mode that the EUI and address
 * are unchanged, or in add mode that they are unique. It copies the row into the caller's record
 * only when every check accepts. The title and the enable rules are derived from the application's
 * activation mode and class, and a new device's address is proposed from the whole table.
 */
#include "records/DeviceRules.h"

#include <sqlite3.h>

#include <cstring>
#include <memory>

#include "lorawan/FrameCounter.h"
#include "records/ApplicationRules.h"
#include "persistence/Log.h"
#include "util/WinUtils.h"

namespace quorvex {
namespace {

// These texts are the exact refusals the header promises; front ends show them verbatim.
constexpr char kEmptyEuiMessage[] = "Please Enter Device Eui !";
constexpr char kDuplicateEuiMessage[] = "The values of the EUI are duplicated.";
constexpr char kDuplicateAddressMessage[] = "The values of the ADDRESS are duplicated.";
constexpr char kUnreadableMessage[] = "The database could not be read to check for duplicates; please try again.";

constexpr char kEuiLabel[] = "Device EUI";
constexpr char kAddressLabel[] = "Address";
constexpr char kAddressMessage[] = "Address: enter a number from 0 to 4294967295, or 8 hex digits (0x26011BDA)";

RuleResult RefuseDecimal(const char* label, const char* field) {
  return RuleResult::Refuse(std::string(label) + ": enter a number from 0 to 4294967295", field);
}

// N comes from the array type, so the rendered length always matches the field: an 8-byte EUI
// gives eight spaced pairs.
template <size_t N>
std::string SpacedHex(const uint8_t (&bytes)[N]) {
  return CWinUtils::BytesToHex(bytes, ' ', static_cast<int>(N));
}

RuleResult ReadIdentity(const DeviceForm& form, CDeviceRow& row) {
  // The empty case is tested before the hex read so that an empty EUI gets its own message instead
  // of the generic hex refusal.
  if (form.devEui.empty()) return RuleResult::Refuse(kEmptyEuiMessage, "devEui");
  // sizeof supplies the byte count for the message, so an 8-byte EUI produces "enter 16 hex digits
  // (8 bytes)".
  if (!ReadExactHex(form.devEui, row.DEVEUI)) return RefuseHexField(kEuiLabel, sizeof row.DEVEUI, "devEui");
  // The address is read in both activation modes, although the OTAA form does not let the operator
  // type it.
  if (!ReadDeviceAddress(form.address, row.DEVADDR)) return RuleResult::Refuse(kAddressMessage, "address");
  return RuleResult::Accept();
}

RuleResult ReadOtaaFields(const DeviceForm& form, CDeviceRow& row) {
  if (!ReadDecimal32(form.networkId, row.NETWORKID)) return RefuseDecimal("Network ID (Dec)", "networkId");
  if (!ReadExactHex(form.appKey, row.APPKEY)) return RefuseHexField("App Key", sizeof row.APPKEY, "appKey");
  return RuleResult::Accept();
}

RuleResult ReadAbpFields(const DeviceForm& form, CDeviceRow& row) {
  if (!ReadExactHex(form.appSKey, row.APPSKEY)) return RefuseHexField("App SKey", sizeof row.APPSKEY, "appSKey");
  if (!ReadExactHex(form.netSKey, row.NETSKEY)) return RefuseHexField("Network SKey", sizeof row.NETSKEY, "netSKey");
  return RuleResult::Accept();
}

RuleResult ReadMemo(const DeviceForm& form, CDeviceRow& row) {
  // size() counts bytes, so a memo of 20 two-byte characters (40 bytes) passes and one of 26 such
  // characters (52 bytes) is refused.
  if (form.memo.size() > kDeviceMemoMax) return RefuseLongText("Memo", kDeviceMemoMax, "memo");
  if (RuleResult typed = CheckTypedText("Memo", form.memo, "memo"); !typed.ok) return typed;
  // The memo is stored only after both checks pass, so a refused memo never reaches the row.
  SetField(row.MEMO, form.memo);
  return RuleResult::Accept();
}

RuleResult ReadForm(const DeviceForm& form, const CApplication& app, CDeviceRow& row) {
  RuleResult result = ReadIdentity(form, row);
  // Any ACTIVATION other than kActivationOtaa takes the ABP path.
  if (result.ok) result = app.ACTIVATION == kActivationOtaa ? ReadOtaaFields(form, row) : ReadAbpFields(form, row);
  if (result.ok) result = ReadMemo(form, row);
  return result;
}

// The device's frames are found by its EUI (joins) and its address
// (uplinks); an edit must not move them.
RuleResult CheckUnchanged(const CDeviceRow& row, const CDeviceRow& stored) {
  // The bytes are compared directly, so a retyped EUI that differs only in separators or letter
  // case still parses to the same bytes and passes.
  if (memcmp(row.DEVEUI, stored.DEVEUI, sizeof row.DEVEUI) != 0) return RefuseLockedField(kEuiLabel, "devEui");
  if (row.DEVADDR != stored.DEVADDR) return RefuseLockedField(kAddressLabel, "address");
  return RuleResult::Accept();
}

// Joins find a device by EUI and uplinks by address, taking the first row:
// a second device with either would never be served. A lookup that finds
// nothing may have failed, which its status tells.
RuleResult CheckDuplicates(const CDeviceRow& row, CDeviceManager& devices) {
  DbStatus lookup;
  // The failure test follows each lookup immediately, so an unreadable table is reported instead
  // of being taken as "no duplicate".
  if (devices.GetDeviceByEui(row.DEVEUI, &lookup)) return RuleResult::Refuse(kDuplicateEuiMessage, "devEui");
  if (lookup.IsFailed()) return RuleResult::Refuse(kUnreadableMessage, "");
  if (devices.GetDeviceByAddr(row.DEVADDR, &lookup)) return RuleResult::Refuse(kDuplicateAddressMessage, "address");
  if (lookup.IsFailed()) return RuleResult::Refuse(kUnreadableMessage, "");
  return RuleResult::Accept();
}

CDeviceRow FreshDevice(const CApplication& app) {
  CDeviceRow row;
  row.APKEY = app.PKEY;
  // Any activation other than OTAA counts as personalised here.
  row.JOINED = app.ACTIVATION != kActivationOtaa ? 1 : 0;  // a personalised device needs no join
  // No frame yet in either direction: the first uplink's counter is taken as
  // it comes (a personalised device may be registered while counting), and
  // the first reply counts from 0.
  row.TXSEQ = kNoCounterYet;
  row.RXSEQ = kNoCounterYet;
  return row;
}

}  // namespace

uint32_t ProposeDeviceAddress(CDbManager& db) {
  const uint32_t largest = db.GetLargestDeviceAddress();
  // Past the top, the lowest free address above one in use serves as well.
  if (largest == UINT32_MAX) return db.GetFreeDeviceAddress();
  return largest + 1u;
}

DeviceForm NewDeviceForm(CDbManager& db) {
  DeviceForm form;
  form.address = std::to_string(ProposeDeviceAddress(db));
  return form;
}

DeviceForm FormOf(const CDeviceRow& record) {
  DeviceForm form;
  form.devEui = SpacedHex(record.DEVEUI);
  form.address = std::to_string(record.DEVADDR);
  form.networkId = std::to_string(record.NETWORKID);
  form.appKey = SpacedHex(record.APPKEY);
  form.appSKey = SpacedHex(record.APPSKEY);
  form.netSKey = SpacedHex(record.NETSKEY);
  form.memo = TextOfField(record.MEMO);
  return form;
}

std::string DeviceFormTitle(const CApplication& app, FormMode mode) {
  // Any class other than kClassA is titled Class-C.
  const std::string activation = app.ACTIVATION != kActivationOtaa ? "ABP" : "OTAA";
  const std::string deviceClass = app.CLASS != kClassA ? "Class-C" : "Class-A";
  return std::string(mode == FormMode::kEdit ? "Edit " : "New ") + activation + " " + deviceClass + " Device";
}

// For example, editing an OTAA device enables only networkId and appKey, and adding an ABP device
// enables everything except networkId and appKey.
DeviceFieldStates DeviceFieldStatesOf(const CApplication& app, FormMode mode) {
  const bool otaa = app.ACTIVATION == kActivationOtaa;
  const bool adding = mode == FormMode::kAdd;
  DeviceFieldStates states;
  states.devEui = adding;
  states.address = adding && !otaa;
  states.networkId = otaa;
  states.appKey = otaa;
  states.appSKey = !otaa;
  states.netSKey = !otaa;
  return states;
}

RuleResult ApplyDeviceForm(const DeviceForm& form, FormMode mode, const CApplication& app, CDeviceManager& devices,
                           CDeviceRow& record) {
  // Editing starts from the stored record, so the fields the mode skips keep their stored values.
  CDeviceRow row = mode == FormMode::kAdd ? FreshDevice(app) : record;
  RuleResult result = ReadForm(form, app, row);
  // Edit mode skips the duplicate lookup: the unchanged EUI and address would find the device
  // itself.
  if (result.ok) result = mode == FormMode::kEdit ? CheckUnchanged(row, record) : CheckDuplicates(row, devices);
  // The caller's record is replaced only on acceptance, so a refusal leaves it as it was.
  if (result.ok) record = row;
  return result;
}

}  // namespace quorvex
