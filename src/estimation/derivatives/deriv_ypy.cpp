// The quadratic part d(y'Py)/d theta of the first derivatives on the
// routes that reduce against an inverse of C: the residual part record
// block by record block, the random-effect part as quadratic forms of the
// effects' solutions with their relationship inverses, and the reduced-rank
// part from the dense derivative matrix.

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <vector>
#include <iostream>
#include <string>

#include "base/records.h"
#include "base/stops.h"
#include "base/team_chunks.h"
#include "base/text.h"
#include "equations/assembly/buildmmm.h"
#include "equations/recoding/recodedata.h"
#include "estimation/derivatives/derivatives.h"
#include "linalg/blas_lapack.h"
#include "services/trzroutines.h"
#include "equations/assembly/mmm_data_rr.h"
#include "equations/assembly/spline_structure.h"
#include "relationships/ginverse.h"
#include "relationships/h22add.h"
#include "relationships/inverse_elements.h"
#include "relationships/nrm_dispatch.h"
#include "relationships/nrmstore.h"
#include "state/datavecs.h"
#include "state/ddvecs.h"
#include "state/densemme.h"
#include "state/derivs.h"
#include "state/filenames.h"
#include "state/levels.h"
#include "state/model.h"
#include "state/mudmap.h"
#include "state/nnrminverse.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/orders.h"
#include "state/pedigreelist.h"
#include "state/randomvars.h"
#include "state/residualvars.h"
#include "state/solutions.h"
#include "state/ssplines.h"
#include "state/sparse.h"
#include "state/weightedanal.h"

namespace tarsil {

namespace der1ypy {

// dG/d theta of effect irn: the second matrix of a canonical pair of
// random regressions has its own derivatives of the shared parameters.
const base::ArrayND<double, 3>& effect_derivatives(std::int32_t irn) {
  return options.canrreg && irn == 2 ? randomvars.td0cc : randomvars.td0;
}

// Subtracts the contribution of one stored element (ii, jj, aa) of the
// relationship inverse of effect irn to tr(dG/d theta_p S), S = G^-1 U'
// A^-1 U G^-1, for every parameter p of the effect; uu holds G^-1 U' (one
// column per level).
void get_aauu(std::int32_t istrt, std::int32_t irn, std::int32_t ii, std::int32_t jj, std::int32_t nr, double aa,
              const base::Mat<double>& uu) {
  const base::ArrayND<double, 3>& td0 = effect_derivatives(irn);
  for (std::int32_t p = istrt + 1; p <= istrt + estimates.nnparm(irn); ++p) {
    double x = 0.0;
    for (std::int32_t j = 1; j <= nr; ++j)
      for (std::int32_t i = 1; i <= nr; ++i) {
        const double t = td0(i, j, p);
        if (t == 0.0) continue;
        double y = ii == jj ? aa * uu(j, ii) * uu(i, ii) : aa * (uu(j, ii) * uu(i, jj) + uu(j, jj) * uu(i, ii));
        if (t != 1.0) y *= t;
        x += y;
      }
    derivs.devc(p) -= x;
  }
}

// The pedigree route: the columns of uu times T' D^-1/2, A^-1 = T' D^-1 T,
// so that uu uu' = G^-1 U' A^-1 U G^-1.
void pedigree_transform(std::int32_t irn, std::int32_t q, std::int32_t nlev, base::Mat<double>& uu) {
  // (In a sire model the maternal grandsire's quarter, and the
  // granddam's: share_parents_of.)
  const std::int32_t irr = pedigreelist.iranno(irn);
  for (std::int32_t a = nlev; a >= 1; --a) {
    std::int32_t parent[3] = {0, 0, 0};
    double coefficient[3] = {0.0, 0.0, 0.0};
    const int np = share_parents_of(a, irr, parent, coefficient);
    for (int k = 0; k < np; ++k)
      if (parent[k] > 0)
        for (std::int32_t l = 1; l <= q; ++l) uu(l, a) -= coefficient[k] * uu(l, parent[k]);
  }
  base::Vec<double>& nd = nnrminverse.nrmdiag;
  if (!nd.allocated() || nd.size() < nlev) {
    nd.deallocate();
    try {
      nd.allocate(1, std::max(nlev, 1));
    } catch (const ProgrammedStop&) {
      throw ProgrammedStop("ndiag: no room for the diagonal of the relationship inverse of random effect " +
                           std::to_string(irn));
    }
  }
  get_nrmdiag(irn, nlev, nd.data());
  for (std::int32_t a = 1; a <= nlev; ++a) {
    const double v = nd(a);
    // A level treated as pseudo-fixed (negative value) has no relationship
    // term, as one with 0.
    if (!(v > 0.0)) {
      for (std::int32_t l = 1; l <= q; ++l) uu(l, a) = 0.0;
    } else if (v != 1.0) {
      const double r = std::sqrt(v);
      for (std::int32_t l = 1; l <= q; ++l) uu(l, a) *= r;
    }
  }
  nd.deallocate();
}

// The common finish of the identity and pedigree routes: S = uu uu' and
// devc(p) -= tr(dG/d theta_p S).
void finish_product(std::int32_t irn, std::int32_t istrt, std::int32_t q, std::int32_t nlev,
                    const base::Mat<double>& uu) {
  const std::int32_t mfit = static_cast<std::int32_t>(uu.rows());
  const base::ArrayND<double, 3>& td0 = effect_derivatives(irn);
  if (model.diagonal(irn)) {
    base::Vec<double> row(std::max(nlev, 1), "UUU");
    for (std::int32_t i = 1; i <= q; ++i) {
      for (std::int32_t a = 1; a <= nlev; ++a) row(a) = uu(i, a);
      double s = 0.0;
      if (nlev > 0) {
        const int n = nlev, one = 1;
        s = ddot_(&n, row.data(), &one, row.data(), &one);
      }
      for (std::int32_t p = istrt + 1; p <= istrt + estimates.nnparm(irn); ++p) {
        const double t = td0(i, i, p);
        if (t != 0.0) derivs.devc(p) -= t * s;
      }
    }
    return;
  }
  base::Mat<double> ss(mfit, mfit, "SS");
  ss.fill(0.0);
  if (q > 0 && nlev > 0) {
    const int n = q, k = nlev, ld = mfit;
    const double one = 1.0, zero = 0.0;
    const char lo = 'L', no = 'N';
    dsyrk_(&lo, &no, &n, &k, &one, uu.data(), &ld, &zero, ss.data(), &ld, 1, 1);
  }
  for (std::int32_t i = 1; i <= q; ++i)
    for (std::int32_t j = i + 1; j <= q; ++j) ss(i, j) = ss(j, i);
  for (std::int32_t p = istrt + 1; p <= istrt + estimates.nnparm(irn); ++p) {
    double x = 0.0;
    for (std::int32_t i = 1; i <= q; ++i)
      for (std::int32_t j = 1; j <= q; ++j) {
        const double t = td0(j, i, p);
        if (t != 0.0) x += t * ss(j, i);
      }
    derivs.devc(p) -= x;
  }
}

// The same of a penalised spline's effect irn (its matrix Sigma over the
// occurrences of its set): G^-1 U' P U G^-1 with U the coefficients of
// each occurrence at the covariable's equations and P the structure among
// them (one triangle in its file, as get_aauu takes it).
void spline_quads(std::int32_t irn, std::int32_t istrt) {
  const std::int32_t k = model.semipno(irn), nr = model.kkfit(irn);
  struct Element {
    std::int32_t a, b;
    double v;
  };
  std::vector<Element> structure;
  std::int32_t ncoef = 0;
  double detl = 0.0;
  each_spline_element(k, detl, [&](std::int32_t a, std::int32_t b, double v, const base::RecordReader&) {
    structure.push_back({a, b, v});
    ncoef = std::max({ncoef, a, b});
  });
  base::Mat<double> uu(std::max(numbers.mfit, 1), std::max(ncoef, 1), "UU spline");
  uu.fill(0.0);
  base::Vec<double> vec(std::max(nr, 1), "VEC spline");
  for (std::int32_t a = 1; a <= ncoef; ++a) {
    for (std::int32_t m = 1; m <= nr; ++m) {
      const std::int32_t pos =
          orders.ieqnew(a + mudmap.cv_start(ssplines.bsplmap(m, 1, k), ssplines.bsplmap(m, 2, k)));
      vec(m) = pos > 0 ? solutions.solns(pos) : 0.0;
    }
    for (std::int32_t l = 1; l <= nr; ++l) {
      double s = 0.0;
      for (std::int32_t m = 1; m <= nr; ++m) s += randomvars.sigs(l, m, irn) * vec(m);
      uu(l, a) = s;
    }
  }
  for (const Element& e : structure) get_aauu(istrt, irn, e.a, e.b, nr, e.v, uu);
}

// The random-effect quadratic part of every parameter of effect irn; istrt
// is the position before its first parameter.
void uu_quads(std::int32_t irn, std::int32_t istrt) {
  if (is_spline_effect(irn)) {
    spline_quads(irn, istrt);
    return;
  }
  const std::int32_t nlev = levels.rn_nlev(irn, 1);
  const std::int32_t q = model.krfit(irn), nr = model.kkfit(irn);
  const std::int32_t mfit = std::max(numbers.mfit, 1);
  base::Mat<double> uu;
  try {
    uu.allocate(1, mfit, 1, std::max(nlev, 1));
  } catch (const ProgrammedStop&) {
    throw ProgrammedStop("all uu: no room for the solutions of random effect " + std::to_string(irn));
  }
  uu.fill(0.0);
  {
    base::Vec<double> vec(mfit, "VEC");
    std::int32_t j = mudmap.rn_start(irn);
    for (std::int32_t k = 1; k <= nlev; ++k) {
      for (std::int32_t l = 1; l <= q; ++l) {
        const std::int32_t pos = orders.ieqnew(++j);
        vec(l) = pos > 0 ? solutions.solns(pos) : 0.0;
      }
      for (std::int32_t l = 1; l <= q; ++l) {
        double s = 0.0;
        for (std::int32_t m = 1; m <= nr; ++m) s += randomvars.sigs(l, m, irn) * vec(m);
        uu(l, k) = s;
      }
    }
  }
  const std::string kov = (model.kovrnd(irn) + "   ").substr(0, 3);
  auto element = [&](std::int32_t ii, std::int32_t jj, double aa) { get_aauu(istrt, irn, ii, jj, nr, aa, uu); };
  if (kov == "IDE") {
    finish_product(irn, istrt, q, nlev, uu);
  } else if (kov == "NRM" && !x_linked(irn) && !options.metafounder) {
    pedigree_transform(irn, q, nlev, uu);
    finish_product(irn, istrt, q, nlev, uu);
  } else if (kov == "HIN") {
    // The pedigree part as for "NRM", the single-step additions element by
    // element on the untransformed solutions.
    h22add::each_addition(element);
    pedigree_transform(irn, q, nlev, uu);
    finish_product(irn, istrt, q, nlev, uu);
  } else if (kov == "SEX" || kov == "NRM") {
    // An X-linked inverse (whose effect the set-up marks "NRM" once the
    // inverse is built) has parent coefficients of its own, and
    // metafounders add terms the parents do not give: both are taken
    // element by element from the stored inverse.
    each_stored_inverse_element(irn, element);
  } else if (kov == "GIN") {
    each_gin_inverse_element(irn, element);
  }
}

}  // namespace der1ypy

namespace derivatives {

void random_quadratics(bool with_devcc) {
  std::int32_t ipar = estimates.ngdstrt;
  for (std::int32_t r = 1; r <= numbers.krand; ++r) {
    if (options.principal && !with_devcc) break;
    // A PEQ effect has no equations and its parameters are the residual's:
    // its quadratic part comes with the residual pass.
    if (r == residualvars.krndpeq) continue;
    if (options.principal) {
      for (std::int32_t l = 1; l <= estimates.nnparm(r); ++l) {
        ++ipar;
        derivs.devc(ipar) += derivs.devcc(ipar);
      }
    } else if (options.canrreg && r == 2) {
      // The canonical pair: both matrices move with the same parameters.
      der1ypy::uu_quads(r, estimates.ngdstrt);
    } else {
      der1ypy::uu_quads(r, ipar);
      ipar += estimates.nnparm(r);
    }
  }
}

}  // namespace derivatives

namespace der1ypy {

namespace {

// The subject's records: design, residuals, weights. Throws for analysis
// types without this part.
void subject_residuals(std::int32_t s) {
  get_recdata(s, 52, 53);
  if (model.anal_type == 1 || model.anal_type == 2)
    get_dvec_muv(0, datavecs.icombi);
  else if (model.anal_type == 3 || model.anal_type == 4)
    get_dvec_rreg(options.principal);
  else
    throw ProgrammedStop("error avinfo: analysis type " + std::to_string(model.anal_type) +
                         " has no quadratic part of its derivatives");
  if (options.weighted) scale_obs(0);
  calc_residuals();
  if (options.randreg) {
    // The residual inverse of random-regression records per parameter
    // is formed by the random-regression passes, not built yet.
    trz_notyet();
  }
}

// Whether the weights of the analysis scale the residual inverse (design
// weights act on the design instead).
bool weights_on_residuals() {
  const std::string type = weightedanal.weigh_type.substr(0, 6);
  return type == "covres" || type == "macewt" || type == "sirdam";
}

// The derivative of the subject's residual inverse for parameter k in
// ddvecs.zig / llzig; false when the parameter does not touch the subject.
bool residual_derivative(std::int32_t k, std::int32_t n) {
  if (options.carry_tvar) {
    ScreenAndLog() << " dense 1st der ypy res - carry tvar\n";
    trz_notyet();
  }
  bool opt = false;
  get_rinv_muv(k, datavecs.icombi, n, opt);
  if (opt) return false;
  residualvars.zigdiag = false;
  // Weights on the residuals scale the derivative of a record's residual
  // inverse as they scale the inverse itself. Their log determinant belongs
  // to the likelihood's own pass and is left as that pass made it.
  if (options.weighted && weights_on_residuals()) {
    const double detwts = weightedanal.detwts;
    scale_obs(0);
    weightedanal.detwts = detwts;
  }
  return true;
}

// e' Z e over the flagged elements, z and flags by columns with leading
// dimension ld, summed as the one-thread pass sums them.
template <class Z, class L>
double quadratic(std::int32_t n, const double* e, Z&& z, L&& flag) {
  double t = 0.0;
  for (std::int32_t i = 1; i <= n; ++i) {
    double x = 0.0;
    for (std::int32_t j = 1; j <= n; ++j)
      if (flag(j, i)) x += z(j, i) * e[j - 1];
    t += e[i - 1] * x;
  }
  return t;
}

// The subjects of a run, kept by the reading thread for the others: per
// subject its residuals and, per residual parameter that touches it, the
// parameter and the derivative of its residual inverse (n x n, with the
// flags of the elements that are not zero).
struct SubjectBatch {
  std::vector<std::int32_t> nobs;
  std::vector<std::int64_t> e_start, k_start;  // per subject, one more at the end
  std::vector<double> e;
  std::vector<std::int32_t> ks;                // parameters, per subject in order
  std::vector<std::int64_t> z_start;           // per entry of ks into z and flags
  std::vector<double> z;
  std::vector<unsigned char> flags;
  std::size_t subjects() const { return nobs.size(); }
  bool full() const { return subjects() >= pass_batch_subjects || z.size() >= (std::size_t{1} << 20); }
  void clear() {
    nobs.clear();
    e.clear();
    ks.clear();
    z.clear();
    flags.clear();
    e_start.assign(1, 0);
    k_start.assign(1, 0);
    z_start.clear();
  }
};

void keep_subject(std::int32_t s, std::int32_t nrdend, SubjectBatch& b) {
  subject_residuals(s);
  const std::int32_t n = datavecs.nobs;
  const DdvecsBlock& dv = ddvecs;
  for (std::int32_t i = 1; i <= n; ++i) b.e.push_back(datavecs.yvec(i));
  for (std::int32_t k = 1; k <= nrdend; ++k) {
    if (!residual_derivative(k, n)) continue;
    b.ks.push_back(k);
    b.z_start.push_back(static_cast<std::int64_t>(b.z.size()));
    for (std::int32_t i = 1; i <= n; ++i)
      for (std::int32_t j = 1; j <= n; ++j) {
        b.z.push_back(dv.zig(j, i));
        b.flags.push_back(dv.llzig(j, i) ? 1 : 0);
      }
  }
  b.nobs.push_back(n);
  b.e_start.push_back(static_cast<std::int64_t>(b.e.size()));
  b.k_start.push_back(static_cast<std::int64_t>(b.ks.size()));
}

// Adds the kept subjects' terms of the parameters adder a of nadd owns
// (k - 1 = a modulo nadd), subject after subject: each derivs.devc(k)
// receives its terms in the order of the one-thread pass.
void add_batch(const SubjectBatch& b, int a, int nadd) {
  for (std::size_t s = 0; s < b.subjects(); ++s) {
    const std::int32_t n = b.nobs[s];
    const double* e = b.e.data() + b.e_start[s];
    for (std::int64_t m = b.k_start[s]; m < b.k_start[s + 1]; ++m) {
      const std::int32_t k = b.ks[static_cast<std::size_t>(m)];
      if ((k - 1) % nadd != a) continue;
      const double* z = b.z.data() + b.z_start[static_cast<std::size_t>(m)];
      const unsigned char* f = b.flags.data() + b.z_start[static_cast<std::size_t>(m)];
      const auto at = [&](std::int32_t j, std::int32_t i) { return static_cast<std::int64_t>(i - 1) * n + (j - 1); };
      derivs.devc(k) += quadratic(
          n, e, [&](std::int32_t j, std::int32_t i) { return z[at(j, i)]; },
          [&](std::int32_t j, std::int32_t i) { return f[at(j, i)] != 0; });
    }
  }
}

// The residual pass by a team: the calling thread reads the subjects and
// forms their residuals and residual-inverse derivatives in batches, the
// others add the batch kept before, each its own parameters; then all
// meet and the batches change roles.
void residual_pass_by_team(std::int32_t nrdend, int team) {
  SubjectBatch two[2];
  two[0].clear();
  two[1].clear();
  std::exception_ptr failure;
  std::int32_t next = 1;
  bool done = false;
  int cur = 0;
#pragma omp parallel num_threads(team)
  {
    const int nt = omp_get_num_threads(), t = omp_get_thread_num();
    const int nadd = std::max(nt - 1, 1);
    while (true) {
      if (t == 0) {
        try {
          SubjectBatch& kb = two[cur];
          while (next <= numbers.nsubject && !kb.full()) keep_subject(next++, nrdend, kb);
        } catch (...) {
          failure = std::current_exception();
          next = numbers.nsubject + 1;
        }
        // A team of one adds its own batch.
        if (nt < 2 && !failure) add_batch(two[cur], 0, 1);
      } else if (t - 1 < nrdend) {
        add_batch(two[1 - cur], t - 1, nadd);
      }
#pragma omp barrier
#pragma omp single
      {
        two[1 - cur].clear();
        if (nt < 2) two[cur].clear();
        done = failure || (next > numbers.nsubject && two[cur].subjects() == 0);
        cur = 1 - cur;
      }
      if (done) break;
    }
  }
  if (failure) rethrow_team_stop(failure);
}

}  // namespace

}  // namespace der1ypy

void der1_ypy() {
  using namespace der1ypy;
  const std::int32_t nrdend = estimates.nrdend;
  DdvecsBlock& dv = ddvecs;
  if (nrdend > 0 && numbers.nsubject > 0) {
    setup_recdata(52, 53, numbers.meff, numbers.maxnr, filenames.recdatfil3);
    const int team = !omp_in_parallel() && data_pass_records() >= parallel_pass_min
                         ? std::min(1 + std::min(nrdend, residual_pass_adders), std::max(1, omp_get_max_threads()))
                         : 1;
    if (team >= 2) {
      residual_pass_by_team(nrdend, team);
    } else {
      for (std::int32_t s = 1; s <= numbers.nsubject; ++s) {
        subject_residuals(s);
        const std::int32_t n = datavecs.nobs;
        for (std::int32_t k = 1; k <= nrdend; ++k) {
          if (!residual_derivative(k, n)) continue;
          derivs.devc(k) += quadratic(
              n, datavecs.yvec.data(), [&](std::int32_t j, std::int32_t i) { return dv.zig(j, i); },
              [&](std::int32_t j, std::int32_t i) { return dv.llzig(j, i); });
        }
      }
    }
  }
  derivatives::random_quadratics(true);
}

void ypy_princ_der1(std::int32_t k) {
  if (options.details) std::cout << " start YPY_PRINC_DER1\n";
  DensemmeBlock& dm = densemme;
  const std::int32_t n = numbers.nsrow;
  const base::Vec<double>& s = solutions.solns;
  double yy1 = 0.0, yy2 = 0.0, xx = 0.0;
  for (std::int32_t i = 1; i <= n; ++i) {
    double z = dm.zhzfull(i, i);
    if (z != 0.0) {
      z += z;
      dm.zhzfull(i, i) = z;
    }
    const double si = s(i);
    if (si == 0.0) continue;
    xx += si * sparse.xrhs(i);
    if (z != 0.0) yy1 += si * si * z;
    double col = 0.0;
    for (std::int32_t j = i + 1; j <= n; ++j) {
      const double v = dm.zhzfull(j, i);
      if (v != 0.0) col += v * s(j);
    }
    yy2 += si * col;
  }
  derivs.devcc(k) = ((yy1 + yy2) + yy2) - xx - xx;
}

}  // namespace tarsil
