// The device commands: the window's device form and rules (a new device is
// offered the next free address), and the operator's resets of a device
// that restarted its counters or must join again.
#include "admin/AdminContext.h"
#include "admin/AdminTool.h"
#include "lorawan/FrameCounter.h"
#include "records/ApplicationRules.h"
#include "records/DbMaintenance.h"
#include "records/DeviceRules.h"
#include "records/RecordDeletion.h"
#include "records/RecordRows.h"
#include "records/RecordStore.h"

namespace quorvex::admin {

namespace {


// The text members (EUI, keys, memo) come from FormOf, as the form shows them, while the address,
// network ID, key numbers, joined flag and frame counters come straight from the row. The same
// object answers `show`, `list --json` and every change.
Json::Value DeviceJson(const CDeviceRow& record) {
  const DeviceForm form = FormOf(record);
  Json::Value json(Json::objectValue);
  json["key"] = record.PKEY;
  json["app"] = record.APKEY;
  json["eui"] = form.devEui;
  json["addr"] = static_cast<Json::UInt>(record.DEVADDR);
  json["netid"] = static_cast<Json::UInt>(record.NETWORKID);
  json["appkey"] = form.appKey;
  json["appskey"] = form.appSKey;
  json["nwkskey"] = form.netSKey;
  json["memo"] = form.memo;
  json["joined"] = record.JOINED != 0;
  json["rxseq"] = static_cast<Json::Int64>(record.RXSEQ);
  json["txseq"] = static_cast<Json::Int64>(record.TXSEQ);
  return json;
}

// The stored devices of application `apKey`, in EUI order.
std::vector<CDeviceRow> DevicesOf(AdminSession& session, int32_t apKey, bool& ok) {
  // The rows are returned even when the read failed. The caller decides from `ok` and may already
  // have printed part of them.
  DbStatus status;
  std::vector<CDeviceRow> rows = session.devices.LoadListed(apKey, status);
  ok = status.ok();
  return rows;
}

// Only options that were given overwrite the form. Every other field keeps what the form held: the
// new-device proposal for `add`, the stored values for `edit`.
void FillDeviceForm(const AdminContext& ctx, DeviceForm& form) {
  if (auto v = ctx.Value("eui")) form.devEui = *v;
  if (auto v = ctx.Value("addr")) form.address = *v;
  if (auto v = ctx.Value("netid")) form.networkId = *v;
  if (auto v = ctx.Value("appkey")) form.appKey = *v;
  if (auto v = ctx.Value("appskey")) form.appSKey = *v;
  if (auto v = ctx.Value("nwkskey")) form.netSKey = *v;
  if (auto v = ctx.Value("memo")) form.memo = *v;
}

// The device options whose field the activation mode (or, for the address,
// editing) takes away from the operator, so that the window cannot type it.
struct LockableOption {
  // The option's name without dashes, the label used in the refusal, the DeviceFieldStates member
  // saying whether the field is typable, and the field as RuleResult names it.
  const char* name;
  const char* label;
  bool DeviceFieldStates::*state;
  const char* field;
};

// One table serves RefuseUntypedOptions, DeviceFieldTypable and UntypedFieldRefusal. Its order
// decides which refusal is reported when several locked options are given.
constexpr LockableOption kLockableOptions[] = {
    {"addr", "Address", &DeviceFieldStates::address, "address"},
    {"netid", "Network ID (Dec)", &DeviceFieldStates::networkId, "networkId"},
    {"appkey", "App Key", &DeviceFieldStates::appKey, "appKey"},
    {"appskey", "App SKey", &DeviceFieldStates::appSKey, "appSKey"},
    {"nwkskey", "Network SKey", &DeviceFieldStates::netSKey, "netSKey"},
};

// Refuses an option for a field the form would not let the operator type
// (it would be dropped or, for an OTAA device's address, replace the
// proposal). A changed address in an edit is left to the rules' own refusal.
RuleResult RefuseUntypedOptions(const AdminContext& ctx, const CApplication& app, FormMode mode) {
  for (const LockableOption& option : kLockableOptions) {
    // In an edit, --addr is never refused here. For example, `device edit EUI --addr X` passes on
    // to ApplyDeviceForm, which judges the changed address itself.
    const bool leftToRules = mode == FormMode::kEdit && option.state == &DeviceFieldStates::address;
    if (ctx.Value(option.name) && !leftToRules && !DeviceFieldTypable(app, mode, option.field)) {
      return UntypedFieldRefusal(app, option.field);
    }
  }
  return RuleResult::Accept();
}

// With --app only that application is listed. Without it, every application the registry holds is
// listed, in the registry's order.
int ListDevices(AdminContext& ctx) {
  std::vector<CApplication> apps;
  if (auto name = ctx.Value("app")) {
    CApplication app;
    if (!FindApplicationByText(*ctx.session, *name, app)) return ctx.Refuse("no application " + *name);
    apps.push_back(app);
  } else {
    apps = ctx.session->apps.Applications();
  }
  Json::Value list(Json::arrayValue);
  for (const CApplication& app : apps) {
    bool ok = false;
    for (const CDeviceRow& row : DevicesOf(*ctx.session, app.PKEY, ok)) {
      if (ctx.args.json) {
        list.append(DeviceJson(row));
      } else {
        ctx.out << ListLine(row.PKEY, DeviceRowTexts(row)) << "\n";
      }
    }
    // The check comes after the loop, so the text lines of earlier applications are already
    // written when a read fails. With --json the list is not written at all, because the refusal
    // returns before WriteJson.
    if (!ok) return ctx.Refuse("the devices of application " + std::to_string(app.PKEY) + " could not be read");
  }
  if (ctx.args.json) ctx.WriteJson(list);
  return kExitDone;
}

// The steps are: find the application, refuse locked options, start from the proposal form, apply
// the options, run the rules into `record`, then store. The answer shows `stored`, the row as the
// database kept it.
int AddDevice(AdminContext& ctx) {
  const auto name = ctx.Value("app");
  if (!name) return ctx.Usage("device add needs --app (key or EUI)");
  CApplication app;
  if (!FindApplicationByText(*ctx.session, *name, app)) return ctx.Refuse("no application " + *name);
  AdminSession& s = *ctx.session;
  if (const RuleResult untyped = RefuseUntypedOptions(ctx, app, FormMode::kAdd); !untyped.ok) {
    return ctx.Refuse(untyped);
  }
  DeviceForm form = NewDeviceForm(s.db);
  FillDeviceForm(ctx, form);
  CDeviceRow record;
  const RuleResult rule = ApplyDeviceForm(form, FormMode::kAdd, app, s.devices, record);
  if (!rule.ok) return ctx.Refuse(rule);
  CDeviceRow stored;
  if (!StoreNewDevice(s.db, s.devices, record, stored).ok()) return ctx.Refuse("the database refused the new device");
  return ctx.Done("added device " + FormOf(stored).devEui + " with address " + FormOf(stored).address,
                  DeviceJson(stored));
}

// `record` is a copy. ApplyDeviceForm writes the edit into it, and StoreEditedDevice stores that
// copy.
int EditDevice(AdminContext& ctx, CDeviceRow record, const CApplication& app) {
  AdminSession& s = *ctx.session;
  if (const RuleResult untyped = RefuseUntypedOptions(ctx, app, FormMode::kEdit); !untyped.ok) {
    return ctx.Refuse(untyped);
  }
  bool loaded = false;
  DevicesOf(s, app.PKEY, loaded);  // the registry's record is refreshed after the edit
  // The form starts from the stored values, so options not given leave their fields unchanged.
  DeviceForm form = FormOf(record);
  FillDeviceForm(ctx, form);
  const RuleResult rule = ApplyDeviceForm(form, FormMode::kEdit, app, s.devices, record);
  if (!rule.ok) return ctx.Refuse(rule);
  if (!StoreEditedDevice(s.db, s.devices, app, record).ok()) return ctx.Refuse("the database refused the change");
  return ctx.Done("changed device " + form.devEui, DeviceJson(record));
}

// The answer shows the record as it was read before the delete.
int DeleteDevice(AdminContext& ctx, const CDeviceRow& record) {
  AdminSession& s = *ctx.session;
  const DeleteResult result = DeleteDeviceCascade(s.db, s.devices, s.downlinks, record.PKEY);
  if (result.Refused()) return ctx.Refuse(DeleteRefusedMessage(result));
  return ctx.Done("deleted device " + FormOf(record).devEui + " with its downlinks", DeviceJson(record));
}

std::string ResetCountersSql() {
  // Both counters get the same sentinel value, written into the SQL text. Only the device key is
  // bound as a parameter.
  const std::string none = std::to_string(kNoCounterYet);
  return "UPDATE DEVTBL SET RXSEQ = " + none + ", TXSEQ = " + none + " WHERE PKEY = ?";
}

int ResetCounters(AdminContext& ctx, const CDeviceRow& record) {
  if (!WriteDeviceColumns(ctx.session->db, ResetCountersSql().c_str(), record.PKEY)) {
    return ctx.Refuse("the database refused the reset");
  }
  // The record was read before the update, so the rxseq and txseq in the answer are the old
  // values.
  return ctx.Done("device " + FormOf(record).devEui + " counts its frames afresh", DeviceJson(record));
}

int Rejoin(AdminContext& ctx, const CDeviceRow& record, const CApplication& app) {
  // The application's activation decides, not anything stored on the device.
  if (app.ACTIVATION != kActivationOtaa) return ctx.Refuse("an ABP device does not join");
  if (!WriteDeviceColumns(ctx.session->db, "UPDATE DEVTBL SET JOINED = 0 WHERE PKEY = ?", record.PKEY)) {
    return ctx.Refuse("the database refused the change");
  }
  return ctx.Done("device " + FormOf(record).devEui + " must join again", DeviceJson(record));
}

int ClearNonces(AdminContext& ctx, const CDeviceRow& record) {
  if (!ctx.session->devices.ClearDevNonces(record.PKEY).ok()) return ctx.Refuse("the database refused the change");
  return ctx.Done("device " + FormOf(record).devEui + " may use any DevNonce again", DeviceJson(record));
}

// The command is `device VERB EUI`: exactly three words, the EUI being word 2.
int OnNamedDevice(AdminContext& ctx, const std::string& verb) {
  const auto name = ctx.Word(2);
  if (!name || ctx.args.words.size() > 3) return ctx.Usage("device " + verb + " needs one device EUI");
  CDeviceRow record;
  CApplication app;
  RuleResult refusal;
  if (!FindDeviceByText(*ctx.session, *name, record, app, refusal)) return ctx.Refuse(refusal);
  if (verb == "show") return ShowRecord(ctx, DeviceJson(record));
  if (verb == "edit") return EditDevice(ctx, record, app);
  if (verb == "delete") return DeleteDevice(ctx, record);
  if (verb == "reset-counters") return ResetCounters(ctx, record);
  if (verb == "rejoin") return Rejoin(ctx, record, app);
  // This is reached only for clear-nonces, because RunDeviceCommand calls this function only for
  // verbs IsNamedVerb accepts.
  return ClearNonces(ctx, record);
}

// This must list the same verbs OnNamedDevice handles. Any other verb passed on would end in
// ClearNonces.
bool IsNamedVerb(const std::string& verb) {
  return verb == "show" || verb == "edit" || verb == "delete" || verb == "reset-counters" || verb == "rejoin" ||
         verb == "clear-nonces";
}

// The options are checked before the verb is. An unknown verb allows no options, and it reaches
// the usage text only when none were given.
int CheckDeviceOptions(const AdminContext& ctx, const std::string& verb) {
  if (verb == "add") return ctx.CheckOptions({"app", "eui", "addr", "netid", "appkey", "appskey", "nwkskey", "memo"});
  if (verb == "edit") return ctx.CheckOptions({"eui", "addr", "netid", "appkey", "appskey", "nwkskey", "memo"});
  if (verb == "list") return ctx.CheckOptions({"app"});
  return ctx.CheckOptions({});
}

}  // namespace

// The states depend on the application and the mode. A field outside the table, such as "memo" or
// "devEui", is always typable.
bool DeviceFieldTypable(const CApplication& app, FormMode mode, const std::string& field) {
  const DeviceFieldStates states = DeviceFieldStatesOf(app, mode);
  for (const LockableOption& option : kLockableOptions) {
    if (field == option.field) return states.*option.state;
  }
  return true;
}

// The kind comes from the application's activation. A field outside the table is refused under its
// raw field name instead of a label.
RuleResult UntypedFieldRefusal(const CApplication& app, const std::string& field) {
  const char* kind = app.ACTIVATION == kActivationOtaa ? "an OTAA" : "an ABP";
  for (const LockableOption& option : kLockableOptions) {
    if (field == option.field) {
      return RuleResult::Refuse(std::string(option.label) + ": not typed for " + kind + " device", field);
    }
  }
  return RuleResult::Refuse(field + ": not typed for " + kind + " device", field);
}

bool FindDeviceByText(AdminSession& session, const std::string& text, CDeviceRow& device, CApplication& app,
                      RuleResult& refusal) {
  uint8_t eui[8];
  // The EUI must be exactly 8 bytes of hex. Anything else gets the form's own refusal for the
  // Device EUI field.
  if (!ReadExactHex(text, eui)) {
    refusal = RefuseHexField("Device EUI", 8, "devEui");
    return false;
  }
  const std::unique_ptr<CDevice> found = session.devices.GetDeviceByEui(eui);
  if (!found) {
    refusal = RuleResult::Refuse("no device " + text, "devEui");
    return false;
  }
  device = *found;
  // A device whose APKEY names no loaded application is refused, so callers always get both the
  // device and its application.
  if (!session.apps.CopyApplication(device.APKEY, app)) {
    refusal = RuleResult::Refuse("device " + text + " belongs to no application", "devEui");
    return false;
  }
  return true;
}

int RunDeviceCommand(AdminContext& ctx) {
  const std::string verb = ctx.Word(1).value_or("");
  if (const int status = CheckDeviceOptions(ctx, verb); status != kExitDone) return status;
  // `list` and `add` take no operand words. Named verbs check their own count in OnNamedDevice.
  if (verb == "list" && ctx.args.words.size() == 2) return ListDevices(ctx);
  if (verb == "add" && ctx.args.words.size() == 2) return AddDevice(ctx);
  if (IsNamedVerb(verb)) return OnNamedDevice(ctx, verb);
  return ctx.Usage("device: use list, show, add, edit, delete, reset-counters, rejoin or clear-nonces");
}

}  // namespace quorvex::admin
