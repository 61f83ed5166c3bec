#include "lorawan/FrameContext.h"

#include "lorawan/LogBuilder.h"

namespace quorvex {

void Refuse(const FrameContext& ctx, Refusal reason, const std::string& text, std::span<const uint8_t> bytes,
            RefusalEcho echo) {
  LogRefusal(ctx.services, ctx.from, text, bytes.empty() ? nullptr : bytes.data(), static_cast<int>(bytes.size()),
             echo == RefusalEcho::kAlsoTrace);
  if (reason == Refusal::kMic) {
    ctx.services.metrics.FailMic();
  } else {
    ctx.services.metrics.Refuse(reason);
  }
}

}  // namespace quorvex
