// A penalised estimation over the tuning factors 0 and f, of the penalty
// COVARIANCE on the first random effect's matrix, checked against the
// dense reference: factor 0 at the reference's REML maximum, the target
// (the phenotypic covariance matrix of those estimates), the penalised and unpenalised log L of each factor
// at its point, and the point of factor f at the reference's maximum of the
// penalised log L, the target built from the reference's own REML maximum;
// then every number of PenBestPoints.dat, PenEstimates.dat,
// PenCanEigvalues.dat, the best-point files of the factors and BestPoint.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "reference/reference_check.h"
#include "reference/reference_estimates.h"
#include "reference/reference_files.h"
#include "reference/reference_model.h"
#include "reference_point.h"
#include "text_files.h"

namespace tarsil::testing {

// One block of PenBestPoints.dat: the factor, the penalised and unpenalised
// log L, the scale of the penalty, and the matrix records.
struct PenaltyBlock {
  std::vector<std::string> head;
  std::vector<std::string> records;
};

inline std::vector<PenaltyBlock> penalty_blocks(const std::string& text) {
  std::vector<PenaltyBlock> out;
  const auto lines = words_by_line(text);
  std::istringstream in(text);
  std::vector<std::string> raw;
  for (std::string l; std::getline(in, l);) raw.push_back(l);
  for (std::size_t i = 0; i < lines.size() && i < raw.size();) {
    PenaltyBlock b;
    b.head = lines[i];
    // The words after the four values: the number of values of each record.
    const std::size_t n = b.head.size() > 4 ? b.head.size() - 4 : 0;
    for (std::size_t k = 1; k <= n && i + k < raw.size(); ++k) b.records.push_back(raw[i + k]);
    out.push_back(b);
    i += 1 + std::max<std::size_t>(n, 1);
  }
  return out;
}

// The matrices of a point as one BestPoint text whose first word is log L.
inline std::string point_text(const std::string& logl, const std::vector<std::string>& records) {
  std::string s = " " + logl + "\n";
  for (const std::string& r : records) s += r + "\n";
  return s;
}

// The phenotypic covariance matrix of a point: the residual (outside
// random regressions) and every random effect's matrix of the order of
// the target, less the explicit genetic groups, which stand for the means
// of the base populations.
inline reference::Dense phenotypic_target(const reference::Description& d, const std::vector<reference::Dense>& pt) {
  using namespace reference;
  const std::size_t nres = d.residual.size();
  int p = 0;
  for (const Dense& m : pt) p = std::max(p, m.rows);
  Dense t(p, p);
  for (std::size_t m = d.random_regression ? nres : 0; m < pt.size(); ++m) {
    if (m >= nres && d.randoms[static_cast<std::size_t>(d.matrices[m - nres].effects[0])].structure == Structure::groups) continue;
    for (int i = 0; i < p && i < pt[m].rows; ++i)
      for (int j = 0; j < p && j < pt[m].rows; ++j) t(i, j) += pt[m](i, j);
  }
  return t;
}

// The pivots that each estimation held at the limit for small pivots, as
// the log notes them before the factor's results: one list per tuning
// factor, in order, of (the index of a matrix in the point, its row from 0).
inline std::vector<std::vector<std::pair<int, int>>> held_pivots_by_factor(const reference::Description& d, const std::string& log) {
  std::vector<std::vector<std::pair<int, int>>> out;
  std::vector<std::pair<int, int>> now;
  const int nres = static_cast<int>(d.residual.size());
  std::istringstream in(log);
  for (std::string l; std::getline(in, l);) {
    if (l.rfind("Tuning factor", 0) == 0) {
      out.push_back(now);
      now.clear();
      continue;
    }
    const std::size_t at = l.find("Variance held at its lower bound: "), pivot = l.find(", pivot ");
    if (at == std::string::npos || pivot == std::string::npos) continue;
    const int row = std::atoi(l.c_str() + pivot + 8) - 1;
    const std::size_t q = l.find('"', at);
    if (q == std::string::npos || q > pivot) {  // the residual
      for (int m = 0; m < nres; ++m) now.push_back({m, row});
      continue;
    }
    const std::string name = l.substr(q + 1, l.find('"', q + 1) - q - 1);
    for (int m = 0; m < static_cast<int>(d.matrices.size()); ++m) {
      const std::string full = reference::matrix_name(d, m);
      if (full == name || full.substr(0, full.find('+')) == name) now.push_back({nres + m, row});
    }
  }
  return out;
}

// At a maximum under the limit for small pivots, the rise of the
// (penalised) log L as each pivot held leaves the limit upwards, where it
// is more than the stopping rule.
inline std::vector<std::string> rises_off_the_limit(reference::Reference& r, const std::vector<std::pair<int, int>>& held) {
  using namespace reference;
  std::vector<std::string> out;
  const std::vector<Dense> top = r.point();
  const double at = r.penalised_logl();
  for (auto [m, row] : held) {
    const Dense& g = top[static_cast<std::size_t>(m)];
    const int n = g.rows;
    Dense l(n, n);  // the Cholesky factor
    for (int j = 0; j < n; ++j)
      for (int i = j; i < n; ++i) {
        double s = g(i, j);
        for (int k = 0; k < j; ++k) s -= l(i, k) * l(j, k);
        l(i, j) = i == j ? std::sqrt(std::max(s, 0.0)) : (l(j, j) > 0 ? s / l(j, j) : 0.0);
      }
    double best = at;
    for (double step : {0.05, 0.1, 0.25, 0.5, 1.0}) {
      Dense f = l;
      f(row, row) *= std::exp(step);
      std::vector<Dense> pt = top;
      for (int a = 0; a < n; ++a)
        for (int b = 0; b < n; ++b) {
          double s = 0.0;
          for (int k = 0; k < n; ++k) s += f(a, k) * f(b, k);
          pt[static_cast<std::size_t>(m)](a, b) = s;
        }
      r.set_point(pt);
      const double here = r.penalised_logl();
      if (std::isfinite(here)) best = std::max(best, here);
    }
    if (best - at > stopping_rule)
      out.push_back("matrix " + std::to_string(m + 1) + " pivot " + std::to_string(row + 1) + ": log L rises by " +
                    std::to_string(best - at) + " as it leaves the limit for small pivots");
  }
  r.set_point(top);
  return out;
}

struct PenalisedCheck {
  double factor = 0;  // the factor after 0
  const std::vector<reference::Dense>* truth = nullptr;
  std::vector<reference::Dense>* top = nullptr;
};

inline reference::Differences check_penalised_with_reference(const reference::Description& d, const std::filesystem::path& dir,
                                                             const PenalisedCheck& o) {
  using namespace reference;
  Differences diffs;
  const std::size_t nres = d.residual.size();
  const int penalised = static_cast<int>(nres);  // the first random effect's matrix
  const int n = d.matrices[0].order();
  int p = 0;
  for (const auto& m : d.matrices) p = std::max(p, m.order());
  for (const auto& r : d.residual) p = std::max(p, r.value.rows);
  auto penalty = [&](const Dense& t, double f) {
    return Reference::Penalty{{penalised}, t, f, 1.0 / n, (f + p + 1.0) / f};
  };
  auto check = [&](const std::string& what, const std::string& word, double value) {
    if (!agrees(printed(word), value)) diffs.lines.push_back(what + ": " + word + " for " + std::to_string(value));
  };
  const std::vector<PenaltyBlock> blocks = penalty_blocks(read_file(dir / "PenBestPoints.dat"));
  if (blocks.size() != 2 || blocks[0].head.size() < 4 || blocks[1].head.size() < 4) {
    diffs.lines.push_back("PenBestPoints.dat: " + std::to_string(blocks.size()) + " blocks where there are 2 factors");
    return diffs;
  }
  check("PenBestPoints.dat: factor of block 1", blocks[0].head[0], 0.0);
  check("PenBestPoints.dat: factor of block 2", blocks[1].head[0], o.factor);

  // Factor 0: plain REML, at the reference's maximum.
  // The levels set to zero: those of FixSolutions.out (of --blup -c at the
  // last factor's point, which the caller has run), where they keep the
  // reference's rank; log L depends on the choice through log|X'V^-1 X|.
  Reference r0(d);
  const auto zero = take_zeroed_levels(r0, read_file(dir / "FixSolutions.out"), diffs);
  double l = 0;
  if (!take_best_point(r0, point_text(blocks[0].head[1], blocks[0].records), diffs, &l)) return diffs;
  const std::vector<Dense> point0 = r0.point();
  const double at0 = r0.logl();
  check("factor 0: penalised log L", blocks[0].head[1], at0);
  check("factor 0: unpenalised log L", blocks[0].head[2], at0);
  // The reference's REML maximum: the best point of its climbs, or the
  // program's where no climb ends above it (from a point with rows at zero
  // the reference's steps, on the log scale of its factors' diagonals,
  // leave the boundary and can end below their start: on a random
  // regression 0.4 below, whose matrices then gave a target of their own).
  std::vector<Dense> reml_top = point0;
  double best0 = at0;
  // Where an estimation holds pivots at the limit for small pivots, its
  // point is the maximum under that limit: the reference climbs from it with
  // those pivots held, and none raises log L as it leaves the limit.
  auto held = held_pivots_by_factor(d, read_file(dir / "TARSIL.log"));
  held.resize(2);
  std::vector<const std::vector<Dense>*> starts{&point0};
  if (o.truth && held[0].empty()) starts.push_back(o.truth);
  auto with_held = [&](std::vector<Dense> s) {
    for (std::size_t m = 0; m < s.size(); ++m)
      if (m < nres ? d.residual[m].held : d.matrices[m - nres].held) s[m] = point0[m];
    return s;
  };
  for (const auto* start : starts) {
    Reference r(d);
    r.set_zero(zero);
    r.set_point(with_held(*start));
    r.hold_pivots(held[0]);
    const double top = r.maximise(start == &point0 ? 40 : 25);
    for (const std::string& l : rises_off_the_limit(r, held[0])) diffs.lines.push_back("factor 0: " + l);
    if (top > best0) best0 = top, reml_top = r.point();
  }
  if (best0 - at0 > stopping_rule)
    diffs.lines.push_back("factor 0: the program's point has log L " + std::to_string(at0) + ", the reference's maximum " +
                          std::to_string(best0));

  // The target the program used, and the reference's own.
  const Dense target = phenotypic_target(d, point0);
  {
    const auto words = words_by_line(read_file(dir / "PenTargetMatrix"));
    std::vector<std::string> values;
    for (const auto& w : words) values.insert(values.end(), w.begin(), w.end());
    const std::vector<double> want = upper_of(target);
    if (values.size() != want.size()) {
      diffs.lines.push_back("PenTargetMatrix: " + std::to_string(values.size()) + " values for " + std::to_string(want.size()));
    } else {
      for (std::size_t i = 0; i < want.size(); ++i) check("PenTargetMatrix: element " + std::to_string(i + 1), values[i], want[i]);
    }
  }
  const Dense own_target = phenotypic_target(d, reml_top);

  // Factor f at its point: the penalised and unpenalised log L.
  Reference r1(d);
  r1.set_zero(zero);
  if (!take_best_point(r1, point_text(blocks[1].head[1], blocks[1].records), diffs, &l)) return diffs;
  r1.set_penalty(penalty(target, o.factor));
  const std::vector<Dense> point1 = r1.point();
  const double pen1 = r1.penalised_logl(), unpen1 = r1.logl();
  check("factor " + blocks[1].head[0] + ": penalised log L", blocks[1].head[1], pen1);
  check("factor " + blocks[1].head[0] + ": unpenalised log L", blocks[1].head[2], unpen1);
  check("factor " + blocks[1].head[0] + ": scale of the penalty", blocks[1].head[3], 1.0 / n);
  check("factor 0: scale of the penalty", blocks[0].head[3], 0.0);
  // ... and at the maximum of the penalised log L with the reference's
  // target.
  {
    Reference at(d);
    at.set_zero(zero);
    at.set_penalty(penalty(own_target, o.factor));
    at.set_point(point1);
    const double here = at.penalised_logl();
    double best = -1e300;
    {
      Reference r(d);
      r.set_zero(zero);
      r.set_penalty(penalty(own_target, o.factor));
      r.set_point(point1);
      r.hold_pivots(held[1]);
      best = r.maximise(40);
      for (const std::string& l : rises_off_the_limit(r, held[1])) diffs.lines.push_back("factor " + blocks[1].head[0] + ": " + l);
      if (o.top) *o.top = r.point();
    }
    if (best - here > stopping_rule) {
      std::ostringstream s;
      s.precision(10);
      s << "factor " << blocks[1].head[0] << ": the program's point has penalised log L " << here
        << ", the reference's maximum " << best << " (short by " << best - here << ")";
      diffs.lines.push_back(s.str());
    }
  }

  // The best points: BestPoint holds the last factor's, each factor's file
  // its own, as PenBestPoints.dat gives them.
  auto same_records = [&](const std::string& file, const PenaltyBlock& b, std::size_t first, std::size_t count) {
    const std::string text = read_file(dir / file);
    std::istringstream in(text);
    std::vector<std::string> lines;
    for (std::string x; std::getline(in, x);) lines.push_back(x);
    if (lines.size() != b.records.size() + 1 || !std::equal(b.records.begin(), b.records.end(), lines.begin() + 1))
      diffs.lines.push_back(file + ": the matrix records differ from those of PenBestPoints.dat");
    const auto head = words_by_line(text);
    if (head.empty() || head[0].size() < count) {
      diffs.lines.push_back(file + ": too few values on its first line");
      return;
    }
    for (std::size_t i = 0; i < count; ++i)
      check(file + ": value " + std::to_string(i + 1), head[0][i], std::stod(b.head[first + i]));
  };
  // BestPoint: the penalised log L first; a factor's file: the factor, the
  // penalised and the unpenalised log L.
  same_records("BestPoint", blocks[1], 1, 1);
  same_records("BestPoint.tau=0.000", blocks[0], 0, 3);
  {
    std::ostringstream name;
    name.setf(std::ios::fixed);
    name.precision(3);
    name << "BestPoint.tau=" << o.factor;
    same_records(name.str(), blocks[1], 0, 3);
  }

  // PenCanEigvalues.dat: number, factor, penalised and unpenalised log L,
  // the change from the maximum.
  {
    const auto rows = numbers_by_line(read_file(dir / "PenCanEigvalues.dat"));
    const std::vector<std::vector<double>> want = {{1, 0, at0, at0, 0}, {2, o.factor, pen1, unpen1, unpen1 - at0}};
    if (rows.size() != 2) diffs.lines.push_back("PenCanEigvalues.dat: " + std::to_string(rows.size()) + " lines for 2 factors");
    for (std::size_t i = 0; i < rows.size() && i < 2; ++i)
      for (std::size_t k = 0; k < want[i].size(); ++k)
        if (k >= rows[i].size() || std::abs(rows[i][k] - want[i][k]) > 0.0005 + 1e-9 * std::abs(want[i][k]))
          diffs.lines.push_back("PenCanEigvalues.dat: line " + std::to_string(i + 1) + " value " + std::to_string(k + 1) +
                                (k < rows[i].size() ? ": " + std::to_string(rows[i][k]) : ": none") + " for " +
                                std::to_string(want[i][k]));
  }

  // PenEstimates.dat: per factor its log L lines, the canonical eigenvalues
  // of the first random effect against the residual, and every matrix with
  // its correlations.
  {
    const auto lines = words_by_line(read_file(dir / "PenEstimates.dat"));
    std::vector<std::vector<std::vector<std::string>>> parts;
    for (const auto& w : lines) {
      if (!w.empty() && w[0].size() == 78 && w[0].find_first_not_of('*') == std::string::npos) {
        parts.emplace_back();
        continue;
      }
      if (!parts.empty()) parts.back().push_back(w);
    }
    if (parts.size() != 2) diffs.lines.push_back("PenEstimates.dat: " + std::to_string(parts.size()) + " blocks for 2 factors");
    for (std::size_t b = 0; b < parts.size() && b < 2; ++b) {
      const std::string f = "PenEstimates.dat factor " + blocks[b].head[0];
      const std::vector<Dense>& pt = b == 0 ? point0 : point1;
      const double pen = b == 0 ? at0 : pen1, unpen = b == 0 ? at0 : unpen1;
      std::size_t matrix = 0;
      bool eigen_next = false;
      int row = 0;
      for (const auto& w : parts[b]) {
        if (w.empty()) continue;
        auto after = [&](std::size_t at) { return at < w.size() ? w[at] : std::string("none"); };
        const std::string line = [&] {
          std::string s;
          for (const auto& x : w) s += x + " ";
          return s;
        }();
        if (line.rfind("Tuning factor", 0) == 0) {
          check(f + ": tuning factor", after(3), b == 0 ? 0.0 : o.factor);
          check(f + ": scale", after(4), b == 0 ? 0.0 : 1.0 / n);
        } else if (line.rfind("Penalized log L", 0) == 0) {
          check(f + ": penalised log L", after(4), pen);
        } else if (line.rfind("Unpenalized log L", 0) == 0) {
          check(f + ": unpenalised log L", after(4), unpen);
          // A difference of two values of log L: each carries the rounding
          // of its own size, not of the difference's.
          const Printed change = printed(after(5));
          if (!(change.ok && std::abs(change.value - (unpen - at0)) <=
                                 1e-6 * std::abs(unpen - at0) + 2e-9 * std::abs(at0) + change.half_unit))
            diffs.lines.push_back(f + ": change of unpenalised log L: " + after(5) + " for " + std::to_string(unpen - at0));
        } else if (line.rfind("Maximum log L", 0) == 0) {
          check(f + ": maximum log L", after(4), at0);
        } else if (line.rfind("Estimates of canonical", 0) == 0) {
          eigen_next = true;
        } else if (eigen_next) {
          eigen_next = false;
          // The eigenvalues of (G + E)^-1 G, G the first random effect's
          // matrix and E the residual's.
          const Dense& g = pt[nres];
          const Dense& e = pt[0];
          if (g.rows != e.rows) continue;
          Dense s = g;
          for (int i = 0; i < g.rows; ++i)
            for (int j = 0; j < g.rows; ++j) s(i, j) += e(i, j);
          const Eigen es = eigen(s);
          Dense h(g.rows, g.rows), half(g.rows, g.rows);
          for (int i = 0; i < g.rows; ++i)
            for (int j = 0; j < g.rows; ++j)
              for (int k = 0; k < g.rows; ++k) half(i, j) += es.vectors(i, k) * es.vectors(j, k) / std::sqrt(es.values[k]);
          for (int i = 0; i < g.rows; ++i)
            for (int j = 0; j < g.rows; ++j)
              for (int a = 0; a < g.rows; ++a)
                for (int c = 0; c < g.rows; ++c) h(i, j) += half(i, a) * g(a, c) * half(c, j);
          std::vector<double> want = eigen(h).values, got;
          for (const auto& x : w) got.push_back(printed(x).value);
          std::sort(got.rbegin(), got.rend());
          if (got.size() != want.size()) {
            diffs.lines.push_back(f + ": " + std::to_string(got.size()) + " canonical eigenvalues for " + std::to_string(want.size()));
            continue;
          }
          for (std::size_t i = 0; i < want.size(); ++i) check(f + ": canonical eigenvalue", w[i], want[i]);
        } else if (line.rfind("Estimates of residual", 0) == 0 || line.rfind("Estimates for RE", 0) == 0) {
          matrix = line.rfind("Estimates of residual", 0) == 0 ? 0 : nres + static_cast<std::size_t>(std::stoi(after(3))) - 1;
          row = 0;
        } else if (matrix < pt.size() && w.size() >= 2 && w[0].find_first_not_of("0123456789") == std::string::npos &&
                   std::stoi(w[0]) == row + 1) {
          // Row i: the covariances with 1..i, then the correlations with
          // i+1..n.
          const Dense& m = pt[matrix];
          const int i = row++;
          for (int j = 0; j < m.rows && j + 1 < static_cast<int>(w.size()); ++j) {
            const double want = j <= i ? m(i, j) : m(i, j) / std::sqrt(m(i, i) * m(j, j));
            if (!agrees(printed(w[static_cast<std::size_t>(j) + 1]), want, 1e-5))
              diffs.lines.push_back(f + ": matrix " + std::to_string(matrix + 1) + " row " + std::to_string(i + 1) + " value " +
                                    std::to_string(j + 1) + ": " + w[static_cast<std::size_t>(j) + 1] + " for " + std::to_string(want));
          }
        }
      }
    }
  }
  return diffs;
}

}  // namespace tarsil::testing
