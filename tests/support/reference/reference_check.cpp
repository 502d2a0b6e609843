#include "reference/reference_check.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <sstream>
#include <tuple>

#include "reference/reference_files.h"
#include "reference/reference_tally.h"
#include "stored_zero_rows.h"

namespace tarsil::testing::reference {

void Differences::add(const std::string& what, int count, int of, const std::string& first) {
  lines.push_back(what + ": " + std::to_string(count) + " of " + std::to_string(of) + " differ (" + first + ")");
}

std::string Differences::text() const {
  std::string s;
  for (const auto& l : lines) s += "  " + l + "\n";
  return s;
}

namespace {

// The codes that the column of random term t takes on the lines holding a
// record: levels of the data's own, which no pruning of the pedigree drops.
std::set<long> recorded_codes(const Reference& ref, int term) {
  const Description& d = ref.description();
  std::set<long> out;
  if (term < 0 || term >= static_cast<int>(d.randoms.size())) return out;
  const std::string& column = d.randoms[static_cast<std::size_t>(term)].column;
  std::size_t c = d.columns.size();
  for (std::size_t k = 0; k < d.columns.size(); ++k)
    if (d.columns[k].name == column) c = k;
  if (c == d.columns.size()) return out;
  for (const Observation& o : ref.observations()) {
    const DataLine& line = d.lines[static_cast<std::size_t>(o.line)];
    if (c < line.values.size()) out.insert(std::lround(line.values[c]));
  }
  return out;
}

// The point as the program reads BestPoint back: a row at zero, which the
// file keeps as an exact zero (its variance given the rows before it, the
// largest remaining variance in standard units first), stands at the
// pivot of a row at zero in the equations, 1e-8 of its trait's variance
// or 1e-6 of the trait's residual variance where that is smaller (the
// manual, chapter 9). Matrices fitted at reduced rank, held ones and a
// permanent environment carried with the residuals with a trait never
// recorded twice keep their values.
// Whether trait t has two records of one level of random term e (a
// permanent environment carried with the residuals holds a variance of the
// trait only then).
bool repeated(const Reference& ref, int e, int t) {
  const Description& d = ref.description();
  const std::string& column = d.randoms[static_cast<std::size_t>(e)].column;
  std::set<double> seen;
  for (const Observation& o : ref.observations()) {
    if (o.trait != t) continue;
    if (!seen.insert(d.value(d.lines[static_cast<std::size_t>(o.line)], column)).second) return true;
  }
  return false;
}

void point_as_held(const Reference& ref, const std::vector<double>& units, std::vector<Dense>& pt) {
  const Description& d = ref.description();
  const std::size_t nres = d.residual.size();
  if (units.size() != static_cast<std::size_t>(d.ntraits)) return;
  for (std::size_t k = 0; k < d.matrices.size(); ++k) {
    const CovarianceMatrix& cm = d.matrices[k];
    Dense& g = pt[nres + k];
    const int q = g.rows;
    // (The coefficients of a random regression on powers of a covariable
    // or on a user's basis have units of their own, which the program
    // keeps with neither: such a matrix is taken as the file gives it.)
    // A permanent environment carried with the residuals holds rows at
    // zero only where every trait of it is recorded twice for a level.
    bool peq = false, own_units = false;
    for (const int e : cm.effects) {
      const RandomTerm& r = d.randoms[static_cast<std::size_t>(e)];
      if (r.structure == Structure::peq) {
        std::vector<int> traits = r.traits;
        if (traits.empty())
          for (int t = 1; t <= d.ntraits; ++t) traits.push_back(t);
        for (const int t : traits) peq = peq || !repeated(ref, e, t);
      }
      own_units = own_units || (r.rr_order > 0 && (r.basis == Basis::pol || r.basis == Basis::table));
    }
    if (cm.held || peq || own_units || (cm.rank > 0 && cm.rank < q)) continue;
    // The trait of each row: the traits of each effect, a random
    // regression's coefficients of a trait together.
    std::vector<int> trait;
    for (const int e : cm.effects) {
      const RandomTerm& r = d.randoms[static_cast<std::size_t>(e)];
      std::vector<int> traits = r.traits;
      if (traits.empty())
        for (int t = 1; t <= d.ntraits; ++t) traits.push_back(t);
      for (const int t : traits)
        for (int c = 0; c < std::max(1, r.rr_order); ++c) trait.push_back(t);
    }
    if (static_cast<int>(trait.size()) != q) continue;
    std::vector<double> unit(static_cast<std::size_t>(q)), residual(static_cast<std::size_t>(q));
    for (int i = 0; i < q; ++i) {
      const int t = trait[static_cast<std::size_t>(i)] - 1;
      unit[static_cast<std::size_t>(i)] = units[static_cast<std::size_t>(t)];
      double least = 1e300;
      for (std::size_t c = 0; c < nres; ++c)
        if (t < pt[c].rows && pt[c](t, t) > 0.0) least = std::min(least, pt[c](t, t));
      residual[static_cast<std::size_t>(i)] = least;
    }
    rows_at_zero_at_their_pivot(q, [&](int i, int j) -> double& { return g(i, j); }, unit, residual);
  }
}

}  // namespace

bool take_best_point(Reference& ref, const std::string& text, Differences& diffs, double* logl, bool as_written) {
  BestPoint b = read_best_point(text);
  std::vector<Dense> pt = ref.point();
  // The classes of a residual by class stand on its one line, one after
  // the other.
  const std::size_t classes = ref.description().residual.size();
  if (classes > 1 && b.ok && !b.matrices.empty()) {
    const std::vector<double> all = b.matrices[0];
    const std::size_t each = all.size() / classes;
    std::vector<std::vector<double>> split;
    for (std::size_t c = 0; c < classes; ++c)
      split.push_back(std::vector<double>(all.begin() + static_cast<std::ptrdiff_t>(c * each),
                                          all.begin() + static_cast<std::ptrdiff_t>((c + 1) * each)));
    b.matrices.erase(b.matrices.begin());
    b.matrices.insert(b.matrices.begin(), split.begin(), split.end());
  }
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
  if (!as_written) point_as_held(ref, bestpoint_units(text), pt);
  ref.set_point(pt);
  *logl = b.logl.value;
  return true;
}

namespace {

// A nested covariable's line of FixSolutions.out gives the level number
// of its nesting effect: the code of the fixed level of that number, from
// the lines of the file (the number itself where no such level is listed).
class NestCodes {
 public:
  explicit NestCodes(const std::vector<FixedLine>& lines) {
    for (const auto& l : lines)
      if (!l.level.empty()) code_of_level_[{l.trait, l.effect, l.level}] = l.code;
  }
  std::string of(const FixedLine& l) const {
    if (l.nest.empty()) return l.nest;
    const auto c = code_of_level_.find({l.trait, l.effect.substr(0, l.effect.find('*')), l.nest});
    return c != code_of_level_.end() ? c->second : l.nest;
  }

 private:
  std::map<std::tuple<int, std::string, std::string>, std::string> code_of_level_;
};

}  // namespace

std::vector<std::pair<int, std::string>> zeroed_levels(const std::string& text) {
  const std::vector<FixedLine> lines = read_fixed_solutions(text);
  const NestCodes nest(lines);
  std::vector<std::pair<int, std::string>> z;
  for (const FixedLine& f : lines)
    if (f.zero) z.push_back({f.trait, f.effect + " " + f.code + (f.nest.empty() ? "" : " " + nest.of(f))});
  return z;
}

std::vector<std::pair<int, std::string>> take_zeroed_levels(Reference& ref, const std::string& fix_solutions, Differences& diffs) {
  ref.set_zero({});
  const int rank = ref.rank();
  const auto name_of = [](const FixedColumn& fc) { return fc.effect + " " + fc.code + (fc.nest.empty() ? "" : " " + fc.nest); };
  std::vector<std::pair<int, std::string>> given = zeroed_levels(fix_solutions);
  std::set<std::pair<int, std::string>> named(given.begin(), given.end());
  for (const auto& z : ref.description().zeroout) named.insert({z.trait, z.effect + " " + std::to_string(z.code)});
  for (const auto& [t, name] : given)
    if (std::none_of(ref.fixed_columns().begin(), ref.fixed_columns().end(),
                     [&](const FixedColumn& fc) { return fc.trait == t && name_of(fc) == name; }))
      diffs.lines.push_back("FixSolutions.out: level \"" + name + "\" of trait " + std::to_string(t) +
                            " set to zero is no column of X");
  ref.set_zero(given);
  // The program's choice stands only where it is one of the reference's:
  // the same rank, and no column left that depends on the others.
  // Groups treated as fixed (columns of trait 0) that depend on the fixed
  // part and the groups before them are the reference's own choice, as
  // they are the program's (the last group of each combination), which
  // their solution files show.
  int unnamed = 0;
  for (const FixedColumn& fc : ref.fixed_columns())
    if (!fc.kept && fc.trait != 0 && !named.count({fc.trait, name_of(fc)})) ++unnamed;
  if (ref.rank() != rank || unnamed > 0) {
    diffs.lines.push_back("FixSolutions.out: " + std::to_string(given.size()) + " levels set to zero leave X of rank " +
                          std::to_string(ref.rank()) + (unnamed ? " and " + std::to_string(unnamed) + " dependent columns" : std::string()) +
                          "; the ZEROOUT lines and the elimination give rank " + std::to_string(rank));
    ref.set_zero({});
    return {};
  }
  return given;
}

void compare_solutions(Reference& ref, const std::filesystem::path& dir, Differences& diffs, double relative,
                       bool residuals) {
  const Description& d = ref.description();
  // Explicit groups that the program sets to zero (marked ** in their
  // file): the reference's own choice of the groups the fixed effects
  // absorb, its solutions then those of the equations without them.
  if (!d.group_effect.empty()) {
    std::set<std::pair<int, int>> marked;
    for (int k = 0; k < static_cast<int>(d.randoms.size()); ++k)
      if (d.randoms[static_cast<std::size_t>(k)].structure == Structure::groups)
        for (const RandomLine& l : read_random_solutions(read_file(dir / ("RnSoln_" + effect_name(d, k) + ".dat"))))
          if (l.zeroed) marked.insert({static_cast<int>(l.code), l.row});
    const auto own = ref.absorbed_groups();
    const std::set<std::pair<int, int>> absorbed(own.begin(), own.end());
    if (!marked.empty() && marked != absorbed)
      diffs.lines.push_back("groups set to zero: " + std::to_string(marked.size()) + " marked, " +
                            std::to_string(absorbed.size()) + " that the fixed effects absorb");
    ref.leave_out_groups(!marked.empty());
  }
  ref.solve();
  // Fixed effects and covariables.
  {
    Tally sol{"fixed solutions"}, se{"s.e. of fixed solutions"};
    {
      std::vector<double> v, e;
      for (std::size_t c = 0; c < ref.fixed_columns().size(); ++c)
        if (ref.fixed_columns()[c].kept) v.push_back(ref.fixed_solutions()[c].value), e.push_back(ref.fixed_solutions()[c].se);
      sol.scale = rms(v);
      se.scale = rms(e);
    }
    const auto lines = read_fixed_solutions(read_file(dir / "FixSolutions.out"));
    const NestCodes nest(lines);
    std::map<std::tuple<int, std::string, std::string, std::string>, const FixedLine*> at;
    for (const auto& l : lines) at[{l.trait, l.effect, l.code, nest.of(l)}] = &l;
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
      sol.check(where, it->second->solution, s.value);
      if (it->second->has_se) se.check(where, it->second->se, s.se);
    }
    sol.report(diffs);
    se.report(diffs);
  }
  // Random effects, file by file (a joint matrix: one file, the rows of
  // the first effect, then those of the second).
  for (std::size_t m = 0; m < d.matrices.size(); ++m) {
    const CovarianceMatrix& cm = d.matrices[m];
    const std::string name = matrix_name(d, static_cast<int>(m));
    // Under PC every effect is fitted through its principal components:
    // the solutions on the scale of the traits stand in the -tr file.
    const bool reduced = d.reduced_rank;
    const std::string file = "RnSoln_" + name + (reduced ? "-tr" : "") + ".dat";
    Tally sol{file + " solutions"}, se{file + " s.e."}, acc{file + " accuracies"}, inb{file + " inbreeding"};
    std::string missing_recorded;
    int missing_count = 0;
    std::map<int, std::set<long>> recorded;  // the codes of the records, by effect of the matrix
    for (int e : cm.effects) recorded[e] = recorded_codes(ref, e);
    {
      std::vector<double> v, e;
      for (std::size_t i = 0; i < ref.random_levels().size(); ++i)
        for (int k : cm.effects)
          if (ref.random_levels()[i].term == k) v.push_back(ref.random_solutions()[i].value), e.push_back(ref.random_solutions()[i].se);
      sol.scale = rms(v);
      se.scale = rms(e);
    }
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
      if (it == at.end()) {
        // The program's pedigree leaves out ancestors that carry no
        // information (pruned); a level of the data's own codes stands in
        // the equations and in the file.
        if (!lv.fixed_level && recorded[lv.term].count(lv.code)) {
          if (missing_recorded.empty())
            missing_recorded = "code " + std::to_string(lv.code) + " row " + std::to_string(row);
          ++missing_count;
        }
        continue;
      }
      const std::string where = "code " + std::to_string(lv.code) + " row " + std::to_string(row);
      const Solution& s = ref.random_solutions()[i];
      const RandomLine& l = *it->second;
      sol.check(where, l.solution, s.value, relative);
      if (l.has_se) {
        se.check(where, l.se, s.se);
        if (!l.fixed_level) acc.check(where, l.accuracy, s.accuracy);
      }
      // In a sire model the column gives the sire's diagonal less 1.
      if (l.has_inbreeding) inb.check(where, l.inbreeding, 100.0 * lv.inbreeding);
    }
    sol.report(diffs);
    se.report(diffs);
    acc.report(diffs);
    inb.report(diffs);
    if (missing_count > 0)
      diffs.lines.push_back(file + ": " + std::to_string(missing_count) +
                            " rows of levels with records are not in the file (" + missing_recorded + ")");
    // The prediction error covariances of each level's coefficients: a
    // random regression of order 2 or more, where the PEVs are known (not
    // written under PC, whose solutions stand on another scale).
    if (d.random_regression && cm.effects.size() == 1 && !reduced) {
      const int term = cm.effects[0];
      std::map<long, std::vector<int>> rows_of;  // code -> index of each row, by row
      for (std::size_t i = 0; i < ref.random_levels().size(); ++i) {
        const RandomLevel& lv = ref.random_levels()[i];
        if (lv.term != term) continue;
        auto& v = rows_of[lv.code];
        if (static_cast<int>(v.size()) < lv.row) v.resize(static_cast<std::size_t>(lv.row), -1);
        v[static_cast<std::size_t>(lv.row - 1)] = static_cast<int>(i);
      }
      const int q = rows_of.empty() ? 0 : static_cast<int>(rows_of.begin()->second.size());
      const bool with_pev = std::any_of(lines.begin(), lines.end(), [](const RandomLine& l) { return l.has_se; });
      const std::string cfile = "RRCovars_" + name + ".dat";
      const std::string text = read_file(dir / cfile);
      if (q >= 2 && with_pev && text.empty()) diffs.lines.push_back(cfile + ": not written");
      if (q >= 2 && !text.empty()) {
        Tally cov{cfile + " covariances"};
        {
          std::vector<double> v;
          for (const auto& [code, idx] : rows_of)
            for (int i : idx)
              if (i >= 0) v.push_back(ref.random_solutions()[static_cast<std::size_t>(i)].pev);
          cov.scale = rms(v);
        }
        std::set<long> seen;
        for (const LevelCovariances& l : read_level_covariances(text, q)) {
          const std::string where = "code " + std::to_string(l.code);
          const auto it = rows_of.find(l.code);
          if (it == rows_of.end() || !seen.insert(l.code).second || l.upper.size() != static_cast<std::size_t>(q * (q + 1) / 2)) {
            cov.fail(where, "not a level of the effect, or not one record of its " + std::to_string(q * (q + 1) / 2) + " values");
            continue;
          }
          std::size_t k = 0;
          for (int a = 0; a < q; ++a)
            for (int b = a; b < q; ++b, ++k) {
              const int i = it->second[static_cast<std::size_t>(a)];
              const auto& c = i < 0 ? std::vector<double>{} : ref.random_solutions()[static_cast<std::size_t>(i)].pev_rows;
              if (c.size() != static_cast<std::size_t>(q)) continue;  // rows the reference does not give
              cov.check(where + " (" + std::to_string(a + 1) + "," + std::to_string(b + 1) + ")", l.upper[k], c[static_cast<std::size_t>(b)]);
            }
        }
        cov.report(diffs);
      }
    }
  }
  // Residuals and fitted values, in the order of the observations.
  if (residuals) {
    Tally res{"Residuals.dat residuals"}, fit{"Residuals.dat fitted values"}, obs{"Residuals.dat observations"};
    const auto lines = read_residuals(read_file(dir / "Residuals.dat"));
    const auto& fits = ref.fits();
    {
      std::vector<double> v;
      for (const auto& f : fits) v.push_back(f.observation);
      res.scale = fit.scale = obs.scale = rms(v);
    }
    if (lines.size() != fits.size()) {
      diffs.lines.push_back("Residuals.dat: " + std::to_string(lines.size()) + " lines for " +
                            std::to_string(fits.size()) + " observations");
    } else {
      for (std::size_t i = 0; i < fits.size(); ++i) {
        const std::string where = "line " + std::to_string(i + 1);
        obs.check(where, lines[i].observation, fits[i].observation);
        res.check(where, lines[i].residual, fits[i].residual);
        fit.check(where, lines[i].fitted, fits[i].fitted);
      }
    }
    obs.report(diffs);
    res.report(diffs);
    fit.report(diffs);
  }
}

}  // namespace tarsil::testing::reference
