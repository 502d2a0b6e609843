// The working variables of random-regression records (b_matrix_rreg) on a
// hand-made state: one random effect of order K with its covariance
// parameters in the covariance-element form, S subjects of R records each
// at random control-variable levels, on the full-rank road (solutions of
// the record's level) and the road from the residual sums (--super).
//
//   rr_workvars_bench [--subjects S] [--records R] [--orders 3,5,8]
//
// Prints, per order of fit and road, the wall-clock time of one pass over
// all subjects (best of three) and the time per record and per record and
// parameter. The data passes around it (the records' rows and residuals)
// are not part of the timing.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "estimation/information/average_info_internal.h"
#include "state/datavecs.h"
#include "state/ddvecs.h"
#include "state/estimates.h"
#include "state/levels.h"
#include "state/model.h"
#include "state/mudmap.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/orders.h"
#include "state/phimat.h"
#include "state/randomvars.h"
#include "state/residualvars.h"
#include "state/solutions.h"

using namespace tarsil;

namespace {

constexpr int nages = 60;

double pseudo(std::uint64_t& s) {
  s = s * 6364136223846793005ULL + 1442695040888963407ULL;
  return static_cast<double>(s >> 11) / 9007199254740992.0 - 0.5;
}

void set_state(int kfit, int nsub, int nrec) {
  std::uint64_t seed = 12345;
  const int nlev = nsub;
  const int np = 1 + kfit * (kfit + 1) / 2;
  numbers.nq = 1;
  numbers.krand = 1;
  numbers.mfit = kfit;
  numbers.mobs = nrec;
  options.randreg = true;
  residualvars.krndpeq = -99;
  model.anal_type = 3;
  model.kkfit.assign(0, 1, kfit);
  model.krfit.assign(0, 1, kfit);
  model.kkmeta.assign(0, 1, 1);
  model.ksfit.assign(1, 1, kfit);
  model.kranno.assign(1, 1, 1);
  model.kranno2.assign(1, 1, 0);
  model.ksigam.assign(0, 1, 0);
  phimat.nphi = 1;
  phimat.kkphi.assign(4, 1, 0);
  phimat.kkphi(1, 1) = 1;
  phimat.phi.allocate(1, 1);
  phimat.llphi.allocate(1, 1);
  phimat.phi(1).allocate(nages, kfit);
  phimat.llphi(1).allocate(nages, kfit);
  for (int l = 1; l <= nages; ++l)
    for (int k = 1; k <= kfit; ++k) {
      phimat.phi(1)(l, k) = std::cos(0.1 * l * k);
      phimat.llphi(1)(l, k) = true;
    }
  estimates.nparm = np;
  estimates.ngdstrt = 1;
  estimates.ngdend = np;
  estimates.nnparm.assign(0, 1, 0);
  estimates.nnparm(0) = 1;
  estimates.nnparm(1) = np - 1;
  estimates.para_form.allocate(0, 1);
  estimates.para_form(0) = estimates.para_form(1) = "Variance";
  // K^-1 E_ab: columns a and b of K^-1 (full); dK = E_ab.
  RandomvarsBlock& rv = randomvars;
  for (auto* x : {&rv.td, &rv.td0, &rv.tdcc, &rv.td0cc}) {
    x->deallocate();
    x->allocate({1, 1, 2}, {kfit, kfit, np});
  }
  rv.lltd.deallocate();
  rv.lltd.allocate({1, 1, 2}, {kfit, kfit, np});
  int p = 1;
  for (int a = 1; a <= kfit; ++a)
    for (int b = a; b <= kfit; ++b) {
      ++p;
      for (int i = 1; i <= kfit; ++i)
        for (int j : {a, b}) {
          rv.td(i, j, p) = pseudo(seed);
          rv.lltd(i, j, p) = true;
        }
      rv.td0(a, b, p) = rv.td0(b, a, p) = 1.0;
    }
  const int neq = 1 + nlev * kfit;
  levels.rn_nlev.assign(1, 1, nlev);
  mudmap.rn_start.assign(1, 1, 1);
  orders.ieqnew.allocate(1, neq);
  solutions.solns.assign(0, neq, 0.0);
  for (int e = 1; e <= neq; ++e) {
    orders.ieqnew(e) = e;
    solutions.solns(e) = pseudo(seed);
  }
  DatavecsBlock& d = datavecs;
  d.nobs = nrec;
  d.ynq.assign(1, nrec, 1);
  d.imeta.assign(1, nrec, 0);
  d.iraand.assign(1, nrec, 0);
  d.ieqnr.assign(1 + kfit, nrec, 0);
  d.jvec.assign(1, 1 + kfit, 0);
  for (int i = 1; i <= nrec; ++i) {
    d.imeta(1, i) = 1 + static_cast<int>((pseudo(seed) + 0.5) * nages) % nages;
    d.ieqnr(1, i) = 1;
    for (int c = 1; c <= kfit; ++c) d.ieqnr(1 + c, i) = 1 + c;
  }
  ddvecs.kkst.assign(1, 1, 1);
  averinfo::Work& w = averinfo::work();
  w.b.deallocate();
  w.b.allocate(1, nrec, 1, np);
  w.svec.deallocate();
  w.svec.allocate(1, kfit);
  w.zre.deallocate();
  w.zre.allocate(nlev, kfit, 1);
  for (int l = 1; l <= nlev; ++l)
    for (int c = 1; c <= kfit; ++c) w.zre(l, c, 1) = pseudo(seed);
}

double pass(int kfit, int nsub, int nrec) {
  averinfo::Work& w = averinfo::work();
  DatavecsBlock& d = datavecs;
  double best = 1e30, sink = 0.0;
  for (int rep = 0; rep < 3; ++rep) {
    const auto t0 = std::chrono::steady_clock::now();
    for (int s = 1; s <= nsub; ++s) {
      for (int i = 1; i <= nrec; ++i) d.iraand(1, i) = s;
      d.jvec(1) = 1;
      for (int c = 1; c <= kfit; ++c) d.jvec(1 + c) = 1 + (s - 1) * kfit + c;
      std::fill(w.b.begin(), w.b.end(), 0.0);
      std::int32_t kparm = 1;
      averinfo::b_matrix_rreg(1, kfit, kfit, kparm);
      sink += w.b(1, 2);
    }
    const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    best = std::min(best, t);
  }
  if (sink == 12345.678) std::puts("");
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  int nsub = 20000, nrec = 10;
  std::vector<int> orders_of_fit = {3, 5, 8};
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i], v = argv[i + 1];
    if (a == "--subjects") nsub = std::atoi(v.c_str());
    if (a == "--records") nrec = std::atoi(v.c_str());
    if (a == "--orders") {
      orders_of_fit.clear();
      std::stringstream ss(v);
      std::string x;
      while (std::getline(ss, x, ',')) orders_of_fit.push_back(std::atoi(x.c_str()));
    }
  }
  std::printf("%6s %8s %10s %12s %14s\n", "order", "road", "pass (s)", "ns/record", "ns/rec/param");
  for (int kfit : orders_of_fit) {
    set_state(kfit, nsub, nrec);
    const int np = kfit * (kfit + 1) / 2;
    for (const bool super : {false, true}) {
      options.superai = super;
      const double t = pass(kfit, nsub, nrec);
      const double per = t / (static_cast<double>(nsub) * nrec) * 1e9;
      std::printf("%6d %8s %10.4f %12.1f %14.2f\n", kfit, super ? "super" : "full", t, per, per / np);
    }
  }
  return 0;
}
