/*
 * Turns packet-log records into display rows, and passes stores, page reads and deletion on to the
 * attached CDbManager. MakeLiveLogRow writes by column index into a fixed thirteen-column row.
 * MakeLogListRow appends columns in order, so its width depends on allDevices. Every CLogManager
 * method fails or returns 0 until Attach has been given a manager.
 */
#include "persistence/LogManager.h"

#include "persistence/DbManager.h"
#include <cstring>

#include "util/FieldText.h"
#include "util/WinUtils.h"

namespace quorvex {
namespace {

// Column positions of the all-devices row.
enum LiveColumn : size_t {
  // kLiveColumns is not a column: it counts the thirteen before it and sizes the row.
  kType, kTime, kApp, kMac, kIp, kDevEui, kPort, kCfm, kFreq, kRssi, kSnr, kSf, kCount, kLiveColumns
};

// Sets only the signal readings; callers set the frequency themselves, since accepts show it
// without these.
void SetRadioColumns(std::vector<std::string>& c, const CLog& record) {
  c[kRssi] = FieldText(record.RSSI);
  c[kSnr] = FieldText(record.SNR);
  c[kSf] = CWinUtils::GetSfText(FieldText(record.SF));
}

void SetFrameColumns(std::vector<std::string>& c, const CLog& record) {
  c[kApp] = FieldText(record.APPDATA);
  c[kMac] = FieldText(record.MACDATA);
  c[kDevEui] = FieldText(record.DEVEUI);
  c[kPort] = std::to_string(record.PORT);
  c[kCfm] = record.CONFIRMED ? "CFM" : "UFM";
  c[kFreq] = FieldText(record.FREQ);
  c[kCount] = std::to_string(record.COUNT);
}

// These differ from the stored rows' colours: here a transmit failure gets 0, and accepts,
// downlinks and unknown types get 1.
int LiveColour(uint32_t type) {
  switch (type) {
    case CLog::Debug: return 2;
    case CLog::TxFail:
    case CLog::Join:
    case CLog::Uplink: return 0;
    default: return 1;
  }
}

}  // namespace

LogListRow MakeLiveLogRow(const CLog& record) {
  const uint32_t type = record.TYPE;
  LogListRow row;
  row.colour = LiveColour(type);
  auto& c = row.columns;
  // The row is filled with empty texts first, so the writes by index below stay in range and
  // untouched columns show blank.
  c.assign(kLiveColumns, std::string());
  c[kType] = LogTypeLabel(type);
  if (type > CLog::Downlink) return row;

  c[kTime] = FieldText(record.RXTIME);
  c[kIp] = FieldText(record.IP);
  switch (type) {
    case CLog::Debug:
    case CLog::TxFail:
      c[kApp] = FieldText(record.APPDATA);
      break;
    case CLog::Join:
      c[kApp] = "JOIN REQUEST";
      c[kDevEui] = FieldText(record.DEVEUI);
      c[kFreq] = FieldText(record.FREQ);
      SetRadioColumns(c, record);
      break;
    case CLog::Accept:
      c[kApp] = "JOIN ACCEPT";
      c[kDevEui] = FieldText(record.DEVEUI);
      c[kFreq] = FieldText(record.FREQ);
      break;
    case CLog::Uplink:
      SetFrameColumns(c, record);
      SetRadioColumns(c, record);
      break;
    case CLog::Downlink:
      SetFrameColumns(c, record);
      break;
  }
  return row;
}

LogListRow MakeLogListRow(const CLog& record, bool allDevices) {
  const uint32_t type = record.TYPE;
  // These three carry no frame of their own, so their MAC and CFM columns stay empty; a TxFail
  // still shows its APPDATA.
  const bool frameEvent = type == CLog::TxFail || type == CLog::Join || type == CLog::Accept;

  LogListRow row;
  auto& c = row.columns;
  c.push_back(LogTypeLabel(type % 6));
  c.push_back(FieldText(record.RXTIME));
  c.push_back(type == CLog::Join     ? "JOIN REQUEST"
              : type == CLog::Accept ? "JOIN ACCEPT"
                                     : FieldText(record.APPDATA));
  c.push_back(frameEvent ? "" : FieldText(record.MACDATA));
  c.push_back(FieldText(record.IP));
  // DEVEUI is added only here, which gives a device's row twelve columns and the all-devices row
  // thirteen.
  if (allDevices) c.push_back(FieldText(record.DEVEUI));
  c.push_back(std::to_string(record.PORT));
  c.push_back(frameEvent ? "" : (record.CONFIRMED ? "CFM" : "UFM"));
  c.push_back(FieldText(record.FREQ));
  c.push_back(FieldText(record.RSSI));
  c.push_back(FieldText(record.SNR));
  c.push_back(CWinUtils::GetSfText(FieldText(record.SF)));
  c.push_back(std::to_string(record.COUNT));

  // One device's log is all colour 2. The all-devices log colours joins and uplinks 0, accepts and
  // downlinks 1, and anything else 2.
  if (!allDevices) {
    row.colour = 2;
  } else if (type == CLog::Join || type == CLog::Uplink) {
    row.colour = 0;
  } else if (type == CLog::Accept || type == CLog::Downlink) {
    row.colour = 1;
  } else {
    row.colour = 2;
  }
  return row;
}

// Each call takes the database lock inside; the manager's own lock is not needed.
DbStatus CLogManager::InsertLog(const CLog& record) {
  if (m_Db == nullptr) return DbStatus::Failed(0);
  return m_Db->InsertLogRow(record);
}

// devPkey 0 picks the all-devices layout. Rows are appended and never cleared; a failed read
// appends nothing and returns 0, the same as an empty page.
int CLogManager::ReadLogPage(std::vector<LogListRow>& rows, int32_t devPkey, int32_t offset) {
  if (m_Db == nullptr) return 0;
  std::vector<CLog> records;
  if (!m_Db->ReadLogRows(devPkey, offset, records).ok()) return 0;
  for (const CLog& record : records) rows.push_back(MakeLogListRow(record, devPkey == 0));
  return static_cast<int>(records.size());
}

DbStatus CLogManager::DeleteAllLogs() {
  if (m_Db == nullptr) return DbStatus::Failed(0);
  return m_Db->DeleteAllLogRows();
}

}  // namespace quorvex
