/*
 * Builds CLog packet-log records for frame events and hands each one to services.log.Emit.
 * NewRecord stamps the type, the time of building and the source address, and SetDevice and
 * SetRadio copy the device identity and radio metadata. Byte arrays become spaced hex text through
 * Hex. Debug records are written regardless of settings. The typed TxFail, Join, Uplink, Accept
 * and Downlink records return early unless m_bServerDebug reads non-zero. LogRefusal also asks
 * services.peerTrace, which can drop a record and report the dropped count in a later one.
 */
#include "lorawan/LogBuilder.h"

#include <time.h>

#include <algorithm>
#include <cstdio>

#include "persistence/Device.h"
#include "lorawan/FrameServices.h"
#include "platform/PeerTrace.h"
#include "platform/Settings.h"
#include "platform/Trace.h"
#include "util/WinUtils.h"

namespace quorvex {

namespace {

// The device's EUI as 16 upper-case hex digits.
void SetDevice(CLog& record, const CDeviceRow& device) {
  // The key is narrowed to uint32_t; the TX_ACK overload of LogTxFail turns a negative key into 0
  // before calling this.
  record.DEVPKEY = static_cast<uint32_t>(device.PKEY);
  SetField(record.DEVEUI, CWinUtils::BytesToHex(device.DEVEUI, 0, sizeof device.DEVEUI));
}

CLog NewRecord(uint32_t type, const SocketAddress& address) {
  CLog record;
  record.TYPE = type;
  // RXTIME is the moment the record is built, read again for each record.
  SetField(record.RXTIME, LogTimeText());
  SetField(record.IP, AddressText(address));
  return record;
}

void SetRadio(CLog& record, const RadioMetadata& meta) {
  SetField(record.FREQ, meta.freq);
  SetField(record.RSSI, meta.rssi);
  SetField(record.SNR, meta.lsnr);
  SetField(record.SF, meta.datr);
}

// Writes count bytes starting at bytes, with a space between each byte's hex digits.
std::string Hex(const uint8_t* bytes, int count) { return CWinUtils::BytesToHex(bytes, ' ', count); }

// The setting is loaded on every call, so switching debug mode affects the very next record.
bool TypedRecordsOn(const FrameServices& services) { return services.settings.m_bServerDebug.Load() != 0; }

}  // namespace

std::string LogTimeText() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm local{};
  // localtime_r fills the caller's tm, which matters because builders run on more than one thread.
  localtime_r(&now.tv_sec, &local);
  char text[32];
  // Example: day 5 at 09:03:07 and 42,000,000 ns gives "05 09:03:07 042"; tv_nsec / 1000000 stays
  // within 0 to 999.
  snprintf(text, sizeof text, "%02d %02d:%02d:%02d %03d", local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
           static_cast<int>(now.tv_nsec / 1000000));
  return text;
}

void LogDebug(const FrameServices& services, const SocketAddress& from, const std::string& text, const uint8_t* bytes,
              int count) {
  CLog record = NewRecord(CLog::Debug, from);
  std::string appData = text;
  // A null pointer or a count below 1 leaves the record with `text` alone.
  if (bytes != nullptr && count >= 1) appData += Hex(bytes, count);
  SetField(record.APPDATA, appData);
  services.log.Emit(record);
}

void LogRefusal(const FrameServices& services, const SocketAddress& from, const std::string& text, const uint8_t* bytes,
                int count, bool alsoTrace) {
  uint64_t leftOut = 0;
  // When the limiter refuses, nothing is traced or logged; when it allows, leftOut receives the
  // count it reports.
  if (!services.peerTrace.Allow(PeerCause::kRefusedFrame, leftOut)) return;
  std::string line = text;
  if (bytes != nullptr && count >= 1) line += Hex(bytes, count);
  // The left-out count is added before tracing, so the trace line and the record carry the same
  // text.
  line = WithLeftOut(line, leftOut);
  if (alsoTrace) TraceLine("%s\r\n", line.c_str());
  // The bytes are already in `line`, so none are passed here and they are not added twice.
  LogDebug(services, from, line, nullptr, 0);
}

void LogFrameHead(const FrameServices& services, const SocketAddress& from, const std::string& text,
                  std::span<const uint8_t> frame, std::size_t head) {
  const std::size_t shown = std::min(head, frame.size());
  // Example: text "join " with a 23-byte frame and head 8 gives "join 23 bytes: " followed by
  // eight hex bytes; head 0 leaves only the length.
  std::string summary = text + std::to_string(frame.size()) + " bytes";
  if (shown > 0) summary += ": " + Hex(frame.data(), static_cast<int>(shown));
  LogDebug(services, from, summary, nullptr, 0);
}

void LogTxFail(const FrameServices& services, const SocketAddress& from, const std::string& text) {
  if (!TypedRecordsOn(services)) return;
  CLog record = NewRecord(CLog::TxFail, from);
  CDeviceRow last = services.log.LastTxDevice();
  // A negative key from LastTxDevice becomes 0 before SetDevice narrows it.
  if (last.PKEY < 0) last.PKEY = 0;  // nothing sent yet: the failure names no device
  SetDevice(record, last);
  SetField(record.APPDATA, text);
  services.log.Emit(record);
}

// Unlike the overload above, the device is given by the caller rather than taken from the log's
// last transmission.
void LogTxFail(const FrameServices& services, const SocketAddress& pullAddr, const CDeviceRow& device, const std::string& text) {
  if (!TypedRecordsOn(services)) return;
  CLog record = NewRecord(CLog::TxFail, pullAddr);
  SetDevice(record, device);
  SetField(record.APPDATA, text);
  services.log.Emit(record);
}

void LogJoin(const FrameServices& services, const SocketAddress& from, const CDevice& device, const RadioMetadata& meta) {
  if (!TypedRecordsOn(services)) return;
  CLog record = NewRecord(CLog::Join, from);
  SetDevice(record, device);
  SetRadio(record, meta);
  services.log.Emit(record);
}

void LogUplink(const FrameServices& services, const SocketAddress& from, const CDevice& device, const RadioMetadata& meta) {
  if (!TypedRecordsOn(services)) return;
  CLog record = NewRecord(CLog::Uplink, from);
  SetDevice(record, device);
  record.PORT = device.m_UpFPort;
  // Only kUnconfirmedUp counts as unconfirmed; any other stored MType is recorded as confirmed.
  record.CONFIRMED = device.m_UpMType == MType::kUnconfirmedUp ? 0 : 1;
  SetField(record.MACDATA, Hex(device.m_UpMac, device.m_UpMacLength));
  SetField(record.APPDATA, Hex(device.m_UpPayload, device.m_UpPayloadLength));
  SetRadio(record, meta);
  // Uplinks record the receive counter RXSEQ; downlinks record TXSEQ.
  record.COUNT = device.RXSEQ;
  services.log.Emit(record);
}

void LogAccept(const FrameServices& services, const SocketAddress& pullAddr, const CDevice& device, const RadioMetadata& meta) {
  if (!TypedRecordsOn(services)) return;
  CLog record = NewRecord(CLog::Accept, pullAddr);
  SetDevice(record, device);
  // Only the frequency of the metadata is kept for an accept, as for a downlink; RSSI, SNR and SF
  // stay unset.
  SetField(record.FREQ, meta.freq);
  services.log.Emit(record);
}

void LogDownlink(const FrameServices& services, const SocketAddress& pullAddr, const CDevice& device,
                 const RadioMetadata& meta) {
  if (!TypedRecordsOn(services)) return;
  CLog record = NewRecord(CLog::Downlink, pullAddr);
  SetDevice(record, device);
  record.PORT = device.m_DownFPort;
  record.CONFIRMED = device.m_DownMType == MType::kUnconfirmedDown ? 0 : 1;
  // MACDATA holds the FOpts commands prepared for the reply, m_MacAnswerLength bytes.
  SetField(record.MACDATA, Hex(device.m_MacAnswers, device.m_MacAnswerLength));
  SetField(record.APPDATA, Hex(device.m_DownPayload, device.m_DownPayloadLength));
  SetField(record.FREQ, meta.freq);
  record.COUNT = device.TXSEQ;
  services.log.Emit(record);
}

}  // namespace quorvex
