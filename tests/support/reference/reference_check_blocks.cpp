// The blocks of the covariance matrices of SumEstimates.out against the
// reference at the program's point: each matrix, its eigenvalues and
// eigenvectors, its correlations and variance ratios, and each component
// with its sampling error and that of its ratio or correlation (the delta
// method on the reference's sampling covariances).
#include <algorithm>
#include <cmath>
#include <set>
#include <tuple>

#include "reference/reference_estimates.h"
#include "reference/reference_tally.h"

namespace tarsil::testing::reference {

namespace {

// (A correlation with a variance of exactly 0 has no value: the summary
// writes 0, as RanRegCorrels.dat does.)
double correlation(const Dense& g, int i, int j) {
  return g(i, i) == 0.0 || g(j, j) == 0.0 ? 0.0 : g(i, j) / std::sqrt(g(i, i) * g(j, j));
}

// A sampling error as the program gives it: the square root of a positive
// sampling variance, -1 for one that is not.
double root_or_failed(double v) { return v > 0 ? std::sqrt(v) : -1.0; }

}  // namespace

void compare_matrix_blocks(const ModelAtPoint& x, const Estimates& e, bool with_se, Differences& diffs) {
  const Description& d = x.d;
  const bool rr = d.random_regression;
  const bool ratios = !rr && !d.matrices.empty();
  const Dense p = rr ? Dense() : x.phenotypic(x.point);
  Tally values{"SumEstimates.out covariance matrices"}, eig{"SumEstimates.out eigenvalues of the covariance matrices"},
      vec{"SumEstimates.out eigenvectors"}, cor{"SumEstimates.out correlations and variance ratios"},
      comp{"SumEstimates.out components"}, comp_se{"SumEstimates.out sampling errors of the components"},
      rat{"SumEstimates.out ratios and correlations of the components"},
      rat_se{"SumEstimates.out sampling errors of the ratios and correlations"}, blocks{"SumEstimates.out blocks"};
  const double loose = x.uncertainty();
  std::set<int> seen;
  for (const MatrixBlock& b : e.blocks) {
    // The matrix of the block: -1 the phenotypic one.
    int m = -1;
    std::string what = "phenotypic matrix";
    if (b.effect == 0) {
      m = 0;
      what = "residual";
    } else if (b.effect > 0) {
      m = static_cast<int>(x.nres) + b.effect - 1;
      if (b.effect > static_cast<int>(d.matrices.size())) {
        blocks.fail("RE " + std::to_string(b.effect), "a block of a random effect the model does not have");
        continue;
      }
      what = matrix_name(d, b.effect - 1);
      if (b.name != what) blocks.fail("RE " + std::to_string(b.effect), "named \"" + b.name + "\" for \"" + what + "\"");
      if (b.held != x.held(m)) blocks.fail(what, b.held ? "said to be held constant" : "not said to be held constant");
    } else if (rr) {
      blocks.fail("phenotypic matrix", "a block in a random regression");
      continue;
    }
    seen.insert(b.effect);
    const Dense& g = m < 0 ? p : x.point[static_cast<std::size_t>(m)];
    const int q = g.rows;
    const auto rows = m < 0 ? std::vector<std::pair<int, int>>() : x.rows_of(m);
    auto trait_of = [&](int i) { return m < 0 ? i + 1 : rows.at(static_cast<std::size_t>(i)).second; };
    // The matrix (of each class of a random-regression residual).
    {
      const std::size_t classes = b.effect == 0 && rr ? x.nres : 1;
      if (b.classes.size() != classes) {
        values.fail(what, std::to_string(b.classes.size()) + " matrices for " + std::to_string(classes));
      } else {
        for (std::size_t c = 0; c < classes; ++c) {
          const Dense& gc = b.effect == 0 ? x.point[c] : g;
          std::vector<double> dg;
          for (int i = 0; i < q; ++i) dg.push_back(gc(i, i));
          values.scale = rms(dg);
          const auto& rws = b.classes[c];
          if (static_cast<int>(rws.size()) != q) {
            values.fail(what, std::to_string(rws.size()) + " rows for " + std::to_string(q));
            continue;
          }
          for (int i = 0; i < q; ++i) {
            const auto& r = rws[static_cast<std::size_t>(i)];
            if (b.diagonal) {
              values.check(what + " variance " + std::to_string(i + 1), r.at(0), gc(i, i));
              continue;
            }
            if (static_cast<int>(r.size()) != i + 1) {
              values.fail(what + " row " + std::to_string(i + 1), std::to_string(r.size()) + " values");
              continue;
            }
            for (int j = 0; j <= i; ++j)
              values.check(what + " (" + std::to_string(i + 1) + "," + std::to_string(j + 1) + ")", r[static_cast<std::size_t>(j)], gc(i, j));
          }
        }
      }
    }
    // Eigenvalues, their shares of the trace, and the eigenvectors of an
    // analysis of principal components.
    // (None for a permanent environment carried with the residual.)
    const bool peq = m >= static_cast<int>(x.nres) &&
                     d.randoms[static_cast<std::size_t>(d.matrices[static_cast<std::size_t>(m) - x.nres].effects[0])].structure == Structure::peq;
    if (q > 1 && !b.diagonal && !(b.effect == 0 && rr) && !peq) {
      const int nrank = m < 0 ? q : x.rank(m);
      const Eigen ev = eigen(g);
      double all = 0.0, first = 0.0;
      for (int k = 0; k < q; ++k) all += ev.values[static_cast<std::size_t>(k)];
      for (int k = 0; k < nrank; ++k) first += ev.values[static_cast<std::size_t>(k)];
      eig.scale = 0.0;
      if (static_cast<int>(b.eigenvalues.size()) != nrank || static_cast<int>(b.shares.size()) != nrank || !b.has_trace) {
        eig.fail(what, std::to_string(b.eigenvalues.size()) + " eigenvalues for " + std::to_string(nrank));
      } else {
        for (int k = 0; k < nrank; ++k) {
          eig.check(what + " eigenvalue " + std::to_string(k + 1), b.eigenvalues[static_cast<std::size_t>(k)], ev.values[static_cast<std::size_t>(k)]);
          // (A matrix of trace 0, at rank 0, has shares of 0.)
          eig.check(what + " share " + std::to_string(k + 1), b.shares[static_cast<std::size_t>(k)],
                    all == 0.0 ? 0.0 : 100.0 * ev.values[static_cast<std::size_t>(k)] / all);
        }
        eig.check(what + " trace", b.trace, first);
      }
      if (!b.eigenvectors.empty()) {
        if (static_cast<int>(b.eigenvectors.size()) != q) {
          vec.fail(what, std::to_string(b.eigenvectors.size()) + " rows for " + std::to_string(q));
        } else {
          for (int k = 0; k < nrank; ++k) {
            // An eigenvector is known up to its sign, and not at all where
            // its eigenvalue is (nearly) that of another.
            const double lk = ev.values[static_cast<std::size_t>(k)], top = std::abs(ev.values[0]);
            bool apart = true;
            for (int o = 0; o < q; ++o)
              if (o != k && std::abs(ev.values[static_cast<std::size_t>(o)] - lk) <= 1e-3 * top) apart = false;
            if (!apart) continue;
            double dot = 0.0;
            for (int i = 0; i < q; ++i)
              if (static_cast<std::size_t>(k) < b.eigenvectors[static_cast<std::size_t>(i)].size())
                dot += b.eigenvectors[static_cast<std::size_t>(i)][static_cast<std::size_t>(k)].value * ev.vectors(i, k);
            const double sign = dot < 0 ? -1.0 : 1.0;
            for (int i = 0; i < q; ++i) {
              const auto& r = b.eigenvectors[static_cast<std::size_t>(i)];
              const std::string where = what + " eigenvector " + std::to_string(k + 1) + " row " + std::to_string(i + 1);
              if (static_cast<std::size_t>(k) >= r.size()) {
                vec.missing(where);
                continue;
              }
              vec.check(where, r[static_cast<std::size_t>(k)], sign * ev.vectors(i, k), 1e-6 + 1e-9 * top / std::max(1e-300, std::abs(lk)));
            }
          }
        }
      }
    }
    // Correlations with the variance ratios (or ones) on the diagonal, or
    // the ratios of a diagonal matrix.
    const bool with_ratios = ratios && m >= 0 && x.in_phenotype(m);
    if (b.diagonal) {
      if (with_ratios) {
        if (static_cast<int>(b.ratios.size()) != q) cor.fail(what, std::to_string(b.ratios.size()) + " ratios for " + std::to_string(q));
        for (int i = 0; i < q && i < static_cast<int>(b.ratios.size()); ++i) {
          const int t = trait_of(i) - 1;
          cor.check(what + " ratio " + std::to_string(i + 1), b.ratios[static_cast<std::size_t>(i)], g(i, i) / p(t, t));
        }
      }
    } else if (!(b.effect == 0 && rr) && (with_ratios || q > 1)) {
      if (static_cast<int>(b.correlations.size()) != q) {
        cor.fail(what, std::to_string(b.correlations.size()) + " rows of correlations for " + std::to_string(q));
      } else {
        for (int i = 0; i < q; ++i) {
          const auto& r = b.correlations[static_cast<std::size_t>(i)];
          if (static_cast<int>(r.size()) != i + 1) {
            cor.fail(what + " row " + std::to_string(i + 1), std::to_string(r.size()) + " values");
            continue;
          }
          for (int j = 0; j < i; ++j)
            cor.check(what + " correlation " + std::to_string(i + 1) + "," + std::to_string(j + 1), r[static_cast<std::size_t>(j)], correlation(g, i, j));
          const int t = trait_of(i) - 1;
          cor.check(what + " ratio " + std::to_string(i + 1), r[static_cast<std::size_t>(i)], with_ratios ? g(i, i) / p(t, t) : 1.0);
        }
      }
    }
    // The components with their sampling errors.
    std::set<std::tuple<int, int, int>> listed;
    for (const ComponentLine& c : b.components) {
      const std::string where = matrix_letter_name(c.matrix, c.row, c.col, c.step);
      const int mm = x.matrix_of(c.matrix, c.step);
      if ((m < 0) != (mm < 0) || (mm >= 0 && b.effect != 0 && mm != m) || (b.effect == 0 && mm >= static_cast<int>(x.nres)) ||
          mm >= static_cast<int>(x.point.size()) || c.row < 1 || c.col < c.row || c.col > q) {
        comp.fail(where, "not a component of the " + what);
        continue;
      }
      listed.insert({mm, c.row - 1, c.col - 1});
      const int i = c.row - 1, j = c.col - 1;
      const Dense& gc = mm < 0 ? p : x.point[static_cast<std::size_t>(mm)];
      const bool held = mm >= 0 && x.held(mm);
      comp.scale = 0.0;
      comp.check(where, c.estimate, gc(i, j));
      // The sampling variance: of the component, or of the phenotypic
      // (co)variance as a sum of components.
      const double v = mm >= 0 ? x.sampling_variance(mm, i, j)
                               : x.delta_variance([&](const std::vector<Dense>& pt) { return x.phenotypic(pt)(i, j); });
      if (!with_se) {
        // The sampling errors of another point (not converged).
      } else if (c.se.ok && c.se.value < 0 && x.smallest < 1e-7) {
        // A component of a combination the data do not inform on.
      } else {
        comp_se.check(where, c.se, held ? 0.0 : std::sqrt(std::max(v, 0.0)), loose);
      }
      // Its ratio or correlation.
      std::string label;
      double r = 0.0, rv = 0.0;
      // A correlation at +-1 in a matrix of reduced rank stays there
      // whatever the estimates: its sampling error is 0. (A matrix
      // estimated at lower rank is judged at that rank: the point keeps
      // its rows at zero at 1e-8 of their trait's variance, where such a
      // correlation falls short of 1 by 1e-8 over the row's share of that
      // variance.)
      bool fixed_by_rank = false;
      if (j > i) {
        label = "corr";
        r = correlation(gc, i, j);
        const bool lower = x.lower_rank.count(mm) > 0;
        fixed_by_rank = mm >= 0 && (x.rank(mm) < q || lower) &&
                        std::abs(correlation(x.at_rank[static_cast<std::size_t>(mm)], i, j)) >= 1.0 - 1e-9;
        rv = held ? 0.0
                  : x.delta_variance([&](const std::vector<Dense>& pt) {
                      const Dense& h = mm < 0 ? x.phenotypic(pt) : pt[static_cast<std::size_t>(mm)];
                      return h(i, j) / std::sqrt(h(i, i) * h(j, j));
                    });
      } else if (with_ratios) {
        label = "vrat";
        const int t = trait_of(i) - 1;
        r = gc(i, i) / p(t, t);
        // So does the ratio of a variance at zero, at 0.
        fixed_by_rank = x.lower_rank.count(mm) > 0 && x.at_rank[static_cast<std::size_t>(mm)](i, i) == 0.0;
        rv = held ? 0.0 : x.delta_variance([&](const std::vector<Dense>& pt) { return pt[static_cast<std::size_t>(mm)](i, i) / x.phenotypic(pt)(t, t); });
      }
      if (b.effect == 0 && rr) label.clear();
      if (c.label != label) {
        rat.fail(where, "\"" + c.label + "\" for \"" + label + "\"");
        continue;
      }
      if (label.empty()) continue;
      rat.check(where, c.ratio, r);
      // A correlation without value (a variance of exactly 0) has no
      // sampling error.
      if (j > i && (gc(i, i) == 0.0 || gc(j, j) == 0.0)) {
        if (c.ratio_se.ok || c.ratio_failed) rat_se.fail(where, "a sampling error of a correlation without value");
        continue;
      }
      if (!with_se) continue;
      // (A ratio that no free component moves, such as the residual's over
      // the phenotypic variance beside matrices at rank 0, stays where it
      // is: its sampling error is 0.)
      const double yy = held || fixed_by_rank || rv == 0.0 ? 0.0 : root_or_failed(rv);
      if (c.ratio_failed) {
        rat_se.check(yy >= 1.0 - 1e-3 || (x.smallest < 1e-7), where, c.ratio_se, yy);
      } else if (c.ratio_se.ok && c.ratio_se.value < 0 && x.smallest < 1e-7) {
        // A failed approximation where the data do not inform on a combination.
      } else {
        rat_se.check(where, c.ratio_se, yy, loose);
        if (yy >= 1.0 + 1e-3) rat_se.fail(where, "a number where the sampling error is 1 or more (\"failed\")");
      }
    }
    // Every component of the matrix is listed (but one of zero estimate
    // and zero sampling error) where the file gives sampling errors.
    bool given = false;
    for (const auto& pl : e.table) given = given || pl.se.ok;
    if (given) {
      const std::size_t classes = b.effect == 0 && rr ? x.nres : 1;
      for (std::size_t cl = 0; cl < classes; ++cl) {
        const int mm = b.effect == 0 ? static_cast<int>(cl) : m;
        const Dense& gc = mm < 0 ? p : x.point[static_cast<std::size_t>(mm)];
        for (int i = 0; i < q; ++i)
          for (int j = i; j < q; ++j) {
            if (mm >= 0 && x.diagonal(mm) && j > i) continue;
            if (listed.count({mm, i, j})) continue;
            if (gc(i, j) == 0.0 && (mm < 0 || x.held(mm))) continue;
            comp.missing(what + " component " + std::to_string(i + 1) + "," + std::to_string(j + 1));
          }
      }
    }
  }
  // A block for the residual, each random effect and the phenotypic matrix.
  for (int k = rr ? 0 : -1; k <= static_cast<int>(d.matrices.size()); ++k)
    if (!seen.count(k)) blocks.missing(k < 0 ? "phenotypic matrix" : k == 0 ? "residual" : "RE " + std::to_string(k));
  blocks.report(diffs);
  values.report(diffs);
  eig.report(diffs);
  vec.report(diffs);
  cor.report(diffs);
  comp.report(diffs);
  comp_se.report(diffs);
  rat.report(diffs);
  rat_se.report(diffs);
}

}  // namespace tarsil::testing::reference
