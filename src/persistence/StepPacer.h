// CStepPacer: the size of the next step of a long deletion (the log trimmer's,
// the operator's clearing), chosen so that one step holds the database for
// about a target time whatever the machine, the file and its load make a
// row cost. The radio threads' commits wait behind at most one step, so a
// fixed row count is no bound: 2,000 rows took 3 ms on a quiet machine and
// over 40 ms beside a compile, with a cold cache or a checkpoint running.
//
// Pure arithmetic: the caller times its steps and reports them.
#pragma once
#include <chrono>

namespace quorvex {

class CStepPacer {
 public:
  using Micros = std::chrono::microseconds;

  // Rows per step never leave [minRows, maxRows] (1 <= minRows <= maxRows);
  // the first step takes `firstRows`, clamped into them.
  struct Limits {
    int minRows = 1;
    int maxRows = 2000;
    Micros target{4000};
  };

  CStepPacer(const Limits& limits, int firstRows);

  // The rows the next step should take.
  int Rows() const { return m_Rows; }

  // A step of Rows() rows held the database for `held`: a step over the
  // target shrinks the next in proportion (at once, since one long step is
  // what delays a commit); one under half of it makes the next half as long
  // again (growing back in a few steps, never jumping from one quick step
  // to the largest).
  void Record(Micros held);

 private:
  int Clamped(long long rows) const;

  Limits m_Limits;
  int m_Rows;
};

}  // namespace quorvex
