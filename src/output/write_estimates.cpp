// The estimates summary SumEstimates.out (BestSoFar.out when only the best
// point is reported): size of the run, log likelihood and information
// criteria, tolerances, then one block per residual and random-effect
// covariance matrix with its report (and the sampling errors of its
// components, correlations and variance ratios), two random effects
// together where the model pairs them, and the phenotypic covariances.
#include "output/write_estimates.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/input_files.h"
#include "base/records.h"
#include "base/stops.h"
#include "base/text.h"
#include "covariances/pivot_limit.h"
#include "covariances/covparams.h"
#include "covariances/covs2parvec.h"
#include "units/data_scale.h"
#include "estimation/get_estimates.h"
#include "estimation/search_end_checks.h"
#include "linalg/qjroutines.h"
#include "services/trzroutines.h"
#include "output/approxai_covs.h"
#include "output/covmat_report.h"
#include "output/residual_sums.h"
#include "output/rrvariances.h"
#include "relationships/inverse_elements.h"
#include "state/combinations.h"
#include "state/datafile.h"
#include "state/derivs.h"
#include "state/errorlines.h"
#include "state/estimates.h"
#include "state/geneticgroups.h"
#include "state/filenames.h"
#include "state/fixparameters.h"
#include "state/geninverse.h"
#include "state/hhinverse.h"
#include "state/letters.h"
#include "state/levels.h"
#include "state/maximise.h"
#include "state/means.h"
#include "state/model.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/pedigreelist.h"
#include "state/residualvars.h"
#include "state/socialeffects.h"
#include "state/solutions.h"
#include "state/usrdefcovs.h"

namespace tarsil {

namespace estimates_summary {

std::string without_leading_blanks(const std::string& s) {
  const std::size_t k = s.find_first_not_of(' ');
  return k == std::string::npos ? std::string() : s.substr(k);
}

// One line appended to aic.out: parameters, log L, the two criteria (0
// where they have no value), then the orders and ranks of fit of every
// random-effect slot and the number of measurement-error classes.
void aic_record(std::int32_t p, double xl, double aicc, double bic) {
  std::vector<base::FmtArg> items{base::FmtArg(p), base::FmtArg(xl), base::FmtArg(aicc), base::FmtArg(bic)};
  const std::int32_t mrand = numbers.mrand;
  auto slot = [](const base::Vec<std::int32_t>& v, std::int32_t k) {
    return v.allocated() && k >= v.lbound() && k <= v.ubound() ? v(k) : 0;
  };
  for (std::int32_t k = 1; k <= mrand; ++k) items.emplace_back(slot(model.kkfit, k));
  for (std::int32_t k = 1; k <= mrand; ++k) items.emplace_back(slot(model.krfit, k));
  items.emplace_back(model.rr_resteps);
  base::TextOutFile f("aic.out", base::TextOutFile::Mode::append);
  // All integers stay on the one line, however many slots there are.
  f << base::format_of("(i4,3f16.3,999i3)").write(items);
  f.commit();
}

void write_mecovs(std::ostream& out, const base::Mat<double>& residual_steps, const approxai::Inseparable& inseparable) {
  const std::int32_t n = model.rr_resteps;
  const std::int32_t q = model.kkfit(0);
  const std::int32_t nn = q * (q + 1) / 2;
  std::string layout = "(i4,(t7, 6g13.5))";
  if (options.wide_output) layout.replace(8, 2, options.wider ? "12" : " 8");
  const base::Format row(layout);
  const bool het = model.rr_resvar == "HET";
  out << base::list_line("No. of measurement error variance classes =", n);
  for (std::int32_t k = 1; k <= n; ++k) {
    if (het)
      out << base::format_of("(1x,a,i4,3x,a,2i8)")("Class no.", k, "Range", model.me_range(1, k), model.me_range(2, k));
    else
      out << base::format_of("(1x,a,i4,3x,a,2i8)")("Class no.", k);
    out << base::format_of("(1x,a)")("(Co)Variance components");
    for (std::int32_t i = 1; i <= q; ++i) {
      std::vector<double> values;
      for (std::int32_t j = 1; j <= i; ++j) values.push_back(residual_steps(ihmssf(i, j, q), k));
      out << row(i, std::span<const double>(values));
    }
  }
  if (!options.serrors) return;
  out << base::format_of("(1x,a)")("Covariance components with approximate sampling errors");
  std::int32_t line = 0;
  bool negative = false;
  for (std::int32_t k = 1; k <= n; ++k)
    for (std::int32_t i = 1; i <= q; ++i)
      for (std::int32_t j = i; j <= q; ++j) {
        const double x = residual_steps(ihmssf(i, j, q), k);
        if (x == 0.0) continue;
        const std::int32_t m = (k - 1) * nn + ihmssf(i, j, q);
        const double v = derivs.hess2(m, m);
        if (v < 0.0) negative = true;
        out << base::format_of("(i4,2x,a,2g15.6)")(++line, base::pad(estimates.covnames(m), 14), x,
                                                   v > 0.0 ? std::sqrt(v) : v);
      }
  if (negative) out << base::list_line("Negative values for s.e. indicate failed approximation !");
  if (inseparable.involves(0)) out << base::list_line("-> " + approxai::inseparable_line(inseparable.names));
}

// The elements of the factors held at zero: constants of a point at lower
// rank (a matrix of rank r and order q has r (2q - r + 1) / 2 parameters).
std::int32_t parameters_held_at_zero() {
  std::int32_t n = 0;
  for (std::int32_t i = 1; i <= estimates.nparm; ++i) n += parameter_at_zero(i) ? 1 : 0;
  return n;
}

void run_size_lines(std::ostream& out) {
  const std::int32_t nq = numbers.nq;
  const double xl = estimates.xbest;
  // The parameters estimated: neither held at their values nor at zero.
  const std::int32_t at_zero = parameters_held_at_zero();
  const std::int32_t p = maximise.nfree - at_zero;
  std::int64_t nrec_all = 0;
  for (std::int32_t i = 1; i <= nq; ++i) nrec_all += means.nrec(i);
  const auto n = static_cast<std::int32_t>(nrec_all);
  if (nq <= 3) {
    std::vector<std::string> names;  // alive while the items refer to them
    for (std::int32_t i = 1; i <= nq; ++i) names.push_back(base::pad(base::trim_right(model.trait(i)), 20));
    std::vector<base::FmtArg> items{base::FmtArg("No. of traits"), base::FmtArg(nq)};
    for (const std::string& name : names) items.emplace_back(name);
    out << base::format_of("(1x,a,t25,'=',i7,t35,3a20)").write(items);
    std::vector<base::FmtArg> recs{base::FmtArg("No. of records"), base::FmtArg(n)};
    for (std::int32_t i = 1; i <= nq; ++i) recs.emplace_back(means.nrec(i));
    out << base::format_of("(1x,a,t25,'=',i7,t35,3i12)").write(recs);
  } else {
    out << base::format_of("(1x,a,t25,'=',i7)")("No. of traits", nq);
    for (std::int32_t i = 1; i <= nq; ++i) {
      const std::string name = base::pad(without_leading_blanks(model.trait(i)), 20);
      if (i == 1)
        out << base::format_of("(1x,a,t25,'=',i7,t35,i7,2x,a)")("No. of records", n, means.nrec(1), name);
      else
        out << base::format_of("(t35,i7,2x,a)")(means.nrec(i), name);
    }
  }
  out << base::format_of("(1x,a,t25,'=',i7)")("No. of parameters", estimates.nparm);
  if (maximise.nfree < estimates.nparm)
    out << base::format_of("(1x,a,t25,'=',i7)")("  ... not estimated", estimates.nparm - maximise.nfree);
  if (at_zero > 0)
    out << base::format_of("(1x,a,t25,'=',i7,3x,a)")("  ... held at zero", at_zero,
                                                     "(of the factors of matrices at lower rank: not estimated)");
  if (options.penalize) {
    out << base::format_of("(1x,a,t25,'=',f18.3)")("Maximum penalised log L", xl);
    out << base::format_of("(1x,a,t25,'=',f18.3)")("...  unpenalised log L", xl + estimates.bestpen);
    return;
  }
  out << base::format_of("(1x,a,t25,'=',f18.3)")("Maximum log L", xl);
  // The criteria have no value when the counts leave nothing to divide by
  // or no positive number to take the logarithm of: they are then left
  // out rather than printed as arbitrary numbers.
  const double dp = p;
  const double denom = static_cast<double>(n) - dp - 1.0;
  if (denom != 0.0)
    out << base::format_of("(1x,a,t25,'=',2f18.3)")("-1/2 AIC & AICC", xl - dp,
                                                    xl - dp - static_cast<double>(std::int64_t{p} * (p + 1)) / denom);
  const double nr = static_cast<double>(n) - numbers.nrankx;
  double aicc = 0.0, bic = 0.0;
  if (denom != 0.0) aicc = xl - dp - static_cast<double>(std::int64_t{p} * (p + 1)) / denom;
  if (nr > 0.0) {
    const double half_log = 0.5 * std::log(nr);
    bic = xl - dp * half_log;
    out << base::format_of("(1x,a,t25,'=',f18.3,4x,a,f8.3)")("-1/2 BIC", bic, "\"Penalty factor\" =", half_log);
  }
  if (options.daredevil && options.randreg) aic_record(p, xl, aicc, bic);
}

void tolerance_lines(std::ostream& out) {
  out << base::list_line(" ");
  out << base::format_of("(1x,a,t25,'=',f18.11)")("Operational zero used", numbers.zero);
  out << base::format_of("(1x,a,t25,'=',f18.11)")("Value for \"small\"    ", numbers.eigen_floor);
  // The limit in force at the point reported, and the built-in one the
  // run lowered it from, where it did.
  out << base::format_of("(1x,a,t25,'=',f18.11)")("Limit: \"small\" pivots", numbers.psmall);
  if (numbers.psmall_lowered_from > 0.0)
    out << base::format_of("(1x,a,t25,'=',f18.11,3x,a)")("  ... lowered from", numbers.psmall_lowered_from,
                                                         "(by this run: the point holds a pivot below it)");
  out << base::list_line(" ");
}

std::string banner(const std::string& text) {
  std::string b(78, '*');
  for (std::size_t i = 0; i < text.size() && 5 + i < b.size(); ++i) b[5 + i] = text[i];
  return b;
}

void effect_lines(std::ostream& out, std::int32_t irand) {
  if (irand == 0) {
    out << "\n" << banner(" Estimates of residual covariances  ") << "\n";
  } else {
    const std::string name(base::trim_right(model.krandom(irand)));
    out << "\n"
        << banner(" Estimates for RE" + base::format_of("(i3)")(irand).substr(0, 3) + "   \"" + name + "\"   ")
        << "\n";
    if (!options.bestonly)
      out << base::format_of("(6x,a,t29,i8)")("No. of levels        =", levels.rn_nlev(irand, 1));
    out << base::format_of("(6x,a,4x,a)")("Covariance structure = ", model.kovrnd(irand));
  }
  if (options.principal)
    out << base::format_of("(6x,a,t29,2i8)")("Order & rank of fit  =", model.kkfit(irand), model.krfit(irand));
  else
    out << base::format_of("(6x,a,t29,i8)")("Order of fit         =", model.kkfit(irand));
  if (irand == 0 && residualvars.repeat_set)
    out << base::format_of("(6x,a,a7,a)")("Repeated records: Option RPTCOV set to \"",
                                          base::pad(residualvars.repeat_resids, 7), "\"");
  if (options.socialint && irand == socialeffects.kksocial) {
    out << base::format_of("(6x,a,a,a)")("\"Social\" genetic effect -- group: \"",
                                         base::trim_right(socialeffects.social_group), "\"");
    // The groups are counted when the data are recoded; a run that only
    // reports a stored point (--best) reads no data and leaves them out,
    // as it leaves out the numbers of levels.
    if (socialeffects.nsgroups.allocated()) {
      std::vector<base::FmtArg> g{base::FmtArg("No. of groups     =")}, s{base::FmtArg("Mean group size   =")};
      for (std::int32_t i = 1; i <= numbers.nq; ++i) {
        g.emplace_back(socialeffects.nsgroups(i));
        s.emplace_back(socialeffects.sgrbar(i));
      }
      out << base::format_of("(9x,a,(10i8))").write(g) << base::format_of("(9x,a,(10f8.3))").write(s);
    }
    if (socialeffects.dilution > 0.0)
      out << base::format_of("(9x,a,f8.3,3x,a4)")("Dilution factor   =", socialeffects.dilution,
                                                  base::pad(socialeffects.dilmode, 4));
    else
      out << base::format_of("(9x,a,f8.3)")("Dilution factor   =", socialeffects.dilution);
  } else if (irand >= 1 && pedigreelist.dosage && x_linked(irand)) {
    out << base::format_of("(6x,a,3x,f8.4)")("Dosage comp. factor  = ", pedigreelist.dc_gamma);
  }
}

// The two random effects whose diagonal matrices the summary also reports
// summed: names equal from the second character on, same order and option.
bool reported_together(std::int32_t irand) {
  if (irand <= 1 || !model.diagonal(irand)) return false;
  const std::string a(base::trim_right(model.krandom(irand)));
  const std::string b(base::trim_right(model.krandom(irand - 1)));
  if (a.size() < 1 || b.size() < 1 || a.substr(1) != b.substr(1)) return false;
  return model.kkfit(irand) == model.kkfit(irand - 1) && model.kovrnd(irand) == model.kovrnd(irand - 1);
}


bool flag_of(const base::Vec<bool>& v, std::int32_t i) {
  return v.allocated() && i >= v.lbound() && i <= v.ubound() && v(i);
}

// "constant" for a parameter held at its value, "at zero" for an element of
// a column of a factor held at zero (a matrix estimated at lower rank).
const char* constant_mark(std::int32_t i) {
  if (flag_of(fixparameters.fixcovparm, i)) return "constant";
  return flag_of(estimates.at_zero, i) ? "at zero" : "        ";
}

// What the parameter table is: the parameters the maximiser works on,
// which for most matrices are not the variances. Says what the kinds of
// names stand for and where the variances and covariances are.
void parameter_scale_note(std::ostream& out) {
  const std::int32_t n = estimates.nparm;
  bool chol = false, covs = false, covs_step = false, canon = false, logs = false;
  for (std::int32_t i = 1; i <= n; ++i) {
    const std::string_view name = base::trim_right(estimates.parnames(i));
    const std::string_view kind = name.substr(0, 4);
    chol = chol || kind == "CHOL";
    // The residual of a random regression in the factor form carries the
    // step as a third number ("COVS Z 1 1 3"): an element of the factor.
    const bool step = kind == "COVS" && name.size() > 10;
    covs = covs || (kind == "COVS" && !step);
    covs_step = covs_step || step;
    canon = canon || kind == "CEIG" || kind == "LEIG" || kind == "TEIG" || kind == "CTRA";
    logs = logs || (estimates.parlogs.allocated() && i <= estimates.parlogs.ubound() && estimates.parlogs(i));
  }
  const base::Format& line = base::format_of("(6x,a)");
  out << line("These are the parameters of the maximisation, not all of them variances:");
  if (chol) {
    out << line("CHOL = element of the Cholesky factor L of a covariance matrix (V = LL'),");
    out << line("in the order of pivoting, largest remaining variance in the square of its");
    out << line("trait's scale first: CHOL Z 1 1 need not be trait 1. On the diagonal the");
    out << line(logs ? "square root of a pivot, its logarithm where the matrix takes logarithms"
                     : "square root of a pivot.");
    if (logs) {
      std::string which;
      for (std::int32_t k = 0; k <= numbers.krand; ++k)
        if (estimates.logdiagonals.allocated() && k <= estimates.logdiagonals.ubound() &&
            estimates.logdiagonals(k))
          which += std::string(which.empty() ? "" : ", ") + letters.letter(k);
      out << line("(matrices " + which + ").");
    }
  }
  if (covs_step) {
    out << line("COVS Z i j s (three numbers) = element (i, j) of the Cholesky factor of the residual");
    out << line("matrix of step s of the random regression (V = LL'): for one trait the residual");
    const bool z_logs = estimates.logdiagonals.allocated() && estimates.logdiagonals.lbound() <= 0 &&
                        estimates.logdiagonals(0);
    out << line(z_logs ? "standard deviation of the step, its logarithm here (matrix Z takes logarithms)."
                       : "standard deviation of the step, whose square is its variance below.");
  }
  if (covs) out << line(covs_step ? "COVS with two numbers = the covariance component itself."
                                  : "COVS = the covariance component itself.");
  if (canon) {
    out << line("CEIG, LEIG, TEIG = canonical eigenvalue (itself, its logarithm, its logit) and");
    out << line("CTRA = element of the canonical transformation of the matrices marked Q.");
  }
  out << line("Matrix Z is the residual, A, B, ... the random effects in the order of their VAR lines.");
  bool held = false, zero = false;
  for (std::int32_t i = 1; i <= n; ++i) {
    held = held || flag_of(fixparameters.fixcovparm, i);
    zero = zero || parameter_at_zero(i);
  }
  if (held) out << line("constant = held at its value (FIXVAR): no sampling error.");
  if (zero) {
    out << line("at zero = element of a column of the factor whose pivot is at zero (a matrix");
    out << line("estimated at lower rank): a constant of the point, no sampling error.");
  }
  out << line("The variances and covariances with their sampling errors follow below.");
}

// The rank of the average-information matrix of the parameters
// (derivs.der2, n of them) and the parameters that take part in a
// combination without information, decided on its correlation form
// (approxai::correlation_form) as the sampling covariances decide it.
// Parameters held constant (rows all zero), the elements of a factor held
// at zero and rows without a positive diagonal take no part. A matrix with a clearly negative eigenvalue is not
// an information matrix (its sampling errors fail on their own) and names
// none.
struct InformationRank {
  std::int32_t rank = 0;               // eigenvalues of the correlation form kept
  std::vector<std::int32_t> apart;     // parameters of the combinations without information
};

InformationRank information_rank(std::int32_t n) {
  InformationRank r;
  const std::int64_t npp = std::int64_t{n} * (n + 1) / 2;
  base::Vec<double> h(std::max<std::int64_t>(npp, 1), "ai half");
  for (std::int64_t k = 1; k <= npp; ++k) h(k) = derivs.der2(derivs.der2.lbound() + k - 1);
  std::vector<std::int32_t> free;
  for (std::int32_t i = 1; i <= n; ++i)
    if (h(ihmii(i, n)) > 0.0 && !parameter_at_zero(i)) free.push_back(i);
  r.rank = static_cast<std::int32_t>(free.size());
  if (free.empty()) return r;
  const approxai::CorrelationForm form = approxai::correlation_form(h, n, free);
  if (!form.valid) return r;
  r.rank = form.rank();
  if (!form.indefinite) r.apart = form.dependent();
  return r;
}

// The parameters at the best point, with sampling errors from the inverse
// of the average-information matrix (small eigenvalues bounded from below)
// when with_se; a run without that matrix lists the estimates alone.
void parameter_table(std::ostream& out, bool with_se) {
  const std::int32_t n = estimates.nparm;
  const std::int64_t npp = std::int64_t{n} * (n + 1) / 2;
  if (with_se && !(derivs.der2.allocated() && derivs.der2.size() >= npp && n > 0)) {
    out << base::list_line("No average-information matrix: no sampling errors of the parameters");
    with_se = false;
  }
  if (!with_se) {
    out << base::list_line(" ") << base::format_of("(1x,a)")("Parameter estimates");
    for (std::int32_t i = 1; i <= n; ++i) {
      if (residual_held_at_zero(i)) continue;
      out << base::format_of("(i4,3x,a14,t25,g18.6,2x,a)")(i, base::pad(estimates.parnames(i), 14),
                                                         parameter_to_user(i, estimates.parbest(i)), constant_mark(i));
    }
    parameter_scale_note(out);
    return;
  }
  // The matrix of the estimation is in standard units; the summary gives
  // the information and the sampling errors in the units of the traits (D
  // the units of the parameters: D^-1 H D^-1, and D H^-1 D).
  base::Vec<double> unit(n, "ai parameter units");
  for (std::int32_t i = 1; i <= n; ++i) unit(i) = parameter_unit(i);
  derivs.hess.allocate(1, static_cast<std::int32_t>(npp));
  for (std::int32_t k = 1; k <= npp; ++k) derivs.hess(k) = derivs.der2(derivs.der2.lbound() + k - 1);
  // The elements of a factor held at zero (a matrix estimated at lower
  // rank) are constants of the point: their information stays out, as a
  // reduced-rank analysis has none for them.
  for (std::int32_t i = 1; i <= n; ++i)
    if (parameter_at_zero(i))
      for (std::int32_t j = 1; j <= n; ++j) derivs.hess(ihmssf(i, j, n)) = 0.0;
  for (std::int32_t i = 1; i <= n; ++i)
    for (std::int32_t j = i; j <= n; ++j) derivs.hess(ihmssf(i, j, n)) /= unit(i) * unit(j);
  base::Vec<double> eig(n, "eig_ai");
  base::Mat<double> vv(n, n, "vv_ai");
  double es = 0.0;
  std::int32_t nzero = 0;
  eigem_relative(derivs.hess, eig, numbers.zero, numbers.eigzer, es, n, vv, n, nzero);
  out << base::list_line("Eigenvalues of AI matrix");
  {
    std::vector<base::FmtArg> items;
    for (std::int32_t i = 1; i <= n; ++i) items.emplace_back(eig(i));
    out << base::format_of("((10g16.6))").write(items);
  }
  // The bound on the eigenvalues holds for parameters of the order of 1:
  // the matrix is inverted in standard units and taken back.
  for (std::int32_t i = 1; i <= n; ++i)
    for (std::int32_t j = i; j <= n; ++j) derivs.hess(ihmssf(i, j, n)) *= unit(i) * unit(j);
  eigem(derivs.hess, eig, numbers.zero, numbers.eigzer, es, n, vv, n, nzero);
  for (std::int32_t k = 1; k <= n; ++k) eig(k) = 1.0 / std::max(eig(k), numbers.eigzer);
  std::int32_t pos = 0;
  for (std::int32_t i = 1; i <= n; ++i)
    for (std::int32_t j = i; j <= n; ++j) {
      double s = 0.0;
      for (std::int32_t k = 1; k <= n; ++k) s += vv(i, k) * vv(j, k) * eig(k);
      derivs.hess(++pos) = s * unit(i) * unit(j);
    }
  // The rank is decided on a criterion free of the units and of the order
  // of the equations, and the warning is the same whatever the screen shows.
  const InformationRank information = information_rank(n);
  const std::int32_t at_zero = parameters_held_at_zero();
  if (information.rank < maximise.nfree - at_zero) {
    out << base::list_line(" ")
        << base::list_line("WARNING : Matrix of sampling variances not of full rank", n - information.rank,
                           maximise.nfree, n)
        << base::list_line("          -> approximation of sampling errors may be dubious") << base::list_line(" ");
  }
  // Parameters in a combination that the data give no information on have
  // no sampling errors (the bound on the eigenvalues would make them up).
  const std::vector<std::int32_t>& apart = information.apart;
  std::vector<bool> no_error(static_cast<std::size_t>(n) + 1, false);
  for (const std::int32_t i : apart) no_error[static_cast<std::size_t>(i)] = true;
  out << base::list_line(" ") << " Parameter estimates with approx. sampling errors\n";
  bool failed = false;
  for (std::int32_t i = 1; i <= n; ++i) {
    const std::string name = base::pad(estimates.parnames(i), 14);
    const double x = parameter_to_user(i, estimates.parbest(i));
    // A constant (held at its value, or at zero) has no sampling error.
    if (flag_of(fixparameters.fixcovparm, i) || parameter_at_zero(i)) {
      out << base::format_of("(i4,3x,a14,t25,g18.6,20x,a)")(i, name, x, constant_mark(i));
      continue;
    }
    const double v = no_error[static_cast<std::size_t>(i)] ? -1.0 : derivs.hess(ihmii(i, n));
    if (v < 0.0) failed = true;
    out << base::format_of("(i4,3x,a14,t25,2g18.6,2x,a)")(i, name, x, v > 0.0 ? std::sqrt(v) : v, constant_mark(i));
  }
  if (failed) out << base::list_line("Negative values for s.e. indicate failed approximation !");
  if (!apart.empty()) {
    std::string names;
    for (const std::int32_t i : apart)
      names += (names.empty() ? "" : ", ") + std::string(base::trim(estimates.parnames(i)));
    out << base::list_line("-> " + approxai::inseparable_line(names));
  }
  parameter_scale_note(out);
}

void wr_conv_crit(std::ostream& out) {
  const base::Mat<double>& c = maximise.cchanges;
  out << base::list_line(" ") << base::format_of("(1x,a)")("Convergence criteria for last 3 iterates");
  out << base::format_of("(1x,a,t30,'=',3f12.6)")("Change in log likelihood", c(1, 1), c(2, 1), c(3, 1));
  const std::int32_t type = maximise.search_type;
  if (type != 2 && type != 3)
    out << base::format_of("(1x,a,t30,'=',3f12.6)")("Change in parameter vector", c(1, 2), c(2, 2), c(3, 2));
  if (type == 1 || type == 6) {
    out << base::format_of("(1x,a,t30,'=',3f12.4)")("Norm of gradient vector", c(1, 3), c(2, 3), c(3, 3));
    out << base::format_of("(1x,a,t30,'=',3f12.4)")("Newton decrement", c(1, 4), c(2, 4), c(3, 4));
  }
  // (The end of a search checked by Newton steps on differences of log L
  // is converged where those steps confirm it, whatever the search's own
  // criteria said: Powell's search had been warned of at every confirmed
  // end, the simplex at none that the steps confirmed no end of.)
  const bool by_differences = (type == 2 || type == 3) && search_end_by_differences();
  if (by_differences ? maximise.unconverged : !maximise.converged)
    out << base::list_line("*** \"TARSIL\" : Full convergence has not been achieved ")
        << base::list_line("               Treat results with caution !!!  ");
}


// One record of the scanned model parameter and the best log likelihood,
// appended to LogL4Quapprox.dat for the quadratic approximation of a later
// run; nothing when no such parameter is in the model.
void quapprox_record() {
  std::vector<base::FmtArg> items;
  std::string name;  // alive while the items refer to it
  double x = 0.0, bandwidth = 0.0;
  bool kernel = false;
  if (pedigreelist.dosage) {
    x = pedigreelist.dc_gamma;
  } else if (options.socialint && socialeffects.dilset) {
    x = socialeffects.dilution;
  } else if (geninverse.ggkernel) {
    x = geninverse.gkband(geninverse.krndgk);
    kernel = true;
    if (geninverse.log_bandw) bandwidth = std::exp(x);
    name = base::pad(model.krandom(geninverse.krndgk), 20);
  } else if (options.metafounder) {
    x = pedigreelist.mf_gamma1;
  } else if (hhinverse.hlambda >= 0.0) {
    x = hhinverse.hlambda;
  } else {
    return;
  }
  items.emplace_back(x);
  items.emplace_back(estimates.xbest);
  if (kernel && geninverse.log_bandw) items.emplace_back(bandwidth);
  if (kernel) items.emplace_back(name);
  base::TextOutFile f(filenames.quapproxfile, base::TextOutFile::Mode::append);
  f << base::list_directed(items);
  f.commit();
}

// One LaTeX row of the main estimates of a univariate analysis, appended to
// ests.tex.
void tex_row(const base::Mat<double>& txsum) {
  const std::int32_t krand = numbers.krand;
  // The statistics of the data are there only when the data were read
  // (not when only the best point is reported).
  // Without them their three cells stay empty rather than showing zeros.
  const bool stats = means.nrec.allocated() && means.tr_xbar.allocated() && means.tr_sdev.allocated();
  std::string row = base::pad(model.trait(1), 20) + "&";
  if (stats) {
    row += base::format_of("(i6)")(means.nrec(1));
    if (!row.empty() && row.back() == '\n') row.pop_back();
    for (double v : {means.tr_xbar(1), means.tr_sdev(1)}) {
      std::string x = base::format_of("(g15.6)")(v);
      x.pop_back();
      row += "&" + x;
    }
  } else {
    row += std::string(6, ' ') + "&" + std::string(15, ' ') + "&" + std::string(15, ' ');
  }
  std::vector<double> values;
  for (std::int32_t k = 1; k <= krand; ++k) values.push_back(txsum(1, k));
  values.push_back(txsum(1, 0));
  values.push_back(txsum(1, krand + 1));
  values.push_back(txsum(2, krand + 1));
  for (double v : values) {
    std::string x = base::format_of("(g15.6)")(v);
    x.pop_back();
    row += "&" + x;
  }
  for (std::int32_t k = 1; k <= krand; ++k) {
    std::string a = base::format_of("(f8.3)")(txsum(3, k)), b = base::format_of("(f8.3)")(txsum(4, k));
    a.pop_back();
    b.pop_back();
    row += "&" + a + " &" + b + " ";
  }
  base::TextOutFile f("ests.tex", base::TextOutFile::Mode::append);
  f << row << "\\\\\n";
  f.commit();
}

// The user's linear functions of the components (their values stored in the
// covariance vector, so that later functions, ratios and correlations use
// them), then the user's variance ratios and correlations.
void write_usrdef(std::ostream& out, const CovArray& sig) {
  if (usrdefcovs.naddsigs < 1 && usrdefcovs.naddgps < 1) return;
  const std::int32_t nsigz = estimates.nsigz;
  auto value = [&](std::int32_t p, const std::string& name) {
    if (p < 1 || p > nsigz || !estimates.covvec.allocated() || p > estimates.covvec.ubound())
      throw ProgrammedStop("User-defined function \"" + name + "\" names position " + std::to_string(p) +
                           ", outside 1 to " + std::to_string(nsigz));
    return estimates.covvec(p);
  };
  out << "\n" << banner(" User defined functions of covariances") << "\n";
  if (usrdefcovs.naddsigs >= 1) {
    out << " Linear functions of covariances \n";
    for (std::int32_t f = 1; f <= usrdefcovs.naddsigs; ++f) {
      const std::string name = base::pad(usrdefcovs.addcovname(f), 14);
      const std::int32_t p = nsigz - usrdefcovs.naddsigs + f;
      double x = 0.0;
      for (std::int32_t k = 1; k <= usrdefcovs.icovadd(0, f); ++k)
        x += usrdefcovs.fcovadd(k, f) * value(usrdefcovs.icovadd(k, f), std::string(base::trim_right(name)));
      value(p, std::string(base::trim_right(name)));
      estimates.covvec(p) = x;
      if (options.serrors) {
        const double v = derivs.hess2(p, p);
        out << base::format_of("(i4,2x,a,2g15.6)")(p, name, x, v > 0.0 ? std::sqrt(v) : v);
      } else {
        out << base::format_of("(i4,2x,a,2g15.6)")(p, name, x);
      }
    }
  }
  if (usrdefcovs.naddgps >= 1) {
    out << " Variance ratios and correlations \n";
    bool failed = false;
    for (std::int32_t g = 1; g <= usrdefcovs.naddgps; ++g) {
      const std::string name = base::pad(usrdefcovs.addgpname(g), 14);
      const std::string bare(base::trim_right(name));
      const std::int32_t a1 = usrdefcovs.igpadd(2, g), a2 = usrdefcovs.igpadd(3, g), a3 = usrdefcovs.igpadd(4, g);
      const bool ratio = usrdefcovs.igpadd(1, g) == 1;
      const double x = value(a1, bare);
      const double d = ratio ? value(a2, bare) : value(a2, bare) * value(a3, bare);
      // The denominator is a variance or the product of two: its zero is
      // that of standard units, in the units of those components.
      const std::vector<double> unit = approxai::component_units();
      auto unit_of = [&](std::int32_t c) { return c >= 1 && c < static_cast<std::int32_t>(unit.size()) ? unit[static_cast<std::size_t>(c)] : 1.0; };
      // A variance at zero in its denominator (a row at zero of a matrix
      // estimated at lower rank) leaves the function without a value: it
      // is said in its place, as is a denominator of zero.
      std::string why;
      for (const std::int32_t c : ratio ? std::vector<std::int32_t>{a2} : std::vector<std::int32_t>{a2, a3})
        if (why.empty()) {
          const std::string row = variance_at_zero(c, sig);
          if (!row.empty()) why = "component " + std::to_string(c) + " in its denominator is a variance at zero (" + row + ")";
        }
      if (why.empty() && d < numbers.zero * (ratio ? unit_of(a2) : unit_of(a2) * unit_of(a3)))
        why = "its denominator is " + base::four_digits(d) + ", zero to the precision of the components";
      if (!why.empty()) {
        out << base::format_of("(i4,2x,a,3x,a)")(g, name, "not formed: " + why);
        ScreenAndLog() << base::list_line(" The function " + bare + " of SE+ is not formed: " + why);
        continue;
      }
      double se = 0.0;
      if (options.serrors) {
        if (ratio)
          hsq_se(a1, a2, x, d, se);
        else
          corr_se(a1, a2, a3, x, value(a2, bare), value(a3, bare), se);
      }
      const double r = ratio ? x / d : x / std::sqrt(d);
      const char* label = ratio ? "vrat" : "corr";
      if (options.serrors && se < 0.0) failed = true;
      if (options.serrors)
        out << base::format_of("(i4,2x,a,2g15.6,3x,a)")(g, name, r, se, label);
      else
        out << base::format_of("(i4,2x,a,g15.6,3x,a)")(g, name, r, label);
    }
    if (failed) out << base::list_line("Negative values for s.e. indicate failed approximation !");
  }
}

// A subset analysis (traits renumbered) hands its estimates on to the runs
// that combine partial analyses: a line naming its estimates file appended
// to the subset list, and the estimates file EstimSubSet<traits>.dat.
void write_subset_ests(const UserCovariances& user, const std::vector<std::string>& qjsum) {
  const CovArray& sig = user.sig;
  if (residualvars.peq_model || options.sigam || options.bestonly) return;
  const std::int32_t nq = numbers.nq, krand = numbers.krand;
  std::string name = "EstimSubSet";
  for (std::int32_t iq = 1; iq <= nq; ++iq) {
    if (iq > 1) name += "+";
    name += std::to_string(datafile.iq_oldno(iq));
  }
  name += ".dat";
  // A rerun of the same subset (a continuation, say) finds its line in the
  // list already and keeps it, with the weight it gives: a second line
  // would count the subset twice in the pooling.
  const std::string list(base::trim_right(filenames.subsetfile));
  bool listed = false;
  {
    base::TextInputFile in(list);
    for (std::string l; !listed && std::getline(in, l);) {
      std::istringstream words(l);
      std::string first;
      listed = (words >> first) && first == name;
    }
  }
  if (!listed) {
    base::TextOutFile f(list, base::TextOutFile::Mode::append);
    f << name << base::format_of("(f16.4,a)")(1.0, "     ");
    f.commit();
  }
  std::cout << name << base::format_of("(f16.4)")(1.0);
  if (listed) ScreenAndLog() << " " << name << " is listed in \"" << list << "\" already: its line is kept\n";
  base::TextOutFile f(name);
  // Trait names, 30 to a line after the count; data-file numbers 30 to a line.
  f << base::format_of("(i4)")(nq).substr(0, 4);
  for (std::int32_t iq = 1; iq <= nq; ++iq) {
    if (iq > 1 && (iq - 1) % 30 == 0) f << "\n";
    f << "  " << base::trim_right(model.trait(iq));
  }
  f << "\n";
  for (std::int32_t iq = 1; iq <= nq; ++iq) {
    f << base::format_of("(i4)")(datafile.iq_oldno(iq)).substr(0, 4);
    if (iq % 30 == 0 || iq == nq) f << "\n";
  }
  if (options.randreg) {
    const std::int32_t q = model.kkfit(0);
    f << base::format_of("(2i4,4x,a,i5)")(0, q, base::pad(model.krandom(0), 20), model.rr_resteps);
    for (std::int32_t s = 1; s <= model.rr_resteps; ++s) {
      std::vector<base::FmtArg> row;
      for (std::int32_t i = 1; i <= q * (q + 1) / 2; ++i) row.emplace_back(user.residual_steps(i, s));
      f << base::list_directed(row);
    }
  }
  base::Mat<double> hh(std::max(nq, 1), std::max(nq, 1), "hh");
  for (std::int32_t k = options.randreg ? 1 : 0; k <= krand; ++k) {
    const std::int32_t n = model.kkfit(k);
    f << base::format_of("(2i4,4x,a)")(k, n, base::pad(model.krandom(k), 20));
    hh.fill(0.0);
    for (std::int32_t i = 1; i <= n; ++i)
      for (std::int32_t j = i; j <= n; ++j) {
        const std::int32_t a = n == nq ? i : model.kqrun(i, k), b = n == nq ? j : model.kqrun(j, k);
        if (a < 1 || a > nq || b < 1 || b > nq) continue;  // a position that names no trait
        hh(a, b) = hh(b, a) = sig(i, j, k);
      }
    for (std::int32_t i = 1; i <= nq; ++i) {
      std::vector<base::FmtArg> row;
      for (std::int32_t j = 1; j <= nq; ++j) row.emplace_back(hh(i, j));
      f << base::list_directed(row);
    }
  }
  f << base::list_line(" ");
  {
    std::vector<base::FmtArg> row;
    for (std::int32_t iq = 1; iq <= nq; ++iq) row.emplace_back(means.nrec.allocated() ? means.nrec(iq) : 0);
    f << base::list_directed(row);
  }
  {
    const bool have = combinations.pairs.allocated();
    std::vector<base::FmtArg> row;
    for (std::int32_t i = 1; i <= nq; ++i)
      for (std::int32_t j = i; j <= nq; ++j) row.emplace_back(have ? combinations.pairs(i, j) : 0);
    f << base::list_directed(row);
  }
  {
    std::vector<base::FmtArg> row;
    for (std::int32_t k = 1; k <= krand; ++k) row.emplace_back(levels.rn_nlev(k, 1));
    f << base::list_directed(row);
  }
  if (options.quorl) {
    f << base::list_line(" ");
    for (std::int32_t i = 1; i <= estimates.nsigz; ++i)
      f << base::trim_right(static_cast<std::size_t>(i) < qjsum.size() ? qjsum[static_cast<std::size_t>(i)] : "")
        << "\n";
  }
  f.commit();
}
}  // namespace estimates_summary

namespace estimates_summary {

namespace {

// Whether every random effect is fitted at the full order of its matrix.
bool every_factor_at_full_order() {
  for (std::int32_t k = 1; k <= numbers.krand; ++k)
    if (model.krfit(k) < model.kkfit(k)) return false;
  return true;
}

}  // namespace

std::string maximiser_line(const MaximumCheck& check) {
  const EstimationRoad road = chosen_road();
  const std::string em = road.pxem ? "PX-EM" : "EM";
  const std::int32_t type = road.search_type;
  std::string own;  // the maximiser of the road, before any check by AI-REML
  switch (type) {
    case 1:
      own = "AI-REML";
      break;
    case 2:
      own = "the simplex search";
      break;
    case 3:
      own = "Powell's search";
      break;
    case 5:
      own = em;
      break;
    case 6:
      own = em_rounds(maximise.last_phase) || check.gain >= 0.0 ? em : "AI-REML, after rounds of " + em;
      break;
    case 8:
      own = "AI-REML on the penalised log L";
      break;
    case 9:
      own = "Powell's search on the penalised log L";
      break;
    case 10:
      own = "the simplex search on the penalised log L";
      break;
    default:
      return {};
  }
  const std::string head = " Maximiser of this point: ";
  const double gain = check.gain;
  if (gain < 0.0) return head + own;
  const std::string limit = " (criterion " + base::printed("%g", check.criterion) + ")";
  // Newton steps on differences of log L went on from the best point of a
  // search whose model AI-REML does not take (search_end_checks.h).
  if ((type == 2 || type == 3) && search_end_by_differences()) {
    const std::string steps = "Newton steps on differences of log L";
    if (maximise.unconverged) return head + own + ", then " + steps + " from its best point, which confirm no end";
    if (gain < check.criterion)
      return head + own + "; " + steps + " from its best point gain " + base::printed("%.1e", gain) + " in log L" + limit;
    return head + steps + ", from the best point of " + own + ", " + base::printed("%.2e", gain) + " higher in log L" + limit;
  }
  // AI-REML went on from the best point of the road.
  if (maximise.unconverged)
    return head + own + ", then AI-REML from its best point, which did not converge";
  if (gain < check.criterion)
    return head + own + "; AI-REML from its best point gains " + base::printed("%.1e", gain) + " in log L" + limit;
  return head + "AI-REML, from the best point of " + own + ", " + base::printed("%.2e", gain) + " higher in log L" + limit;
}

}  // namespace estimates_summary

void write_estimates(const EstimationEnd& estimation) {
  const std::vector<std::string>& held_note = estimation.held_note;
  using namespace estimates_summary;
  const std::int32_t krand = numbers.krand;
  const std::int32_t mfit = std::max(numbers.mfit, 1);
  const std::string name(base::trim_right(options.bestonly ? filenames.best2file : filenames.estfile));
  base::TextOutFile out(name);
  const std::string title = options.bluponly ? "Covariance components specified" : "Estimates of covariance components";
  write_trzhead(out, title, static_cast<std::int32_t>(title.size()));
  // An estimation that ended without converging says so before anything
  // else.
  if (maximise.unconverged) {
    for (const std::string& line : unconverged_note(estimation.below_start)) out << line << '\n';
    out << '\n';
  }
  if (const std::vector<std::string> kept = kept_point_note(); !kept.empty() && !options.bestonly) {
    for (const std::string& line : kept) out << line << '\n';
    out << '\n';
  }
  // Which maximiser found the point, beside the matrices' ranks at it.
  const std::string found_by = options.bestonly || options.bluponly ? std::string() : maximiser_line(estimation.check);
  if (!found_by.empty()) out << found_by << '\n';
  for (const std::string& line : held_note) out << line << '\n';
  if (!held_note.empty() || !found_by.empty()) out << '\n';
  write_trzfiles(out);
  if (options.bestonly && !options.bluponly && !options.poolcovs) {
    // The point as BestPoint holds it, to ten significant digits, so that
    // points of one analysis can be told apart (criterion 5e-4 on log L).
    out << base::format_of("(1x,a,t25,'=',f18.6)")("Maximum log L so far", estimates.xbest);
  } else if (!options.bluponly && !options.poolcovs) {
    run_size_lines(out);
  }
  tolerance_lines(out);
  quapprox_record();
  // A random regression of several traits fitted by the factors of its
  // matrices at reduced rank keeps no sampling errors: its information is
  // not known to be right. At full order (the factor form a point with
  // rows at zero takes, or factors of full rank asked for) the equations'
  // information is that of the inverses' equations, and they stand.
  if (options.serrors && options.principal && options.randreg && numbers.nq > 1 && !every_factor_at_full_order()) {
    errorlines.errl.set(1, base::list_line("MRR analysis with PC: AI matrix not quite correct"));
    errorlines.errl.set(2, base::list_line("--> switching off calculation of sampling errors "));
    errorlines.errl.set(3, base::list_line("Use run option --simplex to check convergence!   "));
    write_errlines(1, 3, false);
    if (!options.daredevil) options.serrors = false;
  }
  if (options.serrors && !options.bestonly)
    parameter_table(out, true);
  else if (!options.serrors && !options.bestonly && !options.bluponly)
    parameter_table(out, false);
  if (!options.bestonly && !options.bluponly) wr_conv_crit(out);
  // The residual sums of squares of this run, kept by the residuals
  // writer for this summary.
  if (residual_sums.written) out << residual_sums.line << base::list_line(" ");

  if (options.randreg && !residualvars.eevec.allocated())
    residualvars.eevec.assign(numbers.nq * (numbers.nq + 1) / 2, model.rr_resteps, 0.0);
  const std::int32_t nsigz = std::max(estimates.nsigz, 0);
  for (std::int32_t i = 1; estimates.covvec.allocated() && i <= estimates.covvec.ubound(); ++i)
    estimates.covvec(i) = 0.0;
  if (!options.bluponly) {
    double xlike = -1e36;
    readbestpoint(11, estimates.covvec, xlike, false);
    // The summary is in the units of the traits.
    const std::vector<double> unit = approxai::component_units();
    for (std::int32_t c = 1; c < static_cast<std::int32_t>(unit.size()) && c <= estimates.covvec.ubound(); ++c)
      estimates.covvec(c) *= unit[static_cast<std::size_t>(c)];
  }
  const UserCovariances user = [] {
    CovArray standard("sig");
    alloc_sig(standard);
    covvec2sig(standard);
    return sig_to_user(standard);
  }();
  const CovArray& sig = user.sig;
  base::Mat<double> sigp(mfit, mfit, "sigp");
  sigp.fill(0.0);
  bool phenvar = false;
  if (!options.bluponly && krand > 0) calc_phenvars(sig, phenvar, sigp);
  const approxai::Inseparable inseparable = options.serrors ? approxai_covs() : approxai::Inseparable{};

  std::vector<std::string> qjsum(static_cast<std::size_t>(nsigz) + 1, std::string(120, ' '));
  base::Mat<double> txsum(1, 4, 0, krand + 1, "txsum");
  txsum.fill(-99.0);
  base::Mat<double> zig(mfit, mfit, "zig");
  auto slab = [&](std::int32_t k) {
    for (std::int32_t c = 1; c <= mfit; ++c)
      for (std::int32_t r = 1; r <= mfit; ++r) zig(r, c) = sig(r, c, k);
  };
  for (std::int32_t irand = 0; irand <= krand; ++irand) {
    effect_lines(out, irand);
    slab(irand);
    if (irand == 0 && options.randreg)
      write_mecovs(out, user.residual_steps, inseparable);
    else
      // Explicit genetic groups are out of the phenotypic variance: no
      // ratio to it.
      write_covmat(out, irand, model.kkfit(irand), model.krfit(irand), zig, sigp,
                   phenvar && !(geneticgroups.gengroups && irand == geneticgroups.krndggrp), qjsum, txsum,
                   inseparable);
    if (reported_together(irand)) {
      for (std::int32_t c = 1; c <= mfit; ++c)
        for (std::int32_t r = 1; r <= mfit; ++r) zig(r, c) = sig(r, c, irand) + sig(r, c, irand - 1);
      const std::string a(base::trim_right(model.krandom(irand)));
      const std::string b(base::trim_right(model.krandom(irand - 1)));
      out << "\n" << banner(" Estimates for RE      \"" + b.substr(0, 1) + "+" + a + "\"    ") << "\n";
      write_covmat(out, krand + 2, model.kkfit(irand), model.kkfit(irand), zig, sigp, phenvar, qjsum, txsum,
                   inseparable);
    }
    if (irand == 0 && numbers.nq_repeats > 0 && numbers.nq_single > 0) {
      out << base::format_of("(6x,a,a)")("Multivariate analysis of traits with repeated ", "& single records");
      out << base::format_of("(6x,a,a)")("Interpret estimates of residual components with ", "care!");
    }
    if (irand == 0 && !options.bluponly) write_held_residuals(out);
  }
  if (options.randreg && !options.bestonly) rrvariances(user);
  if (phenvar) {
    out << "\n" << banner(" Estimates of phenotypic covariances  ") << "\n";
    write_covmat(out, krand + 1, numbers.nq, numbers.nq, sigp, sigp, false, qjsum, txsum, inseparable);
  }
  write_usrdef(out, sig);
  write_trzbottom(out);
  out.commit();
  if (options.texfile) tex_row(txsum);
  if (datafile.renumber_iq || datafile.subset_of_traits) {
    write_subset_ests(user, qjsum);
  }
}

namespace {

std::string quoted_name(std::string_view s) {
  std::string q(1, '"');
  q += base::trim_right(s);
  q += '"';
  return q;
}

// The lines of the solution files: fixed effects, random effects and, when
// the residuals writer has run, residuals.
void solution_file_lines(std::vector<std::string>& lines, bool& random_effects) {
  lines.push_back("  fixed effects                    : " + quoted_name(filenames.fixsolfile));
  std::string random;
  for (std::int32_t k = 1; k <= numbers.krand; ++k) {
    if (model.semiprnd.allocated() && k <= model.semiprnd.ubound() && model.semiprnd(k) != 0) continue;
    if (!random.empty()) random += ' ';
    random += quoted_name("RnSoln_" + std::string(base::trim_right(model.krandom(k))) + ".dat");
  }
  random_effects = !random.empty();
  if (random_effects) lines.push_back("  random effects, breeding values  : " + random);
  if (residual_sums.written) lines.push_back("  residuals and fitted values      : " + quoted_name(filenames.residsfile));
}

// The estimation's equations hold only the animals that the reduction of
// the pedigree to the animals linked to the data and its pruning kept: the
// pedigree effects whose solution files leave animals out, and how to get
// every animal.
void pruned_animal_lines(std::vector<std::string>& lines) {
  if (options.noprune && options.no_reduce_peds) return;
  const bool reduced = base::trim_right(filenames.pedfile) == base::trim_right(filenames.newpedfile);
  // A matrix fitted at reduced rank is singular: --blup refuses it.
  bool rank = false;
  for (std::int32_t r = 1; r <= numbers.krand; ++r) rank = rank || model.krfit(r) < model.kkfit(r);
  for (std::int32_t k = 1; k <= numbers.krand; ++k) {
    if (!pedigreelist.iranno.allocated() || k > pedigreelist.iranno.ubound()) break;
    const std::int32_t m = pedigreelist.iranno(k);
    if (m < 1 || !pedigreelist.nannew.allocated() || m > pedigreelist.nannew.ubound()) continue;
    const bool pruned = pedigreelist.nannew(m) < numbers.nanim;
    if (!reduced && !pruned) continue;
    const std::string why = reduced && pruned ? "reduced to the animals linked to the data and pruned"
                            : reduced         ? "reduced to the animals linked to the data"
                                              : "pruned";
    lines.push_back("  " + quoted_name("RnSoln_" + std::string(base::trim_right(model.krandom(k))) + ".dat") + " holds the " +
                    std::to_string(pedigreelist.nannew(m)) + " animals of the equations, not every animal of the pedigree");
    lines.push_back("  file: the pedigree was " + why + ".");
    lines.push_back(rank ? "  For every animal estimate with --norped."
                         : "  For every animal run --blup -c after the estimation, or estimate with --norped.");
  }
}

void show_lines(const std::vector<std::string>& lines) {
  MessageBuffer& errl = errorlines.errl;
  std::int32_t i = 0;
  for (const std::string& l : lines) errl.put(++i, l);
  write_errlines(1, i, false);
}

}  // namespace

void report_result_files() {
  std::vector<std::string> lines;
  lines.push_back("Results of the estimation, at the best point found:");
  lines.push_back(std::string(options.serrors ? "  estimates, sampling errors       : " : "  estimates                        : ") +
                  quoted_name(filenames.estfile) +
                  (kept_bestpoint_logl() ? "  (the point itself is not kept: " + quoted_name(filenames.bestfile) +
                                               " holds a better one)"
                                         : "  (the point itself: " + quoted_name(filenames.bestfile) + ")"));
  bool random = false;
  solution_file_lines(lines, random);
  pruned_animal_lines(lines);
  if (random && !solutions.solserrors) {
    // (A matrix fitted at reduced rank, singular by its form, is solved
    // by --blup -c in the equations of its principal components, as the
    // estimation solves it.)
    lines.push_back("  Standard errors and accuracies of the solutions were not computed: give the line");
    lines.push_back("  FORCE-SE in the SPECIAL block, or run again with --blup -c (BLUP at the best point).");
  }
  show_lines(lines);
}

void report_solution_files(bool equations, bool solution_files, const std::string& heading) {
  std::vector<std::string> lines;
  lines.push_back(heading.empty() ? "Solutions of the mixed model equations at the covariance matrices of the run:"
                                  : heading);
  bool random = false;
  if (solution_files) solution_file_lines(lines, random);
  if (equations) {
    std::string files = quoted_name(filenames.eqnosfile);
    // The coefficient matrix, and after it its inverse (the name with
    // ".inv" once the inverse is written).
    std::string matrix(base::trim_right(filenames.coeffmatfile));
    const bool inverse = matrix.size() > 4 && matrix.compare(matrix.size() - 4, 4, ".inv") == 0;
    if (inverse) matrix.resize(matrix.size() - 4);
    files = quoted_name(matrix) + " " + files;
    if (inverse) files += " " + quoted_name(matrix + ".inv");
    lines.push_back("  equations                        : " + files);
  }
  show_lines(lines);
}

}  // namespace tarsil
