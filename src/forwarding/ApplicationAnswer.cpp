/*
 * Turns an application server's answer to a forwarded uplink into a downlink record for that
 * uplink's device. The answer is parsed first, then checked in turn for result, text sizes and a
 * queue. Only then is a CDLink filled and handed to the downlink list.
 */
#include "forwarding/ApplicationAnswer.h"

#include <cstring>
#include <memory>

#include "forwarding/HttpManager.h"
#include "gateway/JSonIFace2x.h"
#include "persistence/DLink.h"
#include "persistence/DLinkList.h"
#include "platform/Trace.h"

namespace quorvex {

void QueueAnswerDownlink(const HttpForwardRequest& request, const std::string& answer, CDLinkList* downlinks,
                         int workerIndex) {
  std::string appdata;
  std::string macdata;
  CJSonIFace2x json;
  const int result = json.SetHttpRxParse(answer, appdata, macdata);
  // Checked before the result, so an answer carrying no texts is dropped without a trace line,
  // whatever its result.
  if (appdata.empty() && macdata.empty()) return;
  if (result != 0) {
    TraceLine("(THREAD=%d) HTTP ANSWER RESULT=%d, DATA IGNORED\r\n", workerIndex, result);
    return;
  }
  // A cut hex text would send the device wrong data: refuse the answer.
  if (appdata.size() > CHttpManager::kMaxAppData || macdata.size() > CHttpManager::kMaxMacData) {
    TraceLine("(THREAD=%d) HTTP ANSWER REFUSED, APPDATA %zu/%zu MACDATA %zu/%zu CHARACTERS\r\n",
              workerIndex, appdata.size(), CHttpManager::kMaxAppData, macdata.size(), CHttpManager::kMaxMacData);
    return;
  }
  if (downlinks == nullptr) {
    TraceLine("(THREAD=%d) HTTP ANSWER REFUSED, NO DOWNLINK QUEUE\r\n", workerIndex);
    return;
  }
  // The record is built only after every refusal, and its ownership moves into the queue at
  // InsertDownlink.
  auto record = std::make_unique<CDLink>();
  record->DEVPKEY = request.m_DevicePkey;
  record->PORT = request.m_Port;
  record->CONFIRMED = 0;
  record->CHANNEL = CDLink::kRx1;
  record->TXDONE = 0;
  // Sizes checked above; the fields are zero-filled, so the texts stay terminated.
  std::memcpy(record->APP, appdata.data(), appdata.size());
  std::memcpy(record->MAC, macdata.data(), macdata.size());
  // A failed insert is only traced; the caller learns nothing of it.
  const DbStatus stored = downlinks->InsertDownlink(std::move(record), false);
  if (!stored.ok())
    TraceLine("(THREAD=%d) HTTP ANSWER DOWNLINK NOT STORED ERR=%d\r\n", workerIndex, stored.Number());
}

}  // namespace quorvex
