// Triplets of the parabolic line searches.

#include "estimation/maximisers/derivative_free/triord.h"

#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <string>

#include "base/format.h"
#include "services/trzroutines.h"
#include "state/errorlines.h"
#include "state/options.h"

namespace tarsil {

std::int32_t ipsmin(const base::Vec<double>& f, double bound, std::int32_t n) {
  double vv = bound;
  std::int32_t ii = 0;
  for (std::int32_t i = 1; i <= n; ++i)
    if (f(i) < vv) {
      vv = f(i);
      ii = i;
    }
  return ii;
}

namespace {

std::string g20_8_line(const char* lead, double a, double b, double c) {
  std::string s = base::format_of("(A,3G20.8)")(lead, a, b, c);
  if (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

}  // namespace

void triord(base::Vec<double>& fvec, base::Vec<double>& zvec, double& fnew, double znew, double big, bool& lfail) {
  lfail = false;
  const double ff = std::max(fvec(1), fvec(3));
  std::int32_t slot = 0;
  if (ff != big && fnew < fvec(1) && fnew < fvec(2) && zvec(1) < znew && znew < zvec(2)) {
    fvec(3) = fvec(2);
    zvec(3) = zvec(2);
    slot = 2;
  } else if (ff != big && fnew < fvec(3) && fnew < fvec(2) && zvec(2) < znew && znew < zvec(3)) {
    fvec(1) = fvec(2);
    zvec(1) = zvec(2);
    slot = 2;
  } else if (fvec(1) > fvec(3)) {
    slot = znew < zvec(2) ? 1 : (znew < zvec(3) ? 2 : 3);
    for (std::int32_t i = 1; i <= slot - 1; ++i) {
      zvec(i) = zvec(i + 1);
      fvec(i) = fvec(i + 1);
    }
  } else if (fvec(1) < fvec(3)) {
    slot = znew > zvec(2) ? 3 : (zvec(1) < znew ? 2 : 1);
    for (std::int32_t i = 3; i >= slot + 1; --i) {
      zvec(i) = zvec(i - 1);
      fvec(i) = fvec(i - 1);
    }
  } else if (!options.poolcovs && !options.penalize && zvec(1) < znew && znew < zvec(3) && znew != zvec(2)) {
    // Both ends of the same value (two invalid points about a valid one):
    // the bracket closes on the new point and the middle, the lower of
    // the two in the middle.
    if (znew < zvec(2)) {
      if (fnew < fvec(2)) {
        fvec(3) = fvec(2);
        zvec(3) = zvec(2);
        slot = 2;
      } else {
        slot = 1;
      }
    } else if (fnew < fvec(2)) {
      fvec(1) = fvec(2);
      zvec(1) = zvec(2);
      slot = 2;
    } else {
      slot = 3;
    }
  } else {
    errorlines.errl.put(1, "Subroutine TRIORD: Invalid triplet");
    errorlines.errl.set(2, g20_8_line("Z", zvec(1), zvec(2), zvec(3)));
    errorlines.errl.set(3, g20_8_line("F", fvec(1), fvec(2), fvec(3)));
    {
      std::string s = base::format_of("(A,2G20.8)")("Cannot fit:", znew, fnew);
      if (!s.empty() && s.back() == '\n') s.pop_back();
      errorlines.errl.set(4, s);
    }
    if (options.poolcovs) return;
    // The search gives up this direction and goes on from its best point
    // (the triplet holds a valid point): a plain line says so; the triplet
    // itself is for the detailed output.
    if (options.details) {
      write_errlines(1, 4, false);
    } else {
      errorlines.errl.clear();
    }
    ScreenAndLog() << base::list_line(
        "Line search: no parabola through the points along this direction; the search goes on from the best point");
    fnew = big;
    lfail = true;
    return;
  }
  zvec(slot) = znew;
  fvec(slot) = fnew;
}

}  // namespace tarsil
