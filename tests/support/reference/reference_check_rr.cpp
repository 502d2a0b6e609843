// The random-regression files (variances, ratios and correlations along
// the control variable) and the pedigree summary against the reference.
#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <set>

#include "reference/reference_lapack.h"
#include "reference/reference_estimates.h"
#include "reference/reference_tally.h"

namespace tarsil::testing::reference {

namespace {

// The variance functions of one trait: the residual class of a value of
// the control variable, and each random regression's rows for the trait.
struct TraitFunctions {
  const ModelAtPoint& x;
  int trait;
  // matrix index (into the point) and its rows for the trait
  std::vector<std::pair<int, std::vector<int>>> effects;
  std::vector<std::string> names;

  TraitFunctions(const ModelAtPoint& m, int t) : x(m), trait(t) {
    for (std::size_t k = 0; k < x.d.matrices.size(); ++k) {
      const int mi = static_cast<int>(x.nres + k);
      const auto rows = x.rows_of(mi);
      std::vector<int> mine;
      for (std::size_t r = 0; r < rows.size(); ++r)
        if (rows[r].second == t) mine.push_back(static_cast<int>(r));
      if (mine.empty()) continue;
      effects.push_back({mi, mine});
      names.push_back(matrix_name(x.d, static_cast<int>(k)).substr(0, 12));
    }
  }
  int residual_class(double value) const {
    return x.nres == 1 ? 0 : x.d.residual_class(value);
  }
  std::vector<double> basis(int e, double value) const {
    const int term = x.d.matrices[static_cast<std::size_t>(effects[static_cast<std::size_t>(e)].first) - x.nres].effects[0];
    return x.ref.basis(term, value);
  }
  // The covariance of effect e between two values of the control variable.
  double covariance(const std::vector<Dense>& pt, int e, double a, double b) const {
    const auto& [mi, rows] = effects[static_cast<std::size_t>(e)];
    const Dense& k = pt[static_cast<std::size_t>(mi)];
    const auto pa = basis(e, a), pb = basis(e, b);
    double s = 0.0;
    for (std::size_t i = 0; i < rows.size(); ++i)
      for (std::size_t j = 0; j < rows.size(); ++j) s += pa[i] * pb[j] * k(rows[i], rows[j]);
    return s;
  }
  double residual(const std::vector<Dense>& pt, double value) const {
    const int c = residual_class(value);
    return c < 0 ? 0.0 : pt[static_cast<std::size_t>(c)](trait - 1, trait - 1);
  }
  double phenotypic(const std::vector<Dense>& pt, double value) const {
    double s = residual(pt, value);
    for (std::size_t e = 0; e < effects.size(); ++e) s += covariance(pt, static_cast<int>(e), value, value);
    return s;
  }
  // The covariance of the phenotype between two values (no residual part).
  double phenotypic_covariance(const std::vector<Dense>& pt, double a, double b) const {
    if (a == b) return phenotypic(pt, a);
    double s = 0.0;
    for (std::size_t e = 0; e < effects.size(); ++e) s += covariance(pt, static_cast<int>(e), a, b);
    return s;
  }
};

// A sampling error from a sampling variance: its root; 0 for one that is
// zero up to rounding (of the size of the function's value f); -1 (failed)
// for a negative one.
double root_or_failed(double v, double f) {
  const double tiny = 1e-12 * std::max(f * f, 1e-300);
  return v > tiny ? std::sqrt(v) : v > -tiny ? 0.0 : -1.0;
}

// A sampling error as printed: a number, or "fail" for a failed one.
void check_se(Tally& t, const std::string& where, const RrRow& r, std::size_t k, double want, double relative) {
  if (k >= r.se.size()) {
    t.missing(where);
    return;
  }
  if (r.failed[k]) {
    // A negative sampling variance; of one that is zero up to rounding,
    // either side.
    t.check(want <= 0, where, r.se[k], want);
    return;
  }
  t.check(where, r.se[k], want, relative);
}

}  // namespace

void compare_random_regression(Reference& ref, const std::filesystem::path& dir, bool converged, Differences& diffs) {
  const Description& d = ref.description();
  if (!d.random_regression) return;
  const Estimates e = read_estimates(read_file(dir / "SumEstimates.out"));
  ModelAtPoint x = model_at_point(ref, e);
  const double loose = x.uncertainty();
  // The levels of the control variable: its values among the records.
  std::set<double> values;
  for (const auto& o : ref.observations()) values.insert(d.value(d.lines[static_cast<std::size_t>(o.line)], d.control));
  const std::vector<double> level(values.begin(), values.end());
  // <control>_<basis><k>.baf: the k functions of a regression at each
  // value of the control variable in the data (ascending), then the value.
  {
    Tally baf{"basis functions"};
    std::set<std::string> done;
    for (std::size_t t = 0; t < d.randoms.size(); ++t) {
      const RandomTerm& r = d.randoms[t];
      if (r.rr_order < 1 || r.basis == Basis::one) continue;
      const std::string file = d.control + "_" + (r.basis == Basis::leg ? "LEG" : "POL") + std::to_string(r.rr_order) + ".baf";
      if (!done.insert(file).second) continue;
      const auto rows = words_by_line(read_file(dir / file));
      std::size_t at = 0;
      for (const auto& w : rows) {
        if (w.empty()) continue;
        const std::string where = file + " line " + std::to_string(at + 1);
        const Printed value = printed(w.back());
        if (at >= level.size() || w.size() != static_cast<std::size_t>(r.rr_order) + 1 || !value.ok) {
          baf.fail(where, "not a value of the control variable with its " + std::to_string(r.rr_order) + " functions");
          ++at;
          continue;
        }
        baf.check(where + " value", value, level[at]);
        const auto phi = ref.basis(static_cast<int>(t), level[at]);
        for (int k = 0; k < r.rr_order; ++k) baf.check(where + " function " + std::to_string(k + 1), printed(w[static_cast<std::size_t>(k)]), phi[static_cast<std::size_t>(k)]);
        ++at;
      }
      if (at != level.size()) baf.fail(file, std::to_string(at) + " values of the control variable for " + std::to_string(level.size()));
    }
    baf.report(diffs);
  }
  const auto vars = read_rr_table(read_file(dir / "RanRegVariances.dat"));
  Tally var{"RanRegVariances.dat variances"}, var_se{"RanRegVariances.dat sampling errors"}, shape{"RanRegVariances.dat"};
  if (static_cast<int>(vars.size()) != d.ntraits) shape.fail("the file", std::to_string(vars.size()) + " tables for " + std::to_string(d.ntraits) + " traits");
  bool with_se = false;
  for (const RrTable& t : vars) {
    const TraitFunctions f(x, t.trait);
    std::vector<std::string> heads = {"Residual"};
    heads.insert(heads.end(), f.names.begin(), f.names.end());
    heads.push_back("Phenotypic");
    if (t.heads != heads) shape.fail("trait " + std::to_string(t.trait), "columns other than Residual, the random effects, Phenotypic");
    if (t.rows.size() != level.size()) shape.fail("trait " + std::to_string(t.trait), std::to_string(t.rows.size()) + " levels for " + std::to_string(level.size()));
    for (const RrRow& r : t.rows) {
      const std::string at = "trait " + std::to_string(t.trait) + " level " + std::to_string(r.level);
      if (r.level < 1 || r.level > static_cast<int>(level.size()) || r.value.value != level[static_cast<std::size_t>(r.level - 1)]) {
        shape.fail(at, "the value " + fmt(r.value.value) + " is not that of the level");
        continue;
      }
      if (r.x.size() != heads.size()) {
        shape.fail(at, std::to_string(r.x.size()) + " columns");
        continue;
      }
      with_se = with_se || r.with_se;
      const double v = r.value.value;
      var.scale = 0.0;
      for (std::size_t k = 0; k < heads.size(); ++k) {
        const std::string where = at + " " + heads[k];
        std::function<double(const std::vector<Dense>&)> fn;
        if (k == 0)
          fn = [&](const std::vector<Dense>& pt) { return f.residual(pt, v); };
        else if (k + 1 == heads.size())
          fn = [&](const std::vector<Dense>& pt) { return f.phenotypic(pt, v); };
        else
          fn = [&, e = static_cast<int>(k - 1)](const std::vector<Dense>& pt) { return f.covariance(pt, e, v, v); };
        var.check(where, r.x[k], fn(x.point));
        if (r.with_se && converged) check_se(var_se, where, r, k, root_or_failed(x.delta_variance(fn), fn(x.point)), loose);
      }
    }
  }
  shape.report(diffs);
  var.report(diffs);
  var_se.report(diffs);
  // The ratios to the phenotypic variance, with sampling errors (written
  // only with them).
  if (with_se) {
    const auto rats = read_rr_table(read_file(dir / "RanRegVarRatios.dat"));
    Tally rat{"RanRegVarRatios.dat ratios"}, rat_se{"RanRegVarRatios.dat sampling errors"}, rshape{"RanRegVarRatios.dat"};
    if (static_cast<int>(rats.size()) != d.ntraits) rshape.fail("the file", std::to_string(rats.size()) + " tables for " + std::to_string(d.ntraits) + " traits");
    for (const RrTable& t : rats) {
      const TraitFunctions f(x, t.trait);
      if (t.heads != f.names) rshape.fail("trait " + std::to_string(t.trait), "columns other than the random effects");
      if (t.rows.size() != level.size()) rshape.fail("trait " + std::to_string(t.trait), std::to_string(t.rows.size()) + " levels for " + std::to_string(level.size()));
      for (const RrRow& r : t.rows) {
        const std::string at = "trait " + std::to_string(t.trait) + " level " + std::to_string(r.level);
        const double v = r.value.value;
        if (r.x.size() != f.names.size() || r.se.size() != f.names.size()) {
          rshape.fail(at, std::to_string(r.x.size()) + " columns");
          continue;
        }
        for (std::size_t k = 0; k < f.names.size(); ++k) {
          const std::string where = at + " " + f.names[k];
          auto fn = [&, e = static_cast<int>(k)](const std::vector<Dense>& pt) { return f.covariance(pt, e, v, v) / f.phenotypic(pt, v); };
          rat.check(where, r.x[k], fn(x.point));
          if (converged) check_se(rat_se, where, r, k, root_or_failed(x.delta_variance(fn), fn(x.point)), loose);
        }
      }
    }
    rshape.report(diffs);
    rat.report(diffs);
    rat_se.report(diffs);
  }
  // The correlations between the selected levels and every level: all
  // levels up to 12, else the first, a quarter, half, three quarters and
  // the last.
  {
    const auto blocks = read_rr_correlations(read_file(dir / "RanRegCorrels.dat"));
    Tally cor{"RanRegCorrels.dat correlations"}, cor_se{"RanRegCorrels.dat sampling errors"}, cshape{"RanRegCorrels.dat"};
    const int n = static_cast<int>(level.size());
    std::vector<int> selected;
    if (n <= 12) {
      for (int i = 1; i <= n; ++i) selected.push_back(i);
    } else {
      selected = {1};
      for (int s : {n / 4, n / 2, (3 * n) / 4, n})
        if (s > selected.back()) selected.push_back(s);
    }
    std::map<int, std::vector<int>> levels_of;
    for (const RrCorrelations& b : blocks) levels_of[b.trait].push_back(b.level);
    for (int t = 1; t <= d.ntraits; ++t)
      if (levels_of[t] != selected) cshape.fail("trait " + std::to_string(t), "blocks of other levels than those selected");
    for (const RrCorrelations& b : blocks) {
      const TraitFunctions f(x, b.trait);
      if (b.level < 1 || b.level > n) continue;
      const double l = level[static_cast<std::size_t>(b.level - 1)];
      const std::size_t cols = f.names.size() + (b.with_se ? 1 : 0);
      if (static_cast<int>(b.rows.size()) != n) cshape.fail("trait " + std::to_string(b.trait) + " level " + std::to_string(b.level), std::to_string(b.rows.size()) + " rows");
      for (const RrRow& r : b.rows) {
        const std::string at = "trait " + std::to_string(b.trait) + " levels " + std::to_string(b.level) + "," + std::to_string(r.level);
        if (r.x.size() != cols || r.level < 1 || r.level > n) {
          cshape.fail(at, std::to_string(r.x.size()) + " columns");
          continue;
        }
        const double v = level[static_cast<std::size_t>(r.level - 1)];
        for (std::size_t k = 0; k < cols; ++k) {
          const bool phen = k == f.names.size();
          const std::string where = at + " " + (phen ? std::string("Phenotypic") : f.names[k]);
          // (An effect without variance at either value, a variance at
          // zero of its matrix, has no correlation there: the file writes
          // 0, without a sampling error.)
          auto fn = [&, e = static_cast<int>(k)](const std::vector<Dense>& pt) {
            if (phen) return f.phenotypic_covariance(pt, l, v) / std::sqrt(f.phenotypic(pt, l) * f.phenotypic(pt, v));
            const double vv = f.covariance(pt, e, l, l) * f.covariance(pt, e, v, v);
            return vv > 0.0 ? f.covariance(pt, e, l, v) / std::sqrt(vv) : 0.0;
          };
          const bool no_variance =
              !phen && !(f.covariance(x.point, static_cast<int>(k), l, l) * f.covariance(x.point, static_cast<int>(k), v, v) > 0.0);
          cor.check(where, r.x[k], fn(x.point));
          // A correlation at +-1 of a matrix estimated at lower rank stays
          // there whatever the estimates at that rank: its sampling error is
          // 0, as for the correlations of the summary. (At rank 1 every pair
          // of levels is at +-1; the differences of the delta method step
          // off that rank, and between levels where the curve changes sign,
          // its values there small, they give some 5e-4.)
          bool fixed_by_rank = false;
          if (!phen) {
            const int mm = f.effects[k].first;
            const int q = x.point[static_cast<std::size_t>(mm)].rows;
            fixed_by_rank = (x.rank(mm) < q || x.lower_rank.count(mm) > 0) && std::abs(fn(x.at_rank)) >= 1.0 - 1e-9;
          }
          if (b.with_se && converged)
            check_se(cor_se, where, r, k,
                     v == l || fixed_by_rank || no_variance ? 0.0 : root_or_failed(x.delta_variance(fn), fn(x.point)),
                     loose);
        }
      }
    }
    cshape.report(diffs);
    cor.report(diffs);
    cor_se.report(diffs);
  }
}

void compare_pedigree(Reference& ref, const std::filesystem::path& dir, Differences& diffs) {
  const Description& d = ref.description();
  if (!std::filesystem::exists(dir / "SumPedigree.out")) return;
  const auto figures = read_pedigree_summary(read_file(dir / "SumPedigree.out"));
  Tally inb{"SumPedigree.out inbreeding"}, det{"SumPedigree.out relationship matrices"};
  for (std::size_t m = 0; m < d.matrices.size(); ++m) {
    const int term = d.matrices[m].effects[0];
    const RandomTerm& r = d.randoms[static_cast<std::size_t>(term)];
    if (r.structure != Structure::nrm && r.structure != Structure::xlinked) continue;
    const std::string name = matrix_name(d, static_cast<int>(m));
    // The figures of the effect: from the line that names it; the
    // inbreeding lines stand before it.
    std::size_t at = figures.size();
    for (std::size_t k = 0; k < figures.size(); ++k)
      if (figures[k].label == "Random effect no." && figures[k].rest.rfind("\"" + name + "\"", 0) == 0) at = k;
    if (at == figures.size()) {
      det.missing(name);
      continue;
    }
    auto figure = [&](const std::string& label, std::size_t from, std::size_t to) -> const PedigreeFigure* {
      for (std::size_t k = from; k < to && k < figures.size(); ++k)
        if (figures[k].label == label && !figures[k].values.empty()) return &figures[k];
      return nullptr;
    };
    // The animals of the run's equations.
    std::set<long> kept;
    for (const auto& l : read_random_solutions(read_file(dir / ("RnSoln_" + name + ".dat")))) kept.insert(l.code);
    const std::vector<long> codes = ref.level_codes(term);
    std::vector<int> idx;
    std::vector<double> f;
    for (std::size_t i = 0; i < codes.size(); ++i)
      if (kept.count(codes[i])) idx.push_back(static_cast<int>(i));
    for (const auto& lv : ref.random_levels())
      if (lv.term == term && lv.row == 1 && kept.count(lv.code)) f.push_back(lv.inbreeding);
    const Dense& a = ref.relationship(term);
    const int n = static_cast<int>(idx.size());
    std::vector<double> sub(static_cast<std::size_t>(n) * n);
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j) sub[static_cast<std::size_t>(j) * n + i] = a(idx[static_cast<std::size_t>(i)], idx[static_cast<std::size_t>(j)]);
    int info = 0;
    dpotrf_("L", &n, sub.data(), &n, &info, 1);
    double logdet = 0.0;
    for (int i = 0; i < n; ++i) logdet += 2.0 * std::log(sub[static_cast<std::size_t>(i) * n + i]);
    // The elements of the inverse (upper triangle) by the pattern of the
    // pedigree's rules: each animal with its known parents and the pair
    // of parents (a male of an X-linked effect: his dam alone; in a sire
    // model the sire and the maternal grandsire), whether or not a sum
    // comes out as zero.
    std::set<std::pair<long, long>> pattern;
    {
      std::map<long, const PedigreeLine*> line_of;
      for (const auto& pl : d.pedigree) line_of[pl.id] = &pl;
      for (long c : kept) {
        pattern.insert({c, c});
        const auto it = line_of.find(c);
        if (it == line_of.end()) continue;
        long s = it->second->sire, dm = it->second->dam;
        if (!kept.count(s)) s = 0;
        if (!kept.count(dm)) dm = 0;
        if (r.structure == Structure::xlinked && it->second->sex == 1) s = 0;
        for (long pa : {s, dm})
          if (pa != 0) pattern.insert({std::min(c, pa), std::max(c, pa)});
        if (s != 0 && dm != 0) pattern.insert({std::min(s, dm), std::max(s, dm)});
      }
    }
    const int elements = static_cast<int>(pattern.size());
    const std::size_t end = [&] {
      for (std::size_t k = at + 1; k < figures.size(); ++k)
        if (figures[k].label == "Random effect no." || figures[k].label.rfind("Inbreeding coefficients", 0) == 0) return k;
      return figures.size();
    }();
    if (const auto* p = figure("No. of levels", at, end)) det.check(p->values[0].value == n, name + " levels", p->values[0], n);
    else det.missing(name + " No. of levels");
    if (const auto* p = figure("Log determinant calculated", at, end)) det.check(name + " log determinant", p->values[0], logdet);
    else det.missing(name + " Log determinant calculated");
    if (const auto* p = figure("No. of elements in NRM inverse", at, end))
      det.check(p->values[0].value == elements, name + " elements of the inverse", p->values[0], elements);
    else det.missing(name + " No. of elements in NRM inverse");
    // The sire model reports no inbreeding (every coefficient taken as 0).
    if (d.pedigree_kind == PedigreeKind::sire) continue;
    std::size_t from = at;
    while (from > 0 && figures[from - 1].label.rfind("Inbreeding coefficients", 0) != 0) --from;
    if (from == 0) {
      inb.missing(name);
      continue;
    }
    int inbred = 0;
    double sum = 0.0;
    for (double x : f)
      if (x > 1e-9) ++inbred, sum += x;
    if (const auto* p = figure("No. of inbred animals", from, at)) inb.check(p->values[0].value == inbred, name + " inbred animals", p->values[0], inbred);
    else inb.missing(name + " No. of inbred animals");
    if (const auto* p = figure("Average inbreeding coefficient", from, at)) inb.check(name + " average", p->values[0], 100.0 * sum / std::max(1, n));
    else inb.missing(name + " Average inbreeding coefficient");
    if (const auto* p = figure("... amongst inbred animals", from, at)) inb.check(name + " average of the inbred", p->values[0], inbred ? 100.0 * sum / inbred : 0.0);
    else inb.missing(name + " ... amongst inbred animals");
  }
  inb.report(diffs);
  det.report(diffs);
}

}  // namespace tarsil::testing::reference
