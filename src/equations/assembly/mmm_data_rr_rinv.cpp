// The residual covariance matrix of a subject's records in random-regression
// analyses and its derivatives. Records are correlated only when they share
// a level of the residual's control variable; they then carry the residual
// covariance of their two traits in the step of the residual variance
// function that holds that level.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/stops.h"
#include "base/text.h"
#include "covariances/pivot_limit.h"
#include "covariances/residualcovs.h"
#include "equations/assembly/mmm_data_rr.h"
#include "equations/assembly/mmmrows.h"
#include "linalg/qjroutines.h"
#include "services/trzroutines.h"
#include "state/combinations.h"
#include "state/datavecs.h"
#include "state/ddvecs.h"
#include "state/datafile.h"
#include "state/filenames.h"
#include "state/estimates.h"
#include "state/model.h"
#include "state/numbers.h"
#include "state/residualvars.h"

namespace tarsil {

namespace rinv_rreg {

// Work arrays of the subject in hand: one per thread, as the subject is.
thread_local base::Vec<double> ww{"ww rinv_rreg"};
thread_local base::Mat<double> hh{"hh rinv_rreg"};
std::atomic<bool> same_level_said{false};

// The first lines of the refusal of a residual matrix of reduced rank when
// records of one trait share a value of the control variable.
std::vector<std::string> same_value_lines(std::int32_t isubj) {
  std::string name;
  if (model.kkmeta.allocated() && model.kkmeta.lbound() <= 0 && model.rrcontrol.allocated()) {
    const std::int32_t m = model.kkmeta(0);
    if (m >= model.rrcontrol.lbound() && m <= model.rrcontrol.ubound()) name = std::string(base::trim_right(model.rrcontrol(m)));
  }
  std::string where;
  if (!name.empty() && datafile.colline.allocated())
    for (std::int32_t t = 1; t <= datafile.colline.ubound(2) && where.empty(); ++t)
      for (std::int32_t c = 1; c <= datafile.colline.ubound(1); ++c)
        if (base::trim_right(datafile.colname(c, t)) == name && datafile.colline(c, t) > 0) {
          where = "    its data column is named on line " + std::to_string(datafile.colline(c, t)) + " of \"" +
                  std::string(base::trim_right(filenames.parfile)) + "\"";
          break;
        }
  const std::string variable = name.empty() ? std::string("the control variable") : "the control variable \"" + name + "\"";
  std::vector<std::string> lines{" Records of individual no. " + std::to_string(isubj) + " for one trait share a value of " + variable};
  if (!where.empty()) lines.push_back(where);
  lines.push_back(" -> give the column of a control variable whose values differ between the records of an individual");
  lines.push_back("    (a time, an age), or SPECIAL RRCRPT0 to take such records as independent");
  return lines;
}
thread_local std::int32_t rdrr_extent = 0;

std::int32_t step_of(std::int32_t level) {
  const std::string code = model.rr_resvar.substr(0, 3);
  if (code == "HOM") return 1;
  if (code == "HET" || code == "IND") {
    if (level < model.me_runno.lbound() || level > model.me_runno.ubound())
      internal_fault("residual step of level " + std::to_string(level) + " outside the step table");
    return model.me_runno(level);
  }
  stop_with_lines({" Residual variance function \"" + model.rr_resvar +
                   "\" of the random regression is not one of HOM, HET, IND"});
}

// Trait and level of the residual's control variable of record p.
void trait_level(std::int32_t p, std::int32_t& t, std::int32_t& level) {
  t = numbers.nq > 1 ? datavecs.ynq(p) : 1;
  const std::int32_t jmeta = model.kkmeta(0);
  level = datavecs.imeta(model.irmeta(model.jrmeta(jmeta, t), t), p);
}

// Clears the leading block of a records x records array that the previous
// subject may have written, and the block of this one.
template <class T>
void clear_block(base::Mat<T>& a, std::int32_t& extent, std::int32_t n, const T& zero) {
  const std::int32_t top = static_cast<std::int32_t>(std::min<std::int64_t>(std::max(extent, n), a.rows()));
  for (std::int32_t j = 1; j <= top; ++j) std::fill(a.ptr(1, j), a.ptr(1, j) + top, zero);
  extent = n;
}

// Position of the residual parameter kpar among the factor elements of its
// step (the third index of residualvars.qqemat), 0 when kpar is none.
std::int32_t cholesky_position(std::int32_t kpar) {
  const std::int32_t col = estimates.iparnos(2, kpar), pos = estimates.iparnos(3, kpar);
  const std::int32_t mq = numbers.nq;
  std::int32_t e = 0;
  for (std::int32_t i = 1; i <= mq; ++i)
    for (std::int32_t j = i; j <= mq; ++j) {
      if (combinations.rrmecovs0 && j > i) break;
      ++e;
      if (i == col && j == pos) return e;
    }
  return 0;
}

namespace {

// The parameter that a derivative is taken for: a residual parameter
// kpar, its traits ki and kj, its step, and in the Cholesky form its
// position among the factor elements of its step.
struct ResidualParameter {
  bool derivative = false;           // a derivative is asked for
  bool residual_parameter = false;   // kpar is a residual parameter
  std::string form;
  std::int32_t kstep = 0, ki = 0, kj = 0, kpos = 0;
};

// The parameter of kpar (above 0), with hh cleared for the derivative of
// the subject's n records.
ResidualParameter parameter_of(std::int32_t kpar, std::int32_t n) {
  ResidualParameter d;
  d.derivative = true;
  if (!hh.allocated() || hh.rows() < n) {
    hh.deallocate();
    hh.allocate(std::max(n, 1), std::max(n, 1));
  }
  for (std::int32_t j = 1; j <= n; ++j) std::fill(hh.ptr(1, j), hh.ptr(1, j) + n, 0.0);
  d.form = base::trim_right(estimates.para_form(0));
  if (d.form != "Variance" && d.form != "Original" && d.form != "Cholesky") {
    std::cout << " Derivatives of the random-regression residual covariances are not available for the form \""
              << d.form << "\"\n";
    throw ProgrammedStop("not impl222");
  }
  d.residual_parameter = estimates.iparnos(1, kpar) == 0;
  d.ki = estimates.iparnos(2, kpar);
  d.kj = estimates.iparnos(3, kpar);
  d.kstep = std::max(estimates.iparnos(4, kpar), 1);
  if (d.residual_parameter && d.form == "Cholesky") d.kpos = cholesky_position(kpar);
  // Under MECOVS0 a step's parameters are the diagonal of its factor, each
  // at its place in the pivot order (iparnos holds places): the derivative
  // is by the variance of the parameter's own row, as the Jacobian and the
  // components of the information take it (a step pivoted with its second
  // trait first had given each parameter the slope of the other variance).
  if (combinations.rrmecovs0 && d.residual_parameter && d.ki == d.kj && d.ki >= 1 && d.form == "Variance") {
    const std::int32_t r = (d.kstep - 1) * numbers.nq + d.ki;
    const auto& ix = estimates.index;
    if (ix.allocated() && r >= ix.lbound(1) && r <= ix.ubound(1) && ix.lbound(2) <= 0) d.ki = d.kj = ix(r, 0);
  }
  return d;
}

// The residual covariances of the subject's n records, the upper triangle
// by rows in ww (with lbuild), and their derivative for the parameter d in
// hh. Returns whether two records of one trait share a level of the
// control variable.
bool residual_covariances(std::int32_t n, bool lbuild, const ResidualParameter& d) {
  const ResidualvarsBlock& rv = residualvars;
  // dR(p, q) for records of traits i and j at level a.
  auto set_deriv = [&](std::int32_t i, std::int32_t j, std::int32_t a, std::int32_t p, std::int32_t q) {
    if (!d.residual_parameter) return;
    const std::int32_t s = step_of(a);
    if (s != d.kstep) return;
    if (d.form == "Cholesky") {
      // A factor element moves every element of the step's matrix.
      if (d.kpos < 1) return;
      hh(p, q) = rv.qqemat(i, j, d.kpos, s);
      hh(q, p) = rv.qqemat(j, i, d.kpos, s);
      return;
    }
    // The component (ki, kj) itself: either order of the two traits.
    if ((i == d.ki && j == d.kj) || (i == d.kj && j == d.ki)) hh(p, q) = hh(q, p) = 1.0;
  };
  const bool derivative = d.derivative;
  std::int32_t h = 0;
  bool warn = false;
  for (std::int32_t p = 1; p <= n; ++p) {
    std::int32_t i = 1, a = 0;
    trait_level(p, i, a);
    ++h;
    if (lbuild) ww(h) = mevar(i, i, a, a);
    if (derivative) set_deriv(i, i, a, p, p);
    for (std::int32_t q = p + 1; q <= n; ++q) {
      std::int32_t j = 1, b = 0;
      trait_level(q, j, b);
      ++h;
      const bool same = a == b && i == j;
      if (lbuild) {
        if (same && !rv.repeat_rr0) warn = true;
        if (!(same && rv.repeat_rr0)) ww(h) = mevar(i, j, a, b);
      }
      if (a == b && derivative && (i != j || !rv.repeat_rr0)) set_deriv(i, j, a, p, q);
    }
  }
  return warn;
}

// The inverse of the subject's residual covariance matrix (ww) into
// ddvecs.zig, with its pattern in llzig and, for the likelihood (kpar 0),
// its log determinant added up. A matrix of reduced rank stops the run;
// one that is not positive definite marks the subject (ddvecs.rinv_invalid)
// and returns false.
bool invert_residual_covariances(std::int32_t isubj, std::int32_t n, std::int32_t kpar, bool warn) {
  DdvecsBlock& dv = ddvecs;
  ResidualvarsBlock& rv = residualvars;
  const std::int32_t nq = numbers.nq;
  bool diagonal = true;
  for (std::int32_t p = 1; p <= n && diagonal; ++p)
    for (std::int32_t q = p + 1; q <= n; ++q)
      if (!(ww(ihmssf(p, q, n)) == 0.0)) {
        diagonal = false;
        break;
      }
  rv.zigdiag = diagonal;
  {
    std::int32_t e = dv.zig_extent;
    clear_block(dv.zig, e, n, 0.0);
    e = dv.zig_extent;
    clear_block(dv.llzig, e, n, false);
    dv.zig_extent = n;
  }
  // The rank test is relative to the scale of the variances.
  double scale = 0.0;
  for (std::int32_t p = 1; p <= n; ++p) scale = std::max(scale, std::abs(ww(ihmii(p, n))));
  const double tol = numbers.zero * std::max(scale, 1e-300);
  double det = 0.0;
  std::int32_t rank = n;
  ResidInverse r = n == 0 ? ResidInverse::ok
                          : invert_residual(ww, n, diagonal, tol, dv.zig.data(), dv.zig.rows(), det, rank);
  // Below full rank with no two records of a trait at one value of the
  // control variable: the residual matrix of the parameters is nearly
  // singular (a pivot below the operational zero times its largest
  // variance), a point an estimation's step reached, not a fault of the
  // data: refused as a point that is not positive definite, and the step
  // is cut (a residual going singular, its first pivot at the floor of
  // 1e-5 of its trait's variance, met a trial of AI-REML whose second
  // variance stood 2e3 times above it, and the run stopped here with
  // status 1 naming the first record's individual).
  if (r == ResidInverse::rank_deficient && !warn && !run_takes_point_as_it_stands())
    r = ResidInverse::not_positive_definite;
  if (r == ResidInverse::rank_deficient) {
    // Records of one trait at one value of the control variable: what to
    // give, with the line of the parameter file that names its column.
    // In a pass by a team the thread that ends the team shows the lines.
    std::vector<std::string> lines;
    if (warn)
      for (const std::string& l : same_value_lines(isubj)) lines.push_back(" " + l);
    lines.push_back(base::list_line("Residual covariance matrix not of full rank !"));
    lines.push_back(base::list_line("   Individual no.      =", isubj));
    lines.push_back(base::list_line("   No. of observations =", n));
    lines.push_back(base::list_line("   Rank found          =", rank));
    if (nq == 1) {
      lines.push_back(base::list_line(" ... this could be due to different records "));
      lines.push_back(base::list_line("     with the same value for \"time\" ...    "));
    }
    stop_with_lines(lines);
  }
  if (r == ResidInverse::not_positive_definite) {
    // Not a valid point of the parameters (a variance not above zero, a
    // negative pivot or a value that is not a number).
    dv.rinv_invalid = isubj > 0 ? isubj : -1;
    for (std::int32_t j = 1; j <= n; ++j) std::fill(dv.zig.ptr(1, j), dv.zig.ptr(1, j) + n, 0.0);
    return false;
  }
  // A small sum: in a pass by a team kept with the subject's chunk and
  // added in the order of the data.
  if (kpar == 0) add_small(rv.detres(1), det);
  for (std::int32_t j = 1; j <= n; ++j)
    for (std::int32_t i = 1; i <= n; ++i) dv.llzig(i, j) = !(dv.zig(i, j) == 0.0);
  return true;
}

// The derivative road: R^-1 dR into ddvecs.rdrr (with ldr, dR itself), and
// with ldinv -R^-1 dR R^-1 into zig, else the trace of R^-1 dR added up.
// With ldinv the trace is added as well while the first derivatives'
// residual passes accumulate their traces (residualvars.accum_trres1):
// their log-determinant part then comes from their own point, whatever
// pass ran before them. Returns 1 when the derivative of the subject's
// residuals is zero (no contribution), else 0.
std::int32_t residual_derivative(std::int32_t n, std::int32_t kpar, std::int32_t ldinv, std::int32_t ldr) {
  DdvecsBlock& dv = ddvecs;
  ResidualvarsBlock& rv = residualvars;
  std::int64_t nnz = 0;
  for (std::int32_t j = 1; j <= n; ++j)
    for (std::int32_t i = 1; i <= n; ++i)
      if (!(hh(i, j) == 0.0)) ++nnz;
  if (nnz == 0) return 1;
  base::Mat<double>& rd = dv.rdrr;
  clear_block(rd, rdrr_extent, n, 0.0);
  if (ldr != 0) {
    for (std::int32_t q = 1; q <= n; ++q)
      for (std::int32_t p = 1; p <= n; ++p) rd(p, q) = hh(p, q);
    return 0;
  }
  // rdrr := R^-1 dR.
  for (std::int32_t q = 1; q <= n; ++q)
    for (std::int32_t c = 1; c <= n; ++c) {
      const double x = hh(c, q);
      if (x == 0.0) continue;
      if (rv.zigdiag) {
        rd(c, q) += x == 1.0 ? dv.zig(c, c) : dv.zig(c, c) * x;
        continue;
      }
      for (std::int32_t p = 1; p <= n; ++p)
        if (dv.llzig(c, p)) rd(p, q) += x == 1.0 ? dv.zig(c, p) : dv.zig(c, p) * x;
    }
  if (ldinv != 0) {
    if (rv.accum_trres1) {
      double tr = 0.0;
      for (std::int32_t p = 1; p <= n; ++p) tr += rd(p, p);
      add_small(rv.trres1(kpar, 1), tr);
    }
    // zig := -R^-1 dR R^-1, its lower triangle formed and mirrored.
    for (std::int32_t j = 1; j <= n; ++j) std::fill(hh.ptr(1, j), hh.ptr(1, j) + n, 0.0);
    if (rv.zigdiag) {
      for (std::int32_t q = 1; q <= n; ++q)
        for (std::int32_t p = 1; p <= n; ++p)
          if (!(rd(p, q) == 0.0)) hh(q, p) += rd(p, q) * dv.zig(q, q);
    } else {
      for (std::int32_t c = 1; c <= n; ++c)
        for (std::int32_t p = 1; p <= n; ++p) {
          const double x = rd(p, c);
          if (x == 0.0) continue;
          for (std::int32_t q = p; q <= n; ++q)
            if (dv.llzig(q, c)) hh(q, p) += x * dv.zig(q, c);
        }
    }
    for (std::int32_t p = 1; p <= n; ++p)
      for (std::int32_t q = p + 1; q <= n; ++q) hh(p, q) = hh(q, p);
    for (std::int32_t q = 1; q <= n; ++q)
      for (std::int32_t p = 1; p <= n; ++p) {
        dv.zig(p, q) = -hh(p, q);
        dv.llzig(p, q) = !(dv.zig(p, q) == 0.0);
      }
    return 0;
  }
  double tr = 0.0;
  for (std::int32_t p = 1; p <= n; ++p) tr += rd(p, p);
  add_small(rv.trres1(kpar, 1), tr);
  rv.zigdiag = false;
  return 0;
}

}  // namespace

}  // namespace rinv_rreg

double mevar(std::int32_t i, std::int32_t j, std::int32_t a, std::int32_t b) {
  if (a != b) return 0.0;
  return residualvars.eevec(ihmssf(i, j, numbers.nq), rinv_rreg::step_of(a));
}

void get_rinv_rreg(std::int32_t isubj, std::int32_t kpar, std::int32_t ldinv, bool lbuild, std::int32_t ldr,
                   std::int32_t& nocontr) {
  using namespace rinv_rreg;
  DdvecsBlock& dv = ddvecs;
  ResidualvarsBlock& rv = residualvars;
  const std::int32_t n = datavecs.nobs;
  if (n > dv.zig.rows())
    internal_fault("get_rinv_rreg: a subject with " + std::to_string(n) + " records exceeds the room for " +
                   std::to_string(dv.zig.rows()));
  rv.zigdiag = false;
  nocontr = 0;
  const std::int64_t need = std::int64_t{n} * (n + 1) / 2;
  if (!ww.allocated() || ww.size() < std::max<std::int64_t>(need, 1)) {
    ww.deallocate();
    ww.allocate(1, std::max<std::int64_t>(need, 1));
  }
  std::fill(ww.begin(), ww.begin() + need, 0.0);
  ResidualParameter d;
  if (kpar > 0) d = parameter_of(kpar, n);
  const bool warn = residual_covariances(n, lbuild, d);
  if (warn && !same_level_said.exchange(true)) {
    std::cout << " found records for the same trait &\n the same value of RRC variable \n"
              << "  ... this may result in a residual \n      covariance matrix of reduced rank!\n";
  }
  if (lbuild && !invert_residual_covariances(isubj, n, kpar, warn)) {
    nocontr = 1;
    return;
  }
  if (d.derivative) nocontr = residual_derivative(n, kpar, ldinv, ldr);
}
}  // namespace tarsil
