/*
 * Each function turns one record into its row's texts with fixed choices on flag fields; byte
 * arrays go through Spaced and text fields through FieldText, so the window and the admin tool
 * print identical rows.
 */
#include "records/RecordRows.h"

#include "util/FieldText.h"
#include "util/WinUtils.h"

namespace quorvex {

namespace {

// N comes from the array's own type, so an eight-byte EUI always gives eight hex pairs and a
// sixteen-byte key sixteen; no length can be passed that disagrees with the field.
template <size_t N>
std::string Spaced(const uint8_t (&bytes)[N]) {
  return CWinUtils::BytesToHex(bytes, ' ', static_cast<int>(N));
}

}  // namespace

std::vector<std::string> ApplicationRowTexts(const CApplication& record) {
  // Only the value 1 selects ABP or C; any other stored value, such as 2, shows as OTAA and A.
  return {record.ACTIVATION == 1 ? "   ABP" : "   OTAA", record.CLASS == 1 ? "C" : "A", Spaced(record.APPEUI)};
}

std::vector<std::string> DeviceRowTexts(const CDeviceRow& record) {
  return {"  " + Spaced(record.DEVEUI), record.JOINED != 0 ? "OK" : ""};
}

std::vector<std::string> GatewayRowTexts(const CGatewayRow& record) {
  return {record.ACTIVE != 0 ? "  ON" : "  OFF", FieldText(record.ID), FieldText(record.IP)};
}

std::vector<std::string> DownlinkRowTexts(const CDLink& record) {
  return {" " + std::to_string(record.PORT), record.CONFIRMED != 0 ? "CNF" : "UCF",
          record.CHANNEL != 0 ? "RX 2" : "RX 1", FieldText(record.MAC), FieldText(record.APP),
          FieldText(record.TIME)};
}

DeviceDetailTexts DeviceDetailsOf(const CDeviceRow& record) {
  return {std::to_string(record.DEVADDR), std::to_string(record.NETWORKID),
          Spaced(record.APPKEY), Spaced(record.APPSKEY), Spaced(record.NETSKEY), FieldText(record.MEMO)};
}

}  // namespace quorvex
