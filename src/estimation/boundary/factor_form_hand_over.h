// The hand-over of an estimation that reaches rows at zero to the factor
// form: its equations were set up with the inverses of the matrices, in
// which a row at zero stands at a working pivot and the slopes out of it
// come from differences of log L; the factor form holds it at exactly 0
// and gives those slopes from one derivative pass. The form is fixed when
// the equations are numbered, so the phase ends here and the main
// sequence sets the equations up again from the point.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/array.h"

namespace tarsil {

// Thrown by the active-set steps (active_set.h) at the first iterate whose
// point has a row at zero, where covariances/given_rank.h's
// reached_point_takes_factor_form holds for it; the main sequence catches
// it, sets the equations up in the factor form from covs and goes on by
// AI-REML from it.
// Only where the caller catches it: while a FactorFormHandOverTaken lives
// (the main sequence's estimation; the runs that estimate in a loop of
// their own, penalised ones over their tuning factors, keep the road of the
// inverses to its end).
// The check by AI-REML that ends another road (estimation/em/maximum_check.h)
// and was handed over: the road as its lines name it, its criterion on the
// change in log L and the log L of its best point, from which the check
// judges how far below the maximum that point lay.
struct CheckOfRoad {
  std::string road;
  double criterion = 0.0;
  double start = 0.0;
  // How the road ended, as the lines of the check say it.
  std::string end = "met its own criterion";
};

struct FactorFormHandOver {
  // The point's matrices (laid out as model.cov, standard units), each row
  // at zero an exact zero.
  base::Mat<double> covs;
  // The AI-REML iterates made so far, which the steps go on counting.
  std::int32_t iterates = 0;
  // log L of the point as the equations of the inverses gave it (its rows
  // at the working pivot).
  double logl = 0.0;
  // Set where the point was reached in such a check: it goes on, and ends,
  // as that check.
  std::optional<CheckOfRoad> check;
};

class FactorFormHandOverTaken {
 public:
  FactorFormHandOverTaken() : before_(taken_) { taken_ = true; }
  ~FactorFormHandOverTaken() { taken_ = before_; }
  FactorFormHandOverTaken(const FactorFormHandOverTaken&) = delete;
  FactorFormHandOverTaken& operator=(const FactorFormHandOverTaken&) = delete;
  static bool taken() { return taken_; }

 private:
  bool before_;
  static inline bool taken_ = false;
};

}  // namespace tarsil
