// What the cases of maxima at lower rank share: records drawn again at a
// covariance matrix of a chosen rank, a description in another unit of its
// records, the dense maximum over the semi-definite matrices, the point of
// BestPoint in the dense model, and the iterates a run makes after the
// rank of its matrices last changed, as the file Iterates gives them.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstddef>
#include <filesystem>
#include <limits>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "lcg.h"
#include "reference/reference_cases.h"
#include "reference/reference_check.h"
#include "reference/reference_estimates.h"
#include "reference/reference_files.h"
#include "reference/reference_model.h"
#include "reference_point.h"
#include "run_tarsil.h"
#include "text_files.h"

namespace tarsil::testing::lower_rank {

using namespace reference;

inline std::string tail(const std::string& s, std::size_t n = 3000) { return s.substr(s.size() > n ? s.size() - n : 0); }

// The index in the point (residual classes first) of the matrix whose
// first effect has the column given.
inline std::size_t matrix_index(const Description& d, const std::string& column) {
  for (std::size_t m = 0; m < d.matrices.size(); ++m)
    if (d.randoms[static_cast<std::size_t>(d.matrices[m].effects[0])].column == column) return d.residual.size() + m;
  ADD_FAILURE() << "no matrix of " << column;
  return 0;
}

// sum_k c_k c_k' over the columns c_k of loadings (each of the matrix's
// order), times scale.
inline Dense of_loadings(const std::vector<std::vector<double>>& columns, double scale = 1.0) {
  const int q = static_cast<int>(columns.at(0).size());
  Dense m(q, q);
  for (const auto& c : columns)
    for (int i = 0; i < q; ++i)
      for (int j = 0; j < q; ++j) m(i, j) += scale * c[static_cast<std::size_t>(i)] * c[static_cast<std::size_t>(j)];
  return m;
}

// The records of the case drawn again from the model at its truth (its
// point in the order of point()), about means ten units apart per trait,
// written to six decimals of the unit.
inline void redraw(GeneratedCase& g, unsigned seed, double unit) {
  Description& d = g.description;
  Description draft = d;
  for (DataLine& l : draft.lines)
    for (const std::string& t : draft.trait_columns) {
      double& y = l.values[static_cast<std::size_t>(draft.column(t))];
      if (y != -99) y = 1.0;
    }
  Reference ref(draft);
  ref.set_point(g.truth);
  Lcg rng{seed * 131ULL + 7};
  const std::vector<double> y = ref.draw(rng, 0.8 * unit);
  const auto& obs = ref.observations();
  for (std::size_t i = 0; i < obs.size(); ++i) {
    const std::string& trait = d.trait_columns[static_cast<std::size_t>(obs[i].trait - 1)];
    d.lines[static_cast<std::size_t>(obs[i].line)].values[static_cast<std::size_t>(d.column(trait))] =
        std::round((10.0 * obs[i].trait * unit + y[i]) / unit * 1e6) / 1e6 * unit;
  }
}

// Three traits fitted at PC rank 2, the genetic matrix drawn at rank 1
// (below: its maximum has rank 1) or at rank 2.
inline GeneratedCase three_traits_pc2(unsigned seed, bool below = true) {
  GeneratedCase g = generate({Feature::three_traits}, seed);
  const std::size_t a = matrix_index(g.description, "animal");
  g.truth[a] = below ? of_loadings({{0.9, 0.6, -0.45}}) : of_loadings({{0.9, 0.6, -0.45}, {0.5, -0.6, 0.7}});
  g.description.reduced_rank = true;
  g.description.matrices[a - g.description.residual.size()].rank = 2;
  redraw(g, seed, 1.0);
  return g;
}

// Six environments as six traits, all recorded on each of some 4 in 10 of
// the generator's lines of three traits, the genetic matrix drawn at rank
// 3 and fitted at the rank given (0: unstructured).
inline GeneratedCase six_environments(unsigned seed, int fitted_rank) {
  GeneratedCase g = generate({Feature::three_traits}, seed);
  Description& d = g.description;
  Lcg keep{seed * 31ULL + 5};
  std::vector<DataLine> lines;
  for (const DataLine& l : d.lines)
    if (keep.uniform() < 0.4) lines.push_back(l);
  d.lines = lines;
  // The name of trait t's column, "y<t>".
  const auto trait_column = [](int t) {
    std::string name = "y";
    name += std::to_string(t);
    return name;
  };
  for (int t = 4; t <= 6; ++t) {
    d.columns.push_back({trait_column(t), 0});
    d.trait_columns.push_back(trait_column(t));
    d.missing.push_back(-99);
  }
  for (DataLine& l : d.lines) {
    for (int t = 4; t <= 6; ++t) l.values.push_back(0.0);
    for (int t = 1; t <= 6; ++t) l.values[static_cast<std::size_t>(d.column(trait_column(t)))] = 1.0;
  }
  d.ntraits = 6;
  Dense start(6, 6), residual(6, 6);
  for (int i = 0; i < 6; ++i)
    for (int j = 0; j < 6; ++j) {
      start(i, j) = i == j ? 1.0 : 0.2;
      residual(i, j) = i == j ? 1.5 : 0.3;
    }
  const std::size_t a = matrix_index(d, "animal");
  CovarianceMatrix& m = d.matrices[a - d.residual.size()];
  m.value = start;
  d.residual[0].value = residual;
  if (fitted_rank > 0) {
    d.reduced_rank = true;
    m.rank = fitted_rank;
  }
  g.truth.resize(2);
  g.truth[0] = residual;
  g.truth[a] = of_loadings({{0.9, 0.8, 0.7, 0.6, 0.8, 0.9}, {0.5, 0.2, -0.1, -0.4, -0.2, 0.3}, {0.0, 0.4, 0.3, 0.0, -0.4, -0.3}});
  redraw(g, seed, 1.0);
  return g;
}

// The records of trait t times factor[t], the starting values with them;
// an empty factor list leaves the description as it is.
inline Description in_units(Description d, const std::vector<double>& factor) {
  if (factor.empty()) return d;
  for (DataLine& l : d.lines)
    for (int t = 0; t < d.ntraits; ++t) {
      double& y = l.values[static_cast<std::size_t>(d.column(d.trait_columns[static_cast<std::size_t>(t)]))];
      if (y != -99) y *= factor[static_cast<std::size_t>(t)];
    }
  // The trait of each row of a matrix: its effects' traits in turn, each
  // as many rows as the effect's order of fit.
  auto rows_of = [&](const CovarianceMatrix& m) {
    std::vector<int> rows;
    for (const int e : m.effects) {
      const RandomTerm& r = d.randoms[static_cast<std::size_t>(e)];
      std::vector<int> traits = r.traits;
      if (traits.empty())
        for (int t = 1; t <= d.ntraits; ++t) traits.push_back(t);
      for (const int t : traits)
        for (int c = 0; c < std::max(1, r.rr_order); ++c) rows.push_back(t - 1);
    }
    return rows;
  };
  auto scaled = [&](Dense& m, const std::vector<int>& rows) {
    for (int i = 0; i < m.rows; ++i)
      for (int j = 0; j < m.cols; ++j)
        m(i, j) *= factor[static_cast<std::size_t>(rows[static_cast<std::size_t>(i)])] *
                   factor[static_cast<std::size_t>(rows[static_cast<std::size_t>(j)])];
  };
  std::vector<int> all;
  for (int t = 0; t < d.ntraits; ++t) all.push_back(t);
  for (ResidualClass& c : d.residual) scaled(c.value, all);
  for (CovarianceMatrix& m : d.matrices) scaled(m.value, rows_of(m));
  return d;
}

// A point (residual classes, then the random effects' matrices) of the
// records in the units of in_units(d, factor) taken back to those of d.
inline std::vector<Dense> back_from_units(const Description& d, std::vector<Dense> point, const std::vector<double>& factor) {
  if (factor.empty()) return point;
  std::vector<double> inverse;
  for (const double f : factor) inverse.push_back(1.0 / f);
  Description probe = d;
  for (std::size_t c = 0; c < d.residual.size(); ++c) probe.residual[c].value = point[c];
  for (std::size_t m = 0; m < d.matrices.size(); ++m) probe.matrices[m].value = point[d.residual.size() + m];
  probe = in_units(probe, inverse);
  for (std::size_t c = 0; c < d.residual.size(); ++c) point[c] = probe.residual[c].value;
  for (std::size_t m = 0; m < d.matrices.size(); ++m) point[d.residual.size() + m] = probe.matrices[m].value;
  return point;
}

// log L of records times factor[t] against that of d at the point taken
// along: minus the sum over the observations of ln factor of their trait,
// less the fixed part's share (p_t ln factor_t for the p_t columns of X of
// trait t).
inline double logl_shift(const Description& d, const std::vector<double>& factor) {
  if (factor.empty()) return 0.0;
  Reference ref(d);
  double shift = 0.0;
  for (const Observation& o : ref.observations()) shift -= std::log(factor[static_cast<std::size_t>(o.trait - 1)]);
  for (const FixedColumn& c : ref.fixed_columns())
    if (c.kept) shift += std::log(factor[static_cast<std::size_t>(c.trait - 1)]);
  return shift;
}

// The rank of a matrix: its eigenvalues above relative of the largest.
inline int rank_of(const Dense& m, double relative = 1e-6) {
  int r = 0;
  for (const double x : relative_eigenvalues(m)) r += x >= relative ? 1 : 0;
  return r;
}

// The dense maximum over the semi-definite matrices from the point given
// (or the description's starting values), its log L and point.
struct Maximum {
  double logl = -std::numeric_limits<double>::infinity();
  std::vector<Dense> point;
};
inline Maximum semidefinite_maximum(const Description& d, const std::vector<Dense>* start = nullptr, int iterates = 60,
                                    const std::vector<std::pair<int, std::string>>& zero = {}) {
  Reference top(d);
  if (!zero.empty()) top.set_zero(zero);
  if (start) top.set_point(*start);
  Maximum m;
  m.logl = top.maximise_semidefinite(iterates);
  m.point = top.point();
  return m;
}

// A generated case in a unit of its records (every trait the same) and its
// dense maximum over the semi-definite matrices, taken on by Newton steps
// at the rank of the followed matrix there to the rounding of log L.
struct UnitCase {
  Description d;
  std::size_t m = 0;  // the followed matrix, an index of the reference's point
  int zero_rows = 0;  // its rows at zero at the maximum
  double top = 0.0;
  std::vector<Dense> point;  // the maximum
};

inline UnitCase unit_case(const GeneratedCase& g, const std::string& column, double unit) {
  UnitCase c;
  c.d = in_units(g.description, std::vector<double>(static_cast<std::size_t>(g.description.ntraits), unit));
  c.m = matrix_index(c.d, column);
  std::vector<Dense> start = g.truth;
  for (Dense& x : start)
    for (double& v : x.a) v *= unit * unit;
  const Maximum top = semidefinite_maximum(c.d, &start, 80);
  Description at_rank = c.d;
  at_rank.matrices[c.m - c.d.residual.size()].rank = rank_of(top.point[c.m]);
  Reference more(at_rank);
  more.set_point(top.point);
  c.top = more.maximise(400);
  c.point = more.point();
  EXPECT_LT(std::abs(c.top - top.logl), 1e-6);
  c.zero_rows = top.point[c.m].rows - rank_of(top.point[c.m]);
  return c;
}

// The point of BestPoint's text in the dense model of c, its rows at zero
// as written, and log L there.
inline double dense_logl_of(const UnitCase& c, const std::string& text, std::vector<Dense>* point = nullptr) {
  Reference ref(c.d);
  Differences diffs;
  double stated = 0.0;
  if (!take_best_point(ref, text, diffs, &stated, true)) {
    ADD_FAILURE() << diffs.text() << text;
    return 0.0;
  }
  if (point) *point = ref.point();
  return ref.logl();
}

// The dense maximum with each free matrix at the rank given (0 for its
// rank of fit) from the point given, and the largest slope of log L into
// the semi-definite matrices there (per unit of the largest eigenvalue of
// each matrix; 0 or below at the maximum over them).
struct RankedMaximum {
  double logl = -std::numeric_limits<double>::infinity(), slope = 0.0;
  std::vector<Dense> point;
};
inline RankedMaximum maximum_at_ranks(Description d, const std::vector<Dense>& start, const std::vector<int>& ranks,
                                      int iterates = 60, const std::vector<std::pair<int, std::string>>& zero = {}) {
  for (std::size_t m = 0; m < d.matrices.size() && m < ranks.size(); ++m)
    if (ranks[m] > 0 && ranks[m] < d.matrices[m].order()) d.matrices[m].rank = ranks[m];
  Reference ref(d);
  if (!zero.empty()) ref.set_zero(zero);
  ref.set_point(start);
  RankedMaximum r;
  r.logl = ref.maximise(iterates);
  r.point = ref.point();
  r.slope = ref.slope_into_semidefinite(1e-6, true);
  return r;
}

// The case written to dir (parameter file "m") and run in batch with the
// options given before it.
inline RunResult run_case(const Description& d, const TempDir& dir, const std::vector<std::string>& options) {
  write_case(d, dir.path(), {});
  std::vector<std::string> args = {"--batch"};
  args.insert(args.end(), options.begin(), options.end());
  args.push_back("m");
  return run_tarsil(dir.path(), args);
}

// The point of BestPoint in the dense model: its log L there and as the
// file gives it, and the levels FixSolutions.out sets to zero. A row at
// zero stands at the pivot of the estimation that wrote it, or, as_written,
// at zero (where that estimation held it in the factor form, or went on
// in it once it reached the row at zero: went_on_in_factor_form).
struct Stored {
  bool ok = false;
  double printed = 0.0, logl = 0.0;
  std::vector<Dense> point;
  std::vector<std::pair<int, std::string>> zero;
};
inline Stored stored_point(const Description& d, const std::filesystem::path& dir, bool as_written = false) {
  Stored s;
  if (!std::filesystem::exists(dir / "BestPoint") || !std::filesystem::exists(dir / "FixSolutions.out")) return s;
  Reference ref(d);
  Differences diffs;
  s.zero = take_zeroed_levels(ref, read_file(dir / "FixSolutions.out"), diffs);
  s.ok = take_best_point(ref, read_file(dir / "BestPoint"), diffs, &s.printed, as_written || went_on_in_factor_form(dir));
  if (!s.ok) return s;
  s.logl = ref.logl();
  s.point = ref.point();
  return s;
}

// The iterates of a run after the rank of its matrices last changed, as
// Iterates lists them: a line of an iterate begins with its method (AI,
// EM, PX, DF) and its number, or says "iterate <n>:"; the rank is that a
// line states (a count of variances, rows or pivots at zero, or a rank),
// and a line that says a row was set to zero or freed, or that a matrix
// goes on at another rank, marks a change. The count is that of the lines
// of iterates after the last change (all of them where none is marked).
struct IteratesAfterChange {
  int after = 0, total = 0;
  bool changed = false;
};
inline IteratesAfterChange iterates_after_rank_change(const std::string& iterates) {
  static const std::regex iterate_line(R"(^\s*(AI|EM|PX|DF)\s+\d+\s)"), named_iterate(R"(iterate\s+\d+\s*:)");
  static const std::regex count(R"((\d+)\s+(variances?|rows?|pivots?)\s+(held\s+)?at\s+zero)"), rank(R"(\brank\s+(\d+))");
  static const std::regex change(R"(set to zero|goes to zero|freed|at lower rank|at a lower rank|rank lower|at higher rank|goes on at rank)");
  IteratesAfterChange c;
  std::string last_state;
  std::istringstream in(iterates);
  for (std::string line; std::getline(in, line);) {
    const bool is_iterate = std::regex_search(line, iterate_line) || std::regex_search(line, named_iterate);
    std::smatch m;
    std::string state;
    if (std::regex_search(line, m, count))
      state = "zero " + m[1].str();
    else if (is_iterate && std::regex_search(line, m, rank))
      state = "rank " + m[1].str();
    bool marked = !is_iterate && std::regex_search(line, change);
    if (!state.empty()) {
      if (!last_state.empty() && state != last_state) marked = true;
      last_state = state;
    }
    if (marked) {
      c.changed = true;
      // An iterate line that states the new rank is the iterate of the
      // change: the count starts after it.
      c.after = 0;
      if (is_iterate) {
        ++c.total;
        continue;
      }
    }
    if (is_iterate) ++c.total, ++c.after;
  }
  return c;
}

// A test's name from the words of a case.
inline std::string name_of(const std::string& what) {
  std::string name;
  for (const char ch : what) name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
  return name;
}

// The random effects of every matrix estimated in the solution files of the
// folder against the reference's: the largest difference, beyond the
// rounding of the printed digits, over the root mean square of the
// reference's solutions of the file.
inline double worst_random_solutions(const Description& d, const Reference& at, const TempDir& dir) {
  double worst = 0.0;
  for (std::size_t k = 0; k < d.matrices.size(); ++k) {
    const CovarianceMatrix& cm = d.matrices[k];
    if (cm.held) continue;
    std::map<std::pair<long, int>, double> want;
    int rows = 0;
    double squares = 0.0;
    for (const int e : cm.effects) {
      int q = 0;
      for (std::size_t i = 0; i < at.random_levels().size(); ++i) {
        const RandomLevel& lv = at.random_levels()[i];
        if (lv.term != e) continue;
        q = std::max(q, lv.row);
        const double v = at.random_solutions()[i].value;
        want[{lv.code, rows + lv.row}] = v;
        squares += v * v;
      }
      rows += q;
    }
    const double rms = std::sqrt(squares / static_cast<double>(want.size()));
    const auto lines = read_random_solutions(dir.read("RnSoln_" + matrix_name(d, static_cast<int>(k)) + ".dat"));
    if (lines.empty()) return HUGE_VAL;
    for (const RandomLine& l : lines) {
      const auto it = want.find({l.code, l.row});
      if (it == want.end()) return HUGE_VAL;
      worst = std::max(worst, (std::abs(l.solution.value - it->second) - l.solution.half_unit) / rms);
    }
  }
  return worst;
}

// The largest difference of a random solution, of every random effect
// (the groups' too), from the reference's beyond the rounding of its
// printed digits, over the root mean square of the reference's solutions
// of that effect; HUGE_VAL where a file or a level is missing. Where
// zeroed is given, the levels each file marks ** (code, row).
inline double worst_of_every_random_effect(const Description& d, const Reference& ref, const TempDir& dir,
                                           std::vector<std::pair<long, int>>* zeroed = nullptr) {
  if (zeroed != nullptr) zeroed->clear();
  double worst = 0.0;
  for (std::size_t e = 0; e < d.randoms.size(); ++e) {
    std::map<std::pair<long, int>, double> want;
    double squares = 0.0;
    for (std::size_t i = 0; i < ref.random_levels().size(); ++i) {
      const RandomLevel& lv = ref.random_levels()[i];
      if (lv.term != static_cast<int>(e)) continue;
      const double v = ref.random_solutions()[i].value;
      want[{lv.code, lv.row}] = v;
      squares += v * v;
    }
    if (want.empty()) continue;
    const double rms = std::sqrt(squares / static_cast<double>(want.size()));
    const std::string file = "RnSoln_" + effect_name(d, static_cast<int>(e)) + ".dat";
    if (!dir.exists(file)) return HUGE_VAL;
    const auto lines = read_random_solutions(dir.read(file));
    if (lines.size() != want.size()) return HUGE_VAL;
    for (const RandomLine& l : lines) {
      const auto it = want.find({l.code, l.row});
      if (it == want.end()) return HUGE_VAL;
      worst = std::max(worst, (std::abs(l.solution.value - it->second) - l.solution.half_unit) / rms);
      if (zeroed != nullptr && l.zeroed) zeroed->push_back({l.code, l.row});
    }
  }
  return worst;
}

}  // namespace tarsil::testing::lower_rank
