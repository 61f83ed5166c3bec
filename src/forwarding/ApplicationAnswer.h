// What an application server's answer to a forwarded uplink amounts to: its
// "appdata" and "macdata" become a downlink request of the uplink's device,
// queued for the device's next receive window.
#pragma once
#include <string>

namespace quorvex {

class CDLinkList;
struct HttpForwardRequest;

// Queues the answer `answer` to the post of `request` as a downlink of the
// request's device, on the uplink's FPort, unconfirmed, in the first receive
// window, with "appdata" in APP and "macdata" in MAC. The answer is read by
// CJSonIFace2x::SetHttpRxParse; `workerIndex` names the driver thread in the
// trace lines. Nothing is queued, silently, when the answer has neither
// text (not JSON included). Nothing is queued, with a trace line, when:
//  - its "result" is not 0 ("HTTP ANSWER RESULT=<n>, DATA IGNORED");
//  - "appdata" is over CHttpManager::kMaxAppData or "macdata" over
//    kMaxMacData characters ("HTTP ANSWER REFUSED, APPDATA ..."): a cut hex
//    text would send the device wrong data;
//  - `downlinks` is null ("HTTP ANSWER REFUSED, NO DOWNLINK QUEUE").
// A downlink the queue does not store is traced with the queue's result.
// `downlinks` is used only during the call.
void QueueAnswerDownlink(const HttpForwardRequest& request, const std::string& answer, CDLinkList* downlinks,
                         int workerIndex);

}  // namespace quorvex
