/*
 * Implements the window on the sending thread under a recursive lock. UM_NOTIFY drains the
 * application's log ring, formats and escapes each record, and writes all of them in one go to the
 * async writer or to the FILE. UM_QUIT runs the quit callback.
 */
#include "runtime/HeadlessWindow.h"

#include "persistence/Log.h"
#include "platform/AsyncWriter.h"
#include "runtime/QuorvexApp.h"
#include "util/ControlText.h"

namespace quorvex {

CHeadlessWindow::CHeadlessWindow(CQuorvexApp& app, FILE* out, std::function<void()> onQuit)
    : m_App(app), m_Out(out), m_OnQuit(std::move(onQuit)) {}

CHeadlessWindow::CHeadlessWindow(CQuorvexApp& app, CAsyncWriter* out, std::function<void()> onQuit)
    : m_App(app), m_Writer(out), m_OnQuit(std::move(onQuit)) {}

void CHeadlessWindow::SendWindowMessage(int message) {
  RecursiveLock lock(m_Mutex);
  if (message == UM_NOTIFY) {
    CLog record;
    std::string lines;
    const bool printing = m_Writer != nullptr || m_Out != nullptr;
    while (m_App.TakeLogRecord(record)) {
      // Records are still taken when nothing prints, so the ring is drained either way.
      if (!printing) continue;
      lines += EscapeControlChars(FormatLogLine(record));
      lines += '\n';
      ++m_Printed;
    }
    // One write per message, not per record, however many records were taken.
    if (m_Writer != nullptr) {
      m_Writer->Write(lines);
    } else if (m_Out != nullptr) {
      fputs(lines.c_str(), m_Out);
      fflush(m_Out);
    }
  } else if (message == UM_QUIT) {
    if (m_OnQuit) m_OnQuit();
  }
  // UM_GATEWAYS: there is no gateway list on screen to refresh.
}

long CHeadlessWindow::RecordsPrinted() const {
  RecursiveLock lock(m_Mutex);
  return m_Printed;
}

}  // namespace quorvex
