// Variances of random-regression effects along the control variable (the
// quadratic forms phi' K phi of the basis values at each level in the
// coefficient covariance matrices), residual and phenotypic variances,
// their ratios and the correlations between levels, with approximate
// sampling errors by the delta method from derivs.hess2.
#include "output/rrvariances.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/records.h"
#include "base/stops.h"
#include "base/text.h"
#include "linalg/qjroutines.h"
#include "output/approxai_covs.h"
#include "output/covmat_report.h"
#include "services/trzroutines.h"
#include "state/derivs.h"
#include "state/errorlines.h"
#include "state/filenames.h"
#include "state/levels.h"
#include "state/model.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/phimat.h"

namespace tarsil {

namespace rrvars {

// A number in a fixed field, without the record's end.
std::string field(const char* fmt, double x) {
  std::string s = base::format_of(fmt)(x);
  if (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}
std::string ifield(const char* fmt, std::int32_t x) {
  std::string s = base::format_of(fmt)(x);
  if (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}
std::string label(const std::string& name) {
  std::string s = name.substr(0, std::min<std::size_t>(12, name.size()));
  s.resize(12, ' ');
  return s;
}
std::string trimmed(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s + "\n";
}

std::int32_t step_of(std::int32_t level) {
  const std::string code = model.rr_resvar.substr(0, 3);
  return (code == "HET" || code == "IND") ? model.me_runno(level) : 1;
}

// Offset of trait q's coefficients in the matrix of effect k.
std::int32_t offset_of(std::int32_t k, std::int32_t q) {
  std::int32_t o = 0;
  for (std::int32_t t = 1; t < q; ++t) o += model.ksfit(k, t);
  return o;
}

// The basis value in the user's terms, as the matrices in the traits' units
// take it: the analysis holds a basis that carries a unit over it.
double phi(std::int32_t a, std::int32_t i, std::int32_t m) {
  const double f = phimat.function_unit.allocated() && i <= phimat.function_unit.rows() ? phimat.function_unit(i, m) : 1.0;
  return phimat.unit.allocated() ? phimat.phi(m)(a, i) * phimat.unit(m) * f : phimat.phi(m)(a, i) * f;
}
bool llphi(std::int32_t a, std::int32_t i, std::int32_t m) { return phimat.llphi(m)(a, i); }

// Position of the residual covariance of traits q, r in the step of a level.
std::int32_t residual_position(std::int32_t level, std::int32_t q, std::int32_t r) {
  return approxai::component_number(0, step_of(level), q, r);
}

}  // namespace rrvars

double rrcovar(std::int32_t a, std::int32_t b, std::int32_t k, std::int32_t set, std::int32_t rows, std::int32_t cols,
               std::int32_t ro, std::int32_t co, const base::ArrayND<double, 3>& sig) {
  double s = 0.0;
  for (std::int32_t j = 1; j <= rows; ++j)
    for (std::int32_t m = 1; m <= cols; ++m) s += rrvars::phi(a, j, set) * rrvars::phi(b, m, set) * sig(ro + j, co + m, k);
  return s;
}

double approx_rrscovar(std::int32_t irand, std::int32_t jrand, std::int32_t ilev1, std::int32_t ilev2,
                       std::int32_t jlev1, std::int32_t jlev2, std::int32_t iq, std::int32_t jq) {
  using namespace rrvars;
  const auto& h = derivs.hess2;
  double xx = 0.0;
  std::int32_t jmeta2 = 0, kfit2 = 0, k12 = 0;
  if (jrand >= 1) {
    jmeta2 = model.kkmeta(jrand);
    kfit2 = model.ksfit(jrand, jq);
    k12 = offset_of(jrand, jq);
  }
  if (irand == 0) {
    if (ilev1 != ilev2) return 0.0;
    const std::int32_t ij = residual_position(ilev1, iq, jq);
    if (ij < 1) return 0.0;
    if (jrand == 0) {
      if (jlev1 != jlev2) return 0.0;
      const std::int32_t kl = residual_position(jlev1, iq, jq);
      return kl < 1 ? 0.0 : h(ij, kl);
    }
    if (jrand < 0) return 0.0;
    for (std::int32_t k = 1; k <= kfit2; ++k) {
      if (!llphi(jlev1, k, jmeta2)) continue;
      for (std::int32_t l = 1; l <= kfit2; ++l) {
        if (!llphi(jlev2, l, jmeta2)) continue;
        const std::int32_t kl = derivs.cov2vec(k12 + k, k12 + l, jrand);
        if (kl > 0) xx += phi(jlev1, k, jmeta2) * phi(jlev2, l, jmeta2) * h(kl, ij);
      }
    }
    return xx;
  }
  if (irand < 1 || jrand < 1) return 0.0;
  const std::int32_t jmeta1 = model.kkmeta(irand), kfit1 = model.ksfit(irand, iq), k11 = offset_of(irand, iq);
  for (std::int32_t i = 1; i <= kfit1; ++i) {
    if (!llphi(ilev1, i, jmeta1)) continue;
    for (std::int32_t j = 1; j <= kfit1; ++j) {
      if (!llphi(ilev2, j, jmeta1)) continue;
      const std::int32_t ij = derivs.cov2vec(k11 + i, k11 + j, irand);
      if (ij == 0) continue;
      for (std::int32_t k = 1; k <= kfit2; ++k) {
        if (!llphi(jlev1, k, jmeta2)) continue;
        const double pp = phi(ilev1, i, jmeta1) * phi(ilev2, j, jmeta1) * phi(jlev1, k, jmeta2);
        for (std::int32_t l = 1; l <= kfit2; ++l) {
          if (!llphi(jlev2, l, jmeta2)) continue;
          const std::int32_t kl = derivs.cov2vec(k12 + k, k12 + l, jrand);
          if (kl > 0) xx += pp * phi(jlev2, l, jmeta2) * h(kl, ij);
        }
      }
    }
  }
  return xx;
}

namespace {

struct Tables {
  std::int32_t rows = 0, cols = 0;  // levels, effects 0..krand+1
  std::vector<double> v;
  explicit Tables(std::int32_t r, std::int32_t k) : rows(r), cols(k + 2), v(static_cast<std::size_t>(r) * (k + 2), 0.0) {}
  double& operator()(std::int32_t i, std::int32_t c) { return v[static_cast<std::size_t>(i - 1) * cols + c]; }
  double operator()(std::int32_t i, std::int32_t c) const { return v[static_cast<std::size_t>(i - 1) * cols + c]; }
  void clear() { std::fill(v.begin(), v.end(), 0.0); }
};

double sqrt_or_itself(double x) { return x > 0.0 ? std::sqrt(x) : x; }

// Sampling covariance of the function of effect k on levels (a1, a2) with
// that of effect l on (b1, b2), the residual always first of its pair.
double pair_covar(std::int32_t k, std::int32_t l, std::int32_t a1, std::int32_t a2, std::int32_t b1, std::int32_t b2,
                  std::int32_t t) {
  if (k >= 1 && l == 0) return approx_rrscovar(0, k, b1, b2, a1, a2, t, t);
  return approx_rrscovar(k, l, a1, a2, b1, b2, t, t);
}

}  // namespace

namespace {

// The lines of the tables: one per level of the control variable, or with
// several control variables one per combination of the levels of those
// that the trait's variances depend on (the random effects' own and the
// one of the residual classes), the first varying slowest.
struct Rows {
  std::vector<std::int32_t> cvs;                 // the control variables, ascending
  std::vector<std::vector<std::int32_t>> level;  // per line: the level of each of cvs
  std::vector<std::int32_t> cv_of;               // per column 0..krand: its control variable (0: none)
  std::int32_t count() const { return static_cast<std::int32_t>(level.size()); }
  // The level that column c stands at in line i (1-based); 1 without a
  // control variable.
  std::int32_t at(std::int32_t i, std::int32_t c) const {
    const std::int32_t v = cv_of[static_cast<std::size_t>(c)];
    for (std::size_t k = 0; k < cvs.size(); ++k)
      if (cvs[k] == v) return level[static_cast<std::size_t>(i - 1)][k];
    return 1;
  }
};

Rows rows_of_trait(std::int32_t iq, bool one_cv) {
  Rows r;
  const std::int32_t krand = numbers.krand;
  r.cv_of.assign(static_cast<std::size_t>(krand) + 1, 0);
  if (one_cv) {
    r.cvs = {1};
    r.cv_of.assign(static_cast<std::size_t>(krand) + 1, 1);
  } else {
    const std::string code = model.rr_resvar.substr(0, 3);
    if ((code == "HET" || code == "IND") && model.kkmeta(0) >= 1) r.cv_of[0] = model.kkmeta(0);
    for (std::int32_t p = 1; p <= numbers.nrand(iq); ++p) {
      const std::int32_t k = model.nranno(p, iq);
      if (k >= 1 && model.kkmeta(k) >= 1) r.cv_of[static_cast<std::size_t>(k)] = phimat.kkphi(1, model.kkmeta(k));
    }
    for (const std::int32_t v : r.cv_of)
      if (v >= 1 && std::find(r.cvs.begin(), r.cvs.end(), v) == r.cvs.end()) r.cvs.push_back(v);
    std::sort(r.cvs.begin(), r.cvs.end());
  }
  std::vector<std::int32_t> l(r.cvs.size(), 1);
  if (r.cvs.empty()) return r;
  for (;;) {
    r.level.push_back(l);
    std::size_t k = r.cvs.size();
    while (k > 0) {
      --k;
      if (l[k] < levels.mm_nlev(r.cvs[k], 1)) {
        ++l[k];
        break;
      }
      l[k] = 1;
      if (k == 0) return r;
    }
  }
}

}  // namespace

namespace rrvars {

// The tables of one trait: per line (one per level, or combination of
// levels, of the control variables) and column (0 the residual, 1..krand
// the random effects, krand + 1 the phenotype) the variances, their ratios
// to the phenotypic variance and the correlations with the line chosen,
// each with its sampling error.
struct TraitTables {
  std::int32_t iq = 0;
  bool one_cv = false;  // one control variable
  bool serr = false;    // with sampling errors
  Rows rows;
  Tables var, se, vrat, ser, cor, sec;
  TraitTables(std::int32_t trait, bool one, bool errors)
      : iq(trait), one_cv(one), serr(errors), rows(rows_of_trait(trait, one)),
        var(nrow(), numbers.krand), se(nrow(), numbers.krand), vrat(nrow(), numbers.krand),
        ser(nrow(), numbers.krand), cor(nrow(), numbers.krand), sec(nrow(), numbers.krand) {}
  std::int32_t nrow() const { return std::max(rows.count(), 1); }
  // The column of the phenotype.
  static std::int32_t phenotype() { return numbers.krand + 1; }
};

std::string column_name(std::int32_t c) {
  if (c == 0) return std::string("    Residual");
  if (c == numbers.krand + 1) return std::string("  Phenotypic");
  return rrvars::label(model.krandom(c));
}

void not_implemented_notice(std::ostream& out) {
  out << " Variance functions for correlated random effects not implemented \n"
      << "  - ignore any results in this file\n";
}

// The level number and value of every control variable of line i: with
// one variable the level 5 wide, else 6 wide, and the value 7 wide.
std::string line_lead(const TraitTables& t, std::int32_t i) {
  std::string lead;
  for (std::size_t k = 0; k < t.rows.cvs.size(); ++k) {
    const std::int32_t l = t.rows.level[static_cast<std::size_t>(i - 1)][k];
    lead += rrvars::ifield(t.one_cv ? "(i5)" : "(i6)", l) + rrvars::ifield("(i7)", levels.mm_codes(l, t.rows.cvs[k], 1));
  }
  return lead;
}

// The heading above the leads: "Level  Value" with one variable, else for
// each the level under "Level" and the value under the variable's name
// (its first 6 characters).
std::string lead_heading(const TraitTables& t) {
  if (t.one_cv) return "Level  Value";
  std::string head;
  for (const std::int32_t v : t.rows.cvs) {
    std::string n(base::trim_right(model.rrcontrol(v)));
    n = n.substr(0, 6);
    head += " Level" + std::string(7 - n.size(), ' ') + n;
  }
  return head;
}

void residual_variances(TraitTables& t, const UserCovariances& user) {
  using namespace rrvars;
  const std::int32_t iq = t.iq, nq = numbers.nq;
  for (std::int32_t i = 1; i <= t.rows.count(); ++i) {
    const std::int32_t l = t.rows.at(i, 0);
    t.var(i, 0) = user.residual_steps(ihmssf(iq, iq, nq), step_of(l));
    if (t.serr) {
      const std::int32_t p = residual_position(l, iq, iq);
      t.se(i, 0) = p >= 1 ? sqrt_or_itself(derivs.hess2(p, p)) : 0.0;
    }
  }
}

// The variances of the random effects of the trait; a correlated random
// effect (none of its own) is skipped, said so, and leaves the run without
// phenotypic variances.
void random_effect_variances(TraitTables& t, const base::ArrayND<double, 3>& sig, bool& nophen) {
  using namespace rrvars;
  const std::int32_t iq = t.iq;
  for (std::int32_t p = 1; p <= numbers.nrand(iq); ++p) {
    const std::int32_t irand = model.nranno(p, iq);
    if (irand == 0) {
      errorlines.errl.put(1, "writing out of var functions for correlated random");
      errorlines.errl.put(2, "effects not implemented - skipping ...");
      write_errlines(1, 2, false);
      nophen = true;
      continue;
    }
    const std::int32_t jmeta = model.kkmeta(irand);
    const std::int32_t n = model.ksfit(irand, iq), o = offset_of(irand, iq);
    for (std::int32_t r = 1; r <= t.rows.count(); ++r) {
      const std::int32_t i = t.rows.at(r, irand);
      double xx = 0.0;
      for (std::int32_t j = 1; j <= n; ++j) {
        if (!llphi(i, j, jmeta)) continue;
        xx += phi(i, j, jmeta) * phi(i, j, jmeta) * sig(o + j, o + j, irand);
        for (std::int32_t l = j + 1; l <= n; ++l)
          if (llphi(i, l, jmeta)) xx += 2.0 * phi(i, j, jmeta) * phi(i, l, jmeta) * sig(o + l, o + j, irand);
      }
      t.var(r, irand) = xx;
      if (t.serr) t.se(r, irand) = sqrt_or_itself(approx_rrscovar(irand, irand, i, i, i, i, iq, iq));
    }
  }
}

// The phenotypic variances (the sums of the columns) and the ratios of the
// columns to them, with their sampling errors.
void phenotypic_variances_and_ratios(TraitTables& t) {
  const std::int32_t krand = numbers.krand, P = TraitTables::phenotype();
  // Sampling covariance of the variances of columns a <= b in line r.
  auto cov_ab = [&](std::int32_t a, std::int32_t b, std::int32_t r) {
    const std::int32_t la = t.rows.at(r, a), lb = t.rows.at(r, b);
    return approx_rrscovar(a, b, la, la, lb, lb, t.iq, t.iq);
  };
  for (std::int32_t i = 1; i <= t.rows.count(); ++i) {
    double xx = 0.0;
    for (std::int32_t c = 0; c <= krand; ++c) xx += t.var(i, c);
    t.var(i, P) = xx;
    if (!(xx > 0.0)) continue;
    for (std::int32_t c = 0; c <= krand; ++c) t.vrat(i, c) = t.var(i, c) / xx;
    if (!t.serr) continue;
    double v = 0.0;
    for (std::int32_t a = 0; a <= krand; ++a)
      for (std::int32_t b = a; b <= krand; ++b) v += (a == b ? 1.0 : 2.0) * cov_ab(a, b, i);
    t.se(i, P) = sqrt_or_itself(v);
    if (!(t.se(i, P) > 0.0)) continue;
    for (std::int32_t c = 0; c <= krand; ++c) {
      double cov = 0.0;
      for (std::int32_t a = 0; a <= krand; ++a) cov += a <= c ? cov_ab(a, c, i) : cov_ab(c, a, i);
      t.ser(i, c) = vratio_se(t.var(i, c), xx, t.se(i, c) * t.se(i, c), cov, t.se(i, P) * t.se(i, P));
    }
  }
}

// The lines of the variances and of the ratios, under their headings.
void write_variances_and_ratios(const TraitTables& t, std::ostream& vars, std::ostream& ratios) {
  using rrvars::field;
  using rrvars::trimmed;
  const std::int32_t krand = numbers.krand, P = TraitTables::phenotype();
  std::string head = lead_heading(t);
  std::string rhead = head;
  for (std::int32_t k = 1; k <= krand; ++k) rhead += std::string(6, ' ') + column_name(k);
  if (t.serr) {
    for (std::int32_t c = 0; c <= P; ++c) head += std::string(8, ' ') + column_name(c) + "+-se" + (c < P ? "    " : "");
  } else {
    for (std::int32_t c = 0; c <= P; ++c) head += " " + column_name(c);
  }
  vars << head << "\n";
  ratios << rhead << "\n";
  for (std::int32_t i = 1; i <= t.rows.count(); ++i) {
    const std::string front = line_lead(t, i);
    std::string aa = front, rr = front;
    if (t.serr) {
      for (std::int32_t c = 0; c <= P; ++c)
        aa += "  " + field("(g13.6)", t.var(i, c)) +
              (t.se(i, c) < 0.0 ? std::string(9, ' ') + "fail" : field("(g13.6)", t.se(i, c)));
      vars << trimmed(aa);
      for (std::int32_t k = 1; k <= krand; ++k)
        rr += "  " + field("(f8.3)", t.vrat(i, k)) +
              (t.ser(i, k) < 0.0 ? std::string(4, ' ') + "fail" : field("(f8.3)", t.ser(i, k)));
    } else {
      for (std::int32_t c = 0; c <= P; ++c) aa += field("(g13.6)", t.var(i, c));
      vars << aa << "\n";
      for (std::int32_t k = 1; k <= krand; ++k) rr += "  " + field("(f8.3)", t.vrat(i, k));
    }
    ratios << trimmed(rr);
  }
}

// The lines whose correlations with every line are written: all of them,
// or of more than 12 (unless all are asked for) the first, the last and
// those at a quarter, a half and three quarters.
std::vector<std::int32_t> selected_lines(std::int32_t mm) {
  std::vector<std::int32_t> sel;
  if (mm > 12 && !options.rrcor_all) {
    sel.push_back(1);
    if (mm / 4 > 1) sel.push_back(mm / 4);
    if (mm / 2 > mm / 4) sel.push_back(mm / 2);
    if ((3 * mm) / 4 > mm / 2) sel.push_back((3 * mm) / 4);
    sel.push_back(mm);
  } else {
    for (std::int32_t i = 1; i <= mm; ++i) sel.push_back(i);
  }
  return sel;
}

// The correlations of each random effect between line L and every line.
void random_effect_correlations(TraitTables& t, std::int32_t L, const base::ArrayND<double, 3>& sig) {
  using rrvars::offset_of;
  const std::int32_t iq = t.iq, mm = t.rows.count();
  for (std::int32_t p = 1; p <= numbers.nrand(iq); ++p) {
    const std::int32_t k = model.nranno(p, iq);
    if (k == 0) continue;
    const std::int32_t s = model.kkmeta(k);
    const std::int32_t q = model.ksfit(k, iq), o = offset_of(k, iq);
    const double uu = t.var(L, k);
    if (!(uu > 0.0)) continue;
    const std::int32_t a = t.rows.at(L, k);
    const double vuu = t.se(L, k) * t.se(L, k);
    for (std::int32_t r = 1; r <= mm; ++r) {
      const double zz = t.var(r, k);
      if (!(zz > 0.0)) continue;
      const std::int32_t i = t.rows.at(r, k);
      const double xx = rrcovar(a, i, k, s, q, q, o, o, sig);
      t.cor(r, k) = xx / std::sqrt(uu * zz);
      if (t.serr && i != a)
        t.sec(r, k) = correl_se(xx, zz, uu, approx_rrscovar(k, k, a, i, a, i, iq, iq), t.se(r, k) * t.se(r, k), vuu,
                                approx_rrscovar(k, k, a, i, i, i, iq, iq), approx_rrscovar(k, k, a, i, a, a, iq, iq),
                                approx_rrscovar(k, k, i, i, a, a, iq, iq));
    }
  }
}

// The phenotypic correlations between line L and every line: the residual
// enters the line itself only (records at other levels are apart).
void phenotypic_correlations(TraitTables& t, std::int32_t L, const base::ArrayND<double, 3>& sig) {
  using rrvars::offset_of;
  const std::int32_t iq = t.iq, krand = numbers.krand, P = TraitTables::phenotype();
  const double uu = t.var(L, P), vuu = t.se(L, P) * t.se(L, P);
  for (std::int32_t r = 1; r <= t.rows.count(); ++r) {
    double xx = uu, zz = uu;
    if (r != L) {
      zz = t.var(r, P);
      xx = 0.0;
      for (std::int32_t k = 1; k <= krand; ++k) {
        const std::int32_t qk = model.ksfit(k, iq);
        // Each effect with its own basis set.
        xx += rrcovar(t.rows.at(L, k), t.rows.at(r, k), k, model.kkmeta(k), qk, qk, offset_of(k, iq), offset_of(k, iq),
                      sig);
      }
    }
    if (!(uu > 0.0 && zz > 0.0)) continue;
    t.cor(r, P) = xx / std::sqrt(uu * zz);
    if (!t.serr || r == L) continue;
    double vxx = 0.0, vxz = 0.0, vxu = 0.0, vzu = 0.0;
    for (std::int32_t k = 0; k <= krand; ++k)
      for (std::int32_t l = 0; l <= krand; ++l) {
        const std::int32_t kL = t.rows.at(L, k), kr = t.rows.at(r, k), lL = t.rows.at(L, l), lr = t.rows.at(r, l);
        vxx += pair_covar(k, l, kL, kr, lL, lr, iq);
        vxz += pair_covar(k, l, kL, kr, lr, lr, iq);
        vxu += pair_covar(k, l, kL, kr, lL, lL, iq);
        vzu += pair_covar(k, l, kr, kr, lL, lL, iq);
      }
    t.sec(r, P) = correl_se(xx, zz, uu, vxx, t.se(r, P) * t.se(r, P), vuu, vxz, vxu, vzu);
  }
}

// The block of correlations with line L: its heading, the names of the
// columns and a line per line.
void write_correlations(const TraitTables& t, std::int32_t L, std::ostream& cors) {
  using rrvars::field;
  using rrvars::ifield;
  const std::int32_t krand = numbers.krand;
  if (t.one_cv) {
    cors << (t.serr ? "Correlations & approximate sampling errors for level no. " : "Correlations for level no.")
         << ifield("(i3)", L) << "  value" << ifield("(i7)", levels.mm_codes(t.rows.at(L, 0), 1, 1)) << "\n";
  } else {
    std::string h = t.serr ? "Correlations & approximate sampling errors for" : "Correlations for";
    for (std::size_t k = 0; k < t.rows.cvs.size(); ++k) {
      const std::int32_t l = t.rows.level[static_cast<std::size_t>(L - 1)][k];
      h += std::string(k == 0 ? " " : ", ") + std::string(base::trim_right(model.rrcontrol(t.rows.cvs[k]))) +
           " level no." + ifield("(i3)", l) + "  value" + ifield("(i7)", levels.mm_codes(l, t.rows.cvs[k], 1));
    }
    cors << h << "\n";
  }
  // One control variable without sampling errors: the columns of the
  // random effects under no heading; else every column named.
  const std::int32_t ncol = t.one_cv && !t.serr ? krand : TraitTables::phenotype();
  const std::string lead_blank(lead_heading(t).size(), ' ');
  if (t.serr) {
    std::string names(12, ' ');
    if (!t.one_cv) names = lead_blank;
    for (std::int32_t k = 1; k <= ncol; ++k) names += std::string(6, ' ') + column_name(k);
    cors << names << "\n";
  } else if (!t.one_cv) {
    std::string names = lead_blank;
    for (std::int32_t k = 1; k <= ncol; ++k) names += " " + column_name(k).substr(4);
    cors << names << "\n";
  }
  for (std::int32_t i = 1; i <= t.rows.count(); ++i) {
    std::string aa = line_lead(t, i);
    for (std::int32_t k = 1; k <= ncol; ++k) {
      if (t.serr)
        aa += "  " + field("(f8.3)", t.cor(i, k)) +
              (t.sec(i, k) < 0.0 ? std::string(4, ' ') + "fail" : field("(f8.3)", t.sec(i, k)));
      else
        aa += field("(f9.3)", t.cor(i, k));
    }
    cors << rrvars::trimmed(aa);
  }
}

// The file of every level's covariances with every other's.
void write_all_levels(base::TextOutFile& allcov, const UserCovariances& user, bool nophen, bool one_cv) {
  if (nophen) {
    allcov << " Calculation of covariances for correlated random effects\n"
           << " is not implemented - ignore this file \n";
  } else {
    RrAllLevels all(allcov);
    for (std::int32_t irand = 0; irand <= numbers.krand; ++irand) all.rrqq(irand, user.sig, user.residual_steps);
    if (one_cv) all.rrqq(-1, user.sig, user.residual_steps);
  }
  allcov.commit();
}

}  // namespace rrvars

void rrvariances(const UserCovariances& user) {
  using namespace rrvars;
  const base::ArrayND<double, 3>& sig = user.sig;
  const std::int32_t krand = numbers.krand, nq = numbers.nq;
  if (!(model.rr_resteps > 1 || options.socialint || krand >= 1)) return;
  const bool one_cv = numbers.mmeta == 1;
  base::TextOutFile vars(filenames.rrvarsfile);
  base::TextOutFile ratios(filenames.rrratiosfile);
  base::TextOutFile cors(filenames.rrcorrelfile);
  std::unique_ptr<base::TextOutFile> allcov;
  if (options.rrcor_all) allcov = std::make_unique<base::TextOutFile>(filenames.rrcorallfile);
  if (nq >= 2 && options.principal) options.serrors = false;
  const bool serr = options.serrors && derivs.hess2.allocated() && derivs.cov2vec.allocated();
  // Once a trait has a correlated random effect, no phenotypic variance is
  // formed for it or any later trait.
  bool nophen = false;

  for (std::int32_t iq = 1; iq <= nq; ++iq) {
    TraitTables t(iq, one_cv, serr);
    residual_variances(t, user);
    random_effect_variances(t, sig, nophen);
    if (!nophen) phenotypic_variances_and_ratios(t);
    if (nq >= 2) {
      vars << "Variance components for trait no." << rrvars::ifield("(i3)", iq) << "\n";
      ratios << "Variance ratios for trait no." << rrvars::ifield("(i3)", iq) << "\n";
      cors << "Selected correlations for trait no." << rrvars::ifield("(i3)", iq) << "\n";
    }
    if (nophen) {
      not_implemented_notice(vars);
      not_implemented_notice(ratios);
      not_implemented_notice(cors);
      continue;
    }
    write_variances_and_ratios(t, vars, ratios);
    for (const std::int32_t L : selected_lines(t.rows.count())) {
      t.cor.clear();
      t.sec.clear();
      random_effect_correlations(t, L, sig);
      phenotypic_correlations(t, L, sig);
      write_correlations(t, L, cors);
    }
  }
  if (allcov) write_all_levels(*allcov, user, nophen, one_cv);
  vars.commit();
  ratios.commit();
  cors.commit();
}

}  // namespace tarsil
