// Derivative design rows of random-regression records for a parameter of a
// reduced-rank random effect. A record at control-variable level m has the
// coefficient z_j = sum_k phi(m, k) L(s + k, j) on principal component j
// (L the effect's factor, s the offset of the record's trait among its
// rows), so dz_j/dtheta = sum_k phi(m, k) dL(s + k, j)/dtheta. The rows
// depend on the records' levels and are formed subject by subject.
#include <algorithm>
#include <cstdint>

#include "equations/assembly/mmm_data_rr.h"
#include "estimation/derivatives/derivatives.h"
#include "state/datavecs.h"
#include "state/ddvecs.h"
#include "state/model.h"
#include "state/numbers.h"
#include "state/phimat.h"
#include "state/socialeffects.h"

namespace tarsil {

namespace {

// Columns of ddvecs.d1vec that may hold values from an earlier call, and
// the array they were written in: a call clears only those and the
// current subject's columns.
struct Written {
  const double* data = nullptr;
  std::int64_t rows = 0, cols = 0;
  std::int32_t upto = 0;
};
Written written;

void clear_d1vec(std::int32_t nobs) {
  base::Mat<double>& d1 = ddvecs.d1vec;
  const std::int64_t cols = d1.cols();
  std::int64_t upto = std::min<std::int64_t>(std::max(nobs, 0), cols);
  if (written.data != d1.data() || written.rows != d1.rows() || written.cols != cols)
    upto = cols;  // a new array: nothing is known of its contents
  else
    upto = std::max<std::int64_t>(upto, std::min<std::int64_t>(written.upto, cols));
  if (upto > 0) std::fill(d1.begin(), d1.begin() + d1.rows() * upto, 0.0);
  written = {d1.data(), d1.rows(), cols, static_cast<std::int32_t>(std::min<std::int64_t>(std::max(nobs, 0), cols))};
}

// The positions of the effect at place jrand of trait iq's list for
// record iobs: n coefficients from row s + 1 of hh, basis matrix jmeta at
// level m.
// A social effect's coefficients stand in a block for each other member
// of the record's group, diluted by the group's size.
void add2d1vec_rreg(const base::Mat<double>& hh, std::int32_t iobs, std::int32_t jrand, std::int32_t iq, std::int32_t n,
                    std::int32_t s, std::int32_t m, std::int32_t jmeta, std::int32_t irand) {
  const base::Mat<double>& phi = phimat.phi(jmeta);
  const base::Mat<bool>& llphi = phimat.llphi(jmeta);
  const std::int32_t k0 = ddvecs.kkst(jrand, iq);
  std::int32_t blocks = 1;
  double f = 1.0;
  if (socialeffects.social.allocated() && socialeffects.social(jrand, iq)) {
    const std::int32_t nn = socialeffects.nmates(datavecs.igroup(iobs), iq);
    if (nn <= 1) return;
    blocks = nn - 1;
    f = get_dilution(nn, iq);
  }
  const std::int32_t r = model.krfit(irand);
  for (std::int32_t j = 1; j <= r; ++j) {
    double x = 0.0;
    for (std::int32_t k = 1; k <= n; ++k) {
      if (!llphi(m, k)) continue;
      const double h = hh(s + k, j);
      if (h == 1.0)
        x += phi(m, k);
      else if (h != 0.0)
        x += phi(m, k) * h;
    }
    for (std::int32_t b = 0; b < blocks; ++b) ddvecs.d1vec(k0 + b * r + j, iobs) = x * f;
  }
}

}  // namespace

void get_d1vec_rreg(std::int32_t irand, std::int32_t /*nrow*/, std::int32_t /*ncol*/, const base::Mat<double>& hh) {
  const DatavecsBlock& d = datavecs;
  clear_d1vec(d.nobs);
  const std::int32_t jmeta = model.kkmeta(irand);
  const bool pair = model.ksigam.allocated() && model.ksigam(irand) != 0;
  for (std::int32_t iobs = 1; iobs <= d.nobs; ++iobs) {
    const std::int32_t iq = numbers.nq >= 2 ? d.ynq(iobs) : 1;
    // The rows of a basis matrix are the levels of its own control variable.
    const std::int32_t m = d.imeta(phimat.kkphi(1, jmeta), iobs);
    const std::int32_t jrand = model.kranno(irand, iq);
    if (jrand > 0) {
      std::int32_t n = 0, s = 0;
      if (pair) {
        n = model.kzfit(jrand, iq);
        s = model.add_sigam(jrand, iq);
      } else {
        n = model.ksfit(irand, iq);
        for (std::int32_t t = 1; t < iq; ++t) s += model.ksfit(irand, t);
      }
      if (n > 0) add2d1vec_rreg(hh, iobs, jrand, iq, n, s, m, jmeta, irand);
    }
    // The partner's positions are read whenever the partner is fitted for
    // the record's trait, so they are written then, whatever the first
    // effect holds.
    if (!pair) continue;
    const std::int32_t jrand2 = model.kranno2(irand, iq);
    if (jrand2 > 0)
      add2d1vec_rreg(hh, iobs, jrand2, iq, model.kzfit(jrand2, iq), model.add_sigam(jrand2, iq), m, jmeta, irand);
  }
}

}  // namespace tarsil
