// The summary of an estimation (SumEstimates.out, AvInfoCovs,
// AvInfoParms) against the dense reference at the program's point.
#include <algorithm>
#include <cmath>
#include <map>
#include <sstream>
#include <set>
#include <numeric>
#include <tuple>
#include <utility>

#include "reference/reference_lapack.h"
#include "reference/reference_check.h"
#include "reference/reference_estimates.h"
#include "reference/reference_files.h"
#include "reference/reference_tally.h"
#include "within_classes.h"

namespace tarsil::testing::reference {

Eigen eigen(const Dense& a) {
  Eigen out;
  int n = a.rows, info = 0, lwork = 64 * std::max(1, n) + 64;
  if (n == 0) return out;
  std::vector<double> m = a.a, w(static_cast<std::size_t>(n)), work(static_cast<std::size_t>(lwork));
  dsyev_("V", "L", &n, m.data(), &n, w.data(), work.data(), &lwork, &info, 1, 1);
  out.vectors = Dense(n, n);
  for (int k = 0; k < n; ++k) {
    const int from = n - 1 - k;
    out.values.push_back(w[static_cast<std::size_t>(from)]);
    for (int i = 0; i < n; ++i) out.vectors(i, k) = m[static_cast<std::size_t>(from) * n + i];
  }
  return out;
}

std::vector<double> relative_eigenvalues(const Dense& m) {
  const Eigen e = eigen(m);
  std::vector<double> v;
  for (double x : e.values) v.push_back(x / e.values.front());
  return v;
}

ModelAtPoint::ModelAtPoint(Reference& r) : ModelAtPoint(r, r.average_information()) {}

ModelAtPoint::ModelAtPoint(Reference& r, std::vector<std::vector<double>> information)
    : ref(r), d(r.description()), point(r.point()), at_rank(point), nres(r.description().residual.size()) {
  comps = ref.components();
  const auto s = ref.sampling_covariances(information);
  h = s.h;
  smallest = s.smallest;
  ai = std::move(information);
  for (std::size_t c = 0; c < comps.size(); ++c) free_at[{comps[c].matrix, comps[c].row, comps[c].col}] = static_cast<int>(c);
}

bool ModelAtPoint::diagonal(int m) const { return m >= static_cast<int>(nres) && d.matrices[static_cast<std::size_t>(m) - nres].diagonal; }

bool ModelAtPoint::held(int m) const {
  return m < static_cast<int>(nres) ? d.residual[static_cast<std::size_t>(m)].held : d.matrices[static_cast<std::size_t>(m) - nres].held;
}

int ModelAtPoint::rank(int m) const {
  if (m < static_cast<int>(nres) || diagonal(m)) return point[static_cast<std::size_t>(m)].rows;
  const auto& cm = d.matrices[static_cast<std::size_t>(m) - nres];
  return cm.rank > 0 ? cm.rank : cm.order();
}

int ModelAtPoint::free_index(int m, int r, int c) const {
  const auto it = free_at.find({m, std::min(r, c), std::max(r, c)});
  return it == free_at.end() ? -1 : it->second;
}

double ModelAtPoint::sampling_variance(int m, int r, int c) const {
  const int k = free_index(m, r, c);
  return k < 0 ? 0.0 : h[static_cast<std::size_t>(k)][static_cast<std::size_t>(k)];
}

namespace {

std::vector<std::pair<int, int>> rows_of_matrix(const Description& d, std::size_t nres, int m) {
  std::vector<std::pair<int, int>> rows;
  if (m < static_cast<int>(nres)) {
    for (int t = 1; t <= d.ntraits; ++t) rows.push_back({0, t});
    return rows;
  }
  const auto& cm = d.matrices[static_cast<std::size_t>(m) - nres];
  for (std::size_t e = 0; e < cm.effects.size(); ++e) {
    const RandomTerm& r = d.randoms[static_cast<std::size_t>(cm.effects[e])];
    std::vector<int> traits = r.traits;
    if (traits.empty())
      for (int t = 1; t <= d.ntraits; ++t) traits.push_back(t);
    for (int t : traits)
      for (int c = 0; c < std::max(1, r.rr_order); ++c) rows.push_back({static_cast<int>(e), t});
  }
  return rows;
}

// The scale of each trait that the program's units follow (trait_scales).
std::vector<double> scales_of_traits(Reference& ref);

}  // namespace

std::vector<std::pair<int, int>> ModelAtPoint::rows_of(int m) const { return rows_of_matrix(d, nres, m); }

namespace {

// Matrix g at lower rank: the rows named (from 0) at zero, each without
// variance given the other rows (their block is its regression on the
// others, G_zn G_nn^-1 G_nz; 0 where no other row is left).
Dense at_lower_rank(const Dense& g, const std::vector<int>& zero) {
  const int q = g.rows;
  std::vector<int> kept, gone;
  for (int i = 0; i < q; ++i) (std::find(zero.begin(), zero.end(), i) == zero.end() ? kept : gone).push_back(i);
  Dense out = g;
  const int n = static_cast<int>(kept.size()), z = static_cast<int>(gone.size());
  for (int a = 0; a < z; ++a)
    for (int b = 0; b < z; ++b) out(gone[static_cast<std::size_t>(a)], gone[static_cast<std::size_t>(b)]) = 0.0;
  if (n == 0 || z == 0) return out;
  std::vector<double> nn(static_cast<std::size_t>(n) * n), nz(static_cast<std::size_t>(n) * z);
  for (int a = 0; a < n; ++a) {
    for (int b = 0; b < n; ++b) nn[static_cast<std::size_t>(b) * n + a] = g(kept[static_cast<std::size_t>(a)], kept[static_cast<std::size_t>(b)]);
    for (int b = 0; b < z; ++b) nz[static_cast<std::size_t>(b) * n + a] = g(kept[static_cast<std::size_t>(a)], gone[static_cast<std::size_t>(b)]);
  }
  std::vector<double> x = nz;
  int info = 0;
  dpotrf_("L", &n, nn.data(), &n, &info, 1);
  if (info != 0) return out;
  dpotrs_("L", &n, &z, nn.data(), &n, x.data(), &n, &info, 1);
  for (int a = 0; a < z; ++a)
    for (int b = 0; b < z; ++b) {
      double s = 0.0;
      for (int k = 0; k < n; ++k) s += nz[static_cast<std::size_t>(a) * n + k] * x[static_cast<std::size_t>(b) * n + k];
      out(gone[static_cast<std::size_t>(a)], gone[static_cast<std::size_t>(b)]) = s;
    }
  return out;
}

}  // namespace

ModelAtPoint model_at_point(Reference& ref, const Estimates& e) {
  if (e.zero_rows.empty()) return ModelAtPoint(ref);
  // A matrix estimated at lower rank stands for the matrix of that rank:
  // the point stores its rows at zero at a pivot of 1e-8 of their trait's
  // variance, which is no parameter. Its information and sampling
  // covariances are those of the parameters at that rank (a factor of that
  // many columns, as a PC analysis has) at the matrix of that rank, and the
  // functions of the components are taken there: a correlation at +-1 in
  // it stays there, whatever the estimates.
  const Description& d = ref.description();
  const std::size_t nres = d.residual.size();
  const std::vector<Dense> point = ref.point();
  std::vector<Dense> lowered = point;
  std::map<int, int> ranks;
  std::vector<std::pair<int, int>> zero_variances;
  for (const auto& [name, rows] : e.zero_rows)
    for (std::size_t k = 0; k < d.matrices.size(); ++k) {
      if (matrix_name(d, static_cast<int>(k)) != name) continue;
      const int m = static_cast<int>(nres + k);
      std::vector<int> zero;
      for (const int r : rows)
        if (r >= 1 && r <= point[static_cast<std::size_t>(m)].rows) zero.push_back(r - 1);
      lowered[static_cast<std::size_t>(m)] = at_lower_rank(point[static_cast<std::size_t>(m)], zero);
      ranks[m] = ref.fitted_rank(m) - static_cast<int>(zero.size());
      // A diagonal matrix holds its variances at zero.
      if (d.matrices[k].diagonal)
        for (const int r : zero) zero_variances.push_back({m, r});
    }
  // The information in the components, at the matrices of lower rank in
  // the equations of their full order (levels treated as fixed keep every
  // row), then the sampling covariances at those ranks.
  ref.set_point(lowered);
  std::vector<std::vector<double>> information = ref.average_information();
  std::map<int, int> fitted;
  for (const auto& [m, r] : ranks) {
    fitted[m] = ref.fitted_rank(m);
    ref.set_fitted_rank(m, r);
  }
  ref.hold_variances_at_zero(zero_variances);
  ModelAtPoint x(ref, std::move(information));
  ref.hold_variances_at_zero({});
  for (const auto& [m, r] : fitted) ref.set_fitted_rank(m, r);
  ref.set_point(point);
  // The values as the program reports them: those of the point.
  x.point = point;
  x.at_rank = lowered;
  x.lower_rank = ranks;
  return x;
}

Dense ModelAtPoint::phenotypic(const std::vector<Dense>& pt) const {
  const int q = d.ntraits;
  Dense p(q, q);
  for (std::size_t m = 0; m < pt.size(); ++m) {
    if (!in_phenotype(static_cast<int>(m))) continue;
    const auto rows = rows_of(static_cast<int>(m));
    const Dense& g = pt[m];
    for (std::size_t i = 0; i < rows.size(); ++i)
      for (std::size_t j = 0; j < rows.size(); ++j) {
        const int t = rows[i].second - 1, u = rows[j].second - 1;
        const double x = g(static_cast<int>(i), static_cast<int>(j));
        // The covariance of the two effects of a pair enters the variance
        // of a trait once (half from each of its two places), and half of
        // each cross covariance the covariance of two traits.
        p(t, u) += rows[i].first == rows[j].first ? x : 0.5 * x;
      }
  }
  return p;
}

bool ModelAtPoint::in_phenotype(int m) const {
  // Explicit genetic groups stand for the means of the base populations.
  return m < static_cast<int>(nres) ||
         d.randoms[static_cast<std::size_t>(d.matrices[static_cast<std::size_t>(m) - nres].effects[0])].structure != Structure::groups;
}

int ModelAtPoint::matrix_of(char letter, int step) const {
  if (letter == 'Z') return std::max(step, 1) - 1;
  if (letter == 'T') return -1;
  return static_cast<int>(nres) + (letter - 'A');
}

namespace {

// The factor of a covariance matrix as the program parameterises it: rows
// in the order of the pivots (perm: pivot position to row of the matrix),
// the first rank columns; a diagonal matrix its standard deviations.
bool factor_in_order(const Dense& g, const std::vector<int>& perm, int rank, bool diagonal, Dense& l) {
  const int q = g.rows;
  l = Dense(q, std::max(rank, 1));
  if (diagonal) {
    l = Dense(q, q);
    for (int i = 0; i < q; ++i) {
      const double v = g(perm[static_cast<std::size_t>(i)], perm[static_cast<std::size_t>(i)]);
      // (A variance at zero as written: its column of the factor is 0.)
      if (v < 0) return false;
      l(i, i) = std::sqrt(v);
    }
    return true;
  }
  for (int k = 0; k < rank; ++k) {
    const double v = g(perm[static_cast<std::size_t>(k)], perm[static_cast<std::size_t>(k)]);
    double s = v;
    for (int c = 0; c < k; ++c) s -= l(k, c) * l(k, c);
    // A row at zero as written (its variance given the rows before it 0 to
    // the rounding of the sums): its column of the factor is 0.
    if (std::abs(s) <= 1e-12 * v) continue;
    if (s <= 0) return false;
    l(k, k) = std::sqrt(s);
    for (int i = k + 1; i < q; ++i) {
      double x = g(perm[static_cast<std::size_t>(i)], perm[static_cast<std::size_t>(k)]);
      for (int c = 0; c < k; ++c) x -= l(i, c) * l(k, c);
      l(i, k) = x / l(k, k);
    }
  }
  return true;
}

// The parameters of one matrix (and step) of the table.
struct TableMatrix {
  int matrix = 0;  // index into the point
  bool logs = false, diagonal = false, elements = false;
  int rank = 0;
  std::vector<std::size_t> lines;           // into the table
  std::vector<std::pair<int, int>> places;  // (column, pivot position), from 0; elements: (row, column)
  std::vector<int> perm;
  Dense l;
  double value(std::size_t k, const Dense& g) const {
    const auto [a, b] = places[k];
    if (elements) return g(a, b);
    const double x = l(b, a);
    return logs && a == b ? std::log(x) : x;
  }
};

std::vector<double> trait_scales(const ModelAtPoint& x);

// The unit of row r of covariance matrix m: the scale of the row's trait,
// in every kind of matrix (a row per trait, the coefficients of a trait's
// random regression, the direct and maternal rows of a joint matrix, an
// effect fitted for some traits only).
double row_unit(const ModelAtPoint& x, const std::vector<double>& scales, int m, int r) {
  const Description& d = x.d;
  if (d.ntraits == 1) return scales[0];
  const std::vector<std::pair<int, int>> rows = x.rows_of(m);
  if (r < 0 || r >= static_cast<int>(rows.size())) return *std::min_element(scales.begin(), scales.end());
  return scales[static_cast<std::size_t>(rows[static_cast<std::size_t>(r)].second - 1)];
}

// The pivot order the manual gives a factor: at each step, of the rows
// left, the one whose remaining variance is largest in the square of its
// unit (the first of equal ones).
std::vector<int> manual_pivot_order(const ModelAtPoint& x, const std::vector<double>& scales, int m) {
  Dense g = x.point[static_cast<std::size_t>(m)];
  const int q = g.rows;
  std::vector<int> perm(static_cast<std::size_t>(q));
  std::iota(perm.begin(), perm.end(), 0);
  for (int k = 0; k < q; ++k) {
    int best = k;
    double top = -1e300;
    for (int i = k; i < q; ++i) {
      const int r = perm[static_cast<std::size_t>(i)];
      const double u = row_unit(x, scales, m, r);
      if (g(r, r) / (u * u) > top) {
        top = g(r, r) / (u * u);
        best = i;
      }
    }
    std::swap(perm[static_cast<std::size_t>(k)], perm[static_cast<std::size_t>(best)]);
    const int p = perm[static_cast<std::size_t>(k)];
    if (g(p, p) <= 0) break;
    for (int i = k + 1; i < q; ++i)
      for (int j = k + 1; j < q; ++j) {
        const int a = perm[static_cast<std::size_t>(i)], b = perm[static_cast<std::size_t>(j)];
        g(a, b) -= g(a, p) * g(p, b) / g(p, p);
      }
  }
  return perm;
}

// The table's parameters grouped by matrix, each with the pivot order
// that fits the printed values best; where several fit them to their
// rounding (a matrix held at equal variances), the manual's order.
std::vector<TableMatrix> table_matrices(const ModelAtPoint& x, const Estimates& e, bool& readable) {
  const std::vector<double> scales = trait_scales(x);
  std::map<std::pair<char, int>, TableMatrix> by;
  std::vector<std::pair<char, int>> order;
  readable = true;
  for (std::size_t k = 0; k < e.table.size(); ++k) {
    std::istringstream in(e.table[k].name);
    std::vector<std::string> w;
    for (std::string s; in >> s;) w.push_back(s);
    if (w.size() < 4 || (w[0] != "CHOL" && w[0] != "COVS")) {
      readable = false;
      continue;
    }
    const char letter = w[1][0];
    const int step = w.size() > 4 ? std::atoi(w[4].c_str()) : 1;
    const auto key = std::make_pair(letter, step);
    if (!by.count(key)) {
      order.push_back(key);
      TableMatrix t;
      t.matrix = x.matrix_of(letter, step);
      if (t.matrix < 0 || t.matrix >= static_cast<int>(x.point.size())) {
        readable = false;
        continue;
      }
      t.logs = e.log_matrices.find(letter) != std::string::npos;
      t.diagonal = x.diagonal(t.matrix);
      t.elements = w[0] == "COVS" && w.size() == 4;
      t.rank = x.rank(t.matrix);
      by[key] = t;
    }
    TableMatrix& t = by[key];
    t.lines.push_back(k);
    t.places.push_back({std::atoi(w[2].c_str()) - 1, std::atoi(w[3].c_str()) - 1});
  }
  std::vector<TableMatrix> out;
  for (const auto& key : order) {
    if (!by.count(key)) continue;
    TableMatrix t = by[key];
    const Dense& g = x.point[static_cast<std::size_t>(t.matrix)];
    const int q = g.rows;
    // A line naming a row or column the matrix does not have cannot be
    // read into it (a table laid out for another form of the matrix).
    const auto inside = [q](const std::pair<int, int>& p) {
      return p.first >= 0 && p.first < q && p.second >= 0 && p.second < q;
    };
    const bool placed = std::all_of(t.places.begin(), t.places.end(), inside);
    if (!placed) {
      readable = false;
      continue;
    }
    std::vector<int> perm(static_cast<std::size_t>(q));
    std::iota(perm.begin(), perm.end(), 0);
    t.perm = perm;
    if (!t.elements) {
      // How far the factor in one order lies from the printed values, in
      // their rounding; 1e300 where the matrix has no factor in it.
      auto misfit = [&](const std::vector<int>& order, Dense& l) {
        if (!factor_in_order(g, order, t.rank, t.diagonal, l)) return 1e300;
        TableMatrix trial = t;
        trial.l = l;
        trial.perm = order;
        double worst = 0.0;
        for (std::size_t k = 0; k < t.lines.size(); ++k) {
          const Printed& p = e.table[t.lines[k]].estimate;
          const double v = trial.value(k, g);
          worst = std::max(worst, std::abs(p.value - v) / (p.half_unit + 1e-6 * std::abs(v) + 1e-300));
        }
        return worst;
      };
      const std::vector<int> manual = manual_pivot_order(x, scales, t.matrix);
      Dense l;
      double best = misfit(manual, l);
      if (best <= 1.5) {
        t.l = l;
        t.perm = manual;
      } else {
        best = 1e300;
        do {
          const double worst = misfit(perm, l);
          if (worst < best) {
            best = worst;
            t.l = l;
            t.perm = perm;
          }
        } while (q <= 7 && std::next_permutation(perm.begin(), perm.end()));
      }
      if (best == 1e300) {
        // No factor of the matrix matches the table: nothing of it is read.
        readable = false;
        continue;
      }
    }
    out.push_back(t);
  }
  return out;
}

// The scale of each trait that the program's units follow, as the manual
// defines it: the standard deviation of its records within the classes of
// its fixed effects (within_class_variance; an interaction's classes are
// the pairs of levels).
std::vector<double> trait_scales(const ModelAtPoint& x) { return scales_of_traits(x.ref); }

std::vector<double> scales_of_traits(Reference& ref) {
  const Description& d = ref.description();
  std::vector<double> out(static_cast<std::size_t>(d.ntraits), 1.0);
  for (int t = 1; t <= d.ntraits; ++t) {
    std::vector<double> y;
    std::vector<std::vector<long>> classes;
    std::vector<std::map<std::pair<long, long>, long>> numbered;
    for (const FixedTerm& f : d.fixed)
      if (d.fitted_for(f.traits, t)) classes.emplace_back(), numbered.emplace_back();
    for (const Observation& o : ref.observations()) {
      if (o.trait != t) continue;
      y.push_back(o.y);
      const DataLine& line = d.lines[static_cast<std::size_t>(o.line)];
      std::size_t e = 0;
      for (const FixedTerm& f : d.fixed) {
        if (!d.fitted_for(f.traits, t)) continue;
        const std::pair<long, long> level{static_cast<long>(d.value(line, f.a)),
                                          f.b.empty() ? 0 : static_cast<long>(d.value(line, f.b))};
        const auto it = numbered[e].emplace(level, static_cast<long>(numbered[e].size())).first;
        classes[e++].push_back(it->second);
      }
    }
    const double v = within_class_variance(y, classes);
    if (v > 0) out[static_cast<std::size_t>(t - 1)] = std::sqrt(v);
  }
  return out;
}

// The derivatives of the free components in the parameters of the table.
std::vector<std::vector<double>> table_jacobian(const ModelAtPoint& x, const std::vector<TableMatrix>& tms, std::size_t np) {
  std::vector<std::vector<double>> j(x.comps.size(), std::vector<double>(np, 0.0));
  for (const TableMatrix& t : tms) {
    std::vector<int> pos_of(t.perm.size());
    for (std::size_t p = 0; p < t.perm.size(); ++p) pos_of[static_cast<std::size_t>(t.perm[p])] = static_cast<int>(p);
    for (std::size_t k = 0; k < t.lines.size(); ++k) {
      const std::size_t col = t.lines[k];
      const auto [a, b] = t.places[k];  // column, pivot position
      for (std::size_t c = 0; c < x.comps.size(); ++c) {
        const auto& comp = x.comps[c];
        if (comp.matrix != t.matrix) continue;
        double dd = 0.0;
        if (t.elements) {
          dd = (comp.row == std::min(a, b) && comp.col == std::max(a, b)) ? 1.0 : 0.0;
        } else {
          const int xr = pos_of[static_cast<std::size_t>(comp.row)], yr = pos_of[static_cast<std::size_t>(comp.col)];
          if (xr == b) dd += t.l(yr, a);
          if (yr == b) dd += t.l(xr, a);
          if (t.logs && a == b) dd *= t.l(b, b);
        }
        j[c][col] = dd;
      }
    }
  }
  return j;
}

}  // namespace

double ModelAtPoint::uncertainty() const {
  // The program's information is good to some 1e-11 of itself.
  return 1e-6 + 1e-11 / std::max(std::min(smallest, smallest_in_parameters), 1e-300);
}

void compare_estimates(Reference& ref, const std::filesystem::path& dir, bool converged, Differences& diffs) {
  const Estimates e = read_estimates(read_file(dir / "SumEstimates.out"));
  if (!e.ok) {
    diffs.lines.push_back("SumEstimates.out: no maximum log L");
    return;
  }
  ModelAtPoint x = model_at_point(ref, e);
  const Description& d = x.d;
  const double logl = ref.logl();
  // Sampling errors: given (not in every analysis: see the manual), and
  // those of the point only where the estimation converged.
  bool given = false;
  for (const auto& pl : e.table) given = given || pl.se.ok;
  const bool with_se = given && converged;
  // The head: records, parameters, log L and the information criteria.
  {
    Tally head{"SumEstimates.out head"};
    std::vector<double> per_trait(static_cast<std::size_t>(d.ntraits), 0.0);
    for (const auto& o : ref.observations()) per_trait[static_cast<std::size_t>(o.trait - 1)] += 1.0;
    const double n = std::accumulate(per_trait.begin(), per_trait.end(), 0.0);
    // A matrix of rank r and order q has r (2q - r + 1) / 2 parameters (a
    // diagonal one r): one estimated at a lower rank than it is fitted at
    // holds the rest at zero.
    int total = 0, held = 0, at_zero = 0;
    for (std::size_t m = 0; m < x.point.size(); ++m) {
      const int q = x.point[m].rows, r = x.rank(static_cast<int>(m));
      const bool diagonal = x.diagonal(static_cast<int>(m));
      const int k = diagonal ? q : r * (2 * q - r + 1) / 2;
      total += k;
      if (x.held(static_cast<int>(m))) held += k;
      const auto lower = x.lower_rank.find(static_cast<int>(m));
      if (lower != x.lower_rank.end()) {
        const int s = lower->second;
        at_zero += k - (diagonal ? s : s * (2 * q - s + 1) / 2);
      }
    }
    int rank_x = 0;
    for (const auto& fc : ref.fixed_columns())
      if (fc.kept && fc.trait > 0) ++rank_x;
    const double p = total - held - at_zero;
    head.scale = std::abs(logl);
    auto count = [&](const std::string& what, int got, double want) {
      Printed pr;
      pr.ok = true;
      pr.value = got;
      head.check(got == static_cast<int>(want), what, pr, want);
    };
    if (e.records.empty()) {
      head.missing("No. of records");
    } else {
      count("No. of records", e.records[0], n);
      for (int t = 1; t <= d.ntraits && t < static_cast<int>(e.records.size()); ++t)
        count("records of trait " + std::to_string(t), e.records[static_cast<std::size_t>(t)], per_trait[static_cast<std::size_t>(t - 1)]);
    }
    count("No. of parameters", e.parameters, total);
    count("... not estimated", e.not_estimated, held);
    count("... held at zero", e.held_at_zero, at_zero);
    head.check("Maximum log L", e.logl, logl);
    head.check("-1/2 AIC", e.aic, logl - p);
    head.check("-1/2 AICC", e.aicc, logl - p - p * (p + 1) / (n - p - 1));
    head.check("-1/2 BIC", e.bic, logl - 0.5 * p * std::log(n - rank_x));
    head.check("Penalty factor", e.penalty_factor, 0.5 * std::log(n - rank_x));
    head.report(diffs);
  }
  // The sums of squared residuals of each trait.
  {
    Tally ss{"SumEstimates.out SS residuals"};
    ref.solve();
    std::vector<double> s(static_cast<std::size_t>(d.ntraits), 0.0);
    for (std::size_t i = 0; i < ref.fits().size(); ++i)
      s[static_cast<std::size_t>(ref.observations()[i].trait - 1)] += ref.fits()[i].residual * ref.fits()[i].residual;
    ss.scale = rms(s);
    for (int t = 1; t <= d.ntraits; ++t) {
      if (t > static_cast<int>(e.ss_residuals.size())) {
        ss.missing("trait " + std::to_string(t));
        continue;
      }
      ss.check("trait " + std::to_string(t), e.ss_residuals[static_cast<std::size_t>(t - 1)], s[static_cast<std::size_t>(t - 1)]);
    }
    ss.report(diffs);
  }
  // The parameters of the maximisation, the eigenvalues of the average
  // information in them and their sampling errors from its inverse with
  // the eigenvalues below 1e-6 raised to 1e-6.
  std::vector<std::vector<double>> der2;
  {
    bool readable = true;
    const auto tms = table_matrices(x, e, readable);
    Tally est{"SumEstimates.out parameters"}, se{"SumEstimates.out sampling errors of the parameters"},
        eig{"SumEstimates.out eigenvalues of the AI matrix"};
    if (!readable || e.table.empty()) est.fail("table", "no parameters of the model's matrices");
    const std::size_t np = e.table.size();
    const auto j = table_jacobian(x, tms, np);
    der2.assign(np, std::vector<double>(np, 0.0));
    for (std::size_t a = 0; a < np; ++a)
      for (std::size_t b = 0; b < np; ++b) {
        double s = 0.0;
        for (std::size_t c = 0; c < x.comps.size(); ++c) {
          if (j[c][a] == 0.0) continue;
          for (std::size_t f = 0; f < x.comps.size(); ++f) s += j[c][a] * x.ai[c][f] * j[f][b];
        }
        der2[a][b] = s;
      }
    // The elements of a factor held at zero are constants of the point: the
    // program leaves their information out of the inverse.
    for (std::size_t a = 0; a < np; ++a)
      if (e.table[a].at_zero)
        for (std::size_t b = 0; b < np; ++b) der2[a][b] = der2[b][a] = 0.0;
    Dense m(static_cast<int>(np), static_cast<int>(np));
    for (std::size_t a = 0; a < np; ++a)
      for (std::size_t b = 0; b < np; ++b) m(static_cast<int>(a), static_cast<int>(b)) = der2[a][b];
    const Eigen ev = eigen(m);
    // How far the inverse can be trusted: the smallest eigenvalue of the
    // parameters estimated over the largest.
    double smallest = 1.0;
    // Whether the parameters can be told apart, free of their units: the
    // smallest eigenvalue of the correlation form of the same block (each
    // element over the square roots of its two diagonal elements).
    double smallest_correlation = 1.0;
    {
      std::vector<int> free;
      for (std::size_t a = 0; a < np; ++a)
        if (!e.table[a].constant && !e.table[a].at_zero) free.push_back(static_cast<int>(a));
      Dense f(static_cast<int>(free.size()), static_cast<int>(free.size()));
      for (std::size_t a = 0; a < free.size(); ++a)
        for (std::size_t b = 0; b < free.size(); ++b)
          f(static_cast<int>(a), static_cast<int>(b)) = der2[static_cast<std::size_t>(free[a])][static_cast<std::size_t>(free[b])];
      const Eigen fe = eigen(f);
      if (!fe.values.empty() && fe.values.front() > 0) smallest = fe.values.back() / fe.values.front();
      x.smallest_in_parameters = std::max(smallest, 0.0);
      std::vector<int> informed;
      for (std::size_t a = 0; a < free.size(); ++a)
        if (f(static_cast<int>(a), static_cast<int>(a)) > 0) informed.push_back(static_cast<int>(a));
      Dense c(static_cast<int>(informed.size()), static_cast<int>(informed.size()));
      for (std::size_t a = 0; a < informed.size(); ++a)
        for (std::size_t b = 0; b < informed.size(); ++b) {
          const int i = informed[a], k = informed[b];
          c(static_cast<int>(a), static_cast<int>(b)) = f(i, k) / std::sqrt(f(i, i) * f(k, k));
        }
      const Eigen ce = eigen(c);
      if (!ce.values.empty()) smallest_correlation = ce.values.back();
    }
    eig.scale = rms(ev.values);
    for (std::size_t k = 0; k < np && with_se; ++k) {
      if (k >= e.ai_eigenvalues.size()) {
        eig.missing("eigenvalue " + std::to_string(k + 1));
        continue;
      }
      eig.check("eigenvalue " + std::to_string(k + 1), e.ai_eigenvalues[k], ev.values[k], 1e-6 + 1e-11 / std::max(smallest, 1e-300));
    }
    // The floor 1e-6 holds in the parameters divided by their units (the
    // unit of the trait of the factor's row for an element of a factor,
    // the product of the units of its row and column for a covariance, 1
    // for a logarithm), so that records in another unit get the same
    // analysis. Each trait's unit is its own scale (trait_scales); a row
    // that is not one trait's takes the smallest.
    const std::vector<double> scales = trait_scales(x);
    std::vector<double> unit(np, 1.0);
    for (const TableMatrix& t : tms)
      for (std::size_t k = 0; k < t.lines.size(); ++k) {
        const auto [a, b] = t.places[k];
        if (t.elements)
          unit[t.lines[k]] = row_unit(x, scales, t.matrix, a) * row_unit(x, scales, t.matrix, b);
        else if (!(t.logs && a == b))
          unit[t.lines[k]] = row_unit(x, scales, t.matrix, t.perm[static_cast<std::size_t>(b)]);
      }
    Dense free_of_units(static_cast<int>(np), static_cast<int>(np));
    for (std::size_t a = 0; a < np; ++a)
      for (std::size_t b = 0; b < np; ++b)
        free_of_units(static_cast<int>(a), static_cast<int>(b)) = der2[a][b] * unit[a] * unit[b];
    const Eigen eu = eigen(free_of_units);
    std::vector<double> var(np, 0.0);
    for (std::size_t k = 0; k < np; ++k) {
      const double l = std::max(eu.values[k], 1e-6);
      for (std::size_t a = 0; a < np; ++a) var[a] += eu.vectors(static_cast<int>(a), static_cast<int>(k)) *
                                                     eu.vectors(static_cast<int>(a), static_cast<int>(k)) / l * unit[a] * unit[a];
    }
    // The program counts an eigenvalue of the correlation form below 1e-6
    // as none: a tenth of it or ten times it either way, for rounding.
    const bool inseparable_ok = smallest_correlation < 1e-5 || x.smallest < 1e-7;
    if (with_se && !e.inseparable.empty() && !inseparable_ok)
      se.fail("the line of parameters not told apart",
              "the correlation form of the reference's information in the parameters has its smallest eigenvalue " +
                  fmt(smallest_correlation));
    if (with_se && e.inseparable.empty() && smallest_correlation < 1e-7)
      se.fail("the table",
              "no parameters named as not told apart, the correlation form of the reference's information has its "
              "smallest eigenvalue " + fmt(smallest_correlation));
    {
      std::vector<double> v, s;
      for (const TableMatrix& t : tms)
        for (std::size_t k = 0; k < t.lines.size(); ++k) v.push_back(t.value(k, x.point[static_cast<std::size_t>(t.matrix)]));
      for (double w : var) s.push_back(std::sqrt(w));
      est.scale = rms(v);
      se.scale = 0.0;
    }
    for (const TableMatrix& t : tms)
      for (std::size_t k = 0; k < t.lines.size(); ++k) {
        const ParameterLine& pl = e.table[t.lines[k]];
        const double v = t.value(k, x.point[static_cast<std::size_t>(t.matrix)]);
        est.check(pl.name, pl.estimate, v);
        if (!with_se) continue;
        // A constant of the point (held at its value, or an element of a
        // column of a factor at zero) has no sampling error.
        if (pl.constant || pl.at_zero) {
          if (pl.se.ok) se.fail(pl.name, "a sampling error for a constant");
          continue;
        }
        const bool named = std::find(e.inseparable.begin(), e.inseparable.end(), pl.name) != e.inseparable.end();
        if (named) {
          se.check(pl.se.ok && pl.se.value == -1.0, pl.name, pl.se, -1.0);
          continue;
        }
        if (!e.inseparable.empty() && inseparable_ok) continue;  // the inverse of a singular matrix
        se.check(pl.name, pl.se, std::sqrt(var[t.lines[k]]), 1e-6 + 1e-11 / std::max(smallest, 1e-300));
      }
    est.report(diffs);
    se.report(diffs);
    eig.report(diffs);
    // AvInfoParms: the same matrix, element by element.
    if (with_se && std::filesystem::exists(dir / "AvInfoParms")) {
      const InfoMatrix im = read_info_matrix(read_file(dir / "AvInfoParms"));
      Tally ai{"AvInfoParms"};
      double s = 0.0;
      for (std::size_t a = 0; a < np; ++a) s = std::max(s, std::abs(der2[a][a]));
      ai.scale = s;
      if (!im.ok) ai.fail("the file", "no matrix");
      // The elements of a factor held at zero are constants of the point:
      // their information is not compared.
      for (std::size_t a = 0; a < np && im.ok; ++a)
        for (std::size_t b = a; b < np; ++b) {
          if (e.table[a].at_zero || e.table[b].at_zero) continue;
          const auto it = im.at.find({static_cast<int>(a) + 1, static_cast<int>(b) + 1});
          const std::string where = std::to_string(a + 1) + " " + std::to_string(b + 1);
          if (it == im.at.end()) {
            ai.missing(where);
            continue;
          }
          Printed p;
          p.ok = true;
          p.value = it->second;
          ai.check(where, p, der2[a][b]);
        }
      ai.report(diffs);
    }
  }
  // AvInfoCovs: the average information in the components (or, written
  // by an analysis of principal components, their sampling covariances).
  if (with_se && std::filesystem::exists(dir / "AvInfoCovs") && std::filesystem::exists(dir / "ListofCovs")) {
    const InfoMatrix im = read_info_matrix(read_file(dir / "AvInfoCovs"));
    const auto names = read_list_of_covs(read_file(dir / "ListofCovs"));
    Tally ai{im.titled ? "AvInfoCovs sampling covariances" : "AvInfoCovs"};
    std::map<int, int> free_of;  // component number -> free index, -1 held
    bool known = im.ok;
    for (const auto& [k, name] : names) {
      std::istringstream in(name);
      std::vector<std::string> w;
      for (std::string s; in >> s;) w.push_back(s);
      if (w.size() < 4 || w[1] == "T") continue;
      const int m = x.matrix_of(w[1][0], w.size() > 4 ? std::atoi(w[4].c_str()) : 1);
      if (m < 0 || m >= static_cast<int>(x.point.size())) {
        known = false;
        continue;
      }
      free_of[k] = x.free_index(m, std::atoi(w[2].c_str()) - 1, std::atoi(w[3].c_str()) - 1);
    }
    auto want = [&](int a, int b) {
      const int fa = free_of[a], fb = free_of[b];
      if (fa < 0 || fb < 0) return 0.0;
      return im.titled ? x.h[static_cast<std::size_t>(fa)][static_cast<std::size_t>(fb)]
                       : x.ai[static_cast<std::size_t>(fa)][static_cast<std::size_t>(fb)];
    };
    double s = 0.0;
    for (const auto& [k, f] : free_of) s = std::max(s, std::abs(want(k, k)));
    ai.scale = s;
    // With pivots held at the limit the program inverts the information of
    // its last step, which holds the second-derivative terms of the held
    // factors: weighted by the gradient, which is zero only within the
    // stopping rule, they move the sampling covariances by a few parts in a
    // million from the average information's alone.
    const double held_allowance = e.held_pivots.empty() ? 0.0 : 1e-5;
    if (!known) ai.fail("the file", "components that ListofCovs does not name for the model");
    for (auto a = free_of.begin(); known && a != free_of.end(); ++a)
      for (auto b = a; b != free_of.end(); ++b) {
        const auto it = im.at.find({a->first, b->first});
        const std::string where = std::to_string(a->first) + " " + std::to_string(b->first);
        if (it == im.at.end()) {
          ai.missing(where);
          continue;
        }
        Printed p;
        p.ok = true;
        p.value = it->second;
        ai.check(where, p, want(a->first, b->first),
                 im.titled ? x.uncertainty() + held_allowance : 1e-6);
      }
    ai.report(diffs);
  }
  compare_matrix_blocks(x, e, with_se, diffs);
}

namespace {

// The point of parameters theta of the table (the program's factors in
// its order of pivots, logarithms where it takes them); the factors of tms
// follow theta.
std::vector<Dense> point_of(const ModelAtPoint& x, std::vector<TableMatrix>& tms, const std::vector<double>& theta) {
  std::vector<Dense> pt = x.point;
  for (TableMatrix& t : tms) {
    Dense& g = pt[static_cast<std::size_t>(t.matrix)];
    const int q = g.rows;
    if (t.elements) {
      for (std::size_t k = 0; k < t.lines.size(); ++k) {
        const auto [r, c] = t.places[k];
        g(r, c) = g(c, r) = theta[t.lines[k]];
      }
      continue;
    }
    Dense l(q, t.l.cols);
    for (std::size_t k = 0; k < t.lines.size(); ++k) {
      const auto [col, pos] = t.places[k];
      const double v = theta[t.lines[k]];
      l(pos, col) = t.logs && col == pos ? std::exp(v) : v;
    }
    t.l = l;
    for (int i = 0; i < q; ++i)
      for (int j = 0; j < q; ++j) {
        double s = 0.0;
        for (int k = 0; k < l.cols; ++k) s += l(i, k) * l(j, k);
        g(t.perm[static_cast<std::size_t>(i)], t.perm[static_cast<std::size_t>(j)]) = t.diagonal && i != j ? 0.0 : s;
      }
  }
  return pt;
}

}  // namespace

HeldPoint held_point(Reference& ref, const std::filesystem::path& dir, int max_iterates) {
  HeldPoint out;
  const Estimates e = read_estimates(read_file(dir / "SumEstimates.out"));
  if (!e.ok || e.held_pivots.empty()) return out;
  out.held = true;
  const ModelAtPoint x(ref);
  bool readable = true;
  auto tms = table_matrices(x, e, readable);
  const std::size_t np = e.table.size();
  // The held parameters: the diagonal of the factor at the pivot named.
  std::vector<bool> held(np, false);
  for (const auto& [name, pivot] : e.held_pivots) {
    char letter = 'Z';
    for (std::size_t m = 0; m < x.d.matrices.size(); ++m)
      if (matrix_name(x.d, static_cast<int>(m)) == name) letter = static_cast<char>('A' + m);
    bool found = false;
    for (const TableMatrix& t : tms) {
      if (x.matrix_of(letter, 1) != t.matrix && !(letter == 'Z' && t.matrix < static_cast<int>(x.nres))) continue;
      for (std::size_t k = 0; k < t.lines.size(); ++k)
        if (t.places[k].first == pivot - 1 && t.places[k].second == pivot - 1) held[t.lines[k]] = found = true;
    }
    if (!found) out.inward.push_back(name + " pivot " + std::to_string(pivot) + ": not a parameter of the table");
  }
  // The parameters at the point, as the reference has them.
  std::vector<double> theta(np, 0.0);
  for (const TableMatrix& t : tms)
    for (std::size_t k = 0; k < t.lines.size(); ++k) theta[t.lines[k]] = t.value(k, x.point[static_cast<std::size_t>(t.matrix)]);
  std::vector<std::size_t> free;
  for (std::size_t a = 0; a < np; ++a)
    if (!held[a] && !e.table[a].constant) free.push_back(a);
  const std::vector<Dense> start = ref.point();
  const double at = ref.logl();
  // The maximum with the held pivots at the limit: damped Newton steps on
  // the reference's average information in the free parameters, each kept
  // only when log L rises.
  double best = at;
  for (int it = 0; it < max_iterates && readable; ++it) {
    ref.set_point(point_of(x, tms, theta));
    const auto gc = ref.gradient();
    const auto ai = ref.average_information();
    const auto j = table_jacobian(x, tms, np);
    const std::size_t nf = free.size();
    std::vector<double> g(nf, 0.0);
    Dense m(static_cast<int>(nf), static_cast<int>(nf));
    for (std::size_t a = 0; a < nf; ++a)
      for (std::size_t c = 0; c < x.comps.size(); ++c) g[a] += j[c][free[a]] * gc[c];
    for (std::size_t a = 0; a < nf; ++a)
      for (std::size_t b = 0; b < nf; ++b) {
        double sum = 0.0;
        for (std::size_t c = 0; c < x.comps.size(); ++c) {
          if (j[c][free[a]] == 0.0) continue;
          for (std::size_t f = 0; f < x.comps.size(); ++f) sum += j[c][free[a]] * ai[c][f] * j[f][free[b]];
        }
        m(static_cast<int>(a), static_cast<int>(b)) = sum;
      }
    const Eigen ev = eigen(m);
    bool moved = false;
    for (double damping : {0.0, 1e-3, 1e-2, 1e-1, 1.0}) {
      std::vector<double> step(nf, 0.0);
      for (std::size_t k = 0; k < nf; ++k) {
        const double l = ev.values[k] + damping * std::abs(ev.values.empty() ? 0.0 : ev.values[0]);
        if (!(l > 1e-12 * std::abs(ev.values[0]))) continue;
        double p = 0.0;
        for (std::size_t a = 0; a < nf; ++a) p += ev.vectors(static_cast<int>(a), static_cast<int>(k)) * g[a];
        for (std::size_t a = 0; a < nf; ++a) step[a] += ev.vectors(static_cast<int>(a), static_cast<int>(k)) * p / l;
      }
      double scale = 1.0;
      for (int half = 0; half < 8 && !moved; ++half, scale *= 0.5) {
        std::vector<double> trial = theta;
        for (std::size_t a = 0; a < nf; ++a) trial[free[a]] += scale * step[a];
        auto trial_tms = tms;
        ref.set_point(point_of(x, trial_tms, trial));
        const double l = ref.logl();
        if (std::isfinite(l) && l > best) {
          best = l;
          theta = trial;
          moved = true;
        }
      }
      if (moved) break;
    }
    if (!moved) break;
  }
  out.promised = best - at;
  // Each held pivot raised alone from the limit.
  for (std::size_t a = 0; a < np; ++a) {
    if (!held[a]) continue;
    double top = at;
    for (double d : {0.05, 0.1, 0.25, 0.5, 1.0, 2.0}) {
      std::vector<double> trial = theta;
      trial[a] += tms.empty() ? d : d;  // on the log scale a factor exp(d) of the pivot's root
      auto trial_tms = tms;
      ref.set_point(point_of(x, trial_tms, trial));
      const double l = ref.logl();
      if (std::isfinite(l)) top = std::max(top, l);
    }
    if (top - best > 5e-4)
      out.inward.push_back(e.table[a].name + ": log L rises by " + fmt(top - best) + " as it leaves the limit");
  }
  ref.set_point(start);
  return out;
}

}  // namespace tarsil::testing::reference
