// Trace lines from places that must not throw: a driver's loop, the catch
// blocks that keep a post's failure from ending a thread or the process.
#pragma once

#include "platform/Trace.h"

namespace quorvex {

// Traces "<prefix><what>\r\n"; anything the trace throws is swallowed.
inline void TraceQuietly(const char* prefix, const char* what) noexcept {
  try {
    TraceLine("%s%s\r\n", prefix, what);
  } catch (...) {
  }
}

}  // namespace quorvex
