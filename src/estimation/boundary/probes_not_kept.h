// For the life of the object no point evaluated becomes the best one (nor
// goes to BestPoint): the probes that the boundary roads take their slopes
// from lie off the path of the steps, and one of them higher than the
// point in hand would leave the run a best point that no step reached.
#pragma once

#include <limits>

#include "state/estimates.h"

namespace tarsil {

class ProbesNotKept {
 public:
  ProbesNotKept() : best_(estimates.xbest), left_out_(estimates.xbest_left_out) {
    estimates.xbest = std::numeric_limits<double>::max();
    estimates.xbest_left_out = std::numeric_limits<double>::quiet_NaN();
  }
  ~ProbesNotKept() {
    estimates.xbest = best_;
    estimates.xbest_left_out = left_out_;
  }
  ProbesNotKept(const ProbesNotKept&) = delete;
  ProbesNotKept& operator=(const ProbesNotKept&) = delete;

 private:
  double best_, left_out_;
};

}  // namespace tarsil
