// The residual inverse over one subject's records, and its derivative with
// respect to one residual parameter.
//
// Subjects with at most numbers.mobx records copy the inverse (or the
// derivative product) stored per trait combination by the residual
// covariance inverses; subjects with more records, and every subject when
// the residual covariances follow the recording times, have their matrix
// formed and inverted here, through the one routine that inverts residual
// matrices of records (invert_residual).

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <span>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/stops.h"
#include "covariances/residualcovs.h"
#include "equations/assembly/buildmmm.h"
#include "linalg/blas_lapack.h"
#include "linalg/qjroutines.h"
#include "services/trzroutines.h"
#include "state/combinations.h"
#include "state/datavecs.h"
#include "state/ddvecs.h"
#include "state/estimates.h"
#include "state/model.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/residualvars.h"

namespace tarsil {

namespace rinvs {

// Work space of the matrices formed subject by subject (half-stored), and
// the extent of the leading block of ddvecs.rdnow that may be non-zero:
// one per thread, as the subject in hand is.
thread_local base::Vec<double> work{"work rinv"};
thread_local std::int32_t rdnow_extent = 0;

// Subjects of up to this many records have their products below formed
// with plain loops: the library's kernels may start a team of threads for
// every call, which costs milliseconds per subject on a busy machine.
constexpr std::int32_t small_subject = 48;

// rd := Z dR and z := -(Z dR) Z over the leading n x n blocks, Z the
// symmetric residual inverse in z (its upper triangle is read, as the
// library's symmetric product reads it) and dR in rd.
void sandwich_small(std::int32_t n, base::Mat<double>& z, base::Mat<double>& rd) {
  const std::size_t nn = static_cast<std::size_t>(n);
  std::vector<double> zs(nn * nn), w(nn * nn), p(nn * nn, 0.0), q(nn * nn, 0.0);
  for (std::int32_t j = 1; j <= n; ++j)
    for (std::int32_t i = 1; i <= n; ++i) {
      zs[(j - 1) * nn + (i - 1)] = i <= j ? z(i, j) : z(j, i);
      w[(j - 1) * nn + (i - 1)] = rd(i, j);
    }
  for (std::size_t j = 0; j < nn; ++j)
    for (std::size_t k = 0; k < nn; ++k) {
      const double x = w[j * nn + k];
      const double* zk = zs.data() + k * nn;
      double* pj = p.data() + j * nn;
      for (std::size_t i = 0; i < nn; ++i) pj[i] += zk[i] * x;
    }
  for (std::size_t j = 0; j < nn; ++j)
    for (std::size_t k = 0; k < nn; ++k) {
      const double x = zs[j * nn + k];
      const double* pk = p.data() + k * nn;
      double* qj = q.data() + j * nn;
      for (std::size_t i = 0; i < nn; ++i) qj[i] += pk[i] * x;
    }
  for (std::int32_t j = 1; j <= n; ++j)
    for (std::int32_t i = 1; i <= n; ++i) {
      rd(i, j) = p[(j - 1) * nn + (i - 1)];
      z(i, j) = -q[(j - 1) * nn + (i - 1)];
    }
}

std::span<const std::int32_t> combination_counts(std::int32_t icombi) {
  return std::span<const std::int32_t>(combinations.nqcombi.col(icombi), static_cast<std::size_t>(numbers.nq));
}

// Clears the leading n x n block of a square array and whatever a larger
// block written before left; remembers n.
template <class T>
void clear_leading(base::Mat<T>& a, std::int32_t& extent, std::int32_t n, const T& zero) {
  const std::int32_t top = std::min<std::int64_t>(std::max(extent, n), a.rows());
  for (std::int32_t j = 1; j <= top; ++j) std::fill(a.ptr(1, j), a.ptr(1, j) + top, zero);
  extent = n;
}

// The rank failure of a subject's residual matrix: the heading, its order
// and rank and the matrix as the sweep left it, then the stop.
[[noreturn]] void not_full_rank(const char* heading, std::int32_t nobs, std::int32_t rank) {
  std::cout << heading << "\n"
            << "      Dimension   =" << base::format_of("(i8)")(nobs) << "      Rank        ="
            << base::format_of("(i8)")(rank);
  for (std::int32_t i = 1; i <= nobs; ++i) {
    std::string line = base::format_of("(i3)")(i);
    line.pop_back();
    for (std::int32_t j = 1; j <= i; ++j) {
      if (j > 1 && (j - 1) % 8 == 0) line += "\n   ";
      std::string x = base::format_of("(f13.6)")(work(ihmssf(i, j, nobs)));
      x.pop_back();
      line += x;
    }
    std::cout << line << "\n";
  }
  stoptarsil();
}

// R of the current subject (nobs records, combination icombi) formed and
// inverted into ddvecs.zig. False when R is not positive definite.
bool invert_subject(std::int32_t icombi, std::int32_t nobs, const char* heading, double& logdet) {
  const std::int64_t need = std::int64_t{nobs} * (nobs + 1) / 2;
  if (!work.allocated() || work.size() < need) {
    work.deallocate();
    work.allocate(1, std::max<std::int64_t>(need, 1));
  }
  residualvars.zigdiag = false;
  get_sigres(nobs, numbers.nq, model.kkfit(0), combination_counts(icombi), residualvars.sige, residualvars.sigr,
             work);
  std::int32_t rank = 0;
  const double tol = 0.01 * numbers.zero;
  const ResidInverse r = invert_residual(work, nobs, residualvars.zigdiag, tol, ddvecs.zig.data(),
                                         ddvecs.zig.rows(), logdet, rank);
  if (r == ResidInverse::rank_deficient) not_full_rank(heading, nobs, rank);
  return r == ResidInverse::ok;
}

}  // namespace rinvs

void get_rinv_muv(std::int32_t iparm, std::int32_t icombi, std::int32_t nobs, bool& no_contrib) {
  DdvecsBlock& dv = ddvecs;
  ResidualvarsBlock& rv = residualvars;
  if (nobs > dv.zig.rows())
    throw ProgrammedStop("get_rinv_muv: a subject with " + std::to_string(nobs) + " records exceeds the room for " +
                         std::to_string(dv.zig.rows()));
  {
    std::int32_t e = dv.zig_extent;
    rinvs::clear_leading(dv.zig, e, nobs, 0.0);
    e = dv.zig_extent;
    rinvs::clear_leading(dv.llzig, e, nobs, false);
    dv.zig_extent = nobs;
  }
  no_contrib = false;

  if (options.carry_tvar || nobs > numbers.mobx) {
    double logdet = 0.0;
    const char* heading = options.carry_tvar ? "***** ERROR: Residual covar. matrix not of full rank"
                                             : "***** ERROR: Residual cov. matrix not of full rank";
    if (!rinvs::invert_subject(icombi, nobs, heading, logdet)) {
      // Not positive definite at these parameters: an invalid point.
      dv.rinv_invalid = datavecs.isub > 0 ? datavecs.isub : -1;
      dv.zig_extent = nobs;
      for (std::int32_t j = 1; j <= nobs; ++j) std::fill(dv.zig.ptr(1, j), dv.zig.ptr(1, j) + nobs, 0.0);
      no_contrib = true;
      return;
    }
    if (iparm == 0) {
      if (options.carry_tvar)
        rv.detres(1) += logdet;
      else
        rv.detres(icombi) = logdet;
    } else {
      get_rdr1(nobs, iparm, icombi, model.kkfit(0), rinvs::combination_counts(icombi), no_contrib);
    }
  } else if (rv.res_identity) {
    // Held at the identity: every subject's inverse is the unit matrix,
    // whatever its traits (the recoding puts all subjects in one
    // combination), and no residual parameter has a derivative.
    if (iparm > 0) {
      no_contrib = true;
      return;
    }
    for (std::int32_t j = 1; j <= nobs; ++j) dv.zig(j, j) = 1.0;
    rv.zigdiag = true;
  } else {
    if (rv.eei.order(icombi) != nobs)
      throw ProgrammedStop("get_rinv_muv: the residual inverse stored for trait combination " +
                           std::to_string(icombi) + " is of order " + std::to_string(rv.eei.order(icombi)) +
                           ", the subject has " + std::to_string(nobs) + " records");
    const double* src = nullptr;
    if (iparm > 0) {
      if (!rv.llrdr(icombi, iparm)) {
        no_contrib = true;
        return;
      }
      if (nobs > 0) src = &rv.rdr(1, 1, icombi, iparm);
    } else {
      src = nobs > 0 ? rv.eei.block(1, icombi) : nullptr;
    }
    for (std::int32_t j = 1; j <= nobs; ++j) std::copy_n(src + std::int64_t{j - 1} * nobs, nobs, dv.zig.ptr(1, j));
    rv.zigdiag = rv.zzdiag(icombi);
  }
  for (std::int32_t j = 1; j <= nobs; ++j) {
    const double* z = dv.zig.ptr(1, j);
    bool* f = dv.llzig.ptr(1, j);
    for (std::int32_t i = 0; i < nobs; ++i) f[i] = !(z[i] == 0.0);
  }
}

void get_rdr1(std::int32_t nobs, std::int32_t iparm, std::int32_t icombi, std::int32_t nfit,
              std::span<const std::int32_t> nqcomb, bool& no_contrib) {
  DdvecsBlock& dv = ddvecs;
  ResidualvarsBlock& rv = residualvars;
  base::Mat<double>& rd = dv.rdnow;
  if (!rd.allocated()) rd.allocate(numbers.mobs, numbers.mobs);
  const std::int32_t mobs = static_cast<std::int32_t>(rd.rows());
  // 1. dR of the subject's records (the trait-level derivative spread over
  // the records) in the leading block.
  base::Mat<double> hh(nfit, nfit, "hh rdr1");
  for (std::int32_t j = 1; j <= nfit; ++j)
    for (std::int32_t i = 1; i <= nfit; ++i) hh(i, j) = rv.rd0(i, j, iparm);
  const std::int32_t nw = std::min(std::max(rinvs::rdnow_extent, nobs), mobs);
  get_wwrdr(estimates.iparnos(1, iparm), nfit, nw, nqcomb, hh, rd);
  rinvs::rdnow_extent = nobs;
  // 2. Zero test; a NaN counts as not zero.
  bool any = false;
  for (std::int32_t j = 1; j <= nobs && !any; ++j)
    for (std::int32_t i = 1; i <= nobs; ++i)
      if (!(rd(i, j) == 0.0)) {
        any = true;
        break;
      }
  if (!any) {
    rv.llrdr(icombi, iparm) = false;
    rv.llrd2(iparm, icombi) = false;
    no_contrib = true;
    return;
  }
  // 4. rdnow := R^-1 dR, zig := -R^-1 dR R^-1 (leading blocks).
  if (rv.zigdiag) {
    for (std::int32_t i = 1; i <= nobs; ++i) {
      const double zz = dv.zig(i, i);
      rd(i, i) *= zz;
      dv.zig(i, i) = -rd(i, i) * zz;
    }
  } else if (nobs > 0 && nobs <= rinvs::small_subject) {
    rinvs::sandwich_small(nobs, dv.zig, rd);
  } else if (nobs > 0) {
    base::Mat<double> ww1(nobs, nobs, "ww1");
    for (std::int32_t j = 1; j <= nobs; ++j) std::copy_n(rd.ptr(1, j), nobs, ww1.ptr(1, j));
    const int n = nobs, ldz = static_cast<int>(dv.zig.rows()), ldr = mobs, ldw = nobs;
    const double one = 1.0, zero = 0.0, minus = -1.0;
    const char left = 'L', right = 'R', upper = 'U';
    dsymm_(&left, &upper, &n, &n, &one, dv.zig.data(), &ldz, ww1.data(), &ldw, &zero, rd.data(), &ldr, 1, 1);
    dsymm_(&right, &upper, &n, &n, &minus, dv.zig.data(), &ldz, rd.data(), &ldr, &zero, ww1.data(), &ldw, 1, 1);
    for (std::int32_t j = 1; j <= nobs; ++j) std::copy_n(ww1.ptr(1, j), nobs, dv.zig.ptr(1, j));
  }
  // 5. Trace of R^-1 dR.
  if (rv.accum_trres1) {
    const std::int32_t ii = options.carry_tvar ? 1 : icombi;
    double tr = 0.0;
    for (std::int32_t i = 1; i <= nobs; ++i) tr += rd(i, i);
    rv.trres1(iparm, ii) += tr;
  }
  rv.llrdr(icombi, iparm) = true;
  rv.llrd2(iparm, icombi) = true;
}

}  // namespace tarsil
