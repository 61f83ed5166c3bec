/*
 * Carries out the shared refusal and the radio-plan check; the plan is read from the operator's
 * settings afresh on each call.
 */
#include "lorawan/FrameContext.h"

#include "lorawan/LogBuilder.h"
#include "lorawan/PlanSetting.h"
#include "lorawan/ReplyChannel.h"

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

std::string OffPlanProblem(const FrameContext& ctx) {
  const PlanSetting setting = ReadPlan(ctx.services.settings);
  // A settings problem wins over a missing plan, so a refused plan blocks every answer instead of
  // falling back to the uplink's channel.
  if (!setting.problem.empty()) return "the radio plan is not usable: " + setting.problem;
  if (!setting.plan) return {};
  return OffPlanText(*setting.plan, ctx.meta.freq, ctx.meta.datr);
}

}  // namespace quorvex
