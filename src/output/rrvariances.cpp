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
#include "state/residualvars.h"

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

void rrvariances(const UserCovariances& user) {
  const base::ArrayND<double, 3>& sig = user.sig;
  using namespace rrvars;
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
  const std::int32_t P = krand + 1;
  bool nophen = false;
  auto name_of = [](std::int32_t c) {
    if (c == 0) return std::string("    Residual");
    if (c == numbers.krand + 1) return std::string("  Phenotypic");
    return label(model.krandom(c));
  };
  auto notice = [](std::ostream& out) {
    out << " Variance functions for correlated random effects not implemented \n"
        << "  - ignore any results in this file\n";
  };

  for (std::int32_t iq = 1; iq <= nq; ++iq) {
    const Rows rows = rows_of_trait(iq, one_cv);
    const std::int32_t nrow = std::max(rows.count(), 1);
    Tables var(nrow, krand), se(nrow, krand), vrat(nrow, krand), ser(nrow, krand), cor(nrow, krand), sec(nrow, krand);
    // The level number and value of every control variable of line i, and
    // the heading above them: "Level  Value" with one variable, else for
    // each the level (6 wide) under "Level" and the value (7 wide) under
    // the variable's name (its first 6 characters).
    auto lead = [&](std::int32_t i) {
      std::string t;
      for (std::size_t k = 0; k < rows.cvs.size(); ++k) {
        const std::int32_t l = rows.level[static_cast<std::size_t>(i - 1)][k];
        t += ifield(one_cv ? "(i5)" : "(i6)", l) + ifield("(i7)", levels.mm_codes(l, rows.cvs[k], 1));
      }
      return t;
    };
    std::string lead_head;
    if (one_cv) {
      lead_head = "Level  Value";
    } else {
      for (const std::int32_t v : rows.cvs) {
        std::string n(base::trim_right(model.rrcontrol(v)));
        n = n.substr(0, 6);
        lead_head += " Level" + std::string(7 - n.size(), ' ') + n;
      }
    }
    const std::string lead_blank(lead_head.size(), ' ');
    // Residual variances.
    for (std::int32_t i = 1; i <= rows.count(); ++i) {
      const std::int32_t l = rows.at(i, 0);
      var(i, 0) = user.residual_steps(ihmssf(iq, iq, nq), step_of(l));
      if (serr) {
        const std::int32_t p = residual_position(l, iq, iq);
        se(i, 0) = p >= 1 ? sqrt_or_itself(derivs.hess2(p, p)) : 0.0;
      }
    }
    // Random effects.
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
      for (std::int32_t r = 1; r <= rows.count(); ++r) {
        const std::int32_t i = rows.at(r, irand);
        double xx = 0.0;
        for (std::int32_t j = 1; j <= n; ++j) {
          if (!llphi(i, j, jmeta)) continue;
          xx += phi(i, j, jmeta) * phi(i, j, jmeta) * sig(o + j, o + j, irand);
          for (std::int32_t l = j + 1; l <= n; ++l)
            if (llphi(i, l, jmeta)) xx += 2.0 * phi(i, j, jmeta) * phi(i, l, jmeta) * sig(o + l, o + j, irand);
        }
        var(r, irand) = xx;
        if (serr) se(r, irand) = sqrt_or_itself(approx_rrscovar(irand, irand, i, i, i, i, iq, iq));
      }
    }
    // Sampling covariance of the variances of columns a <= b in line r.
    auto cov_ab = [&](std::int32_t a, std::int32_t b, std::int32_t r) {
      const std::int32_t la = rows.at(r, a), lb = rows.at(r, b);
      return approx_rrscovar(a, b, la, la, lb, lb, iq, iq);
    };
    // Phenotypic variances and ratios.
    if (!nophen) {
      for (std::int32_t i = 1; i <= rows.count(); ++i) {
        double xx = 0.0;
        for (std::int32_t c = 0; c <= krand; ++c) xx += var(i, c);
        var(i, P) = xx;
        if (!(xx > 0.0)) continue;
        for (std::int32_t c = 0; c <= krand; ++c) vrat(i, c) = var(i, c) / xx;
        if (!serr) continue;
        double v = 0.0;
        for (std::int32_t a = 0; a <= krand; ++a)
          for (std::int32_t b = a; b <= krand; ++b) v += (a == b ? 1.0 : 2.0) * cov_ab(a, b, i);
        se(i, P) = sqrt_or_itself(v);
        if (!(se(i, P) > 0.0)) continue;
        for (std::int32_t c = 0; c <= krand; ++c) {
          double cov = 0.0;
          for (std::int32_t a = 0; a <= krand; ++a) cov += a <= c ? cov_ab(a, c, i) : cov_ab(c, a, i);
          ser(i, c) = vratio_se(var(i, c), xx, se(i, c) * se(i, c), cov, se(i, P) * se(i, P));
        }
      }
    }
    if (nq >= 2) {
      vars << "Variance components for trait no." << ifield("(i3)", iq) << "\n";
      ratios << "Variance ratios for trait no." << ifield("(i3)", iq) << "\n";
      cors << "Selected correlations for trait no." << ifield("(i3)", iq) << "\n";
    }
    if (nophen) {
      notice(vars);
      notice(ratios);
      notice(cors);
      continue;
    }
    const std::int32_t mm = rows.count();
    {
      std::string head = lead_head;
      std::string rhead = lead_head;
      for (std::int32_t k = 1; k <= krand; ++k) rhead += std::string(6, ' ') + name_of(k);
      if (serr) {
        for (std::int32_t c = 0; c <= P; ++c) head += std::string(8, ' ') + name_of(c) + "+-se" + (c < P ? "    " : "");
      } else {
        for (std::int32_t c = 0; c <= P; ++c) head += " " + name_of(c);
      }
      vars << head << "\n";
      ratios << rhead << "\n";
      for (std::int32_t i = 1; i <= mm; ++i) {
        const std::string front = lead(i);
        std::string aa = front, rr = front;
        if (serr) {
          for (std::int32_t c = 0; c <= P; ++c)
            aa += "  " + field("(g13.6)", var(i, c)) + (se(i, c) < 0.0 ? std::string(9, ' ') + "fail" : field("(g13.6)", se(i, c)));
          vars << trimmed(aa);
          for (std::int32_t k = 1; k <= krand; ++k)
            rr += "  " + field("(f8.3)", vrat(i, k)) + (ser(i, k) < 0.0 ? std::string(4, ' ') + "fail" : field("(f8.3)", ser(i, k)));
        } else {
          for (std::int32_t c = 0; c <= P; ++c) aa += field("(g13.6)", var(i, c));
          vars << aa << "\n";
          for (std::int32_t k = 1; k <= krand; ++k) rr += "  " + field("(f8.3)", vrat(i, k));
        }
        ratios << trimmed(rr);
      }
    }
    // Correlations at selected lines.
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
    for (const std::int32_t L : sel) {
      cor.clear();
      sec.clear();
      for (std::int32_t p = 1; p <= numbers.nrand(iq); ++p) {
        const std::int32_t k = model.nranno(p, iq);
        if (k == 0) continue;
        const std::int32_t s = model.kkmeta(k);
        const std::int32_t q = model.ksfit(k, iq), o = offset_of(k, iq);
        const double uu = var(L, k);
        if (!(uu > 0.0)) continue;
        const std::int32_t a = rows.at(L, k);
        const double vuu = se(L, k) * se(L, k);
        for (std::int32_t r = 1; r <= mm; ++r) {
          const double zz = var(r, k);
          if (!(zz > 0.0)) continue;
          const std::int32_t i = rows.at(r, k);
          const double xx = rrcovar(a, i, k, s, q, q, o, o, sig);
          cor(r, k) = xx / std::sqrt(uu * zz);
          if (serr && i != a)
            sec(r, k) = correl_se(xx, zz, uu, approx_rrscovar(k, k, a, i, a, i, iq, iq), se(r, k) * se(r, k), vuu,
                                  approx_rrscovar(k, k, a, i, i, i, iq, iq), approx_rrscovar(k, k, a, i, a, a, iq, iq),
                                  approx_rrscovar(k, k, i, i, a, a, iq, iq));
        }
      }
      // The phenotype: the residual enters the line itself only (records
      // at other levels are apart).
      {
        const double uu = var(L, P), vuu = se(L, P) * se(L, P);
        for (std::int32_t r = 1; r <= mm; ++r) {
          double xx = uu, zz = uu;
          if (r != L) {
            zz = var(r, P);
            xx = 0.0;
            for (std::int32_t k = 1; k <= krand; ++k) {
              const std::int32_t qk = model.ksfit(k, iq);
              // Each effect with its own basis set.
              xx += rrcovar(rows.at(L, k), rows.at(r, k), k, model.kkmeta(k), qk, qk, offset_of(k, iq),
                            offset_of(k, iq), sig);
            }
          }
          if (!(uu > 0.0 && zz > 0.0)) continue;
          cor(r, P) = xx / std::sqrt(uu * zz);
          if (!serr || r == L) continue;
          double vxx = 0.0, vxz = 0.0, vxu = 0.0, vzu = 0.0;
          for (std::int32_t k = 0; k <= krand; ++k)
            for (std::int32_t l = 0; l <= krand; ++l) {
              const std::int32_t kL = rows.at(L, k), kr = rows.at(r, k), lL = rows.at(L, l), lr = rows.at(r, l);
              vxx += pair_covar(k, l, kL, kr, lL, lr, iq);
              vxz += pair_covar(k, l, kL, kr, lr, lr, iq);
              vxu += pair_covar(k, l, kL, kr, lL, lL, iq);
              vzu += pair_covar(k, l, kr, kr, lL, lL, iq);
            }
          sec(r, P) = correl_se(xx, zz, uu, vxx, se(r, P) * se(r, P), vuu, vxz, vxu, vzu);
        }
      }
      if (one_cv) {
        cors << (serr ? "Correlations & approximate sampling errors for level no. " : "Correlations for level no.")
             << ifield("(i3)", L) << "  value" << ifield("(i7)", levels.mm_codes(rows.at(L, 0), 1, 1)) << "\n";
      } else {
        std::string h = serr ? "Correlations & approximate sampling errors for" : "Correlations for";
        for (std::size_t k = 0; k < rows.cvs.size(); ++k) {
          const std::int32_t l = rows.level[static_cast<std::size_t>(L - 1)][k];
          h += std::string(k == 0 ? " " : ", ") + std::string(base::trim_right(model.rrcontrol(rows.cvs[k]))) +
               " level no." + ifield("(i3)", l) + "  value" + ifield("(i7)", levels.mm_codes(l, rows.cvs[k], 1));
        }
        cors << h << "\n";
      }
      // One control variable without sampling errors: the columns of the
      // random effects under no heading; else every column named.
      const std::int32_t ncol = one_cv && !serr ? krand : P;
      if (serr) {
        std::string names(12, ' ');
        if (!one_cv) names = lead_blank;
        for (std::int32_t k = 1; k <= ncol; ++k) names += std::string(6, ' ') + name_of(k);
        cors << names << "\n";
      } else if (!one_cv) {
        std::string names = lead_blank;
        for (std::int32_t k = 1; k <= ncol; ++k) names += " " + name_of(k).substr(4);
        cors << names << "\n";
      }
      for (std::int32_t i = 1; i <= mm; ++i) {
        std::string aa = lead(i);
        for (std::int32_t k = 1; k <= ncol; ++k) {
          if (serr)
            aa += "  " + field("(f8.3)", cor(i, k)) + (sec(i, k) < 0.0 ? std::string(4, ' ') + "fail" : field("(f8.3)", sec(i, k)));
          else
            aa += field("(f9.3)", cor(i, k));
        }
        cors << trimmed(aa);
      }
    }
  }
  if (allcov) {
    if (nophen) {
      *allcov << " Calculation of covariances for correlated random effects\n"
              << " is not implemented - ignore this file \n";
    } else {
      RrAllLevels all(*allcov);
      for (std::int32_t irand = 0; irand <= krand; ++irand) all.rrqq(irand, sig, user.residual_steps);
      if (one_cv) all.rrqq(-1, sig, user.residual_steps);
    }
    allcov->commit();
  }
  vars.commit();
  ratios.commit();
  cors.commit();
}

}  // namespace tarsil
