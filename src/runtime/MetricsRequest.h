// What the operator's endpoint answers to the head of a request (its request
// line and header lines), judged from the bytes received so far. The
// endpoint serves two small read-only documents, so it takes only GET and
// HEAD without a body; anything else is answered at once and the connection
// closed, so that no client can make it read or keep more than one head.
#pragma once
#include <cstddef>
#include <string_view>

namespace quorvex {

enum class MetricsRoute { None, Health, Metrics };

struct RequestVerdict {
  bool complete = false;  // false: the head has not ended yet, read on
  int status = 0;         // 200 (serve `route`) or the refusal's status
  MetricsRoute route = MetricsRoute::None;
  bool headOnly = false;  // HEAD: the answer's head without its body
};

// The verdict on `received` (the bytes of one connection so far). A head
// longer than `maxHeadBytes`, ended or not, is refused with 431; a request
// that announces a body (Content-Length above 0, or any Transfer-Encoding)
// with 405 when its method is not GET or HEAD, else 413; another method
// with 405; an unknown path with 404; a malformed head with 400.
RequestVerdict JudgeRequest(std::string_view received, std::size_t maxHeadBytes);

// The reason phrase of the statuses JudgeRequest gives, and of 200 and 503.
const char* StatusText(int status);

}  // namespace quorvex
