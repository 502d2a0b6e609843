// Working variables of random-regression models, record by record, on
// hand-made subjects: the full-rank road (solutions of the records'
// levels) and the road from the relationship-weighted residual sums, each
// against the dense working variables Z (A x dK/dtheta) Z' P y of a small
// model solved in the test.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "../equations/reset_state.h"
#include "estimation/information/average_info_internal.h"
#include "linalg/blas_lapack.h"
#include "scratch_dir.h"
#include "state/datavecs.h"
#include "state/ddvecs.h"
#include "state/estimates.h"
#include "state/levels.h"
#include "state/model.h"
#include "state/mudmap.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/orders.h"
#include "state/phimat.h"
#include "state/randomvars.h"
#include "state/residualvars.h"
#include "state/socialeffects.h"
#include "state/solutions.h"
#include "state/weightedanal.h"

namespace tarsil::testing {

namespace {

using Dense = std::vector<double>;  // column-major

// Basis values at three levels of the control variable (normalised
// Legendre polynomials of orders 0..2 at -1, 0, 1: the linear one is
// exactly 0 at the middle level).
const double basis[3][3] = {{0.7071067811865476, -1.224744871391589, 1.5811388300841898},
                            {0.7071067811865476, 0.0, -0.7905694150420949},
                            {0.7071067811865476, 1.224744871391589, 1.5811388300841898}};

// Pedigree of five animals (sire, dam); animal 4 is a dam and has records.
const int sires[5] = {0, 0, 1, 1, 3};
const int dams[5] = {0, 0, 2, 2, 4};

Dense relationship_matrix() {
  const int n = 5;
  Dense a(n * n, 0.0);
  auto at = [&](int i, int j) -> double& { return a[static_cast<std::size_t>((j - 1) * n + i - 1)]; };
  for (int i = 1; i <= n; ++i) {
    const int s = sires[i - 1], d = dams[i - 1];
    for (int j = 1; j < i; ++j) {
      const double v = 0.5 * ((s ? at(j, s) : 0.0) + (d ? at(j, d) : 0.0));
      at(i, j) = at(j, i) = v;
    }
    at(i, i) = 1.0 + (s && d ? 0.5 * at(s, d) : 0.0);
  }
  return a;
}

// Symmetric positive definite inverse.
Dense spd_inverse(Dense m, int n) {
  int info = 0;
  dpotrf_("L", &n, m.data(), &n, &info, 1);
  EXPECT_EQ(info, 0);
  dpotri_("L", &n, m.data(), &n, &info, 1);
  EXPECT_EQ(info, 0);
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < j; ++i) m[static_cast<std::size_t>(j * n + i)] = m[static_cast<std::size_t>(i * n + j)];
  return m;
}

Dense product(const Dense& a, const Dense& b, int m, int k, int n, bool ta = false) {
  Dense c(static_cast<std::size_t>(m) * n, 0.0);
  const double one = 1.0, zero = 0.0;
  const int lda = ta ? k : m;
  dgemm_(ta ? "T" : "N", "N", &m, &n, &k, &one, a.data(), &lda, b.data(), &k, &zero, c.data(), &m, 1, 1);
  return c;
}

// One record of the dense model: its subject (animal), trait, level of the
// control variable, group, residual variance, weight and observation; its
// design row over the random coefficients is set by the scenario.
struct Record {
  int animal = 0, trait = 1, age = 1, group = 0;
  double rvar = 1.0, weight = 1.0, y = 0.0;
  Dense z;
};

// The model y = 1 mu + Z u + e, u ~ (A x K), e ~ (0, diag rvar), solved
// densely: P y, the predicted coefficients and the residuals.
struct DenseModel {
  int kfit = 0, nlev = 5;
  Dense k, a;
  std::vector<Record> recs;
  Dense py, u, e, zt_py;

  int nu() const { return nlev * kfit; }
  void solve() {
    const int n = static_cast<int>(recs.size()), q = nu();
    Dense z(static_cast<std::size_t>(n) * q);
    for (int r = 0; r < n; ++r)
      for (int c = 0; c < q; ++c) z[static_cast<std::size_t>(c * n + r)] = recs[r].z[static_cast<std::size_t>(c)];
    Dense g(static_cast<std::size_t>(q) * q);
    for (int l1 = 0; l1 < nlev; ++l1)
      for (int l2 = 0; l2 < nlev; ++l2)
        for (int c1 = 0; c1 < kfit; ++c1)
          for (int c2 = 0; c2 < kfit; ++c2)
            g[static_cast<std::size_t>((l2 * kfit + c2) * q + l1 * kfit + c1)] =
                a[static_cast<std::size_t>(l2 * nlev + l1)] * k[static_cast<std::size_t>(c2 * kfit + c1)];
    // V = Z G Z' + R.
    const Dense zg = product(z, g, n, q, q);
    Dense v(static_cast<std::size_t>(n) * n, 0.0);
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j) {
        double s = 0.0;
        for (int c = 0; c < q; ++c) s += zg[static_cast<std::size_t>(c * n + i)] * z[static_cast<std::size_t>(c * n + j)];
        v[static_cast<std::size_t>(j * n + i)] = s + (i == j ? recs[i].rvar : 0.0);
      }
    const Dense vi = spd_inverse(v, n);
    Dense vy(n, 0.0), v1(n, 0.0);
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j) {
        vy[i] += vi[static_cast<std::size_t>(j * n + i)] * recs[j].y;
        v1[i] += vi[static_cast<std::size_t>(j * n + i)];
      }
    double s11 = 0.0, s1y = 0.0;
    for (int i = 0; i < n; ++i) {
      s11 += v1[i];
      s1y += v1[i] * recs[i].y;
    }
    const double mu = s1y / s11;
    py.assign(n, 0.0);
    for (int i = 0; i < n; ++i) py[i] = vy[i] - v1[i] * mu;
    zt_py = product(z, py, q, n, 1, true);
    u = product(g, zt_py, q, q, 1);
    const Dense zu = product(z, u, n, q, 1);
    e.assign(n, 0.0);
    for (int i = 0; i < n; ++i) {
      e[i] = recs[i].y - mu - zu[i];
      EXPECT_NEAR(e[i] / recs[i].rvar, py[i], 1e-10);  // R^-1 e = P y at the solutions
    }
  }
  // [Z (A x dK) Z' P y](r).
  double working_variable(int r, const Dense& dk) const {
    double s = 0.0;
    for (int l1 = 0; l1 < nlev; ++l1)
      for (int c1 = 0; c1 < kfit; ++c1) {
        const double zr = recs[r].z[static_cast<std::size_t>(l1 * kfit + c1)];
        if (zr == 0.0) continue;
        double t = 0.0;
        for (int l2 = 0; l2 < nlev; ++l2)
          for (int c2 = 0; c2 < kfit; ++c2)
            t += a[static_cast<std::size_t>(l2 * nlev + l1)] * dk[static_cast<std::size_t>(c2 * kfit + c1)] *
                 zt_py[static_cast<std::size_t>(l2 * kfit + c2)];
        s += zr * t;
      }
    return s;
  }
};

// Derivative of K with respect to element (a, b) of the half-stored
// matrix, parameters numbered row by row.
std::vector<Dense> element_derivatives(int n) {
  std::vector<Dense> d;
  for (int i = 0; i < n; ++i)
    for (int j = i; j < n; ++j) {
      Dense m(static_cast<std::size_t>(n) * n, 0.0);
      m[static_cast<std::size_t>(j * n + i)] = m[static_cast<std::size_t>(i * n + j)] = 1.0;
      d.push_back(m);
    }
  return d;
}

// Social groups of the records: animals 1-3 together, 4 with the first
// record of 5, the second record of 5 alone.
const std::vector<std::vector<int>> members = {{1, 2, 3}, {4, 5}, {5}};

enum class Kind { single, pair, multitrait, social, pair_social };

struct Scenario {
  Kind kind;
  bool weighted = false;
  double dilution = 0.0;  // the exponent d: the mates' coefficients times (1 / (n - 1))^d
};

const Dense k3 = {1.0, 0.3, 0.1, 0.3, 0.6, 0.05, 0.1, 0.05, 0.3};

// The records and their design rows for a scenario.
DenseModel make_model(const Scenario& sc) {
  DenseModel m;
  m.kfit = 3;
  m.k = k3;
  m.a = relationship_matrix();
  auto add = [&](int animal, int trait, int age, int group) {
    Record r;
    r.animal = animal;
    r.trait = trait;
    r.age = age;
    r.group = group;
    const int i = static_cast<int>(m.recs.size());
    r.rvar = trait == 1 ? 1.3 : 0.7;
    r.weight = sc.weighted ? 0.5 + 0.25 * (i % 4) : 1.0;
    r.y = 2.0 + 0.37 * i - 0.11 * animal * age + 0.5 * std::sin(1.9 * i);
    r.z.assign(static_cast<std::size_t>(m.nu()), 0.0);
    m.recs.push_back(r);
  };
  const int groups[5] = {1, 1, 1, 2, 2};
  for (int an = 1; an <= 5; ++an) {
    if ((sc.kind == Kind::pair) && an < 3) continue;  // maternal: records of the offspring only
    add(an, 1, 1 + an % 3, groups[an - 1]);
    add(an, sc.kind == Kind::multitrait ? 2 : 1, 1 + (an + 1) % 3, an == 5 ? 3 : groups[an - 1]);
  }
  auto phi = [](int age, int k) { return basis[age - 1][k - 1]; };
  auto mates = [&](int group, int self) {
    std::vector<int> v;
    for (int an : members[static_cast<std::size_t>(group - 1)])
      if (an != self) v.push_back(an);
    return v;
  };
  // The dilution of the mates' coefficients in a group of n members.
  auto diluted = [&](int group) {
    const std::size_t n = members[static_cast<std::size_t>(group - 1)].size();
    return n >= 2 ? std::pow(1.0 / static_cast<double>(n - 1), sc.dilution) : 1.0;
  };
  for (Record& r : m.recs) {
    auto z = [&](int level, int c) -> double& { return r.z[static_cast<std::size_t>((level - 1) * m.kfit + c - 1)]; };
    switch (sc.kind) {
      case Kind::single:
        for (int c = 1; c <= 3; ++c) z(r.animal, c) = phi(r.age, c);
        break;
      case Kind::multitrait:  // trait 1: coefficients 1-2, trait 2: coefficient 3
        if (r.trait == 1)
          for (int c = 1; c <= 2; ++c) z(r.animal, c) = phi(r.age, c);
        else
          z(r.animal, 3) = phi(r.age, 1);
        break;
      case Kind::pair:  // direct (2 coefficients) at the animal, maternal (1) at its dam
        for (int c = 1; c <= 2; ++c) z(r.animal, c) = phi(r.age, c);
        z(dams[r.animal - 1], 3) += phi(r.age, 1);
        break;
      case Kind::social:  // the group mates' coefficients
        for (int mt : mates(r.group, r.animal))
          for (int c = 1; c <= 3; ++c) z(mt, c) += diluted(r.group) * phi(r.age, c);
        break;
      case Kind::pair_social:  // direct at the animal, social (1) at its mates
        for (int c = 1; c <= 2; ++c) z(r.animal, c) = phi(r.age, c);
        for (int mt : mates(r.group, r.animal)) z(mt, 3) += diluted(r.group) * phi(r.age, 1);
        break;
    }
    for (double& x : r.z) x *= r.weight;
  }
  m.solve();
  return m;
}

class WorkingVarsRr : public ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    reset_all_state();
  }
  void TearDown() override {
    averinfo::Work& w = averinfo::work();
    w.b.deallocate();
    w.svec.deallocate();
    w.zre.deallocate();
    reset_all_state();
    ScratchDirTest::TearDown();
  }

  static constexpr int ngd = 1;   // one residual parameter first
  static constexpr int npar = 7;  // and the six of the 3 x 3 matrix

  // The state of the model: one random effect (covariance matrix 1) of
  // order 3, its derivative matrices in the covariance-element form, the
  // solutions under a reversed order of the equations.
  void set_state(const Scenario& sc, const DenseModel& m, const char* form = "Variance") {
    const int nq = sc.kind == Kind::multitrait ? 2 : 1, kfit = m.kfit, nlev = m.nlev;
    numbers.nq = nq;
    numbers.krand = 1;
    numbers.mfit = kfit;
    numbers.mobs = 4;
    options.randreg = true;
    options.weighted = sc.weighted;
    weightedanal.weigh_type = "DESIGN";
    residualvars.krndpeq = -99;
    ModelBlock& md = model;
    md.anal_type = nq == 1 ? 3 : 4;
    md.kkfit.assign(0, 1, kfit);
    md.krfit.assign(0, 1, kfit);
    md.kkmeta.assign(0, 1, 1);
    md.ksfit.assign(1, nq, 0);
    md.kranno.assign(1, nq, 1);
    md.kranno2.assign(1, nq, 0);
    md.kzfit.assign(2, nq, 0);
    md.add_sigam.assign(2, nq, 0);
    md.ksigam.assign(0, 1, 0);
    const bool pair = sc.kind == Kind::pair || sc.kind == Kind::pair_social;
    if (pair) {
      md.ksigam(1) = -1;
      md.kranno2(1, 1) = 2;
      md.kzfit(1, 1) = 2;
      md.kzfit(2, 1) = 1;
      md.add_sigam(2, 1) = 2;
      md.ksfit(1, 1) = 3;
    } else if (sc.kind == Kind::multitrait) {
      md.ksfit(1, 1) = 2;
      md.ksfit(1, 2) = 1;
    } else {
      md.ksfit(1, 1) = 3;
    }
    phimat.nphi = 1;
    phimat.kkphi.assign(4, 1, 0);
    phimat.kkphi(1, 1) = 1;
    phimat.phi.allocate(1, 1);
    phimat.llphi.allocate(1, 1);
    phimat.phi(1).allocate(3, 3);
    phimat.llphi(1).allocate(3, 3);
    for (int l = 1; l <= 3; ++l)
      for (int k = 1; k <= 3; ++k) {
        phimat.phi(1)(l, k) = basis[l - 1][k - 1];
        phimat.llphi(1)(l, k) = basis[l - 1][k - 1] != 0.0;
      }
    EstimatesBlock& es = estimates;
    es.nparm = npar;
    es.ngdstrt = ngd;
    es.ngdend = npar;
    es.nnparm.assign(0, 1, 0);
    es.nnparm(0) = ngd;
    es.nnparm(1) = npar - ngd;
    es.para_form.allocate(0, 1);
    es.para_form(0) = es.para_form(1) = form;
    // K^-1 dK/dtheta in td with its flags; dK/dtheta in td0 (td under
    // "Cholesky" on the road from the residual sums).
    RandomvarsBlock& rv = randomvars;
    for (auto* x : {&rv.td, &rv.td0, &rv.tdcc, &rv.td0cc}) x->allocate({1, 1, ngd + 1}, {kfit, kfit, npar});
    rv.lltd.allocate({1, 1, ngd + 1}, {kfit, kfit, npar});
    const Dense ki = spd_inverse(m.k, kfit);
    const std::vector<Dense> dk = element_derivatives(kfit);
    const bool factor_form = std::string(form) == "Cholesky";
    for (int p = ngd + 1; p <= npar; ++p) {
      const Dense& d = dk[static_cast<std::size_t>(p - ngd - 1)];
      const Dense t = product(ki, d, kfit, kfit, kfit);
      for (int j = 1; j <= kfit; ++j)
        for (int i = 1; i <= kfit; ++i) {
          const std::size_t at = static_cast<std::size_t>((j - 1) * kfit + i - 1);
          rv.td(i, j, p) = factor_form && options.superai ? d[at] : t[at];
          rv.td0(i, j, p) = factor_form ? 99.0 : d[at];  // (the factor's derivative: not used)
          rv.lltd(i, j, p) = std::abs(rv.td(i, j, p)) > 1e-14;
        }
    }
    // Equations: 1 the mean, then level by level the coefficients.
    const int neq = 1 + nlev * kfit;
    levels.rn_nlev.assign(1, 1, nlev);
    mudmap.rn_start.assign(1, 1, 1);
    orders.ieqnew.allocate(1, neq);
    solutions.solns.assign(0, neq, 0.0);
    for (int e = 1; e <= neq; ++e) orders.ieqnew(e) = neq + 1 - e;
    for (int q = 1; q <= nlev * kfit; ++q) solutions.solns(orders.ieqnew(1 + q)) = m.u[static_cast<std::size_t>(q - 1)];
    solutions.solns(orders.ieqnew(1)) = 123.0;
    // Social groups (per record), members by level.
    socialeffects.social.assign(2, nq, false);
    if (sc.kind == Kind::social) socialeffects.social(1, 1) = true;
    if (sc.kind == Kind::pair_social) socialeffects.social(2, 1) = true;
    socialeffects.dilution = sc.dilution;
    socialeffects.dilmode = sc.dilution != 0.0 ? "NTWO" : "    ";
    socialeffects.nmates.assign(3, 1, 0);
    socialeffects.idmates.allocate(3, 3, 1);
    for (int g = 1; g <= 3; ++g) {
      socialeffects.nmates(g, 1) = static_cast<int>(members[g - 1].size());
      for (int t = 1; t <= socialeffects.nmates(g, 1); ++t) socialeffects.idmates(t, g, 1) = members[g - 1][t - 1];
    }
    ddvecs.kkst.assign(2, nq, 1);  // the mean before the random effect
    ddvecs.zig.allocate(4, 4);
    ddvecs.llzig.allocate(4, 4);
    averinfo::Work& w = averinfo::work();
    w.b.allocate(1, 4, 1, npar);
    w.svec.allocate(1, kfit);
    w.zre.allocate(nlev, kfit, 1);
    w.zre.fill(0.0);
  }

  // The records of one animal as the current subject (with the equation
  // list that the full-rank roads of one trait read), their residuals and
  // residual inverse; returns the indices of its records in the model.
  static std::vector<int> load_subject(const Scenario& sc, const DenseModel& m, int animal) {
    std::vector<int> idx;
    for (int r = 0; r < static_cast<int>(m.recs.size()); ++r)
      if (m.recs[r].animal == animal) idx.push_back(r);
    DatavecsBlock& d = datavecs;
    const int nobs = static_cast<int>(idx.size());
    d.isub = animal;
    d.nobs = nobs;
    d.ynq.assign(1, 4, 1);
    d.imeta.assign(1, 4, 0);
    d.iraand.assign(2, 4, 0);
    d.igroup.assign(1, 4, 0);
    d.yvec.assign(1, 4, 0.0);
    d.ieqnr.assign(12, 4, -9);
    weightedanal.weight.assign(1, 4, 1.0);
    ddvecs.zig.fill(0.0);
    ddvecs.llzig.fill(false);
    // The subject's equation list: the mean, then whatever the slots need.
    std::vector<int> eqs = {1};
    auto list_entry = [&](int eq) {
      const auto it = std::find(eqs.begin(), eqs.end(), eq);
      if (it != eqs.end()) return static_cast<int>(it - eqs.begin()) + 1;
      eqs.push_back(eq);
      return static_cast<int>(eqs.size());
    };
    for (int i = 1; i <= nobs; ++i) {
      const Record& r = m.recs[static_cast<std::size_t>(idx[static_cast<std::size_t>(i - 1)])];
      d.ynq(i) = r.trait;
      d.imeta(1, i) = r.age;
      d.iraand(1, i) = r.animal;
      d.iraand(2, i) = sc.kind == Kind::pair ? dams[r.animal - 1] : r.animal;
      d.igroup(i) = r.group;
      d.yvec(i) = m.e[static_cast<std::size_t>(idx[static_cast<std::size_t>(i - 1)])];
      weightedanal.weight(i) = r.weight;
      ddvecs.zig(i, i) = 1.0 / r.rvar;
      ddvecs.llzig(i, i) = true;
      d.ieqnr(1, i) = 1;
      if (sc.kind == Kind::social) {
        // The group mates' equations, mate after mate.
        int k = 1;
        for (int t = 1; t <= socialeffects.nmates(r.group, 1); ++t) {
          const int mate = socialeffects.idmates(t, r.group, 1);
          if (mate == r.animal) continue;
          for (int c = 1; c <= m.kfit; ++c) d.ieqnr(++k, i) = list_entry(1 + (mate - 1) * m.kfit + c);
        }
      } else {
        for (int c = 1; c <= m.kfit; ++c) d.ieqnr(1 + c, i) = list_entry(1 + (r.animal - 1) * m.kfit + c);
      }
    }
    d.jvec.assign(1, static_cast<int>(eqs.size()), 0);
    for (std::size_t q = 0; q < eqs.size(); ++q) d.jvec(static_cast<int>(q) + 1) = orders.ieqnew(eqs[q]);
    d.nr = static_cast<int>(eqs.size());
    return idx;
  }

  // The road from the residual sums: Z'R^-1 e through the program's
  // accumulation, checked against the dense sums, then times A.
  static void fill_zre(const Scenario& sc, const DenseModel& m) {
    averinfo::Work& w = averinfo::work();
    w.zre.fill(0.0);
    for (int an = 1; an <= 5; ++an) {
      load_subject(sc, m, an);
      averinfo::zre_rreg_subject();
    }
    const int kfit = m.kfit;
    // Dense Z'R^-1 e (the design rows carry the weights).
    for (int l = 1; l <= m.nlev; ++l)
      for (int c = 1; c <= kfit; ++c) {
        double s = 0.0;
        for (std::size_t r = 0; r < m.recs.size(); ++r)
          s += m.recs[r].z[static_cast<std::size_t>((l - 1) * kfit + c - 1)] * m.e[r] / m.recs[r].rvar;
        EXPECT_NEAR(w.zre(l, c, 1), s, 1e-12) << "level " << l << " column " << c;
      }
    std::vector<double> plain(static_cast<std::size_t>(m.nlev * kfit));
    for (int l = 1; l <= m.nlev; ++l)
      for (int c = 1; c <= kfit; ++c) plain[static_cast<std::size_t>((l - 1) * kfit + c - 1)] = w.zre(l, c, 1);
    for (int l = 1; l <= m.nlev; ++l)
      for (int c = 1; c <= kfit; ++c) {
        double s = 0.0;
        for (int l2 = 1; l2 <= m.nlev; ++l2)
          s += m.a[static_cast<std::size_t>((l2 - 1) * m.nlev + l - 1)] *
               plain[static_cast<std::size_t>((l2 - 1) * kfit + c - 1)];
        w.zre(l, c, 1) = s;
      }
  }

  // Every subject's working variables against the dense ones.
  static void expect_working_variables(const Scenario& sc, const DenseModel& m) {
    const std::vector<Dense> dk = element_derivatives(m.kfit);
    averinfo::Work& w = averinfo::work();
    for (int an = 1; an <= 5; ++an) {
      const std::vector<int> idx = load_subject(sc, m, an);
      w.b.fill(0.0);
      std::int32_t kparm = ngd;
      const Outcome out = capture([&] { averinfo::b_matrix_rreg(1, m.kfit, m.kfit, kparm); });
      ASSERT_FALSE(out.stopped) << out.stop << out.out;
      EXPECT_EQ(kparm, npar);
      for (std::size_t i = 0; i < idx.size(); ++i) {
        const int iobs = static_cast<int>(i) + 1;
        EXPECT_EQ(w.b(iobs, 1), 0.0);  // the residual column is not this routine's
        for (int p = ngd + 1; p <= npar; ++p) {
          const double want = m.working_variable(idx[i], dk[static_cast<std::size_t>(p - ngd - 1)]);
          EXPECT_NEAR(w.b(iobs, p), want, 1e-10 * (1.0 + std::abs(want)))
              << "animal " << an << " record " << iobs << " parameter " << p;
        }
      }
    }
  }
};

}  // namespace

// The full-rank road: one effect of one trait, the same with design
// weights, several traits, a maternal pair (the dam's coefficients at the
// dam's level, a dam with records of its own), a social effect (the group
// mates' solutions; a record alone in its group) and a pair with a social
// second effect, both also with the mates' coefficients diluted by the
// size of the group (a group of three: by 2^-0.5).
TEST_F(WorkingVarsRr, FullRankRoadMatchesTheDenseWorkingVariables) {
  const Scenario cases[] = {{Kind::single},      {Kind::single, true},        {Kind::multitrait},
                            {Kind::multitrait, true}, {Kind::pair},          {Kind::social},
                            {Kind::social, true},     {Kind::social, false, 0.5}, {Kind::pair_social},
                            {Kind::pair_social, false, 0.5}};
  for (const Scenario& sc : cases) {
    SCOPED_TRACE("scenario " + std::to_string(static_cast<int>(sc.kind)) + (sc.weighted ? " weighted" : "") +
                 (sc.dilution != 0.0 ? " diluted" : ""));
    reset_all_state();
    const DenseModel m = make_model(sc);
    set_state(sc, m);
    expect_working_variables(sc, m);
  }
}

// The road from the residual sums: the sums of the records at their levels
// (the pair's second effect in its own columns), through the relationship
// matrix, give the same working variables without a solution being read;
// under "Cholesky" the derivative of the matrix stands in td.
TEST_F(WorkingVarsRr, ResidualSumRoadMatchesTheDenseWorkingVariables) {
  const Scenario cases[] = {{Kind::single}, {Kind::single, true}, {Kind::multitrait}, {Kind::pair}};
  for (const char* form : {"Variance", "Cholesky"})
    for (const Scenario& sc : cases) {
      SCOPED_TRACE(std::string(form) + " scenario " + std::to_string(static_cast<int>(sc.kind)) +
                   (sc.weighted ? " weighted" : ""));
      reset_all_state();
      const DenseModel m = make_model(sc);
      options.superai = true;
      set_state(sc, m, form);
      options.superai = true;
      fill_zre(sc, m);
      solutions.solns.fill(std::nan(""));  // no solution may be read
      expect_working_variables(sc, m);
    }
}

// Combinations the roads do not handle stop with their own messages.
TEST_F(WorkingVarsRr, UnsupportedCombinationsAreRefused) {
  struct Case {
    const char* name;
    Scenario sc;
    void (*tweak)();
    const char* text;
  };
  const Case cases[] = {
      {"pair with design weights", {Kind::pair, true}, [] {}, "weighted design, sigam not done"},
      {"pair with several traits", {Kind::pair}, [] { numbers.nq = 2; }, "sigam not implemented for mrr"},
      {"social effect with several traits", {Kind::social}, [] { numbers.nq = 2; }, "social multivar not done"},
      {"level outside the effect", {Kind::multitrait}, [] { datavecs.iraand(1, 1) = 6; },
       "level 6 of random effect 1 in subject 3 lies outside its 5 levels"},
      {"social effect from the residual sums", {Kind::social}, [] { options.superai = true; },
       "social random-regression effect 1 has no working variables from the residual sums"},
      {"pair from the residual sums without its second effect", {Kind::pair},
       [] {
         options.superai = true;
         model.kranno2(1, 1) = 0;
       },
       "bmat2: sigam PC - need both effects fitted"},
      {"penalised-spline effect", {Kind::single}, [] { model.kranno(1, 1) = -1; },
       "random effect 1 of a penalised-spline covariable has no working variables"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_all_state();
    const DenseModel m = make_model(c.sc);
    set_state(c.sc, m);
    load_subject(c.sc, m, 3);
    c.tweak();
    std::int32_t kparm = ngd;
    const Outcome out = capture([&] { averinfo::b_matrix_rreg(1, m.kfit, m.kfit, kparm); });
    EXPECT_REFUSAL(out, c.text);
    if (c.sc.weighted) {
      EXPECT_NE(out.out.find("*** TARSIL is work in progress !"), std::string::npos) << out.out;
    }
  }
}

// The parameter offset: it moves past the effect's parameters, also for a
// subject without records, and stays with the canonical decomposition
// (every effect adds into the same columns); a record of a trait without
// the effect adds nothing while the subject's other records are filled.
TEST_F(WorkingVarsRr, ParameterOffsetAndRecordsWithoutTheEffect) {
  const Scenario sc{Kind::multitrait};
  const DenseModel m = make_model(sc);
  set_state(sc, m);
  averinfo::Work& w = averinfo::work();
  load_subject(sc, m, 2);
  datavecs.nobs = 0;
  std::int32_t kparm = ngd;
  averinfo::b_matrix_rreg(1, m.kfit, m.kfit, kparm);
  EXPECT_EQ(kparm, npar);
  options.canrreg = true;
  kparm = ngd;
  averinfo::b_matrix_rreg(1, m.kfit, m.kfit, kparm);
  EXPECT_EQ(kparm, ngd);
  options.canrreg = false;

  load_subject(sc, m, 2);
  model.kranno(1, 2) = 0;  // the effect is not fitted for trait 2
  ASSERT_EQ(datavecs.ynq(2), 2);
  w.b.fill(0.0);
  kparm = ngd;
  averinfo::b_matrix_rreg(1, m.kfit, m.kfit, kparm);
  const std::vector<Dense> dk = element_derivatives(m.kfit);
  for (int p = ngd + 1; p <= npar; ++p) {
    EXPECT_EQ(w.b(2, p), 0.0);
    int first = 0;
    while (m.recs[static_cast<std::size_t>(first)].animal != 2) ++first;
    const double want = m.working_variable(first, dk[static_cast<std::size_t>(p - ngd - 1)]);
    EXPECT_NEAR(w.b(1, p), want, 1e-10 * (1.0 + std::abs(want))) << "parameter " << p;
  }
}

// The products of the second effect of a canonical decomposition come
// from randomvars.tdcc by value, also for a parameter whose entries in
// randomvars.td are all zero; other effects take randomvars.td through its
// flags (an entry below 1e-14 is left out).
TEST_F(WorkingVarsRr, CanonicalSecondEffectTakesItsOwnProducts) {
  numbers.mfit = 3;
  estimates.ngdstrt = 1;
  RandomvarsBlock& rv = randomvars;
  for (auto* x : {&rv.td, &rv.tdcc}) x->allocate({1, 1, 2}, {3, 3, 3});
  rv.lltd.allocate({1, 1, 2}, {3, 3, 3});
  for (int p = 2; p <= 3; ++p)
    for (int j = 1; j <= 3; ++j)
      for (int i = 1; i <= 3; ++i) {
        rv.td(i, j, p) = p == 2 ? 0.0 : 0.1 * i - 0.3 * j + 0.05 * i * j;
        rv.tdcc(i, j, p) = 0.2 * i * i - 0.1 * j + p;
      }
  rv.td(2, 3, 3) = 1e-15;  // below the threshold of the flags
  for (int p = 2; p <= 3; ++p)
    for (int j = 1; j <= 3; ++j)
      for (int i = 1; i <= 3; ++i) rv.lltd(i, j, p) = std::abs(rv.td(i, j, p)) > 1e-14;
  base::Vec<double> pvec(3, "pvec"), svec(3, "svec");
  base::Vec<bool> flags(3, "flags");
  const double pv[3] = {0.5, -1.5, 2.0}, sv[3] = {1.1, -0.4, 0.9};
  for (int i = 1; i <= 3; ++i) {
    pvec(i) = pv[i - 1];
    svec(i) = sv[i - 1];
    flags(i) = i != 2;
  }
  averinfo::Work& w = averinfo::work();
  w.b.allocate(1, 1, 1, 3);
  // Dense: sum over the flagged positions k of pvec(k) (X' svec)(k).
  auto dense = [&](const base::ArrayND<double, 3>& x, int p, bool thresholded) {
    double s = 0.0;
    for (int k = 1; k <= 3; ++k) {
      if (!flags(k)) continue;
      double t = 0.0;
      for (int i = 1; i <= 3; ++i)
        if (!thresholded || std::abs(x(i, k, p)) > 1e-14) t += x(i, k, p) * svec(i);
      s += pvec(k) * t;
    }
    return s;
  };
  for (const bool canonical : {true, false})
    for (const int e : {1, 2}) {
      options.canrreg = canonical;
      w.b.fill(0.0);
      averinfo::add2b(e, 1, 1, 2, 1, 3, 3, 0, flags, pvec, svec);
      const bool cc = canonical && e == 2;
      for (int p = 2; p <= 3; ++p)
        EXPECT_NEAR(w.b(1, p), cc ? dense(rv.tdcc, p, false) : dense(rv.td, p, true), 1e-13)
            << "canonical " << canonical << " effect " << e << " parameter " << p;
    }
  EXPECT_NE(w.b(1, 3), 0.0);
  w.b.deallocate();
}

}  // namespace tarsil::testing
