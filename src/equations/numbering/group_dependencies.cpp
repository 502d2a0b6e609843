// The combinations of genetic groups that the fixed effects absorb: explicit
// groups that act as fixed effects, and groups given as pseudo-animals
// treated as fixed.
#include "equations/numbering/group_dependencies.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "base/memory.h"
#include "base/text.h"
#include "covariances/given_rank.h"
#include "equations/numbering/lsqfixed.h"
#include "linalg/blas_lapack.h"
#include "linalg/qjroutines.h"
#include "relationships/nrm_dispatch.h"
#include "services/trzroutines.h"
#include "state/datavecs.h"
#include "state/estimates.h"
#include "state/fixparameters.h"
#include "state/geneticgroups.h"
#include "state/mmequations.h"
#include "state/model.h"
#include "state/mudmap.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/pedigreelist.h"
#include "state/phimat.h"
#include "state/randasfix.h"

namespace tarsil::lsqfixed {

namespace {

// Every parameter of matrix k is held at its value.
bool matrix_held(std::int32_t k) {
  const auto& held = fixparameters.fixcovparm;
  const auto& nos = estimates.iparnos;
  if (!held.allocated() || !nos.allocated()) return false;
  bool any = false;
  for (std::int32_t p = 1; p <= estimates.nparm && p <= held.ubound() && p <= nos.ubound(2); ++p) {
    if (nos(1, p) != k) continue;
    if (!held(p)) return false;
    any = true;
  }
  return any;
}

// The smallest eigenvalue of matrix k (model.cov, in standard units: in the
// units of its rows' traits).
double smallest_scaled_variance(std::int32_t k) {
  const std::int32_t q = model.kkfit(k);
  if (q < 1) return 0.0;
  std::vector<double> a(static_cast<std::size_t>(q) * q, 0.0);
  for (std::int32_t i = 1; i <= q; ++i)
    for (std::int32_t j = i; j <= q; ++j) {
      double v = 0.0;
      if (model.diagonal(k))
        v = i == j ? model.cov(i, k) : 0.0;
      else
        v = model.cov(ihmssf(i, j, q), k);
      a[static_cast<std::size_t>(i - 1) * q + (j - 1)] = a[static_cast<std::size_t>(j - 1) * q + (i - 1)] = v;
    }
  int n = q, info = 0, lwork = 64 * q + 64;
  std::vector<double> w(static_cast<std::size_t>(q)), work(static_cast<std::size_t>(lwork));
  dsyev_("N", "L", &n, a.data(), &n, w.data(), work.data(), &lwork, &info, 1, 1);
  return info == 0 ? w.front() : 0.0;
}

// The groups treated as fixed of one relationship matrix: the running
// number of each group, the group of each level (0 for an animal), and the
// proportions of every level, q[(level - 1) x ngroups + group - 1].
struct FixedLevelMatrix {
  std::int32_t irunno = 0, ngroups = 0;
  std::vector<std::int32_t> level_of_group, group_of_level;
  std::vector<double> q;
};

// A random effect with levels treated as fixed: its matrix, its order of
// fit, and the first of its rows among those of the groups treated as
// fixed (from 0; group g, coefficient m at first + (g - 1) x order + m).
struct FixedLevelEffect {
  std::int32_t matrix = 0, order = 1, first = 0;
};

struct FixedLevelGroups {
  std::int32_t nrows = 0;
  std::vector<FixedLevelMatrix> matrices;
  std::vector<FixedLevelEffect> by_effect;  // 0..krand; matrix -1 for none
  // Each row: its effect, group and coefficient.
  struct Row {
    std::int32_t irand, group, coefficient;
  };
  std::vector<Row> rows;
  // Why the set-up passed over the groups for their size (empty: it did
  // not).
  std::string passed_over_for_size;
};
FixedLevelGroups fixed_groups;

// The effects whose levels treated as fixed the pass can take.
bool fixed_level_groups_apply() {
  // (Beside the factor form, levels treated as fixed on the traits' scale
  // have their equations of the pseudo-fixed equations, per trait.)
  return options.pseudofix && (!options.principal || fixed_levels_on_traits_scale()) && !options.sigam &&
         !options.socialint && !options.metafounder && !options.skiplsq && randasfix.psfixfact <= 0.0 &&
         pedigreelist.iranno.allocated() && mudmap.rn_start.allocated();
}

// The proportions of the groups in every level of matrix m.
void form_proportions(FixedLevelMatrix& m) {
  const PedigreelistBlock& pl = pedigreelist;
  const std::int32_t nan = pl.nannew(m.irunno), ng = m.ngroups;
  m.q.assign(static_cast<std::size_t>(nan) * static_cast<std::size_t>(ng), 0.0);
  for (std::int32_t a = 1; a <= nan; ++a) {
    double* qa = m.q.data() + static_cast<std::size_t>(a - 1) * ng;
    const std::int32_t own = m.group_of_level[static_cast<std::size_t>(a)];
    if (own > 0) {
      qa[own - 1] = 1.0;
      continue;
    }
    // Half of each parent's; in a sire model half of the sire's and a
    // quarter of the maternal grandsire's (and granddam's).
    std::int32_t parent[3] = {0, 0, 0};
    double coefficient[3] = {0.0, 0.0, 0.0};
    const int np = share_parents_of(a, m.irunno, parent, coefficient);
    for (int k = 0; k < np; ++k) {
      const std::int32_t p = parent[k];
      if (p < 1) continue;
      const double c = coefficient[k];
      const std::int32_t g = m.group_of_level[static_cast<std::size_t>(p)];
      if (g > 0) {
        qa[g - 1] += c;
        continue;
      }
      const double* qp = m.q.data() + static_cast<std::size_t>(p - 1) * ng;
      for (std::int32_t j = 0; j < ng; ++j) qa[j] += c * qp[j];
    }
  }
}

}  // namespace

std::int32_t fixed_level_rows() {
  fixed_groups = FixedLevelGroups{};
  if (!fixed_level_groups_apply()) return 0;
  FixedLevelGroups& f = fixed_groups;
  f.by_effect.assign(static_cast<std::size_t>(numbers.krand) + 1, FixedLevelEffect{-1, 1, 0});
  std::uint64_t bytes = 0;
  for (std::int32_t k = 1; k <= numbers.krand; ++k) {
    if (pseudo_fixed_levels(k) < 1 || !base::same_text(model.kovrnd(k), "NRM")) continue;
    // (Groups given a covariance matrix of their own, GGROUP of the
    // iterative solver, are random: their equations take its inverse.)
    if (randasfix.ggrand == k && randasfix.covgg.allocated()) continue;
    if (k > pedigreelist.iranno.ubound()) continue;
    const std::int32_t irunno = pedigreelist.iranno(k);
    if (irunno < 1) continue;
    std::int32_t at = -1;
    for (std::size_t i = 0; i < f.matrices.size(); ++i)
      if (f.matrices[i].irunno == irunno) at = static_cast<std::int32_t>(i);
    if (at < 0) {
      FixedLevelMatrix m;
      m.irunno = irunno;
      const std::int32_t nan = pedigreelist.nannew(irunno);
      const std::vector<bool> fixed = fixed_levels(k, nan, irunno);
      m.group_of_level.assign(static_cast<std::size_t>(nan) + 1, 0);
      for (std::int32_t a = 1; a <= nan; ++a)
        if (fixed[static_cast<std::size_t>(a)]) {
          m.level_of_group.push_back(a);
          m.group_of_level[static_cast<std::size_t>(a)] = ++m.ngroups;
        }
      if (m.ngroups < 1) continue;
      bytes += static_cast<std::uint64_t>(nan) * static_cast<std::uint64_t>(m.ngroups) * sizeof(double);
      at = static_cast<std::int32_t>(f.matrices.size());
      f.matrices.push_back(std::move(m));
    }
    FixedLevelEffect& e = f.by_effect[static_cast<std::size_t>(k)];
    e.matrix = at;
    e.order = std::max(model.krfit(k), 1);
    e.first = f.nrows;
    const FixedLevelMatrix& m = f.matrices[static_cast<std::size_t>(at)];
    for (std::int32_t g = 1; g <= m.ngroups; ++g)
      for (std::int32_t c = 1; c <= e.order; ++c) f.rows.push_back({k, g, c});
    f.nrows += m.ngroups * e.order;
  }
  // The proportions take a value per animal and group, and the block of
  // the groups' rows is eliminated densely: where the memory cannot hold
  // the proportions, or the rows are too many for that block, the groups
  // are not checked (and the run says so).
  const base::MemoryRoom room = base::memory_room();
  if (f.nrows > fixed_level_rows_limit || (f.nrows > 0 && bytes > room.bytes / 4)) {
    ScreenAndLog() << " Levels treated as fixed (PSEUDOFIX): their dependencies on the fixed effects are not checked ("
                   << (f.nrows > fixed_level_rows_limit
                           ? std::to_string(f.nrows) + " equations of groups, more than " + std::to_string(fixed_level_rows_limit)
                           : "the groups' proportions of every animal would take " + std::to_string(bytes / 1048576) + " MB")
                   << ")\n"
                   << " ... where every unknown parent is a group, give a level of a fixed effect to ZEROOUT\n";
    std::string why = f.nrows > fixed_level_rows_limit
                          ? "as their equations are more than " + std::to_string(fixed_level_rows_limit)
                          : std::string("as their proportions would not fit in memory");
    fixed_groups = FixedLevelGroups{};
    fixed_groups.passed_over_for_size = std::move(why);
    return 0;
  }
  for (FixedLevelMatrix& m : f.matrices) form_proportions(m);
  return f.nrows;
}

// The proportions go; why the groups were passed over stays for the advice
// on dependencies.
void release_fixed_level_groups() {
  std::string why = std::move(fixed_groups.passed_over_for_size);
  fixed_groups = FixedLevelGroups{};
  fixed_groups.passed_over_for_size = std::move(why);
}

std::string fixed_level_check_passed_over() {
  if (randasfix.npsfix < 1) return {};
  if (options.skiplsq) return "as run option --nolsq skips it";
  // (A joint pair's groups on the traits' scale are not checked either:
  // fixed_level_groups_apply.)
  if (options.sigam && fixed_levels_on_traits_scale()) return "beside a joint matrix of two effects";
  if (fixed_levels_on_traits_scale()) return fixed_groups.passed_over_for_size;
  if (options.principal && !options.principal_not_asked) return "in an analysis of principal components (PC)";
  if (options.principal && given_point_in_factor_form())
    return "at a point whose random effects enter the equations through the factors of their matrices";
  if (options.principal) return "beside a matrix estimated on the log scale of its variances";
  if (options.sigam) return "beside a joint matrix of two effects";
  if (options.socialint) return "with social effects";
  if (options.metafounder) return "with metafounders";
  if (randasfix.psfixfact > 0.0) return "as the PSEUDOFIX line gives them a diagonal";
  return fixed_groups.passed_over_for_size;
}

void add_fixed_level_entries(std::int32_t q, std::int32_t c, std::int32_t offset, std::vector<std::int32_t>& rows,
                             std::vector<double>& values) {
  const FixedLevelGroups& f = fixed_groups;
  if (f.nrows < 1) return;
  const DatavecsBlock& d = datavecs;
  for (std::int32_t j = 1; j <= numbers.nrand(q); ++j) {
    const std::int32_t irand = model.nranno(j, q);
    if (irand < 1 || irand >= static_cast<std::int32_t>(f.by_effect.size())) continue;
    const FixedLevelEffect& e = f.by_effect[static_cast<std::size_t>(irand)];
    if (e.matrix < 0 || base::same_text(model.covrand(j, q), "PEQ")) continue;
    const std::int32_t l = d.iraand(j, c);
    if (l < 1) continue;
    const FixedLevelMatrix& m = f.matrices[static_cast<std::size_t>(e.matrix)];
    const double* ql = m.q.data() + static_cast<std::size_t>(l - 1) * m.ngroups;
    if (!options.randreg) {
      const std::int32_t coefficient = model.iqrun(q, j);
      for (std::int32_t g = 1; g <= m.ngroups; ++g)
        if (ql[g - 1] != 0.0) {
          rows.push_back(offset + e.first + (g - 1) * e.order + coefficient);
          values.push_back(ql[g - 1]);
        }
      continue;
    }
    // A random regression: the group's coefficients of the trait times the
    // basis at the record's value of the control variable.
    const std::int32_t jmeta = model.kkmeta(irand);
    const std::int32_t at = d.imeta(model.irmeta(jmeta, q), c);
    const base::Mat<double>& phi = phimat.phi(jmeta);
    std::int32_t before = 0;
    if (numbers.nq >= 2)
      for (std::int32_t t = 1; t < q; ++t) before += model.ksfit(irand, t);
    const std::int32_t n = numbers.nq < 2 ? e.order : model.ksfit(irand, q);
    for (std::int32_t g = 1; g <= m.ngroups; ++g) {
      if (ql[g - 1] == 0.0) continue;
      for (std::int32_t k = 1; k <= n; ++k) {
        const double x = ql[g - 1] * phi(at, k);
        if (x == 0.0) continue;
        rows.push_back(offset + e.first + (g - 1) * e.order + before + k);
        values.push_back(x);
      }
    }
  }
}

std::int32_t group_rows() {
  const GeneticgroupsBlock& gg = geneticgroups;
  if (!gg.gengroups || (options.principal && !given_point_in_factor_form()) || options.randreg || options.skiplsq) return 0;
  const std::int32_t g = gg.krndggrp;
  if (g < 1 || g > numbers.krand || gg.nggroups < 1 || !mudmap.rn_start.allocated()) return 0;
  // (The iterative and single-step solvers estimate nothing either: they
  // take the groups as --blup does, so that their solutions are the same.)
  if (!(matrix_held(g) || options.bluponly || options.loglikeonly || options.solvitonly)) return 0;
  if (!(smallest_scaled_variance(g) >= groups_as_fixed)) return 0;
  return gg.nggroups * model.krfit(g);
}

std::int32_t group_row(std::int32_t g, std::int32_t k) {
  return (g - 1) * model.krfit(geneticgroups.krndggrp) + k;
}

namespace {

// The rows (from 1 among those of the groups treated as fixed) found
// dependent: their equations join the list of those set to zero, and the
// run says which groups these are, per effect.
void set_fixed_levels_to_zero(const std::vector<std::int32_t>& rows) {
  if (rows.empty()) return;
  const FixedLevelGroups& f = fixed_groups;
  std::vector<std::pair<std::int32_t, std::string>> lists;  // per effect
  std::vector<std::int32_t> counts;
  for (const std::int32_t r : rows) {
    const FixedLevelGroups::Row& row = f.rows[static_cast<std::size_t>(r - 1)];
    const FixedLevelEffect& e = f.by_effect[static_cast<std::size_t>(row.irand)];
    const FixedLevelMatrix& m = f.matrices[static_cast<std::size_t>(e.matrix)];
    const std::int32_t level = m.level_of_group[static_cast<std::size_t>(row.group - 1)];
    if (mmequations.nzero + 1 > mmequations.mmfix) increase_ieqzero();
    mmequations.ieqzero(++mmequations.nzero) = mudmap.rn_start(row.irand) + (level - 1) * e.order + row.coefficient;
    std::string name = std::string(base::trim_right(model.krandom(row.irand))) + " " +
                       std::to_string(pedigreelist.idwec(level, m.irunno));
    if (e.order > 1) name += (options.randreg ? " (coefficient " : " (trait ") + std::to_string(row.coefficient) + ")";
    std::size_t at = 0;
    while (at < lists.size() && lists[at].first != row.irand) ++at;
    if (at == lists.size()) {
      lists.push_back({row.irand, name});
      counts.push_back(1);
    } else {
      lists[at].second += ", " + name;
      ++counts[at];
    }
  }
  std::string fixed;
  for (std::int32_t t = 1; t <= numbers.nq; ++t)
    for (std::int32_t j = 1; j <= numbers.nfix(t); ++j) {
      std::string name(1, '"');
      name += base::trim_right(model.fixed(j, t));
      name += '"';
      if (fixed.find(name) != std::string::npos) continue;
      if (!fixed.empty()) fixed += ", ";
      fixed += name;
    }
  for (std::size_t i = 0; i < lists.size(); ++i) {
    const std::int32_t d = counts[i];
    ScreenAndLog() << " Levels treated as fixed (PSEUDOFIX) of \"" << base::trim_right(model.krandom(lists[i].first))
                   << "\": the fixed effects" << (fixed.empty() ? std::string() : " (" + fixed + ")") << " absorb " << d
                   << (d == 1 ? " combination" : " combinations")
                   << " of the groups (their proportions sum to fixed levels, as where every unknown parent is a group)\n"
                   << " -> set to zero as a level of a fixed effect: " << lists[i].second
                   << " (to set a level of a fixed effect to zero instead, give it to ZEROOUT)\n";
  }
}

}  // namespace

void take_group_block(const std::vector<double>& m, const std::vector<double>& d0, std::int32_t n_explicit) {
  GeneticgroupsBlock& gg = geneticgroups;
  gg.absorbed_rows.deallocate();
  gg.absorbed_k.deallocate();
  const auto n = static_cast<std::int32_t>(d0.size());
  auto at = [&](std::int32_t a, std::int32_t b) { return m[static_cast<std::size_t>(b - 1) * n + (a - 1)]; };
  // Elimination in the order of the rows: the factor of the rows kept
  // (by rows, over the kept ones), and for each row left out the
  // combination it completes, 1 on its row.
  std::vector<std::int32_t> kept, out;
  std::vector<std::vector<double>> l;  // l[i][j], j <= i, over kept rows
  std::vector<std::vector<double>> combos;
  for (std::int32_t a = 1; a <= n; ++a) {
    const auto nk = kept.size();
    std::vector<double> z(nk);
    for (std::size_t i = 0; i < nk; ++i) {
      double s = at(kept[i], a);
      for (std::size_t j = 0; j < i; ++j) s -= l[i][j] * z[j];
      z[i] = s / l[i][i];
    }
    double pivot = at(a, a);
    for (const double x : z) pivot -= x * x;
    if (pivot < group_pivot_rounding * d0[static_cast<std::size_t>(a - 1)] || !(d0[static_cast<std::size_t>(a - 1)] > 0.0)) {
      // x = L'^-1 z: the row is sum x_i row_i of the kept rows.
      std::vector<double> x(nk);
      for (std::size_t i = nk; i-- > 0;) {
        double s = z[i];
        for (std::size_t j = i + 1; j < nk; ++j) s -= l[j][i] * x[j];
        x[i] = s / l[i][i];
      }
      std::vector<double> k(static_cast<std::size_t>(n), 0.0);
      k[static_cast<std::size_t>(a - 1)] = 1.0;
      for (std::size_t i = 0; i < nk; ++i) k[static_cast<std::size_t>(kept[i] - 1)] = -x[i];
      combos.push_back(std::move(k));
      out.push_back(a);
      continue;
    }
    z.push_back(std::sqrt(pivot));
    l.push_back(std::move(z));
    kept.push_back(a);
  }
  // The groups treated as fixed found dependent: set to zero, as levels of
  // a fixed effect.
  std::vector<std::int32_t> explicit_out;
  std::vector<std::vector<double>> explicit_combos;
  std::vector<std::int32_t> fixed_out;
  for (std::size_t c = 0; c < out.size(); ++c) {
    if (out[c] <= n_explicit) {
      explicit_out.push_back(out[c]);
      explicit_combos.push_back(std::move(combos[c]));
    } else {
      fixed_out.push_back(out[c] - n_explicit);
    }
  }
  set_fixed_levels_to_zero(fixed_out);
  out = std::move(explicit_out);
  combos = std::move(explicit_combos);
  if (out.empty()) return;
  const auto d = static_cast<std::int32_t>(out.size());
  gg.absorbed_rows.allocate(1, d);
  // The combinations of explicit groups run over their own rows (those of
  // groups treated as fixed come after them).
  gg.absorbed_k.allocate(1, n_explicit, 1, d);
  const std::int32_t r = gg.krndggrp, f = model.krfit(r);
  std::string list;
  for (std::int32_t c = 1; c <= d; ++c) {
    const std::int32_t a = out[static_cast<std::size_t>(c - 1)];
    gg.absorbed_rows(c) = a;
    for (std::int32_t i = 1; i <= n_explicit; ++i)
      gg.absorbed_k(i, c) = combos[static_cast<std::size_t>(c - 1)][static_cast<std::size_t>(i - 1)];
    if (mmequations.nzero + 1 > mmequations.mmfix) increase_ieqzero();
    mmequations.ieqzero(++mmequations.nzero) = mudmap.rn_start(r) + a;
    list += (list.empty() ? "" : ", ") + std::string("group ") + std::to_string((a - 1) / f + 1);
    if (f > 1) list += (options.principal ? " (column " : " (trait ") + std::to_string((a - 1) % f + 1) + ")";
  }
  ScreenAndLog() << " Genetic groups \"" << base::trim_right(model.krandom(r)) << "\": the fixed effects absorb " << d
                 << (d == 1 ? " combination" : " combinations")
                 << " of the groups (the proportions sum to fixed levels, as for groups of every unknown parent)\n"
                 << " -> set to zero as a level of a fixed effect: " << list
                 << "; log L takes the part of the groups' variance in closed form\n";
}

}  // namespace tarsil::lsqfixed
