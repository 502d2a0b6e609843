// State block plpool: settings of the pooling run modes (the reader's part).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/array.h"
#include "base/arraynd.h"

namespace tarsil {

struct PlpoolBlock {
  std::int32_t nfam = 0;  // pseudo family size: order of each pseudo-family matrix
  std::int32_t nff = 0;   // stored elements of one such matrix
  base::Mat<double> pseucov{"pseucov"};  // (1..nff, 0..krand), half storage
  bool pseuped_set = false;  // a pseudo-pedigree is given
  double part_small = 0;     // operational zero of the pooling
  // The POOL block of the parameter file.
  double part_deltal = 5e-5;     // convergence criterion on the change in log L
  bool part_singlin = false;     // all partial estimates come from one file
  bool pseuped_inbuilt = false;  // an inbuilt pseudo-family structure is chosen
  bool make_pentarget = false;   // the pooling run builds the penalty target
  // The pseudo pedigree: structure ("pathalf", "fullsib", "userdef",
  // "family7", "bondari", "famil11", "famil17"), its numbers, and the
  // covariance matrices in the roles of a pseudo family (-1: no such role).
  std::string pseudoped;
  std::int32_t lsire = 1;  // pseudo sires, i.e. pseudo families
  std::int32_t ldam = 1;   // pseudo dams per sire (full-sib design)
  std::int32_t lpro = 1;   // pseudo progeny per sire (half-sib) or per dam (full-sib)
  std::int32_t ires = 0;   // residual role: the residual matrix
  std::int32_t igen = -1;  // direct additive genetic effect
  std::int32_t icsq = -1;  // maternal permanent environmental effect
  std::int32_t imat = -1;  // maternal additive genetic effect
  base::Vec<std::int32_t> kqvec{"kqvec"};  // (0..krand): k once effect k's coefficients are read

  // ---- The pooling run (set-up, likelihood, maximisation, output)
  std::int32_t ll = 1;     // kinds of mean-square matrix compared per partial analysis
  double dfw = 0, dfc = 0, dfb = 0;  // degrees of freedom: within, dams within sires, between
  base::Vec<double> dfvec{"dfvec"};  // (1..ll) degrees of freedom by kind
  // Partial estimates: itr(0, p) traits of part p, itr(1..n, p) their numbers;
  // pcovs(i, j, k, p) element (i, j) of matrix k (0..krand) of part p.
  base::Mat<std::int32_t> itr{"itr"};
  base::ArrayND<double, 4> pcovs{"pcovs"};
  base::Mat<double> pvbar{"pvbar"};  // (mfit, 0..krand) mean partial variances
  // Work arrays of the likelihood: (mfit, mfit, 0..krand) unless said.
  base::ArrayND<double, 3> sigall{"sigall"};
  base::ArrayND<double, 3> siginv{"siginv"};
  base::ArrayND<double, 3> sigptarg{"sigptarg"};
  base::ArrayND<double, 3> der1sig{"der1sig"};  // (mfit, mfit, 1..nparm)
  base::ArrayND<double, 4> qqall{"qqall"};      // (lfit, lfit, 1..nparm, 1..ll)
  base::Vec<bool> qqall0{"qqall0"};             // (1..nparm) no derivative term in this part
  bool part_derivs = false;  // the next evaluation forms derivatives
  // Results: sig the matrices last written out; zig(., ., k, t) matrix k of
  // estimation t (k = krand1 the phenotypic matrix); eigall(i, k, t).
  base::ArrayND<double, 3> sig{"sig"};
  base::ArrayND<double, 4> zig{"zig"};
  base::ArrayND<double, 3> eigall{"eigall"};
  base::Vec<double> fnorm{"fnorm"};    // (1..npenal)
  base::Vec<double> fnormp{"fnormp"};  // (1..npenal)
  std::int32_t krand1 = 0;  // krand + 1 with random effects, else 0
  bool caneig_constant_said = false;  // the constant "CANEIG" penalty has been reported (once a run)
  // (0..krand, empty for none) matrix k held at a lower rank: its factor's
  // columns past the rank and its rows at zero are parameters held at
  // exactly 0, its rows in the pivot order estimates.index gives, and no
  // floor stands on its pivots or eigenvalues (modes/pooling/part_rank.cpp).
  std::vector<bool> lowered;
  bool is_lowered(std::int32_t k) const {
    return k >= 0 && static_cast<std::size_t>(k) < lowered.size() && lowered[static_cast<std::size_t>(k)];
  }
};
inline PlpoolBlock plpool;

}  // namespace tarsil
