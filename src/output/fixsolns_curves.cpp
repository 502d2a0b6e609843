// The fitted curves of the covariables.
#include "output/fixsolns_curves.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/records.h"
#include "base/text.h"
#include "equations/numbering/equation_nos.h"
#include "equations/recoding/covarvec.h"
#include "equations/recoding/power_basis.h"
#include "equations/recoding/recodedata.h"
#include "input/data/datfile.h"
#include "randreg/bsplines.h"
#include "randreg/legendre.h"
#include "randreg/usrfuncs.h"
#include "state/covmeans.h"
#include "state/datafile.h"
#include "state/levels.h"
#include "state/means.h"
#include "state/model.h"
#include "state/mudmap.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/ssplines.h"
#include "state/usrfuncs.h"
#include "units/covariable_units.h"
#include "units/data_scale.h"

namespace tarsil::fixsolns {

namespace {

// The table of one curve (of one level of a nested covariable): its points
// with the numbers of records nearest each and the sums of their trait
// values. It holds the distinct values while they are at most
// curve_points (or every one, where all are kept), and then the grid of
// curve_points points from low to high.
class CurveTable {
 public:
  CurveTable(double low, double high, bool all) : low_(low), high_(high), all_(all) {}

  void add(double x, double y) {
    if (!grid_) {
      auto& e = distinct_[x];
      e.first += 1;
      e.second += y;
      if (!all_ && distinct_.size() > static_cast<std::size_t>(curve_points)) to_grid();
      return;
    }
    const std::size_t k = cell(x);
    count_[k] += 1;
    sum_[k] += y;
  }

  // The points, ascending, with their counts and the sums of the trait.
  template <class F>
  void each(F&& f) const {
    if (!grid_) {
      for (const auto& [x, e] : distinct_) f(x, e.first, e.second);
      return;
    }
    for (std::size_t k = 0; k < count_.size(); ++k) f(point(k), count_[k], sum_[k]);
  }

 private:
  double point(std::size_t k) const {
    return low_ + (high_ - low_) * static_cast<double>(k) / static_cast<double>(curve_points - 1);
  }
  // The nearest point, a value halfway between two taking the upper (to a
  // share of the step that no unit of the values moves by rounding).
  std::size_t cell(double x) const {
    if (!(high_ > low_)) return 0;
    const double r = (x - low_) / (high_ - low_) * static_cast<double>(curve_points - 1);
    double k = std::floor(r);
    if (r - k >= 0.5 - 1e-9) k += 1.0;
    return static_cast<std::size_t>(std::clamp(k, 0.0, static_cast<double>(curve_points - 1)));
  }
  void to_grid() {
    grid_ = true;
    count_.assign(static_cast<std::size_t>(curve_points), 0);
    sum_.assign(static_cast<std::size_t>(curve_points), 0.0);
    for (const auto& [x, e] : distinct_) {
      count_[cell(x)] += e.first;
      sum_[cell(x)] += e.second;
    }
    distinct_.clear();
  }

  double low_, high_;
  bool all_, grid_ = false;
  std::map<double, std::pair<std::int32_t, double>> distinct_;
  std::vector<std::int32_t> count_;
  std::vector<double> sum_;
};

// The level of the record's nesting effect e of trait t (1 where it is not
// nested; 0 for a code in no list).
std::int32_t level_of(const base::Vec<double>& dvec, std::int32_t t, std::int32_t e) {
  if (e == 0) return 1;
  const std::int32_t code = scan_code(dvec(e > 0 ? mudmap.fx_dcolno(e, t) : mudmap.ex_dcolno(-e, t)));
  return e > 0 ? find_code(code, levels.fx_nlev(e, t), levels.fx_codes.col(e, t))
               : find_code(code, levels.ex_nlev(-e, t), levels.ex_codes.col(-e, t));
}

// One pass over the data file: the records of trait t with their values
// of covariable c into the table of their level.
void gather(std::vector<CurveTable>& tables, std::int32_t c, std::int32_t t, std::int32_t e, base::Vec<double>& dvec,
            std::int32_t mcol) {
  const bool all_traits = options.equal_model && !datafile.renumber_iq;
  rewind_datfile(51);
  std::int32_t jq = 1;
  bool llskip = false, endfil = false;
  for (;;) {
    getrec_dvec(dvec, mcol, 51, datafile.ndatrec, datafile.ndatsub, jq, llskip, endfil);
    if (endfil) break;
    if (llskip) continue;
    if (all_traits || jq == t) {
      const double y = dvec(mudmap.tr_dcolno(t));
      const std::int32_t l = y != static_cast<double>(datafile.missvalue(t)) ? level_of(dvec, t, tables.size() > 1 ? e : 0) : 0;
      if (l >= 1 && l <= static_cast<std::int32_t>(tables.size()))
        tables[static_cast<std::size_t>(l - 1)].add(dvec(mudmap.cv_dcolno(c, t)), y);
    }
    if (options.nreconly && datafile.ndatsub >= datafile.nr_only) break;
  }
}

// The regression of covariable c of trait t at x for level r with its
// coefficients, in the unit of the trait.
double regression_at(std::int32_t c, std::int32_t t, std::int32_t r, const CurveLevel& level, double x) {
  const std::string& type = mudmap.cv_type(c, t);
  const std::int32_t n0 = model.nreg0(c, t), n1 = std::abs(model.nreg(c, t)), m = n1 - n0 + 1;
  std::vector<double> f(static_cast<std::size_t>(std::max(m, 0)), 0.0);
  const std::vector<double>* b = &level.coefficient;
  if (type == "POL") {
    if (const PowerBasis* basis = power_basis_of(c, t)) {
      // Through the polynomials the equations hold, in standard units.
      basis_values(*basis, standardised_value(c, t, x, r), f);
      b = &level.equation;
      double y = 0.0;
      for (std::size_t k = 0; k < f.size(); ++k) y += (*b)[k] * f[k];
      return y * trait_unit(t);
    }
    // The powers of the deviation from the mean (of the level) as the user
    // reads their coefficients.
    const double d = x - (within_levels(c, t) ? covmeans.cnest_xbar(r, c, t) : means.cv_xbar(c, t));
    double p = n0 == 0 ? 1.0 : d;
    for (double& v : f) {
      v = p;
      p *= d;
    }
  } else if (type == "LEG") {
    const double xmin = means.cv_min(c, t), xmax = means.cv_max(c, t);
    base::Vec<double> leg(n1 + 1, "curve legendre");
    legendre_pols(std::min(2.0 / (xmax - xmin) * (x - xmin) - 1.0, 1.0), n1 + 1, leg);
    for (std::int32_t k = n0; k <= n1; ++k) f[static_cast<std::size_t>(k - n0)] = leg(k + 1);
  } else if (type == "BSP") {
    const std::int32_t s = ssplines.bsplno(c, t);
    const std::vector<double> v = bsplines::basis_values(ssplines.knots[static_cast<std::size_t>(s - 1)], ssplines.bspldeg(s), x);
    for (std::int32_t k = n0; k <= n1; ++k) f[static_cast<std::size_t>(k - n0)] = v[static_cast<std::size_t>(k)];
  } else if (type == "USR") {
    const std::int32_t s = usrfuncs.usrfno(c, t), row = usrf_row(x, c, t);
    for (std::int32_t k = std::max(n0, 1); k <= n1; ++k) f[static_cast<std::size_t>(k - n0)] = usrfuncs.usrfmat(k, row, s);
  }
  double y = 0.0;
  for (std::size_t k = 0; k < f.size() && k < b->size(); ++k) y += (*b)[k] * f[k];
  return y;
}

std::string curve_name(std::int32_t c, std::int32_t t) {
  // The name is sized to the names, so that two covariables never share a
  // file because a field was cut.
  std::string name = "Curve_";
  name += base::trim_right(model.covar(c, t));
  if (numbers.nq >= 2) {
    name += '_';
    name += base::trim_right(model.trait(t));
  }
  return name + ".dat";
}

}  // namespace

void write_covariable_curve(std::int32_t c, std::int32_t t, std::int32_t e, const std::vector<CurveLevel>& levels,
                            base::Vec<double>& dvec, std::int32_t mcol) {
  const std::string& type = mudmap.cv_type(c, t);
  const auto nlev = static_cast<std::int32_t>(levels.size());
  const bool nested = nlev > 1;
  base::TextOutFile curve(curve_name(c, t));
  if (nested && type != "POL") {
    // A nested curve of another kind is not tabulated: its coefficients.
    for (std::int32_t r = 1; r <= nlev; ++r) {
      const std::int32_t code = e > 0 ? tarsil::levels.fx_codes(r, e, t) : tarsil::levels.ex_codes(r, -e, t);
      curve << base::format_of("(a,i5,a,i10)")("Nested curve no. =", r, "  Code", code);
      curve << base::list_line("Mean covariable    =", covmeans.cnest_xbar(r, c, t));
      curve << base::list_line("Mean trait value   =", covmeans.cnest_ybar(r, c, t));
      std::vector<base::FmtArg> items;
      items.emplace_back("Regression coeff.s =");
      for (const double b : levels[static_cast<std::size_t>(r - 1)].coefficient) items.emplace_back(b);
      curve << base::list_directed(items);
      curve << base::list_line(" Writing out of curve for nested covariable disabled");
    }
    curve.commit();
    return;
  }
  // The tables of the levels over their ranges.
  std::vector<CurveTable> tables;
  for (std::int32_t r = 1; r <= nlev; ++r) {
    const double low = nested ? covmeans.cnest_xmin(r, c, t) : means.cv_min(c, t);
    const double high = nested ? covmeans.cnest_xmax(r, c, t) : means.cv_max(c, t);
    tables.emplace_back(low, high, type == "USR");
  }
  gather(tables, c, t, e, dvec, mcol);
  for (std::int32_t r = 1; r <= nlev; ++r) {
    const double mean = !options.ycenter ? 0.0 : nested ? covmeans.cnest_ybar(r, c, t) : means.tr_xbar(t);
    const std::int32_t code = !nested ? 0 : e > 0 ? tarsil::levels.fx_codes(r, e, t) : tarsil::levels.ex_codes(r, -e, t);
    tables[static_cast<std::size_t>(r - 1)].each([&](double x, std::int32_t n, double sum) {
      const double y = mean + regression_at(c, t, r, levels[static_cast<std::size_t>(r - 1)], x);
      const double raw = n > 0 ? sum / n : 0.0;
      // A blank before the raw mean, which fills its field when negative.
      if (nested)
        curve << base::format_of("(i12,g16.8,g20.8,i8,1x,g13.6)")(code, x, y, n, raw);
      else
        curve << base::format_of("(g16.8,g20.8,i8,1x,g13.6)")(x, y, n, raw);
    });
  }
  curve.commit();
}

}  // namespace tarsil::fixsolns
