// Approximate sampling covariances of the covariance components and of the
// linear functions of them that the estimates summary reports: the inverse
// of the average-information matrix on the scale of the components (from
// the matrix the estimation leaves, or read from AvInfoCovs with --readai),
// or, where the parameters are elements of Cholesky factors (reduced-rank
// analyses), the inverse on the scale of the parameters carried over by the
// delta method; then the phenotypic covariances and the user's SE+
// functions by the rule for linear functions.
#include "output/approxai_covs.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "base/array.h"
#include "base/format.h"
#include "base/freereader.h"
#include "base/records.h"
#include "base/stops.h"
#include "base/text.h"
#include "covariances/covparams.h"
#include "covariances/given_rank.h"
#include "covariances/pivot_limit.h"
#include "units/data_scale.h"
#include "covariances/stored_form.h"
#include "estimation/maximisers/read_avinfo.h"
#include "linalg/symmetric_eigen.h"
#include "linalg/qjroutines.h"
#include "output/covmat_report.h"
#include "output/write_estimates.h"
#include "penalties/caneig_factors.h"
#include "penalties/caninfo.h"
#include "services/trzroutines.h"
#include "state/derivs.h"
#include "state/errorlines.h"
#include "state/estimates.h"
#include "state/filenames.h"
#include "state/fixparameters.h"
#include "state/model.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/residualvars.h"
#include "state/usrdefcovs.h"
#include "state/weightedanal.h"

namespace tarsil::approxai {

namespace {

constexpr double failed_variance = -1.0;

bool is_peq(std::int32_t m) { return m >= 1 && residualvars.peq_model && m == residualvars.krndpeq; }
bool diag_of(std::int32_t m) { return model.diagonal.allocated() && model.diagonal(m); }
bool rr_residual(std::int32_t m) { return m == 0 && options.randreg; }

// Number of components of matrix m in one step, as the parameter counts
// give them.
std::int32_t components_of(std::int32_t m) {
  const std::int32_t q = model.kkfit(m);
  if (q < 1) return 0;
  if (rr_residual(m)) return q * (q + 1) / 2;
  if (common_variance(m)) return 1;
  if (is_peq(m)) {
    const std::int32_t nr = std::min(numbers.nq_repeats, q);
    if (diag_of(m)) return nr;
    std::int32_t c = 0;
    for (std::int32_t i = 1; i <= nr; ++i) c += q - i + 1;
    return c;
  }
  return diag_of(m) ? q : q * (q + 1) / 2;
}

std::int32_t steps_of(std::int32_t m) { return m == 0 ? std::max(model.rr_resteps, 1) : 1; }

// First function number of each matrix, less one.
std::vector<std::int32_t> matrix_starts(std::int32_t& total) {
  std::vector<std::int32_t> start(static_cast<std::size_t>(numbers.krand) + 1, 0);
  total = 0;
  for (std::int32_t m : matrices_in_parameter_order()) {
    start[static_cast<std::size_t>(m)] = total;
    total += steps_of(m) * components_of(m);
  }
  return start;
}

void say_failed(const std::string& why) {
  ScreenAndLog() << " Approximation of sampling covariances failed\n -> " << why << "\n";
}

// The parameters (names[i] for row i) that take part in the combinations
// without information of the block of the free rows: said in one line on
// the screen and returned for the estimates summary, which says it beside
// the matrices they belong to (rows, from dependent_parameters).
Inseparable say_dependence(const std::vector<std::int32_t>& rows, const std::vector<std::string>& names) {
  Inseparable found;
  if (rows.empty()) return found;
  std::string list;
  for (const std::int32_t i : rows) {
    std::string name = static_cast<std::size_t>(i) < names.size() ? std::string(base::trim(names[static_cast<std::size_t>(i)])) : std::string();
    if (name.empty()) name = "parameter " + std::to_string(i);
    list += (list.empty() ? "" : ", ") + name;
    if (estimates.iparnos.allocated() && i <= estimates.iparnos.ubound(2))
      found.matrices.push_back(estimates.iparnos(1, i));
  }
  found.names = list;
  ScreenAndLog() << " -> " << inseparable_line(list) << "\n";
  return found;
}

// Inverts the half-stored information matrix ww of order n in place where
// the rows of the parameters in `absent` are left out (zero rows). On
// return inv_ok(p) is false for a parameter whose sampling variance could
// not be formed (the matrix is singular in its row, or indefinite); a
// one-line report says which. Returns the parameters of the combinations
// without information.
Inseparable invert_information(base::Vec<double>& ww, std::int32_t n, const std::vector<bool>& absent,
                        std::vector<bool>& inv_ok, const std::string& scale, const std::vector<std::string>& names) {
  inv_ok.assign(static_cast<std::size_t>(n) + 1, true);
  // The matrix is in standard units (units/data_scale.h): its rank is
  // judged as for any unit of the traits.
  std::int32_t nfree = 0;
  for (std::int32_t i = 1; i <= n; ++i) {
    if (absent[static_cast<std::size_t>(i)]) {
      for (std::int32_t j = 1; j <= n; ++j) ww(ihmssf(i, j, n)) = 0.0;
      continue;
    }
    bool zero = true;
    for (std::int32_t j = 1; j <= n && zero; ++j) zero = ww(ihmssf(i, j, n)) == 0.0;
    if (!zero) ++nfree;
  }
  // Positive definiteness of the block of the free parameters.
  std::vector<std::int32_t> free;
  for (std::int32_t i = 1; i <= n; ++i) {
    bool zero = true;
    for (std::int32_t j = 1; j <= n && zero; ++j) zero = ww(ihmssf(i, j, n)) == 0.0;
    if (!zero) free.push_back(i);
  }
  bool definite = true;
  for (std::int32_t k = 1; k <= ww.ubound(); ++k)
    if (!std::isfinite(ww(k))) definite = false;
  base::Mat<double> original;
  CorrelationForm form;
  if (definite && !free.empty()) {
    const int nf = static_cast<int>(free.size());
    original = base::Mat<double>(nf, nf, "ai block");
    for (int b = 1; b <= nf; ++b)
      for (int a = 1; a <= nf; ++a)
        original(a, b) = ww(ihmssf(free[static_cast<std::size_t>(a - 1)], free[static_cast<std::size_t>(b - 1)], n));
    // The rank on the correlation form: an eigenvalue of rounding, of
    // either sign, is a combination without information, not a matrix
    // that is not positive definite.
    form = correlation_form(ww, n, free);
    definite = form.valid && !form.indefinite;
  }
  if (!definite) {
    ScreenAndLog() << " Approximation of sampling covariances failed\n -> average information matrix (" << scale
              << ") is not positive definite: no sampling errors for its " << free.size() << " free elements\n";
    for (std::int32_t i : free) inv_ok[static_cast<std::size_t>(i)] = false;
    Inseparable found;
    if (original.allocated()) found = say_dependence(dependent_parameters(std::move(original), free, 0), names);
    ww.fill(0.0);
    return found;
  }
  // The inverse in the combinations with information: through the
  // eigenvalues of the correlation form at or above the limit, a
  // generalised inverse, which gives every parameter outside the
  // combinations without information its sampling variance, the same for
  // any such inverse.
  const auto nf = static_cast<std::int32_t>(free.size());
  ww.fill(0.0);
  for (std::int32_t b = 1; b <= nf; ++b)
    for (std::int32_t a = 1; a <= b; ++a) {
      double s = 0.0;
      for (std::int32_t k = 1; k <= nf; ++k) {
        const double e = form.eig[static_cast<std::size_t>(k - 1)];
        if (e >= null_information) s += form.vectors(a, k) * form.vectors(b, k) / e;
      }
      ww(ihmssf(free[static_cast<std::size_t>(a - 1)], free[static_cast<std::size_t>(b - 1)], n)) =
          s * form.scale[static_cast<std::size_t>(a - 1)] * form.scale[static_cast<std::size_t>(b - 1)];
    }
  const std::int32_t rank = form.rank();
  Inseparable found;
  if (rank < nfree) {
    // Every parameter of a combination without information is without a
    // sampling error: the rest of a generalised inverse is no sampling
    // variance.
    const std::vector<std::int32_t> dependent = form.dependent();
    for (const std::int32_t i : dependent) inv_ok[static_cast<std::size_t>(i)] = false;
    std::int32_t bad = 0;
    for (std::int32_t i : free) bad += inv_ok[static_cast<std::size_t>(i)] ? 0 : 1;
    ScreenAndLog() << " Approximation of sampling covariances: average information matrix (" << scale
              << ") is singular, rank " << rank << " of " << nfree << "\n -> no sampling errors for " << bad
              << " of its elements\n";
    found = say_dependence(dependent, names);
  }
  return found;
}

void mark_failed(std::int32_t c) {
  const std::int32_t nz = derivs.hess2.cols();
  for (std::int32_t j = 1; j <= nz; ++j) derivs.hess2(c, j) = derivs.hess2(j, c) = 0.0;
  derivs.hess2(c, c) = failed_variance;
}

// The component of each parameter on the scale of the components, where the
// information matrix is on that scale but has fewer rows than there are
// components (residual covariances held at zero).
std::vector<std::int32_t> component_of_parameters() {
  const std::int32_t nparm = estimates.nparm;
  std::vector<std::int32_t> comp(static_cast<std::size_t>(nparm) + 1, 0);
  if (!estimates.iparnos.allocated()) return comp;
  for (std::int32_t p = 1; p <= nparm; ++p) {
    const std::int32_t m = estimates.iparnos(1, p), a = estimates.iparnos(2, p), b = estimates.iparnos(3, p);
    const std::int32_t s = std::max(estimates.iparnos(4, p), 1);
    if (m < 0 || m > numbers.krand) continue;
    const std::string& form = estimates.para_form(m);
    std::int32_t r1 = a, r2 = b;
    if (!diag_of(m) && !base::same_text(form, "Original")) {
      const std::int32_t off = (s - 1) * model.kkfit(m);
      r1 = estimates.index(off + a, m);
      r2 = estimates.index(off + b, m);
    }
    comp[static_cast<std::size_t>(p)] = component_number(m, s, r1, r2);
  }
  return comp;
}

// The refusal of an average-information file (AvInfoCovs, or AvInfoParms
// at a point with rows at zero and in reduced-rank analyses) that is
// missing or does not fit: the run option --readai asks for the sampling
// errors from it.
[[noreturn]] void refuse_avinfo(const std::string& file, const std::string& why) {
  errorlines.errl.put(1, "Approximation of sampling covariances failed");
  errorlines.errl.put(2, "-> " + why);
  errorlines.errl.put(3, "... run option --readai needs the file \"" + file + "\" that an estimation of this analysis wrote");
  write_errlines(1, 3, true);
  throw ProgrammedStop("readai");  // not reached
}

[[noreturn]] void refuse_aicovs(const std::string& why) {
  refuse_avinfo(std::string(base::trim_right(filenames.aicovsfile)), why);
}

// The information matrix of the components from AvInfoCovs (--readai) into
// ww (order nparm). A file in the layout of the sampling covariances
// (heading "#") is taken into derivs.hess2 directly: `direct` is set. A
// file that is missing or does not fit stops the run.
void read_aicovs(base::Vec<double>& ww, bool& direct) {
  direct = false;
  const std::string name(base::trim_right(filenames.aicovsfile));
  const std::int32_t nsigs = estimates.nsigs, nparm = estimates.nparm;
  bool said = false;
  auto fail = [&](const std::string& why) {
    said = true;
    refuse_aicovs(why);
  };
  if (!std::filesystem::exists(name)) {
    fail("cannot find \"" + name + "\"");
  }
  try {
    base::FreeReader in(name);
    if (!in.next_record() || in.item_count() < 1) {
      fail("\"" + name + "\" is empty");
    }
    std::int32_t n = nparm;
    // Line 1 (after the heading of the sampling layout) gives the log L of
    // the point, that of BestPoint.
    // (Line 1 of the layout of the estimation may also give the number of
    // parameters after log L, as AvInfoParms does.)
    auto check_logl = [&](int items) {
      const std::optional<double> logl = base::to_real(in.item_text(1));
      const bool count_too = items == 1 && in.item_count() == 2 && base::to_int32(in.item_text(2)) == nparm;
      if (in.item_count() != items && !count_too)
        fail("line " + std::to_string(in.line_number()) + " of \"" + name + "\" holds " +
             std::to_string(in.item_count()) + " values: give " +
             (items == 1 ? "log L alone, or log L and the number of parameters, " + std::to_string(nparm)
                         : std::string("log L and the number of components")));
      if (!logl || !std::isfinite(*logl))
        fail("line " + std::to_string(in.line_number()) + " of \"" + name + "\": \"" +
             std::string(in.item_text(1)) + "\" is no log L");
      if (options.bestonly && estimates.xbest > -1e35 && std::fabs(*logl - estimates.xbest) > 1e-6 * std::max(1.0, std::fabs(*logl)))
        fail("line " + std::to_string(in.line_number()) + " of \"" + name + "\" gives log L = " +
             std::string(in.item_text(1)) + ", the point of \"" +
             std::string(base::trim_right(filenames.bestfile)) + "\" has " + std::to_string(estimates.xbest) +
             ": the matrix is of another point");
    };
    if (!in.item_text(1).empty() && in.item_text(1)[0] == '#') {
      if (!in.next_record() || in.item_count() < 2) {
        fail("\"" + name + "\" has no line with log L and the number of components");
      }
      check_logl(2);
      n = in.item_int32(2);
      if (n != nsigs) {
        fail("\"" + name + "\" holds " + std::to_string(n) + " components, this analysis has " +
                   std::to_string(nsigs));
      }
      direct = true;
    } else if (check_logl(1); nsigs != nparm) {
      fail("\"" + name + "\" holds the information on the " + std::to_string(nparm) +
                 " parameters, not on all " + std::to_string(nsigs) + " covariance components");
    }
    avinfo::read_elements(
        in, n,
        [&](std::int32_t i, std::int32_t j, double v) {
          if (direct)
            derivs.hess2(i, j) = derivs.hess2(j, i) = v;
          else
            ww(ihmssf(i, j, n)) = v;
        },
        fail);
    // The triangle of the model's order ends the file.
    avinfo::refuse_after_last(in, n, direct ? "components" : "parameters", fail);
    // The file is in the units of the traits, the analysis in standard
    // units: sampling covariances over the units of their two components,
    // the information on the components times them.
    const std::vector<double> unit = component_units();
    for (std::int32_t i = 1; i <= n; ++i)
      for (std::int32_t j = i; j <= n; ++j) {
        const double u = unit[static_cast<std::size_t>(i)] * unit[static_cast<std::size_t>(j)];
        if (direct)
          derivs.hess2(i, j) = derivs.hess2(j, i) = derivs.hess2(i, j) / u;
        else
          ww(ihmssf(i, j, n)) *= u;
      }
  } catch (const InternalFault&) {
    throw;
  } catch (const ProgrammedStop& e) {
    if (said) throw;
    derivs.hess2.fill(0.0);
    refuse_aicovs(std::string("\"") + name + "\" cannot be read: " + e.what());
  }
}

bool held(std::int32_t p) {
  const auto& f = fixparameters.fixcovparm;
  return f.allocated() && p >= f.lbound() && p <= f.ubound() && f(p);
}

// Covariance-scale path.
Inseparable covariance_scale() {
  const std::int32_t nparm = estimates.nparm, nsigs = estimates.nsigs;
  if (nparm < 1) return {};
  base::Vec<double> ww(nparm * (nparm + 1) / 2, "ww");
  ww.fill(0.0);
  if (options.readaipars) {
    bool direct = false;
    read_aicovs(ww, direct);
    if (direct) {
      options.serrors = true;
      return {};
    }
  } else {
    if (!derivs.devl2.allocated() || derivs.devl2.size() < ww.size()) {
      say_failed("no average information matrix at hand");
      return {};
    }
    for (std::int32_t n = 1; n <= ww.ubound(); ++n) ww(n) = -derivs.devl2(n);
    // The information on canonical parameters, carried over to the
    // components they form.
    std::string why;
    if (canonical_parameters() && !canonical_info_to_covariances(estimates.parvec, ww, why)) {
      say_failed(why);
      return {};
    }
    // So is the information on the factors' elements of a penalty the
    // factor form takes by them, at a point of full rank.
    if (options.principal && !factor_info_to_covariances(ww, why)) {
      say_failed(why);
      return {};
    }
  }
  std::vector<std::int32_t> comp;
  if (nparm == nsigs) {
    comp.resize(static_cast<std::size_t>(nparm) + 1);
    for (std::int32_t p = 1; p <= nparm; ++p) comp[static_cast<std::size_t>(p)] = p;
  } else {
    comp = component_of_parameters();
    for (std::int32_t p = 1; p <= nparm; ++p)
      if (comp[static_cast<std::size_t>(p)] < 1 || comp[static_cast<std::size_t>(p)] > nsigs) {
        say_failed("parameter " + std::to_string(p) + " is not one of the covariance components");
        return {};
      }
  }
  std::vector<bool> absent(static_cast<std::size_t>(nparm) + 1, false), ok;
  for (std::int32_t p = 1; p <= nparm; ++p) absent[static_cast<std::size_t>(p)] = held(p);
  std::vector<std::string> names(static_cast<std::size_t>(nparm) + 1);
  for (std::int32_t p = 1; p <= nparm; ++p) {
    const std::int32_t c = comp[static_cast<std::size_t>(p)];
    if (estimates.covnames.allocated() && c >= estimates.covnames.lbound() && c <= estimates.covnames.ubound())
      names[static_cast<std::size_t>(p)] = estimates.covnames(c);
  }
  const Inseparable found = invert_information(ww, nparm, absent, ok, "covariances", names);
  for (std::int32_t i = 1; i <= nparm; ++i)
    for (std::int32_t j = i; j <= nparm; ++j) {
      const std::int32_t a = comp[static_cast<std::size_t>(i)], b = comp[static_cast<std::size_t>(j)];
      derivs.hess2(a, b) = derivs.hess2(b, a) = ww(ihmssf(i, j, nparm));
    }
  for (std::int32_t p = 1; p <= nparm; ++p)
    if (!ok[static_cast<std::size_t>(p)]) mark_failed(comp[static_cast<std::size_t>(p)]);
  options.serrors = true;
  return found;
}

// The lines of every matrix; an empty list when the file has none, or
// lines that do not hold a pivot place for every row (fields of three
// columns run together for orders of 100 or more).
std::vector<StoredForm> read_forms(base::FreeReader& in) {
  std::vector<StoredForm> forms;
  for (std::int32_t k = 0; k <= numbers.krand; ++k) {
    if (!in.next_record() || in.item_count() != 2 + static_cast<int>(estimates.index.rows())) return {};
    StoredForm f;
    f.word = std::string(in.item_text(1));
    const std::string_view l = in.item_text(2);
    f.logs = !l.empty() && (l[0] == 'T' || l[0] == 't');
    for (int i = 3; i <= in.item_count(); ++i) f.index.push_back(in.item_int32(i));
    forms.push_back(std::move(f));
  }
  return forms;
}

// Parameter-scale path: AvInfoParms of the best point, inverted and carried
// over to the components; in a reduced-rank analysis the result replaces
// AvInfoCovs. The elements of a factor held at zero are held: they take no
// part.
Inseparable parameter_scale() {
  const std::int32_t nparm = estimates.nparm, nsigs = estimates.nsigs;
  if (nparm < 1) return {};
  base::Vec<double> pvec(std::max(estimates.nsigz, 1), "pvec");
  double xl1 = -1e36;
  readbestpoint(11, pvec, xl1, false);
  const std::string name(base::trim_right(filenames.aiparsfile));
  // Under --readai the sampling errors are asked from the file: one that
  // is missing or does not fit is refused, naming its line, as AvInfoCovs
  // is. (The estimation reads the file it has just written.)
  const bool asked = options.readaipars;
  if (!std::filesystem::exists(name)) {
    if (asked) refuse_avinfo(name, "cannot find \"" + name + "\"");
    throw ProgrammedStop("File \"" + name + "\" not found: it holds the average information matrix for the sampling errors");
  }
  base::Vec<double> ww(nparm * (nparm + 1) / 2, "ww");
  ww.fill(0.0);
  double xl2 = 0.0;
  std::vector<StoredForm> forms;
  bool refused = false;
  auto fail = [&](const std::string& why) {
    if (asked) {
      refused = true;
      refuse_avinfo(name, why);
    }
    throw ProgrammedStop(why);
  };
  try {
    base::FreeReader in(name);
    if (!in.next_record() || in.item_count() < 1) fail("\"" + name + "\" is empty");
    const std::string line1 = "line " + std::to_string(in.line_number()) + " of \"" + name + "\"";
    const bool count_too = in.item_count() == 2 && base::to_int32(in.item_text(2)) == nparm;
    if (in.item_count() != 1 && !count_too)
      fail(line1 + " holds " + std::to_string(in.item_count()) + " values: give log L alone, or log L and the number of parameters, " +
           std::to_string(nparm));
    const std::optional<double> logl = base::to_real(in.item_text(1));
    if (!logl || !std::isfinite(*logl)) fail(line1 + ": \"" + std::string(in.item_text(1)) + "\" is no log L");
    xl2 = *logl;
    if (std::fabs(xl1 - xl2) > 0.009999999776482582) {
      if (asked)
        fail(line1 + " gives log L = " + std::string(in.item_text(1)) + ", the point of \"" +
             std::string(base::trim_right(filenames.bestfile)) + "\" has " + base::list_line(xl1).substr(1) +
             ": the matrix is of another point");
      ScreenAndLog() << " Approximation of sampling covariances failed\n -> discrepancy in log L too big "
                << base::list_line(xl1, xl2).substr(1);
      return {};
    }
    avinfo::read_elements(
        in, nparm, [&](std::int32_t i, std::int32_t j, double v) { ww(ihmssf(i, j, nparm)) = v; }, fail);
    forms = read_forms(in);
  } catch (const InternalFault&) {
    throw;
  } catch (const ProgrammedStop& e) {
    if (refused) throw;
    if (asked) refuse_avinfo(name, e.what());  // the reader's words name the file, the line and the item
    say_failed(std::string("\"") + name + "\" cannot be read: " + e.what());
    return {};
  }
  std::vector<bool> absent(static_cast<std::size_t>(nparm) + 1, false), ok;
  for (std::int32_t p = 1; p <= nparm; ++p) absent[static_cast<std::size_t>(p)] = held(p) || parameter_at_zero(p);
  std::vector<std::string> names(static_cast<std::size_t>(nparm) + 1);
  for (std::int32_t p = 1; p <= nparm; ++p)
    if (estimates.parnames.allocated() && p >= estimates.parnames.lbound() && p <= estimates.parnames.ubound())
      names[static_cast<std::size_t>(p)] = estimates.parnames(p);
  // The derivatives at the point of the information matrix, the best point,
  // in the parameterisation the matrix was formed in; this run's own is
  // restored afterwards.
  const bool best = estimates.parbest.allocated() && estimates.parbest.size() >= nparm;
  base::Vec<double> par(best ? estimates.parbest : estimates.parvec);
  const auto index = estimates.index;
  const auto logdiagonals = estimates.logdiagonals;
  const auto parlogs = estimates.parlogs;
  std::string why;
  const bool matched = forms.empty() || parameters_as_stored(forms, par, why);
  Inseparable found;
  if (matched) {
    // The file is in the units of the traits, in the parameters of its
    // forms: the information in standard units takes the units of two
    // parameters.
    for (std::int32_t i = 1; i <= nparm; ++i)
      for (std::int32_t j = i; j <= nparm; ++j) ww(ihmssf(i, j, nparm)) *= parameter_unit(i) * parameter_unit(j);
    found = invert_information(ww, nparm, absent, ok, "parameters", names);
    base::Mat<double> hess(nparm, nparm, "hess");
    half2full(ww, hess, nparm, nparm);
    for (std::int32_t p = 1; p <= nparm; ++p)
      if (!ok[static_cast<std::size_t>(p)]) hess(p, p) = failed_variance;
    delta_method(hess, par);
  }
  estimates.index = index;
  estimates.logdiagonals = logdiagonals;
  estimates.parlogs = parlogs;
  if (!matched) {
    if (asked) refuse_avinfo(name, why);
    say_failed(why);
    return found;
  }
  if (options.principal && !options.aisample_only) {
    // The sampling covariances of the components, in the units of the
    // traits (a sampling run reads the file the estimation wrote).
    const std::vector<double> unit = component_units();
    base::TextOutFile out(std::string(base::trim_right(filenames.aicovsfile)));
    out << "#  Average information matrix: covariances\n";
    out << base::list_line(xl2, nsigs);
    for (std::int32_t i = 1; i <= nsigs; ++i)
      for (std::int32_t j = i; j <= nsigs; ++j)
        out << base::list_line(i, j, derivs.hess2(i, j) * unit[static_cast<std::size_t>(i)] * unit[static_cast<std::size_t>(j)]);
    out.commit();
  }
  options.serrors = true;
  return found;
}

}  // namespace

std::int32_t component_number(std::int32_t m, std::int32_t step, std::int32_t r1, std::int32_t r2) {
  if (m < 0 || m > numbers.krand) return 0;
  const std::int32_t q = model.kkfit(m);
  if (r1 > r2) std::swap(r1, r2);
  if (r1 < 1 || r2 > q || step < 1 || step > steps_of(m)) return 0;
  std::int32_t total = 0;
  const std::vector<std::int32_t> start = matrix_starts(total);
  std::int32_t within = 0;
  if (rr_residual(m)) {
    within = ihmssf(r1, r2, q);
  } else if (common_variance(m)) {
    if (r1 != r2) return 0;
    within = 1;
  } else if (diag_of(m)) {
    if (r1 != r2) return 0;
    within = r1;
    if (is_peq(m) && r1 > numbers.nq_repeats) return 0;
  } else {
    if (is_peq(m) && r1 > numbers.nq_repeats) return 0;
    within = ihmssf(r1, r2, q);
  }
  return start[static_cast<std::size_t>(m)] + (step - 1) * components_of(m) + within;
}

std::vector<double> component_units() {
  std::vector<double> unit(static_cast<std::size_t>(std::max(estimates.nsigs, 0)) + 1, 1.0);
  for (std::int32_t m : matrices_in_parameter_order())
    for (std::int32_t s = 1; s <= steps_of(m); ++s)
      for (std::int32_t i = 1; i <= model.kkfit(m); ++i)
        for (std::int32_t j = i; j <= model.kkfit(m); ++j) {
          const std::int32_t c = component_number(m, s, i, j);
          if (c >= 1 && c < static_cast<std::int32_t>(unit.size()))
            unit[static_cast<std::size_t>(c)] = row_unit(m, i) * row_unit(m, j);
        }
  return unit;
}

Jacobian component_jacobian(const base::Vec<double>& par) {
  const std::int32_t nsigs = estimates.nsigs, nparm = estimates.nparm;
  Jacobian result;
  std::vector<JacobianTerm>& jac = result.terms;
  std::vector<bool>& comp_failed = result.failed;
  comp_failed.assign(static_cast<std::size_t>(nsigs) + 1, false);
  // An element of a factor held at zero is 0 in the matrix at lower rank.
  auto value = [&](std::int32_t p) {
    if (parameter_at_zero(p)) return 0.0;
    return estimates.parlogs.allocated() && estimates.parlogs(p) ? std::exp(par(p)) : par(p);
  };
  auto slope = [&](std::int32_t p) { return estimates.parlogs.allocated() && estimates.parlogs(p) ? std::exp(par(p)) : 1.0; };
  auto fail_matrix = [&](std::int32_t m) {
    for (std::int32_t s = 1; s <= steps_of(m); ++s)
      for (std::int32_t i = 1; i <= model.kkfit(m); ++i)
        for (std::int32_t j = i; j <= model.kkfit(m); ++j) {
          const std::int32_t c = component_number(m, s, i, j);
          if (c >= 1 && c <= nsigs) comp_failed[static_cast<std::size_t>(c)] = true;
        }
  };
  const std::int32_t mfit = std::max(numbers.mfit, 1);
  for (std::int32_t m : matrices_in_parameter_order()) {
    const std::string& form = estimates.para_form(m);
    const bool factor = base::same_text(form, "Cholesky") || base::same_text(form, "Variance");
    const bool element = base::same_text(form, "Original");
    const std::int32_t q = model.kkfit(m);
    for (std::int32_t s = 1; s <= steps_of(m); ++s) {
      // ivv(r, k): the parameter that is factor element L(r, k).
      base::Mat<std::int32_t> ivv(mfit, mfit, "ivv");
      ivv.fill(0);
      bool any = false;
      for (std::int32_t p = 1; p <= nparm; ++p) {
        if (estimates.iparnos(1, p) != m || std::max(estimates.iparnos(4, p), 1) != s) continue;
        any = true;
        const std::int32_t a = estimates.iparnos(2, p), b = estimates.iparnos(3, p);
        if (!factor && !element) continue;
        if (element || diag_of(m)) {
          // The component itself, or the square root of a variance.
          const std::int32_t c = component_number(m, s, a, b);
          if (c < 1 || c > nsigs) continue;
          const double d = element ? slope(p) : 2.0 * value(p) * slope(p);
          jac.push_back({c, p, d});
          continue;
        }
        const std::int32_t off = (s - 1) * q;
        const std::int32_t r = estimates.index(off + b, m);
        if (r >= 1 && r <= q && a >= 1 && a <= q) ivv(r, a) = p;
      }
      if (!any) continue;
      if (!factor && !element) {
        fail_matrix(m);
        continue;
      }
      if (element || diag_of(m)) continue;
      for (std::int32_t i = 1; i <= q; ++i)
        for (std::int32_t j = i; j <= q; ++j) {
          const std::int32_t c = component_number(m, s, i, j);
          if (c < 1 || c > nsigs) continue;
          for (std::int32_t k = 1; k <= q; ++k) {
            const std::int32_t a = ivv(i, k), b = ivv(j, k);
            if (a < 1 || b < 1) continue;
            // d(L(i,k) L(j,k)): both factors, so twice L dL on the diagonal.
            jac.push_back({c, a, value(b) * slope(a)});
            jac.push_back({c, b, value(a) * slope(b)});
          }
        }
    }
  }
  return result;
}

void delta_method(const base::Mat<double>& hess, const base::Vec<double>& par) {
  const std::int32_t nsigs = estimates.nsigs, nparm = estimates.nparm;
  Jacobian jd = component_jacobian(par);
  const std::vector<JacobianTerm>& jac = jd.terms;
  std::vector<bool>& comp_failed = jd.failed;
  // Components that rest on a parameter without a sampling variance.
  for (const JacobianTerm& t : jac)
    if (hess(t.p, t.p) < 0.0) comp_failed[static_cast<std::size_t>(t.c)] = true;
  // J H, then (J H) J'.
  base::Mat<double> jh(std::max(nsigs, 1), std::max(nparm, 1), "jh");
  jh.fill(0.0);
  for (const JacobianTerm& t : jac)
    for (std::int32_t p = 1; p <= nparm; ++p) jh(t.c, p) += t.d * hess(t.p, p);
  for (std::int32_t i = 1; i <= nsigs; ++i)
    for (std::int32_t j = 1; j <= nsigs; ++j) derivs.hess2(i, j) = 0.0;
  for (const JacobianTerm& t : jac)
    for (std::int32_t i = 1; i <= nsigs; ++i) derivs.hess2(i, t.c) += jh(i, t.p) * t.d;
  for (std::int32_t i = 1; i <= nsigs; ++i)
    for (std::int32_t j = i + 1; j <= nsigs; ++j) {
      const double v = 0.5 * (derivs.hess2(i, j) + derivs.hess2(j, i));
      derivs.hess2(i, j) = derivs.hess2(j, i) = v;
    }
  for (std::int32_t c = 1; c <= nsigs; ++c)
    if (comp_failed[static_cast<std::size_t>(c)]) mark_failed(c);
}

namespace {

// The eigenvalues (ascending) of the symmetric matrix a (n x n, its upper
// triangle read), whose columns become its eigenvectors; false when LAPACK
// fails.
bool symmetric_eigen(base::Mat<double>& a, std::vector<double>& eig) {
  return linalg::symmetric_eigen(a.data(), static_cast<int>(a.cols()), eig);
}

// The rows (numbers from free) that hold a tenth or more of the largest
// element of one of the eigenvectors 1..nnull (columns of vectors).
std::vector<std::int32_t> involved_rows(const base::Mat<double>& vectors, const std::vector<std::int32_t>& free,
                                        std::int32_t nnull) {
  const auto nf = static_cast<std::int32_t>(free.size());
  std::vector<bool> involved(static_cast<std::size_t>(nf) + 1, false);
  for (std::int32_t v = 1; v <= std::min(nnull, nf); ++v) {
    double largest = 0.0;
    for (std::int32_t a = 1; a <= nf; ++a) largest = std::max(largest, std::fabs(vectors(a, v)));
    for (std::int32_t a = 1; a <= nf; ++a)
      if (std::fabs(vectors(a, v)) >= 0.1 * largest) involved[static_cast<std::size_t>(a)] = true;
  }
  std::vector<std::int32_t> rows;
  for (std::int32_t a = 1; a <= nf; ++a)
    if (involved[static_cast<std::size_t>(a)]) rows.push_back(free[static_cast<std::size_t>(a - 1)]);
  return rows;
}

}  // namespace

std::vector<std::int32_t> dependent_parameters(base::Mat<double> block, const std::vector<std::int32_t>& free,
                                               std::int32_t nnull) {
  const auto nf = static_cast<std::int32_t>(free.size());
  if (nf < 1 || nnull < 0) return {};
  std::vector<double> eig;
  if (!symmetric_eigen(block, eig)) return {};
  if (nnull == 0) {
    // As many as there are eigenvalues that are zero to rounding.
    const double top = std::max(std::fabs(eig.front()), std::fabs(eig.back()));
    for (std::int32_t a = 0; a < nf && std::fabs(eig[static_cast<std::size_t>(a)]) <= 1e-8 * top; ++a) ++nnull;
    if (nnull == 0) return {};
  }
  return involved_rows(block, free, nnull);
}

std::vector<std::int32_t> CorrelationForm::dependent() const {
  if (!valid || nnull < 1) return {};
  return involved_rows(vectors, rows, nnull);
}

CorrelationForm correlation_form(const base::Vec<double>& h, std::int32_t n, const std::vector<std::int32_t>& rows) {
  CorrelationForm f;
  f.rows = rows;
  const auto nf = static_cast<std::int32_t>(rows.size());
  if (nf < 1) {
    f.valid = true;
    return f;
  }
  auto at = [&](std::int32_t a, std::int32_t b) {
    return h(ihmssf(rows[static_cast<std::size_t>(a - 1)], rows[static_cast<std::size_t>(b - 1)], n));
  };
  f.scale.resize(static_cast<std::size_t>(nf));
  for (std::int32_t a = 1; a <= nf; ++a) {
    const double d = at(a, a);
    if (!(d > 0.0) || !std::isfinite(d)) return f;
    f.scale[static_cast<std::size_t>(a - 1)] = 1.0 / std::sqrt(d);
  }
  f.vectors = base::Mat<double>(nf, nf, "information correlation form");
  for (std::int32_t b = 1; b <= nf; ++b)
    for (std::int32_t a = 1; a <= nf; ++a) {
      const double x =
          a == b ? 1.0 : at(a, b) * f.scale[static_cast<std::size_t>(a - 1)] * f.scale[static_cast<std::size_t>(b - 1)];
      if (!std::isfinite(x)) return f;
      f.vectors(a, b) = x;
    }
  if (!symmetric_eigen(f.vectors, f.eig)) return f;
  f.valid = true;
  for (const double e : f.eig) {
    if (e <= -null_information) f.indefinite = true;
    if (e < null_information) ++f.nnull;
  }
  return f;
}

std::string inseparable_line(const std::string& names) {
  return "the data cannot tell these parameters apart (a combination of them has no information): " + names;
}


Inseparable approx_svars() {
  options.serrors = false;
  derivs.hess2.fill(0.0);
  std::int32_t total = 0;
  (void)matrix_starts(total);
  if (total != estimates.nsigs) {
    say_failed("the covariance matrices hold " + std::to_string(total) + " components, the parameter counts " +
               std::to_string(estimates.nsigs));
    return {};
  }
  // A matrix estimated at lower rank (rows of its factor held at zero)
  // takes the road of a reduced-rank analysis: its rows at zero stay
  // there, and the sampling covariances are those of the matrices at that
  // rank, from the information on the parameters (AvInfoParms under
  // --readai as well: that on the components is of the matrices of full
  // rank).
  const bool lower_rank = any_parameter_at_zero();
  // (A penalty the factor form takes by the factors' elements, at a point
  // of full rank: the information of its components, as the canonical
  // decomposition's road gives it.)
  const bool components = given_point_in_factor_form() && penalty_carried_in_factor_form() && !options.readaipars;
  return (options.principal && !components) || lower_rank ? parameter_scale() : covariance_scale();
}

void set_lin_funcs(base::Mat<double>& linfun) {
  const std::int32_t krand = numbers.krand, nq = numbers.nq, nsigs = estimates.nsigs, nsigz = estimates.nsigz;
  linfun.fill(0.0);
  derivs.cov2vec.fill(0);
  // Components: unit rows (none for the residual of a random regression).
  for (std::int32_t m : matrices_in_parameter_order()) {
    const std::int32_t q = model.kkfit(m);
    for (std::int32_t s = 1; s <= steps_of(m); ++s)
      for (std::int32_t i = 1; i <= q; ++i)
        for (std::int32_t j = i; j <= q; ++j) {
          const std::int32_t c = component_number(m, s, i, j);
          if (c < 1) continue;
          if (rr_residual(m)) continue;
          linfun(c, c) = 1.0;
          derivs.cov2vec(i, j, m) = derivs.cov2vec(j, i, m) = c;
        }
  }
  const std::string code = model.bnalysis.substr(0, 3);
  if (code == "UNI" || code == "MUV") {
    auto P = [&](std::int32_t s, std::int32_t t) { return derivs.cov2vec(s, t, krand + 1); };
    for (std::int32_t i = 1; i <= nq; ++i)
      for (std::int32_t j = i; j <= nq; ++j)
        derivs.cov2vec(i, j, krand + 1) = derivs.cov2vec(j, i, krand + 1) = nsigs + ihmssf(i, j, nq);
    for (std::int32_t i = 1; i <= model.kkfit(0); ++i)
      for (std::int32_t j = i; j <= model.kkfit(0); ++j) {
        const std::int32_t r = derivs.cov2vec(i, j, 0);
        if (r >= 1 && i <= nq && j <= nq) linfun(P(i, j), r) = 1.0;
      }
    for (std::int32_t r = 1; r <= krand; ++r) {
      // Penalised-spline effects and explicit genetic groups stay out of
      // the phenotypic covariances, as in their values.
      if (out_of_phenotype(r)) continue;
      auto trait = [&](std::int32_t i) { return model.kqrun(i, r); };
      auto enter = [&](std::int32_t s, std::int32_t t, std::int32_t i, std::int32_t j, double w) {
        const std::int32_t c = derivs.cov2vec(i, j, r);
        if (s < 1 || t < 1 || s > nq || t > nq || c < 1) return;
        linfun(P(s, t), c) = w;
      };
      if (model.ksigam(r) == 0) {
        for (std::int32_t i = 1; i <= model.kkfit(r); ++i) {
          if (is_peq(r) && i > numbers.nq_repeats) continue;
          for (std::int32_t j = i; j <= model.kkfit(r); ++j) {
            if (diag_of(r) && j != i) continue;
            enter(trait(i), trait(j), i, j, 1.0);
          }
        }
      } else {
        const std::int32_t n = model.nnq(r), m2 = model.nnq2(r);
        for (std::int32_t i = 1; i <= n; ++i) {
          for (std::int32_t j = i; j <= n; ++j) enter(trait(i), trait(j), i, j, 1.0);
          for (std::int32_t j = 1; j <= m2; ++j)
            enter(trait(i), trait(n + j), i, n + j, trait(i) == trait(n + j) ? 1.0 : 0.5);
        }
        for (std::int32_t i = 1; i <= m2; ++i)
          for (std::int32_t j = i; j <= m2; ++j) enter(trait(n + i), trait(n + j), n + i, n + j, 1.0);
      }
    }
  }
  // The SE+ functions.
  for (std::int32_t k = 1; k <= usrdefcovs.naddsigs; ++k) {
    const std::int32_t f = nsigz - usrdefcovs.naddsigs + k;
    for (std::int32_t j = 1; j <= usrdefcovs.icovadd(0, k); ++j) {
      const std::int32_t c = usrdefcovs.icovadd(j, k);
      if (c < 1 || c > nsigz) {
        std::cout << base::list_line(" invalid no. in definition of add. cov");
        throw ProgrammedStop("Linear function \"" + std::string(base::trim_right(usrdefcovs.addcovname(k))) +
                             "\" names position " + std::to_string(c) + ", outside 1 to " + std::to_string(nsigz));
      }
      linfun(f, c) += usrdefcovs.fcovadd(j, k);
    }
  }
}

void calc_add_svars(const base::Mat<double>& linfun) {
  const std::int32_t nsigs = estimates.nsigs, nsigz = estimates.nsigz;
  auto& h = derivs.hess2;
  std::vector<std::int32_t> nzf;
  for (std::int32_t f = nsigs + 1; f <= nsigz; ++f) {
    nzf.clear();
    bool failed = false;
    for (std::int32_t c = 1; c <= nsigz; ++c)
      if (linfun(f, c) != 0.0) {
        nzf.push_back(c);
        if (h(c, c) < 0.0 && c != f) failed = true;
      }
    for (std::int32_t g = 1; g <= f; ++g) {
      double s = 0.0;
      for (std::int32_t c : nzf)
        for (std::int32_t d = 1; d <= nsigz; ++d)
          if (linfun(g, d) != 0.0) s += linfun(f, c) * linfun(g, d) * h(d, c);
      h(g, f) = h(f, g) = s;
    }
    if (failed) {
      for (std::int32_t g = 1; g < f; ++g) h(g, f) = h(f, g) = 0.0;
      h(f, f) = failed_variance;
    }
  }
}

void refuse_information_under_sire_dam_weights(const std::string& run) {
  if (!options.weighted || weightedanal.weigh_type != "sirdam") return;
  const std::string covs(base::trim_right(filenames.aicovsfile)), pars(base::trim_right(filenames.aiparsfile));
  const bool have_covs = std::filesystem::exists(covs), have_pars = std::filesystem::exists(pars);
  if (have_covs && have_pars) return;
  const std::string missing = !have_covs && !have_pars ? "neither is there" : "\"" + (have_covs ? pars : covs) + "\" is missing";
  MessageBuffer& errl = errorlines.errl;
  errl.put(1, "Run option \"" + run + "\" needs the information at the estimates, \"" + covs + "\" and \"" + pars +
                  "\", which an estimation of \"" + std::string(base::trim_right(filenames.parfile)) +
                  "\" writes: " + missing);
  errl.put(2, "... under sire-dam weights (WEIGHT ... SD-M) Powell's search and the simplex write them where Newton steps "
              "on differences of log L confirm the end of the search; an estimation that ended unconverged, was given "
              "a limit for small pivots (--pivot) or ran with an earlier version wrote none");
  errl.put(3, "... continue the estimation from the best point (--powell -c or --simplex -c), then run \"" + run +
                  "\" again; \"--best\" without \"" + run + "\" gives the results of the best point, without sampling errors");
  write_errlines(1, 3, true);
  throw ProgrammedStop("no information under sire-dam weights");  // not reached
}

}  // namespace tarsil::approxai

namespace tarsil {

approxai::Inseparable approxai_covs() {
  const std::int32_t nsigz = std::max(estimates.nsigz, 0);
  const std::int32_t mfit = std::max(numbers.mfit, 1);
  derivs.hess2.allocate(nsigz, nsigz);
  base::Mat<double> linfun(nsigz, nsigz, "linfun");
  derivs.cov2vec.allocate({1, 1, 0}, {mfit, mfit, numbers.krand + 1});
  approxai::Inseparable found = approxai::approx_svars();
  if (!options.serrors) return found;
  // The sampling covariances of the components in the units of the traits,
  // and from them those of the sums and functions of components.
  const std::vector<double> unit = approxai::component_units();
  for (std::int32_t i = 1; i <= estimates.nsigs; ++i)
    for (std::int32_t j = 1; j <= estimates.nsigs; ++j)
      if (derivs.hess2(i, j) != approxai::failed_variance || i != j)
        derivs.hess2(i, j) *= unit[static_cast<std::size_t>(i)] * unit[static_cast<std::size_t>(j)];
  approxai::set_lin_funcs(linfun);
  approxai::calc_add_svars(linfun);
  return found;
}

}  // namespace tarsil
