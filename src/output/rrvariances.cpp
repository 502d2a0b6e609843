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

double phi(std::int32_t a, std::int32_t i, std::int32_t m) { return phimat.phi(m)(a, i); }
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

void rrvariances(const base::ArrayND<double, 3>& sig) {
  using namespace rrvars;
  const std::int32_t krand = numbers.krand, nq = numbers.nq;
  if (!(model.rr_resteps > 1 || options.socialint || krand >= 1)) return;
  const bool one_cv = numbers.mmeta == 1;
  base::TextOutFile vars(filenames.rrvarsfile);
  std::unique_ptr<base::TextOutFile> ratios;
  if (one_cv) ratios = std::make_unique<base::TextOutFile>(filenames.rrratiosfile);
  base::TextOutFile cors(filenames.rrcorrelfile);
  std::unique_ptr<base::TextOutFile> allcov;
  if (options.rrcor_all) allcov = std::make_unique<base::TextOutFile>(filenames.rrcorallfile);
  if (nq >= 2 && options.principal) options.serrors = false;
  const bool serr = options.serrors && derivs.hess2.allocated() && derivs.cov2vec.allocated();
  const std::int32_t maxlev = std::max(levels.mm_maxlev, 1);
  Tables var(maxlev, krand), se(maxlev, krand), vrat(maxlev, krand), ser(maxlev, krand), cor(maxlev, krand),
      sec(maxlev, krand);
  const std::int32_t P = krand + 1;
  bool nophen = false;
  auto level_value = [](std::int32_t i) { return levels.mm_codes(i, 1, 1); };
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
    var.clear();
    se.clear();
    vrat.clear();
    ser.clear();
    // Residual variances.
    for (std::int32_t i = 1; i <= levels.mm_nlev(model.kkmeta(0), 1); ++i) {
      const std::int32_t s = step_of(i);
      var(i, 0) = residualvars.eevec(ihmssf(iq, iq, nq), s);
      if (serr) {
        const std::int32_t p = residual_position(i, iq, iq);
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
      const std::int32_t kk = phimat.kkphi(1, jmeta);
      const std::int32_t n = model.ksfit(irand, iq), o = offset_of(irand, iq);
      for (std::int32_t i = 1; i <= levels.mm_nlev(kk, 1); ++i) {
        double xx = 0.0;
        for (std::int32_t j = 1; j <= n; ++j) {
          if (!llphi(i, j, jmeta)) continue;
          xx += phi(i, j, jmeta) * phi(i, j, jmeta) * sig(o + j, o + j, irand);
          for (std::int32_t l = j + 1; l <= n; ++l)
            if (llphi(i, l, jmeta)) xx += 2.0 * phi(i, j, jmeta) * phi(i, l, jmeta) * sig(o + l, o + j, irand);
        }
        var(i, irand) = xx;
        if (serr) se(i, irand) = sqrt_or_itself(approx_rrscovar(irand, irand, i, i, i, i, iq, iq));
      }
    }
    // Phenotypic variances and ratios.
    if (one_cv && !nophen) {
      for (std::int32_t i = 1; i <= levels.mm_nlev(1, 1); ++i) {
        double xx = 0.0;
        for (std::int32_t c = 0; c <= krand; ++c) xx += var(i, c);
        var(i, P) = xx;
        if (!(xx > 0.0)) continue;
        for (std::int32_t c = 0; c <= krand; ++c) vrat(i, c) = var(i, c) / xx;
        if (!serr) continue;
        double v = 0.0;
        for (std::int32_t a = 0; a <= krand; ++a)
          for (std::int32_t b = a; b <= krand; ++b)
            v += (a == b ? 1.0 : 2.0) * approx_rrscovar(a, b, i, i, i, i, iq, iq);
        se(i, P) = sqrt_or_itself(v);
        if (!(se(i, P) > 0.0)) continue;
        for (std::int32_t c = 0; c <= krand; ++c) {
          double cov = 0.0;
          for (std::int32_t a = 0; a <= krand; ++a)
            cov += a <= c ? approx_rrscovar(a, c, i, i, i, i, iq, iq) : approx_rrscovar(c, a, i, i, i, i, iq, iq);
          ser(i, c) = vratio_se(var(i, c), xx, se(i, c) * se(i, c), cov, se(i, P) * se(i, P));
        }
      }
    }
    if (nq >= 2) {
      vars << "Variance components for trait no." << ifield("(i3)", iq) << "\n";
      if (ratios) *ratios << "Variance ratios for trait no." << ifield("(i3)", iq) << "\n";
      cors << "Selected correlations for trait no." << ifield("(i3)", iq) << "\n";
    }
    if (nophen) {
      notice(vars);
      if (ratios) notice(*ratios);
      notice(cors);
      continue;
    }
    std::int32_t mm = 0;
    if (one_cv) {
      const std::int32_t nlev = levels.mm_nlev(1, 1);
      std::string head = "Level  Value";
      if (serr) {
        for (std::int32_t c = 0; c <= P; ++c) head += std::string(8, ' ') + name_of(c) + "+-se" + (c < P ? "    " : "");
        std::string rhead = "Level  Value";
        for (std::int32_t k = 1; k <= krand; ++k) rhead += std::string(6, ' ') + name_of(k);
        vars << head << "\n";
        *ratios << rhead << "\n";
      } else {
        for (std::int32_t c = 0; c <= P; ++c) head += " " + name_of(c);
        vars << head << "\n";
      }
      for (std::int32_t i = 1; i <= nlev; ++i) {
        const std::string lead = ifield("(i5)", i) + ifield("(i7)", level_value(i));
        if (serr) {
          std::string aa = lead;
          for (std::int32_t c = 0; c <= P; ++c)
            aa += "  " + field("(g13.6)", var(i, c)) + (se(i, c) < 0.0 ? std::string(9, ' ') + "fail" : field("(g13.6)", se(i, c)));
          vars << trimmed(aa);
          std::string rr = lead;
          for (std::int32_t k = 1; k <= krand; ++k)
            rr += "  " + field("(f8.3)", vrat(i, k)) + (ser(i, k) < 0.0 ? std::string(4, ' ') + "fail" : field("(f8.3)", ser(i, k)));
          *ratios << trimmed(rr);
        } else {
          std::string aa = lead;
          for (std::int32_t c = 0; c <= P; ++c) aa += field("(g13.6)", var(i, c));
          vars << aa << "\n";
        }
      }
      mm = nlev;
    } else {
      for (std::int32_t i = 1; i <= levels.mm_maxlev; ++i) {
        bool any = false;
        double sum = 0.0;
        for (std::int32_t c = 0; c <= P; ++c) {
          if (var(i, c) > 0.0) any = true;
          sum += var(i, c);
        }
        if (!any) continue;
        std::string aa = ifield("(i5)", i);
        for (std::int32_t c = 0; c <= krand; ++c) aa += field("(g13.6)", var(i, c));
        aa += field("(g13.6)", sum);
        if (serr)
          for (std::int32_t c = 0; c <= krand; ++c) aa += field("(g13.6)", se(i, c));
        vars << aa << "\n";
        mm = i;
      }
    }
    // Correlations at selected levels.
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
        const std::int32_t s = model.kkmeta(k), n = levels.mm_nlev(phimat.kkphi(1, s), 1);
        const std::int32_t q = model.ksfit(k, iq), o = offset_of(k, iq);
        const double uu = var(L, k);
        if (!(uu > 0.0)) continue;
        const double vuu = se(L, k) * se(L, k);
        for (std::int32_t i = 1; i <= n; ++i) {
          const double zz = var(i, k);
          if (!(zz > 0.0)) continue;
          const double xx = rrcovar(L, i, k, s, q, q, o, o, sig);
          cor(i, k) = xx / std::sqrt(uu * zz);
          if (serr && i != L)
            sec(i, k) = correl_se(xx, zz, uu, approx_rrscovar(k, k, L, i, L, i, iq, iq), se(i, k) * se(i, k), vuu,
                                  approx_rrscovar(k, k, L, i, i, i, iq, iq), approx_rrscovar(k, k, L, i, L, L, iq, iq),
                                  approx_rrscovar(k, k, i, i, L, L, iq, iq));
        }
      }
      if (one_cv) {
        const double uu = var(L, P), vuu = se(L, P) * se(L, P);
        for (std::int32_t i = 1; i <= levels.mm_nlev(1, 1); ++i) {
          double xx = uu, zz = uu;
          if (i != L) {
            zz = var(i, P);
            xx = 0.0;
            for (std::int32_t k = 1; k <= krand; ++k) {
              const std::int32_t qk = model.ksfit(k, iq);
              // Each effect with its own basis set.
              xx += rrcovar(L, i, k, model.kkmeta(k), qk, qk, offset_of(k, iq), offset_of(k, iq), sig);
            }
          }
          if (!(uu > 0.0 && zz > 0.0)) continue;
          cor(i, P) = xx / std::sqrt(uu * zz);
          if (!serr || i == L) continue;
          double vxx = 0.0, vxz = 0.0, vxu = 0.0, vzu = 0.0;
          for (std::int32_t k = 0; k <= krand; ++k)
            for (std::int32_t l = 0; l <= krand; ++l) {
              vxx += pair_covar(k, l, L, i, L, i, iq);
              vxz += pair_covar(k, l, L, i, i, i, iq);
              vxu += pair_covar(k, l, L, i, L, L, iq);
              vzu += pair_covar(k, l, i, i, L, L, iq);
            }
          sec(i, P) = correl_se(xx, zz, uu, vxx, se(i, P) * se(i, P), vuu, vxz, vxu, vzu);
        }
      }
      const std::int32_t ncol = one_cv && serr ? P : krand;
      if (one_cv)
        cors << (serr ? "Correlations & approximate sampling errors for level no. " : "Correlations for level no.")
             << ifield("(i3)", L) << "  value" << ifield("(i7)", level_value(L)) << "\n";
      else
        cors << (serr ? "Correlations & approximate sampling errors for " : "Correlations for ") << ifield("(i3)", L)
             << "\n";
      if (serr) {
        std::string names(12, ' ');
        for (std::int32_t k = 1; k <= ncol; ++k) names += std::string(6, ' ') + name_of(k);
        cors << names << "\n";
      }
      const std::int32_t rows = one_cv ? levels.mm_nlev(1, 1) : levels.mm_maxlev;
      for (std::int32_t i = 1; i <= rows; ++i) {
        if (!one_cv) {
          bool any = false;
          for (std::int32_t c = 0; c <= P; ++c) any = any || var(i, c) > 0.0;
          if (!any) continue;
        }
        std::string aa = one_cv ? ifield("(i5)", i) + ifield("(i7)", level_value(i)) : std::string(7, ' ') + ifield("(i5)", i);
        if (!one_cv && !serr) aa = ifield("(i5)", i);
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
      for (std::int32_t irand = 0; irand <= krand; ++irand) all.rrqq(irand, sig);
      if (one_cv) all.rrqq(-1, sig);
    }
    allcov->commit();
  }
  vars.commit();
  if (ratios) ratios->commit();
  cors.commit();
}

}  // namespace tarsil
