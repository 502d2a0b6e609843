#include "reference/reference_axes.h"

#include <algorithm>
#include <set>
#include <tuple>

namespace tarsil::testing::reference {

namespace {

using F = Feature;
constexpr int traits = 0, regression = 1, permanent = 2, groups = 3, unit = 4, route = 5;
// Values of the axes.
constexpr int t1 = 0, t2 = 1, t3 = 2, lines = 3;
constexpr int none = 0, rr = 1, mrr = 2;
constexpr int ide = 1, peq = 2;
constexpr int fixed = 1, explicit_groups = 2;
constexpr int ai = 0, em = 1, pxem = 2, powell = 3, penalised = 4, nologd = 5, dense = 6;

// The pair with the axes in order.
bool is(int a, int va, int b, int vb, int x, int vx, int y, int vy) {
  return (a == x && va == vx && b == y && vb == vy) || (a == y && va == vy && b == x && vb == vx);
}

}  // namespace

const char* axis_name(int axis) {
  static const char* names[] = {"traits", "regression", "permanent environment", "groups", "unit", "route"};
  return names[axis];
}

const std::vector<std::string>& axis_values(int axis) {
  static const std::vector<std::vector<std::string>> values = {
      {"t1", "t2", "t3", "lines"},
      {"none", "RR", "MRR"},
      {"none", "IDE", "PEQ"},
      {"none", "fixed", "explicit"},
      {"u1", "u1e3", "u1e-3", "u37"},
      {"AI", "EM", "PXEM", "Powell", "penalised", "nologd", "dense"}};
  return values[static_cast<std::size_t>(axis)];
}

PairStatus axis_pair(int a, int va, int b, int vb) {
  auto pair = [&](int x, int vx, int y, int vy) { return is(a, va, b, vb, x, vx, y, vy); };
  using K = PairKind;
  for (int v : {t2, t3, lines})
    if (pair(traits, v, regression, rr)) return {K::alternative, "RR is the random regression of one trait"};
  if (pair(traits, t1, regression, mrr)) return {K::alternative, "MRR is the random regression of several traits"};
  for (int v : {rr, mrr}) {
    if (pair(regression, v, permanent, peq)) return {K::refused, "PEQ is not available in random regression analyses"};
    if (pair(regression, v, groups, explicit_groups))
      return {K::refused, "explicit genetic groups with random regressions are not available"};
    if (pair(regression, v, route, dense)) return {K::refused, "Run option --dense: the dense equations do not estimate"};
  }
  if (pair(permanent, peq, route, dense)) return {K::refused, "Run option --dense: the dense equations do not estimate"};
  for (int v : {em, pxem})
    if (pair(groups, fixed, route, v)) return {K::refused, "PSEUDOFIX & (PX)EM alg not reliable--> switching to AI-REML"};
  if (pair(permanent, peq, route, penalised))
    return {K::refused, "with the covariance option PEQ of the permanent environmental effect"};
  return {K::built, ""};
}

bool row_buildable(const AxisRow& row) {
  for (int a = 0; a < axis_count; ++a)
    for (int b = a + 1; b < axis_count; ++b)
      if (axis_pair(a, row[static_cast<std::size_t>(a)], b, row[static_cast<std::size_t>(b)]).kind != PairKind::built) return false;
  // Repeated records of several traits are paired by time (RPTCOV
  // TSELECT), which the dense equations do not estimate.
  if (row[route] == dense && row[permanent] == ide && row[traits] != t1 && row[regression] == none) return false;
  // The phenotypic target of a random regression sums the random effects'
  // matrices, which must all have one order: the permanent environment a
  // regression of its own (IDE), not a constant of order 1 (refused_rows).
  if (row[route] == penalised && row[regression] != none && row[permanent] != ide) return false;
  return true;
}

namespace {

// Repeated records of two traits one a line, paired by time: rows of their
// own after the others, so that the rows of the others stay as they were.
bool time_paired(const AxisRow& u) { return u[traits] == lines && (u[permanent] == ide || u[permanent] == peq); }

// Whether the axes not yet chosen (-1) can be chosen so that the row builds
// on the penalised road or on another, as asked, paired by time or not.
bool completable(AxisRow u, bool penalised_road, bool paired) {
  std::vector<int> free;
  for (int z = 0; z < axis_count; ++z)
    if (u[static_cast<std::size_t>(z)] < 0) free.push_back(z);
  std::vector<int> idx(free.size(), 0);
  while (true) {
    for (std::size_t k = 0; k < free.size(); ++k) u[static_cast<std::size_t>(free[k])] = idx[k];
    if (row_buildable(u) && (u[route] == penalised) == penalised_road && time_paired(u) == paired) return true;
    std::size_t k = 0;
    while (k < free.size() && ++idx[k] == static_cast<int>(axis_values(free[k]).size())) idx[k++] = 0;
    if (k == free.size()) return false;
  }
}

// The greedy covering of the open pairs by rows of one kind of road.
void cover(std::set<std::tuple<int, int, int, int>> open, bool penalised_road, bool paired, std::vector<AxisRow>& rows) {
  while (!open.empty()) {
    // From the first open pair, fill the other axes one by one with the
    // value that closes most open pairs and keeps the row buildable.
    const auto [a0, v0, b0, w0] = *open.begin();
    AxisRow row(axis_count, -1);
    row[static_cast<std::size_t>(a0)] = v0;
    row[static_cast<std::size_t>(b0)] = w0;
    for (int x = 0; x < axis_count; ++x) {
      if (row[static_cast<std::size_t>(x)] >= 0) continue;
      int best = -1, gain = -1;
      for (int v = 0; v < static_cast<int>(axis_values(x).size()); ++v) {
        AxisRow u = row;
        u[static_cast<std::size_t>(x)] = v;
        if (!completable(u, penalised_road, paired)) continue;
        int g = 0;
        for (int z = 0; z < axis_count; ++z) {
          const int vz = row[static_cast<std::size_t>(z)];
          if (z == x || vz < 0) continue;
          g += static_cast<int>(z < x ? open.count({z, vz, x, v}) : open.count({x, v, z, vz}));
        }
        if (g > gain) gain = g, best = v;
      }
      row[static_cast<std::size_t>(x)] = best;
    }
    for (int a = 0; a < axis_count; ++a)
      for (int b = a + 1; b < axis_count; ++b) open.erase({a, row[static_cast<std::size_t>(a)], b, row[static_cast<std::size_t>(b)]});
    rows.push_back(row);
  }
}

}  // namespace

std::vector<AxisRow> covering_rows() {
  // The penalised road has rows of its own after those of the other roads:
  // each of its rows makes two estimations (plain REML for the target, then
  // the penalised one), and the rows of the other roads stay as they were
  // without it.
  std::set<std::tuple<int, int, int, int>> open, open_penalised, open_paired;
  for (int a = 0; a < axis_count; ++a)
    for (int b = a + 1; b < axis_count; ++b)
      for (int va = 0; va < static_cast<int>(axis_values(a).size()); ++va)
        for (int vb = 0; vb < static_cast<int>(axis_values(b).size()); ++vb) {
          if (axis_pair(a, va, b, vb).kind != PairKind::built) continue;
          AxisRow u(axis_count, -1);
          u[static_cast<std::size_t>(a)] = va;
          u[static_cast<std::size_t>(b)] = vb;
          (time_paired(u) ? open_paired
           : (a == route && va == penalised) || (b == route && vb == penalised) ? open_penalised
                                                                                 : open)
              .insert({a, va, b, vb});
        }
  std::vector<AxisRow> rows;
  cover(open, false, false, rows);
  cover(open_penalised, true, false, rows);
  cover(open_paired, false, true, rows);
  return rows;
}

std::vector<RefusedRow> refused_rows() {
  std::vector<RefusedRow> out;
  for (int a = 0; a < axis_count; ++a)
    for (int b = a + 1; b < axis_count; ++b)
      for (int va = 0; va < static_cast<int>(axis_values(a).size()); ++va)
        for (int vb = 0; vb < static_cast<int>(axis_values(b).size()); ++vb) {
          const PairStatus s = axis_pair(a, va, b, vb);
          if (s.kind != PairKind::refused) continue;
          // The two values, the other axes at a value that builds with each.
          AxisRow row(axis_count, 0);
          row[static_cast<std::size_t>(a)] = va;
          row[static_cast<std::size_t>(b)] = vb;
          if (row[regression] == mrr) row[traits] = t2;
          out.push_back({row, s.text});
        }
  // Rows refused for the three values together: the phenotypic target of a
  // random regression with a constant (order 1) beside the regressions.
  for (int v : {rr, mrr}) {
    AxisRow row(axis_count, 0);
    row[regression] = v;
    row[route] = penalised;
    if (v == mrr) row[traits] = t2;
    out.push_back({row, "-> found unequal size of covariance matrices"});
  }
  return out;
}

std::string row_name(const AxisRow& row) {
  std::string s;
  for (int a = 0; a < axis_count; ++a)
    s += (a ? "_" : "") + axis_values(a)[static_cast<std::size_t>(row[static_cast<std::size_t>(a)])];
  std::replace(s.begin(), s.end(), '-', 'm');
  return s;
}

std::vector<Feature> row_features(const AxisRow& row) {
  std::vector<Feature> f;
  const bool is_mrr = row[regression] == mrr;
  switch (row[traits]) {
    case t2: f.push_back(is_mrr ? F::mrr_one_line : F::two_traits); break;
    case t3: f.push_back(F::three_traits); if (is_mrr) f.push_back(F::mrr_one_line); break;
    case lines: f.push_back(is_mrr ? F::mrr_trait_lines : F::trait_lines); break;
    default: break;
  }
  if (row[regression] == rr) f.push_back(F::random_regression);
  if (row[permanent] == ide) f.push_back(F::pe_ide);
  if (row[permanent] == peq) f.push_back(F::pe_peq);
  if (row[groups] == fixed) f.push_back(F::groups_fixed);
  if (row[groups] == explicit_groups) f.push_back(F::groups_explicit);
  // A second random effect in every case; on the road without logarithms
  // its matrix diagonal, which the other roads estimate on the log scale.
  // A random regression on the penalised road has none: the litter, a
  // constant of order 1, would stop the phenotypic target of the
  // regressions' order.
  if (row[route] != penalised || row[regression] == none) f.push_back(F::litter);
  if (row[route] == nologd) f.push_back(F::log_diagonal);
  return f;
}

double row_unit(const AxisRow& row) {
  static const double units[] = {1.0, 1e3, 1e-3, 37.0};
  return units[row[unit]];
}

const char* row_options(const AxisRow& row) {
  // The EM rounds are bounded, so that a slow climb costs the sweep little:
  // such a run ends unconverged and is compared at its point.
  static const char* options[] = {"", "--emalg1000", "--pxem1000", "--powell", "", "--nologd", "--dense"};
  return options[row[route]];
}

std::vector<std::string> row_special(const AxisRow& row) {
  if (row[route] != penalised) return {};
  // Plain REML first (factor 0), whose estimates give the target, then the
  // penalised estimation.
  return {"PENALTY COVARIANCE animal PHENV 2", "0 " + std::to_string(row_tuning_factor(row)).substr(0, 3)};
}

double row_tuning_factor(const AxisRow& row) { return row[route] == penalised ? 1.0 : 0.0; }

PairCounts pair_counts() {
  PairCounts c;
  for (int a = 0; a < axis_count; ++a)
    for (int b = a + 1; b < axis_count; ++b)
      for (int va = 0; va < static_cast<int>(axis_values(a).size()); ++va)
        for (int vb = 0; vb < static_cast<int>(axis_values(b).size()); ++vb) {
          const PairStatus s = axis_pair(a, va, b, vb);
          if (s.kind == PairKind::built) ++c.built;
          if (s.kind == PairKind::refused) ++c.refused;
          if (s.kind == PairKind::alternative) ++c.alternative;
          if (s.kind == PairKind::not_generated)
            c.not_generated.push_back(std::string(axis_name(a)) + " " + axis_values(a)[static_cast<std::size_t>(va)] + " with " +
                                      axis_name(b) + " " + axis_values(b)[static_cast<std::size_t>(vb)] + ": " + s.text);
        }
  return c;
}

}  // namespace tarsil::testing::reference
