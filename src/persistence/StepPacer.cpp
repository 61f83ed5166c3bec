/*
 * Adjusts a clamped row count from each step's measured time.
 */
#include "persistence/StepPacer.h"

#include <algorithm>

namespace quorvex {

CStepPacer::CStepPacer(const Limits& limits, int firstRows) : m_Limits(limits), m_Rows(Clamped(firstRows)) {}

int CStepPacer::Clamped(long long rows) const {
  return static_cast<int>(std::clamp<long long>(rows, m_Limits.minRows, m_Limits.maxRows));
}

void CStepPacer::Record(Micros held) {
  const long long target = std::max<long long>(1, m_Limits.target.count());
  const long long took = std::max<long long>(1, held.count());
  // With 2,000 rows, a 4,000 us target and 8,000 us taken, the next step gets 1,000; 100 rows done
  // in 1,500 us become 151.
  if (took > target) {
    m_Rows = Clamped(static_cast<long long>(m_Rows) * target / took);
  } else if (took * 2 < target) {
    m_Rows = Clamped(static_cast<long long>(m_Rows) * 3 / 2 + 1);
  }
}

}  // namespace quorvex
