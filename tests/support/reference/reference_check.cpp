#include "reference/reference_check.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <tuple>

#include "reference/reference_files.h"

namespace tarsil::testing::reference {

namespace {
std::string fmt(double x) {
  std::ostringstream s;
  s.precision(9);
  s << x;
  return s.str();
}

// Counts the numbers that do not agree and keeps the first three.
struct Tally {
  std::string what;
  int bad = 0, all = 0;
  std::string first;
  void check(bool ok, const std::string& where, const Printed& p, double want) {
    ++all;
    if (ok) return;
    if (++bad <= 3) first += (first.empty() ? "" : "; ") + where + ": " + fmt(p.value) + " for " + fmt(want);
  }
  void missing(const std::string& where) {
    ++all;
    if (++bad <= 3) first += (first.empty() ? "" : "; ") + where + ": not in the file";
  }
  void report(Differences& d) const {
    if (std::getenv("REF_TRACE")) std::fprintf(stderr, "  %s: %d of %d differ\n", what.c_str(), bad, all);
    if (bad > 0) d.add(what, bad, all, first);
  }
};
}  // namespace

void Differences::add(const std::string& what, int count, int of, const std::string& first) {
  lines.push_back(what + ": " + std::to_string(count) + " of " + std::to_string(of) + " differ (" + first + ")");
}

std::string Differences::text() const {
  std::string s;
  for (const auto& l : lines) s += "  " + l + "\n";
  return s;
}

bool take_best_point(Reference& ref, const std::string& text, Differences& diffs, double* logl) {
  const BestPoint b = read_best_point(text);
  std::vector<Dense> pt = ref.point();
  if (!b.ok || b.matrices.size() != pt.size()) {
    diffs.lines.push_back("BestPoint: " + std::to_string(b.matrices.size()) + " matrices where the model has " +
                          std::to_string(pt.size()));
    return false;
  }
  for (std::size_t m = 0; m < pt.size(); ++m) {
    const int q = pt[m].rows;
    const auto& v = b.matrices[m];
    if (static_cast<int>(v.size()) == q * (q + 1) / 2) {
      pt[m] = from_upper(q, v);
    } else if (static_cast<int>(v.size()) == q) {
      Dense dg(q, q);
      for (int i = 0; i < q; ++i) dg(i, i) = v[static_cast<std::size_t>(i)];
      pt[m] = dg;
    } else {
      diffs.lines.push_back("BestPoint: matrix " + std::to_string(m + 1) + " has " + std::to_string(v.size()) + " values");
      return false;
    }
  }
  ref.set_point(pt);
  *logl = b.logl.value;
  return true;
}

std::vector<std::pair<int, std::string>> zeroed_levels(const std::string& text) {
  std::vector<std::pair<int, std::string>> z;
  for (const FixedLine& f : read_fixed_solutions(text))
    if (f.zero) z.push_back({f.trait, f.effect + " " + f.code});
  return z;
}

void compare_solutions(Reference& ref, const std::filesystem::path& dir, Differences& diffs) {
  const Description& d = ref.description();
  ref.solve();
  // Fixed effects and covariables.
  {
    Tally sol{"fixed solutions"}, se{"s.e. of fixed solutions"};
    const auto lines = read_fixed_solutions(read_file(dir / "FixSolutions.out"));
    std::map<std::tuple<int, std::string, std::string, std::string>, const FixedLine*> at;
    for (const auto& l : lines) at[{l.trait, l.effect, l.code, l.nest}] = &l;
    for (std::size_t c = 0; c < ref.fixed_columns().size(); ++c) {
      const FixedColumn& fc = ref.fixed_columns()[c];
      if (fc.trait == 0) continue;  // a group level: in the file of its random effect
      const std::string where = "trait " + std::to_string(fc.trait) + " " + fc.effect + " " + fc.code +
                                (fc.nest.empty() ? "" : " in " + fc.nest);
      auto it = at.find({fc.trait, fc.effect, fc.code, fc.nest});
      if (it == at.end()) {
        sol.missing(where);
        continue;
      }
      const Solution& s = ref.fixed_solutions()[c];
      if (!fc.kept) {
        sol.check(it->second->solution.value == 0.0, where, it->second->solution, 0.0);
        continue;
      }
      sol.check(agrees(it->second->solution, s.value), where, it->second->solution, s.value);
      if (it->second->has_se) se.check(agrees(it->second->se, s.se), where, it->second->se, s.se);
    }
    sol.report(diffs);
    se.report(diffs);
  }
  // Random effects, file by file (a joint matrix: one file, the rows of
  // the first effect, then those of the second).
  for (std::size_t m = 0; m < d.matrices.size(); ++m) {
    const CovarianceMatrix& cm = d.matrices[m];
    const std::string name = matrix_name(d, static_cast<int>(m));
    const bool reduced = cm.rank > 0 && cm.rank < cm.order();
    const std::string file = "RnSoln_" + name + (reduced ? "-tr" : "") + ".dat";
    Tally sol{file + " solutions"}, se{file + " s.e."}, acc{file + " accuracies"}, inb{file + " inbreeding"};
    const auto lines = read_random_solutions(read_file(dir / file));
    if (lines.empty()) {
      diffs.lines.push_back(file + ": no solutions");
      continue;
    }
    std::map<std::pair<long, int>, const RandomLine*> at;
    for (const auto& l : lines) at[{l.code, l.row}] = &l;
    std::map<int, int> offset;
    int rows = 0;
    for (int e : cm.effects) {
      offset[e] = rows;
      int n = 0;
      for (const auto& lv : ref.random_levels())
        if (lv.term == e) n = std::max(n, lv.row);
      rows += n;
    }
    for (std::size_t i = 0; i < ref.random_levels().size(); ++i) {
      const RandomLevel& lv = ref.random_levels()[i];
      if (!offset.count(lv.term)) continue;
      const int row = offset[lv.term] + lv.row;
      auto it = at.find({lv.code, row});
      if (it == at.end()) continue;  // a level the program's pedigree left out
      const std::string where = "code " + std::to_string(lv.code) + " row " + std::to_string(row);
      const Solution& s = ref.random_solutions()[i];
      const RandomLine& l = *it->second;
      sol.check(agrees(l.solution, s.value), where, l.solution, s.value);
      if (l.has_se && !reduced) {
        se.check(agrees(l.se, s.se), where, l.se, s.se);
        if (!l.fixed_level) acc.check(agrees(l.accuracy, s.accuracy), where, l.accuracy, s.accuracy);
      }
      if (l.has_inbreeding) inb.check(agrees(l.inbreeding, 100.0 * lv.inbreeding), where, l.inbreeding, 100.0 * lv.inbreeding);
    }
    sol.report(diffs);
    se.report(diffs);
    acc.report(diffs);
    inb.report(diffs);
  }
  // Residuals and fitted values, in the order of the observations.
  {
    Tally res{"Residuals.dat residuals"}, fit{"Residuals.dat fitted values"}, obs{"Residuals.dat observations"};
    const auto lines = read_residuals(read_file(dir / "Residuals.dat"));
    const auto& fits = ref.fits();
    if (lines.size() != fits.size()) {
      diffs.lines.push_back("Residuals.dat: " + std::to_string(lines.size()) + " lines for " +
                            std::to_string(fits.size()) + " observations");
    } else {
      for (std::size_t i = 0; i < fits.size(); ++i) {
        const std::string where = "line " + std::to_string(i + 1);
        obs.check(agrees(lines[i].observation, fits[i].observation), where, lines[i].observation, fits[i].observation);
        res.check(agrees(lines[i].residual, fits[i].residual), where, lines[i].residual, fits[i].residual);
        fit.check(agrees(lines[i].fitted, fits[i].fitted), where, lines[i].fitted, fits[i].fitted);
      }
    }
    obs.report(diffs);
    res.report(diffs);
    fit.report(diffs);
  }
}

}  // namespace tarsil::testing::reference
