/*
 * Builds the dense equations of a linear mixed model from a description of its data, and from them
 * gets the restricted log likelihood, the solutions and their error variances by working with the
 * full covariance matrix of the observations. Construction turns the data into observations, fixed
 * columns and lists of design entries, one list per covariance matrix. form_v0 combines these
 * lists with the current matrices into V, evaluate factorises V and keeps the inverse and the
 * products built on it, and solve reads those products. The matrices and the choice of kept
 * columns may change after construction; set_point and set_zero then mark the stored results as
 * out of date.
 */
#include "reference/reference_model.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <stdexcept>
#include <tuple>

#include "reference/reference_dense.h"

namespace tarsil::testing::reference {

using namespace dense;

namespace {

// Stands for the likelihood of a point where a factorisation fails. A repeated call of evaluate
// recognises such a point by the value not being finite.
constexpr double minus_infinity = -std::numeric_limits<double>::infinity();

}  // namespace

// The factor gives the functions unit length over -1 to 1. For k = 1 the loop does not run and the
// result is sqrt(1.5) x. For k = 2 at x = 1 the recurrence gives (3 - 1) / 2 = 1, and the result
// is sqrt(2.5) = 1.58.
double legendre_normalised(int k, double x) {
  // P_k by the three-term recurrence, times sqrt((2k + 1) / 2).
  double p0 = 1.0, p1 = x;
  if (k == 0) return std::sqrt(0.5);
  for (int j = 2; j <= k; ++j) {
    const double p2 = ((2.0 * j - 1.0) * x * p1 - (j - 1.0) * p0) / j;
    p0 = p1;
    p1 = p2;
  }
  return std::sqrt((2.0 * k + 1.0) / 2.0) * p1;
}

// The values run along the rows of the upper triangle: order 2 with 4, 1, 3 gives the diagonal 4,
// 3 and 1 on both sides of it. Too short a list throws through at(); surplus values are ignored.
Dense from_upper(int order, const std::vector<double>& upper) {
  Dense m(order, order);
  std::size_t at = 0;
  for (int i = 0; i < order; ++i)
    for (int j = i; j < order; ++j) m(i, j) = m(j, i) = upper.at(at++);
  return m;
}

// Gives the values in the order from_upper reads them. The lower triangle is not looked at, so the
// round trip restores a matrix only if it is symmetric.
std::vector<double> upper_of(const Dense& m) {
  std::vector<double> u;
  for (int i = 0; i < m.rows; ++i)
    for (int j = i; j < m.rows; ++j) u.push_back(m(i, j));
  return u;
}

// A covariable age of order 2 nested in herd with a Legendre basis becomes "herd*age(2,LEG)".
// build_fixed stores this text as the effect of its columns and set_zero compares against it, so a
// change of format also changes what a request to zero a column must say.
std::string CovariableTerm::name() const {
  std::string s = (nest.empty() ? "" : nest + "*") + column + "(" + std::to_string(order);
  if (basis == Basis::leg) s += ",LEG";
  if (basis == Basis::table) s += ",USR";
  return s + ")";
}

// Structures without a case of their own, explicit groups among them, are reported as IDE.
std::string RandomTerm::option() const {
  switch (structure) {
    case Structure::nrm: return "NRM";
    case Structure::xlinked: return "SEX";
    case Structure::user: return "GIN";
    case Structure::peq: return "PEQ";
    default: return "IDE";
  }
}

// The first column of the name wins, and -1 tells that there is none; value() turns that into an
// exception.
int Description::column(const std::string& name) const {
  for (std::size_t c = 0; c < columns.size(); ++c)
    if (columns[c].name == name) return static_cast<int>(c);
  return -1;
}

double Description::value(const DataLine& line, const std::string& name) const {
  const int c = column(name);
  if (c < 0) throw std::runtime_error("reference: no column " + name);
  return line.values.at(static_cast<std::size_t>(c));
}

// With at most one class x is not looked at. A table of classes goes before the ranges and is
// searched by x rounded to the nearest integer. The ranges include both ends and the first match
// wins: with 1 to 3 and 3 to 5, x = 3 falls in class 0. For -1 build_residual makes no entry.
int Description::residual_class(double x) const {
  if (residual.size() <= 1) return 0;
  if (!residual_class_of.empty()) {
    const auto at = residual_class_of.find(std::lround(x));
    return at == residual_class_of.end() ? -1 : at->second;
  }
  for (std::size_t c = 0; c < residual.size(); ++c)
    if (x >= residual[c].low && x <= residual[c].high) return static_cast<int>(c);
  return -1;
}

// An empty list of traits means that the effect is fitted for every trait.
bool Description::fitted_for(const std::vector<int>& traits, int t) const {
  return traits.empty() || std::find(traits.begin(), traits.end(), t) != traits.end();
}

// ---------------------------------------------------------------------------

Reference::Reference(Description d) : d_(std::move(d)) { build(); }

// The order of the steps matters. build_random looks up the level codes, diagonals and group
// proportions left by build_relationships, and appends its group columns to those of build_fixed.
// set_zero comes last because it chooses among the columns of both.
void Reference::build() {
  // Observations: every trait value that is not missing, line by line, in
  // the order of the trait numbers within a line.
  for (std::size_t l = 0; l < d_.lines.size(); ++l) {
    const DataLine& line = d_.lines[l];
    for (int t = 1; t <= d_.ntraits; ++t) {
      // With a trait number on each line, a line gives an observation for that one trait.
      if (!d_.traits_on_one_line && line.trait != t) continue;
      const double v = d_.value(line, d_.trait_columns.at(static_cast<std::size_t>(t - 1)));
      // Both tests are needed: with a missing code of 0, a value of 0.5 has the floor 0 but is an
      // observation, while 0.0 is skipped.
      if (static_cast<long>(std::floor(v)) == d_.missing.at(static_cast<std::size_t>(t - 1)) &&
          v == std::floor(v))
        continue;
      obs_.push_back({static_cast<int>(l), t, v, v});
    }
  }
  n_ = static_cast<int>(obs_.size());
  for (int t = 1; t <= d_.ntraits; ++t) {
    double s = 0.0;
    int c = 0;
    for (const auto& o : obs_)
      if (o.trait == t) s += o.raw, ++c;
    // Observations are taken as deviations from their trait's mean: 3, 5 and 10 become -3, -1 and
    // 4. solve adds raw - y back to the fitted values. With weights on the design they stay as
    // they are and that difference is zero. A trait without observations does not reach the
    // division by c.
    for (auto& o : obs_)
      if (o.trait == t) o.y = d_.weight_on_design ? o.raw : o.raw - s / c;
  }
  build_relationships();
  build_fixed();
  build_random();
  build_residual();
  // The point: residual classes, then the random effects' matrices.
  for (const auto& r : d_.residual) {
    mats_.push_back(r.value);
    held_.push_back(r.held);
    diagonal_.push_back(r.diagonal);
    rank_.push_back(r.value.rows);
  }
  // The random effects' matrices follow the residual classes in these parallel lists, so matrix m
  // of the description has the index m plus the number of residual classes. A rank of zero in the
  // description is taken as full rank.
  for (const auto& m : d_.matrices) {
    mats_.push_back(m.value);
    held_.push_back(m.held);
    diagonal_.push_back(m.diagonal);
    rank_.push_back(m.rank > 0 ? m.rank : m.value.rows);
  }
  // The free parameters are listed as matrix, row and column along the upper triangle: a full 2 x
  // 2 matrix gives (0,0), (0,1), (1,1), a diagonal one gives (0,0), (1,1), and a held one gives
  // nothing.
  for (std::size_t m = 0; m < mats_.size(); ++m) {
    if (held_[m]) continue;
    for (int a = 0; a < mats_[m].rows; ++a)
      for (int b = a; b < mats_[m].rows; ++b)
        if (a == b || !diagonal_[m]) comps_.push_back({static_cast<int>(m), a, b});
  }
  set_zero({});
}

std::vector<std::pair<int, std::string>> Reference::own_zero() const {
  // The ZEROOUT lines of the description, for each trait they name.
  std::vector<std::pair<int, std::string>> z;
  // The text has to agree with what set_zero composes for a column without nesting: effect, blank,
  // code, as in "herd 3".
  for (const auto& l : d_.zeroout) z.push_back({l.trait, l.effect + " " + std::to_string(l.code)});
  return z;
}

// Row i of each relationship matrix is computed from rows with a smaller index, so one pass in
// ascending order fills the animal, sire and X-linked matrices together. Each random term then
// takes its codes, matrix, diagonal and inbreeding from what applies to its structure.
void Reference::build_relationships() {
  // The animals: the pedigree's and the codes of pedigree effects in the
  // data, in ascending order of code (parents before offspring).
  std::set<long> animals;
  std::map<long, PedigreeLine> line_of;
  for (const auto& p : d_.pedigree) {
    animals.insert(p.id);
    // Of several pedigree lines with the same code the last one counts.
    line_of[p.id] = p;
  }
  for (const auto& r : d_.randoms)
    if (r.structure == Structure::nrm || r.structure == Structure::xlinked)
      for (const auto& l : d_.lines) animals.insert(static_cast<long>(d_.value(l, r.column)));
  std::vector<long> ids(animals.begin(), animals.end());
  const int na = static_cast<int>(ids.size());
  for (int i = 0; i < na; ++i) ped_at_[ids[static_cast<std::size_t>(i)]] = i;
  const std::set<long> groups(d_.pseudofix.begin(), d_.pseudofix.end());
  group_index_.assign(static_cast<std::size_t>(na), 0);
  {
    // Groups are numbered from 1 in ascending order of code, and 0 marks an ordinary animal. When
    // the data or pedigree hold all the group codes, this is the order of the sorted codes by
    // which build_random labels the group columns.
    int g = 0;
    for (long id : ids)
      if (groups.count(id)) group_index_[static_cast<std::size_t>(ped_at_[id])] = ++g;
  }
  auto parent = [&](long id, bool sire) -> int {  // index of a parent that is an animal, -1 otherwise
    auto it = line_of.find(id);
    if (it == line_of.end()) return -1;
    const long p = sire ? it->second.sire : it->second.dam;
    if (p == 0 || groups.count(p)) return -1;
    // A known parent must be among the animals, by a pedigree line of its own or a code in the
    // data; otherwise at() throws. Its code must also be lower than the offspring's, since its row
    // has to be finished when the offspring's is computed.
    return ped_at_.at(p);
  };
  // An unknown parent has the index -1 and counts as unrelated to everybody, so the sums below
  // need no branches for it.
  const auto A = [&](Dense& m, int i, int j) -> double { return i < 0 || j < 0 ? 0.0 : m(i, j); };
  Dense nrm(na, na), sire(na, na), xl(na, na);
  group_q_.assign(static_cast<std::size_t>(na), std::vector<double>(groups.size(), 0.0));
  for (int i = 0; i < na; ++i) {
    const long id = ids[static_cast<std::size_t>(i)];
    const int s = parent(id, true), dd = parent(id, false);
    if (groups.count(id)) {
      // A level treated as fixed has no variance: a record on it (a group
      // as the sire of a record) takes the group's effect alone.
      nrm(i, i) = sire(i, i) = xl(i, i) = 0.0;
      group_q_[static_cast<std::size_t>(i)][static_cast<std::size_t>(group_index_[static_cast<std::size_t>(i)] - 1)] = 1.0;
      continue;
    }
    // Group proportions (levels treated as fixed): half of each parent's;
    // in a sire model half of the sire's, a quarter of the maternal
    // grandsire's and granddam's.
    auto it = line_of.find(id);
    const bool sire_model = d_.pedigree_kind == PedigreeKind::sire;
    if (it != line_of.end())
      for (int side = 0; side < 3; ++side) {
        const long p = side == 0 ? it->second.sire : side == 1 ? it->second.dam : it->second.granddam;
        if (p == 0 || (side == 2 && !(sire_model && d_.granddams))) continue;
        // In a sire model the dam's place in the pedigree line is taken by the maternal grandsire,
        // hence the quarter.
        const double c = side >= 1 && sire_model ? 0.25 : 0.5;
        const auto& qp = group_q_[static_cast<std::size_t>(ped_at_.at(p))];
        // The parent's proportions are complete by now. With a group itself as the sire and a dam
        // of proportions 0.5 and 0.5, an animal gets 0.5 + 0.25 = 0.75 of the first group and 0.25
        // of the second. Unknown parents coded 0 add nothing, so the proportions may sum to less
        // than one.
        for (std::size_t g = 0; g < qp.size(); ++g) group_q_[static_cast<std::size_t>(i)][g] += c * qp[g];
      }
    // Animal model, tabular method.
    for (int j = 0; j < i; ++j) nrm(i, j) = nrm(j, i) = 0.5 * (A(nrm, s, j) + A(nrm, dd, j));
    // The excess over 1 is the inbreeding coefficient, half the relationship of the parents. Full
    // sibs from unrelated, non-inbred parents have the relationship 0.5, so their offspring gets
    // 1.25.
    nrm(i, i) = 1.0 + (s >= 0 && dd >= 0 ? 0.5 * nrm(s, dd) : 0.0);
    // Sire model: u = 1/2 u_sire + 1/4 u_mgs (+ 1/4 u_mgd) + m, var(m) by
    // the ancestors known.
    {
      int gd = -1;
      if (d_.granddams && it != line_of.end() && it->second.granddam != 0 && !groups.count(it->second.granddam))
        gd = ped_at_.at(it->second.granddam);
      const int anc[3] = {s, dd, gd};
      const double c[3] = {s >= 0 ? 0.5 : 0.0, dd >= 0 ? 0.25 : 0.0, gd >= 0 ? 0.25 : 0.0};
      for (int j = 0; j < i; ++j) {
        double x = 0.0;
        for (int k = 0; k < 3; ++k) x += c[k] * A(sire, anc[k], j);
        sire(i, j) = sire(j, i) = x;
      }
      // The part m has the variance 1 less the squared coefficients of the known ancestors; to it
      // is added the variance of the ancestors' weighted sum. Unrelated ancestors of variance 1
      // give 1 again. If sire and maternal grandsire are the same bull, the cross terms add 2 x
      // 0.5 x 0.25, and the result is 1.25.
      double v = 1.0;
      for (int k = 0; k < 3; ++k) {
        v -= c[k] * c[k];
        for (int l = 0; l < 3; ++l)
          if (anc[k] >= 0 && anc[l] >= 0) v += c[k] * c[l] * sire(anc[k], anc[l]);
      }
      sire(i, i) = v;
    }
    // X-linked: a female takes her sire's X and one of her dam's two, a
    // male one of his dam's; a non-inbred female has variance 1.
    {
      // An animal without a pedigree line is treated as a female, with variance 1.
      const int sex = it != line_of.end() ? it->second.sex : 2;
      const double cs = (sex == 2 && s >= 0) ? 1.0 : 0.0, cd = dd >= 0 ? 0.5 : 0.0;
      for (int j = 0; j < i; ++j) xl(i, j) = xl(j, i) = cs * A(xl, s, j) + cd * A(xl, dd, j);
      // A male carries a single X and so has half a female's variance, whatever his parents. A
      // female's two copies covary by half of xl(s, dd), as the dam passes on one of two; this
      // counts twice in the variance, which is why xl(s, dd) enters whole and not halved as in the
      // animal model.
      if (sex == 1)
        xl(i, i) = 0.5;
      else
        xl(i, i) = 1.0 + (s >= 0 && dd >= 0 ? xl(s, dd) : 0.0);
    }
  }
  // These four lists are indexed by the number of the random term and must stay parallel. A
  // relationship matrix without rows stands for the identity.
  rel_.clear();
  codes_.clear();
  diag_.clear();
  inbr_.clear();
  for (std::size_t k = 0; k < d_.randoms.size(); ++k) {
    const RandomTerm& r = d_.randoms[k];
    std::vector<long> codes;
    Dense rel;
    std::vector<double> inb;
    if (r.structure == Structure::nrm || r.structure == Structure::xlinked) {
      codes = ids;
      const Dense& m = r.structure == Structure::xlinked        ? xl
                       : d_.pedigree_kind == PedigreeKind::sire ? sire
                                                                : nrm;
      rel = m;
      for (int i = 0; i < na; ++i) {
        // Inbreeding is the diagonal less 1. Groups have the diagonal 0 and X-linked males 0.5,
        // which would give -1 and -0.5, so both are set to zero. The comparison with 0.5 is exact
        // because that very constant was assigned above.
        double f = group_index_[static_cast<std::size_t>(i)] > 0 ? 0.0 : m(i, i) - 1.0;
        if (r.structure == Structure::xlinked && m(i, i) == 0.5) f = 0.0;
        inb.push_back(f);
      }
    } else if (r.structure == Structure::user) {
      // The codes have to be in the order of the rows of the user's matrix, because level i of the
      // effect is paired with row i.
      codes = d_.user_codes;
      rel = d_.user_matrix;
      inb.assign(codes.size(), 0.0);
    } else if (r.structure == Structure::groups) {
      for (int g = 1; g <= d_.ngroups; ++g) codes.push_back(g);
      inb.assign(codes.size(), 0.0);
    } else {
      // Identity: the codes of the column (PEQ: of the subjects).
      std::set<long> c;
      for (const auto& l : d_.lines) c.insert(static_cast<long>(d_.value(l, r.column)));
      codes.assign(c.begin(), c.end());
      inb.assign(codes.size(), 0.0);
    }
    std::vector<double> dg;
    for (std::size_t i = 0; i < codes.size(); ++i)
      dg.push_back(rel.rows > 0 ? rel(static_cast<int>(i), static_cast<int>(i)) : 1.0);
    codes_.push_back(codes);
    rel_.push_back(std::move(rel));
    diag_.push_back(std::move(dg));
    inbr_.push_back(std::move(inb));
  }
}

// Columns are made trait by trait, the classification effects first and then the covariables, in
// the order of the description. set_zero keeps the earlier of dependent columns, so this order
// decides which ones are dropped. Every column has a row for each observation, with zeros for
// records of other traits.
void Reference::build_fixed() {
  for (int t = 1; t <= d_.ntraits; ++t) {
    std::vector<int> mine;
    for (int i = 0; i < n_; ++i)
      if (obs_[static_cast<std::size_t>(i)].trait == t) mine.push_back(i);
    auto line_of = [&](int i) -> const DataLine& { return d_.lines[static_cast<std::size_t>(obs_[static_cast<std::size_t>(i)].line)]; };
    for (const auto& f : d_.fixed) {
      if (!d_.fitted_for(f.traits, t)) continue;
      // The map yields one column per code, or pair of codes, that occurs in the trait's records,
      // in ascending order. Combinations without a record get no column.
      std::map<std::pair<long, long>, std::vector<double>> cols;
      for (int i : mine) {
        const long a = static_cast<long>(d_.value(line_of(i), f.a));
        const long b = f.b.empty() ? 0 : static_cast<long>(d_.value(line_of(i), f.b));
        auto& c = cols[{a, b}];
        if (c.empty()) c.assign(static_cast<std::size_t>(n_), 0.0);
        c[static_cast<std::size_t>(i)] = design_weight(line_of(i));
      }
      for (auto& [code, c] : cols) {
        FixedColumn fc;
        fc.trait = t;
        // For herd 3 in year 7 the effect is "herd*year" and the code "3*7".
        fc.effect = f.b.empty() ? f.a : f.a + "*" + f.b;
        fc.code = f.b.empty() ? std::to_string(code.first) : std::to_string(code.first) + "*" + std::to_string(code.second);
        fixed_cols_.push_back(fc);
        xcols_.push_back(std::move(c));
      }
    }
    for (const auto& cv : d_.covariables) {
      if (!d_.fitted_for(cv.traits, t)) continue;
      // Levels of the nesting effect (one group without one).
      std::map<long, std::vector<int>> groups;
      for (int i : mine) groups[cv.nest.empty() ? 0 : static_cast<long>(d_.value(line_of(i), cv.nest))].push_back(i);
      for (auto& [level, members] : groups) {
        double mean = 0.0, lo = 1e300, hi = -1e300;
        for (int i : members) {
          const double x = d_.value(line_of(i), cv.column);
          mean += x;
          lo = std::min(lo, x);
          hi = std::max(hi, x);
        }
        mean /= static_cast<double>(members.size());
        // The mean that powers are taken about belongs to the nesting level, but the Legendre
        // range is that of all records of the trait, so the polynomials of different levels are on
        // one scale.
        if (cv.basis == Basis::leg) {
          lo = 1e300, hi = -1e300;
          for (int i : mine) {
            const double x = d_.value(line_of(i), cv.column);
            lo = std::min(lo, x);
            hi = std::max(hi, x);
          }
        }
        // The order starts at 1, so no constant column is made here. With a range of 2 to 10, x =
        // 4 is scaled to -1 + 2 x 2 / 8 = -0.5 for the Legendre basis. Without a basis, the same x
        // in a level of mean 6 gives -2 and 4 for k = 1 and 2. A table is looked up by the exact x
        // and throws if it has no such entry.
        for (int k = 1; k <= cv.order; ++k) {
          std::vector<double> c(static_cast<std::size_t>(n_), 0.0);
          for (int i : members) {
            const double x = d_.value(line_of(i), cv.column);
            c[static_cast<std::size_t>(i)] = cv.basis == Basis::leg     ? legendre_normalised(k, -1.0 + 2.0 * (x - lo) / (hi - lo))
                                             : cv.basis == Basis::table ? cv.table.at(x).at(static_cast<std::size_t>(k - 1))
                                                                        : std::pow(x - mean, k);
            c[static_cast<std::size_t>(i)] *= design_weight(line_of(i));
          }
          FixedColumn fc;
          fc.trait = t;
          fc.effect = cv.name();
          fc.code = std::to_string(k);
          fc.nest = cv.nest.empty() ? "" : std::to_string(level);
          fixed_cols_.push_back(fc);
          xcols_.push_back(std::move(c));
        }
      }
    }
  }
}

// The given columns are added to the description's own and replace those of an earlier call, as
// the choice starts afresh each time. A column is named by trait and the text effect, code and, if
// nested, level; group columns of levels treated as fixed go under trait 0.
void Reference::set_zero(const std::vector<std::pair<int, std::string>>& given) {
  std::vector<std::pair<int, std::string>> trait_and_name = own_zero();
  trait_and_name.insert(trait_and_name.end(), given.begin(), given.end());
  // Keep the columns by Gram-Schmidt (twice) in their order, those set to
  // zero left out first; group columns (levels treated as fixed) last.
  std::vector<std::vector<double>> basis;
  kept_.clear();
  for (std::size_t c = 0; c < xcols_.size(); ++c) {
    FixedColumn& fc = fixed_cols_[c];
    fc.kept = false;
    bool zero = false;
    for (const auto& [t, name] : trait_and_name)
      if (t == fc.trait && name == fc.effect + " " + fc.code + (fc.nest.empty() ? "" : " " + fc.nest)) zero = true;
    // A column set to zero is not offered to the basis, so a later column that depended on it can
    // now be kept. Zeroing one level thus moves the constraint instead of adding one.
    if (zero || !extends_basis(basis, xcols_[c], n_)) continue;
    fc.kept = true;
    kept_.push_back(static_cast<int>(c));
  }
  p_ = static_cast<int>(kept_.size());
  // The stored solutions and inverse have the size and order of the earlier set of kept columns.
  ok_ = have_p_ = false;
}

void Reference::build_random() {
  // Controls of random regressions: the range over the records.
  double lo = 1e300, hi = -1e300;
  if (!d_.control.empty())
    for (const auto& o : obs_) {
      const double x = d_.value(d_.lines[static_cast<std::size_t>(o.line)], d_.control);
      lo = std::min(lo, x);
      hi = std::max(hi, x);
    }
  // Without a control variable lo stays above hi, which basis() takes as no range and answers with
  // the scaled value 0.
  control_low_ = lo;
  control_high_ = hi;
  const int first_matrix = static_cast<int>(d_.residual.size());
  for (std::size_t m = 0; m < d_.matrices.size(); ++m) {
    const CovarianceMatrix& cm = d_.matrices[m];
    int offset = 0;
    // One term of V for the matrix: the entries of each of its effects (a
    // joint matrix: two effects on the same levels), rows one after the
    // other.
    VTerm v;
    v.matrix = first_matrix + static_cast<int>(m);
    bool in_v = false;
    for (int k : cm.effects) {
      const RandomTerm& r = d_.randoms[static_cast<std::size_t>(k)];
      // An order of 0 means no regression, and the effect has one row per trait.
      const int rows_per_trait = std::max(1, r.rr_order);
      std::vector<int> traits = r.traits;
      if (traits.empty())
        for (int t = 1; t <= d_.ntraits; ++t) traits.push_back(t);
      std::map<long, int> at;
      for (std::size_t i = 0; i < codes_[static_cast<std::size_t>(k)].size(); ++i)
        at[codes_[static_cast<std::size_t>(k)][i]] = static_cast<int>(i);
      // Rows are counted from 1, the coefficients of a trait together: with two traits and order
      // 3, row 4 is the first coefficient of the second trait. solve finds levels by term, code
      // and this row. Explicit groups get levels here too, although they make no term of V.
      for (std::size_t i = 0; i < codes_[static_cast<std::size_t>(k)].size(); ++i)
        for (int row = 1; row <= static_cast<int>(traits.size()) * rows_per_trait; ++row) {
          RandomLevel lv;
          lv.term = static_cast<int>(k);
          lv.code = codes_[static_cast<std::size_t>(k)][i];
          lv.row = row;
          lv.prior = diag_[static_cast<std::size_t>(k)][i];
          lv.inbreeding = inbr_[static_cast<std::size_t>(k)][i];
          if (r.structure == Structure::nrm || r.structure == Structure::xlinked) {
            const int a = ped_at_.at(lv.code);
            lv.fixed_level = group_index_[static_cast<std::size_t>(a)] > 0;
          }
          levels_.push_back(lv);
        }
      if (r.structure == Structure::groups) {
        // Explicit groups: the animal effect's design times the proportions,
        // as columns of the equations with the inverse of the held variance.
        explicit_group_term_ = static_cast<int>(k);
        continue;
      }
      // The first effect of a joint matrix settles the number of levels and the relationship
      // matrix for the others, so their codes must be the same and in the same order. The term
      // keeps a pointer into rel_, which therefore must not be resized or rebuilt while the term
      // is in use.
      if (!in_v) {
        v.nlevels = static_cast<int>(codes_[static_cast<std::size_t>(k)].size());
        v.identity = rel_[static_cast<std::size_t>(k)].rows == 0;
        v.a = &rel_[static_cast<std::size_t>(k)];
        v.random = static_cast<int>(k);
        in_v = true;
      }
      // These two lists lead from a row of the joint matrix back to the effect and its own row. A
      // direct and a maternal effect on one trait give the rows 0 and 1 of the matrix, but each is
      // row 0 of its term.
      for (int row = 0; row < static_cast<int>(traits.size()) * rows_per_trait; ++row) {
        v.term_of_row.push_back(static_cast<int>(k));
        v.row_in_term.push_back(row);
      }
      // A social effect: each record takes the levels of its group mates.
      const bool social = !d_.social.effect.empty() && d_.social.effect == r.column;
      const std::vector<std::vector<std::pair<long, double>>> mates = social ? social_mates() : decltype(social_mates()){};
      for (int i = 0; i < n_; ++i) {
        const Observation& o = obs_[static_cast<std::size_t>(i)];
        auto pos = std::find(traits.begin(), traits.end(), o.trait);
        if (pos == traits.end()) continue;
        const DataLine& line = d_.lines[static_cast<std::size_t>(o.line)];
        const long code = static_cast<long>(d_.value(line, r.column));
        const int level = at.at(code);
        const int tpos = static_cast<int>(pos - traits.begin());
        if (social) {
          const std::vector<double> phi =
              r.rr_order == 0 ? std::vector<double>{1.0} : basis(static_cast<int>(k), d_.value(line, d_.control));
          // The record's covariance with others comes through its mates' levels, each weighted by
          // the factor f, and not through the level of its own code.
          for (const auto& [mate, f] : mates[static_cast<std::size_t>(i)])
            for (int c = 0; c < std::max(1, r.rr_order); ++c)
              v.entries.push_back(
                  {i, at.at(mate), offset + tpos * rows_per_trait + c, design_weight(line) * f * phi[static_cast<std::size_t>(c)]});
          continue;
        }
        // A permanent environment carried with the residual takes the
        // weights of the residual: its part of the record's residual
        // covariances is scaled as the temporary part.
        // Weights on the design scale the record's row of every effect.
        const double w = d_.weight_on_design                                  ? design_weight(line)
                         : r.structure == Structure::peq && !d_.weight.empty() ? std::sqrt(d_.value(line, d_.weight))
                                                                               : 1.0;
        // An element of V contains the product of two z, so a weight enters by its square root: a
        // weight of 4 gives z = 2 and four times the variance.
        if (r.rr_order == 0) {
          v.entries.push_back({i, level, offset + tpos, w});
        } else {
          const double x = d_.value(line, d_.control);
          const std::vector<double> phi = basis(static_cast<int>(k), x);
          const double wd = design_weight(line);
          for (int c = 0; c < r.rr_order; ++c)
            v.entries.push_back({i, level, offset + tpos * rows_per_trait + c, wd * phi[static_cast<std::size_t>(c)]});
        }
      }
      // The rows of the next effect in the joint matrix begin after those of this one.
      offset += static_cast<int>(traits.size()) * rows_per_trait;
    }
    if (in_v) vterms_.push_back(std::move(v));
  }
  // Levels treated as fixed: columns of the animal's design times the group
  // proportions, one per group and row of the effect; in a joint matrix of
  // two effects of the pedigree (a direct and a maternal one) per row of
  // each, the second effect's design taking its own levels' (the dams')
  // proportions.
  for (const VTerm& v : vterms_) {
    if (v.random < 0) continue;
    const RandomTerm& r = d_.randoms[static_cast<std::size_t>(v.random)];
    if (r.structure != Structure::nrm || d_.pseudofix.empty()) continue;
    const int ng = static_cast<int>(d_.pseudofix.size());
    int nrows = 0;
    for (std::size_t row = 0; row < v.term_of_row.size(); ++row)
      if (v.term_of_row[row] == v.random) nrows = std::max(nrows, static_cast<int>(row) + 1);
    std::vector<int> group_rows;
    for (std::size_t row = 0; row < v.term_of_row.size(); ++row)
      if (d_.randoms[static_cast<std::size_t>(v.term_of_row[row])].structure == Structure::nrm)
        group_rows.push_back(static_cast<int>(row));
    // The columns run over the rows within each group. A record with z = 1 on an animal with 0.75
    // of the group gets 0.75 in the column.
    for (int g = 0; g < ng; ++g)
      for (const int row : group_rows) {
        std::vector<double> c(static_cast<std::size_t>(n_), 0.0);
        for (const auto& e : v.entries)
          if (e.row - v.row_offset == row) c[static_cast<std::size_t>(e.obs)] += e.z * group_q_[static_cast<std::size_t>(e.level)][static_cast<std::size_t>(g)];
        FixedColumn fc;
        // Trait 0 marks a column as belonging to a group. solve relies on it to tell these from
        // ordinary fixed columns.
        fc.trait = 0;
        fc.effect = d_.randoms[static_cast<std::size_t>(v.term_of_row[static_cast<std::size_t>(row)])].column;
        std::vector<long> sorted = d_.pseudofix;
        std::sort(sorted.begin(), sorted.end());
        fc.code = std::to_string(sorted[static_cast<std::size_t>(g)]);
        fc.nest = std::to_string(v.row_in_term[static_cast<std::size_t>(row)] + 1);
        fixed_cols_.push_back(fc);
        xcols_.push_back(std::move(c));
      }
    const CovarianceMatrix& cm = d_.matrices[static_cast<std::size_t>(v.matrix - first_matrix)];
    // A reduced-rank matrix of a single effect has its columns noted per group for later use. They
    // are found by counting back from the end: with 3 groups, 2 rows and 20 columns in all, the
    // second group has the columns 20 - 2 x 2 = 16 and 17. This holds because the columns of this
    // term were the last appended.
    if (cm.rank > 0 && cm.rank < cm.order() && cm.effects.size() == 1)
      for (int g = 0; g < ng; ++g) {
        GroupColumns gc{v.matrix, {}};
        for (int row = 0; row < nrows; ++row) gc.cols.push_back(static_cast<int>(xcols_.size()) - (ng - g) * nrows + row);
        group_cols_.push_back(gc);
      }
  }
}

// Coefficients start at the constant, c = 0, unlike those of fixed covariables. Legendre functions
// take x scaled over the range of the records: with a range of 5 to 15, x = 10 gives s = 0 and the
// values 0.707 and 0. Plain powers take x unscaled. A table must have an entry for exactly x with
// as many values as the order.
std::vector<double> Reference::basis(int term, double x) const {
  const RandomTerm& r = d_.randoms.at(static_cast<std::size_t>(term));
  const double lo = control_low_, hi = control_high_;
  const double s = hi > lo ? -1.0 + 2.0 * (x - lo) / (hi - lo) : 0.0;
  if (r.basis == Basis::table) {
    const auto at = r.table.find(x);
    if (at == r.table.end() || static_cast<int>(at->second.size()) != r.rr_order)
      throw std::runtime_error("reference: no basis values at " + std::to_string(x));
    return at->second;
  }
  std::vector<double> phi;
  for (int c = 0; c < r.rr_order; ++c)
    phi.push_back(r.basis == Basis::one ? 1.0 : r.basis == Basis::pol ? std::pow(x, c) : legendre_normalised(c, s));
  return phi;
}

void Reference::build_residual() {
  // Residual units: the data line (traits on one line, random regressions),
  // else the subject (the records of one individual in the trait-number
  // layout), and of repeated records of several traits the subject at one
  // time (the records paired by time).
  std::string subject = d_.subject;
  // A subject named in the description has precedence; next comes the first pedigree effect, and
  // then the first random effect of any kind.
  for (const auto& r : d_.randoms)
    if (subject.empty() && r.structure == Structure::nrm) subject = r.column;
  if (subject.empty() && !d_.randoms.empty()) subject = d_.randoms[0].column;
  // The map is shared by the residual classes, so a subject keeps its unit number from one class
  // to the next.
  std::map<long, int> unit_of;
  for (std::size_t c = 0; c < d_.residual.size(); ++c) {
    VTerm v;
    v.matrix = static_cast<int>(c);
    v.identity = true;
    v.a = nullptr;
    for (int i = 0; i < n_; ++i) {
      const Observation& o = obs_[static_cast<std::size_t>(i)];
      const DataLine& line = d_.lines[static_cast<std::size_t>(o.line)];
      if (d_.residual.size() > 1 && d_.residual_class(d_.value(line, d_.control)) != static_cast<int>(c)) continue;
      int unit = o.line;
      if (!d_.traits_on_one_line) {
        // Records with the same key share a unit and so have residual covariances. Subject 12 at
        // time 30 gets the key 1200030; the keys of different subjects stay apart as long as the
        // time lies between 0 and 99999. The fraction of a time is cut off.
        const long s = static_cast<long>(d_.value(line, subject));
        const long key = d_.random_regression ? s * 100000 + static_cast<long>(d_.value(line, d_.control))
                         : !d_.time.empty()    ? s * 100000 + static_cast<long>(d_.value(line, d_.time))
                                               : s;
        // A new key takes the count of units so far as its number, and a known key gives back the
        // number it has.
        unit = unit_of.emplace(key, static_cast<int>(unit_of.size())).first->second;
      }
      const double w = d_.weight.empty() || d_.weight_on_design ? 1.0 : std::sqrt(d_.value(line, d_.weight));
      v.entries.push_back({i, unit, o.trait - 1, w});
    }
    // This is an upper limit that covers both ways of numbering units; numbers without entries do
    // no harm, as form_v0 goes by the entries.
    v.nlevels = static_cast<int>(d_.lines.size() + unit_of.size());
    vterms_.push_back(std::move(v));
  }
}

std::vector<Dense> Reference::point() const { return mats_; }

// The matrices are expected in the order of point(), residual classes first. Their number is
// checked, but not their dimensions.
void Reference::set_point(const std::vector<Dense>& matrices) {
  if (matrices.size() != mats_.size()) throw std::runtime_error("reference: point of another number of matrices");
  mats_ = matrices;
  ok_ = have_p_ = false;
}

Dense Reference::effective(int m) const { return mats_[static_cast<std::size_t>(m)]; }

// For an effect with identity structure the matrix returned has no rows.
const Dense& Reference::relationship(int term) const { return rel_.at(static_cast<std::size_t>(term)); }
std::vector<long> Reference::level_codes(int term) const { return codes_.at(static_cast<std::size_t>(term)); }

// Adds up Z (G x A) Z' over the terms, the residual included, into an n x n array stored by
// columns. Two records with z = 1, on animals related by 0.25 and with a variance of 4, get a
// covariance of 1 from that term.
std::vector<double> Reference::form_v0() const {
  const int n = n_;
  std::vector<double> v(static_cast<std::size_t>(n) * n, 0.0);
  auto V = [&](int i, int j) -> double& { return v[static_cast<std::size_t>(j) * n + i]; };
  for (const VTerm& t : vterms_) {
    const Dense g = effective(t.matrix);
    if (t.identity) {
      // Under the identity, records on different levels have no covariance, so pairing the entries
      // within each level is enough.
      std::map<int, std::vector<const Entry*>> by_level;
      for (const auto& e : t.entries) by_level[e.level].push_back(&e);
      for (const auto& [l, es] : by_level)
        for (const Entry* e : es)
          for (const Entry* f : es) V(e->obs, f->obs) += e->z * f->z * g(e->row, f->row);
    } else {
      for (const auto& e : t.entries)
        for (const auto& f : t.entries) V(e.obs, f.obs) += e.z * f.z * g(e.row, f.row) * (*t.a)(e.level, f.level);
    }
  }
  // Here the explicit groups are random effects inside V. evaluate then leaves their columns out
  // of the equations; with both, their variance would be counted twice.
  if (groups_in_v_ && explicit_group_term_ >= 0) {
    // Q (I x G) Q': the records' proportions of each group by the
    // groups' matrix between the records' traits.
    const Dense g = effective(group_matrix());
    const auto cols = group_columns();
    const int q = g.rows;
    for (int gr = 0; gr < d_.ngroups; ++gr)
      for (int a = 0; a < q; ++a)
        for (int b = 0; b < q; ++b) {
          const std::vector<double>& qa = cols[static_cast<std::size_t>(gr * q + a)];
          const std::vector<double>& qb = cols[static_cast<std::size_t>(gr * q + b)];
          for (int j = 0; j < n; ++j) {
            if (qb[static_cast<std::size_t>(j)] == 0.0) continue;
            for (int i = 0; i < n; ++i) V(i, j) += qa[static_cast<std::size_t>(i)] * g(a, b) * qb[static_cast<std::size_t>(j)];
          }
        }
  }
  return v;
}

// The index refers to the joint list of matrices, residual classes first. It is -1 if no matrix
// has the effect, so callers ask first whether there is an explicit group term.
int Reference::group_matrix() const {
  for (std::size_t k = 0; k < d_.matrices.size(); ++k)
    for (int e : d_.matrices[k].effects)
      if (e == explicit_group_term_) return static_cast<int>(k + d_.residual.size());
  return -1;
}

// Returns y = L z + X b with V = L L', so independent standard normal z give observations with the
// covariance V. z needs a value per observation and fixed_effects one per fixed column, dropped
// ones included. The stored observations are not changed.
std::vector<double> Reference::draw_with(const std::vector<double>& z, const std::vector<double>& fixed_effects) const {
  const int n = n_;
  std::vector<double> v = form_v0();
  if (!cholesky(v, n, nullptr)) throw std::runtime_error("reference: V not positive definite at the generating values");
  std::vector<double> y(static_cast<std::size_t>(n), 0.0);
  for (int j = 0; j < n; ++j)
    for (int i = j; i < n; ++i) y[static_cast<std::size_t>(i)] += v[static_cast<std::size_t>(j) * n + i] * z[static_cast<std::size_t>(j)];
  // Each column's effect scaled by the root mean square of the column.
  for (std::size_t c = 0; c < xcols_.size(); ++c) {
    double ss = 0.0;
    int nz = 0;
    for (double x : xcols_[c])
      if (x != 0.0) ss += x * x, ++nz;
    const double rms = nz > 0 ? std::sqrt(ss / nz) : 1.0;
    for (int i = 0; i < n; ++i) y[static_cast<std::size_t>(i)] += xcols_[c][static_cast<std::size_t>(i)] * fixed_effects[c] / rms;
  }
  return y;
}

// Forms -1/2 (log|V| + log|M| + y'Py), where M = X'V^-1 X, with the groups' inverse covariance
// added if they are in the equations. No constant in log(2 pi) is included. Results are reused
// until the point or the kept columns change; asking for P after a call without it computes
// everything again.
bool Reference::evaluate(bool with_p) {
  if (ok_ && (have_p_ || !with_p)) return std::isfinite(logl_);
  const int n = n_;
  std::vector<double> v = form_v0();
  double logdet_v = 0.0;
  // The flags are set before the factorisation so that a failure is remembered too: the next call
  // returns false from the stored minus infinity.
  ok_ = true;
  have_p_ = with_p;
  if (!cholesky(v, n, &logdet_v)) {
    logl_ = minus_infinity;
    return false;
  }
  inverse_from_factor(v, n);
  vinv_ = v;
  // X* = the kept fixed columns and the explicit group columns; D = the
  // inverse of the groups' covariance on the groups' block.
  std::vector<std::vector<double>> xs;
  // The kept fixed columns come first and the explicit groups after them. solve counts on this:
  // the first p_ solutions are the fixed effects and the groups start at p_.
  for (int c : kept_) xs.push_back(xcols_[static_cast<std::size_t>(c)]);
  int ngcols = 0;
  double absorbed_logdet = 0.0;
  Dense ginv;
  if (explicit_group_term_ >= 0 && !groups_in_v_) {
    const Dense g = mats_[static_cast<std::size_t>(group_matrix())];
    std::vector<double> gw = g.a;
    double ld = 0.0;
    cholesky(gw, g.rows, &ld);
    inverse_from_factor(gw, g.rows);
    ginv = Dense(g.rows, g.rows);
    ginv.a = gw;
    // The covariance of all groups is block diagonal with one G per group, so its log determinant
    // is the number of groups times that of G: 4 groups with log|G| = 0.5 give 2.
    absorbed_logdet = d_.ngroups * ld;
    for (auto& c : group_columns()) {
      xs.push_back(std::move(c));
      ++ngcols;
    }
  }
  const int p = static_cast<int>(xs.size());
  std::vector<double> x(static_cast<std::size_t>(n) * p);
  for (int j = 0; j < p; ++j) std::copy(xs[static_cast<std::size_t>(j)].begin(), xs[static_cast<std::size_t>(j)].end(), x.begin() + static_cast<std::ptrdiff_t>(j) * n);
  std::vector<double> w(static_cast<std::size_t>(n) * p);
  gemm("N", "N", n, p, n, vinv_.data(), n, x.data(), n, w.data());
  std::vector<double> m(static_cast<std::size_t>(p) * p);
  gemm("T", "N", p, p, n, x.data(), n, w.data(), n, m.data());
  // D: the inverse of the groups' covariance on their block.
  std::vector<double> dg(ngcols > 0 ? static_cast<std::size_t>(p) * p : 0, 0.0);
  // Kept as it is before the groups' block is added, because absorbed_limit takes the two parts
  // separately.
  const std::vector<double> m0 = m;
  // The added block makes the group columns random effects; the fixed columns get nothing added
  // and stay unrestricted.
  if (ngcols > 0) {
    const int q = ginv.rows, first = p - ngcols;
    for (int gr = 0; gr < d_.ngroups; ++gr)
      for (int a = 0; a < q; ++a)
        for (int b = 0; b < q; ++b) {
          const std::size_t at = static_cast<std::size_t>(first + gr * q + b) * p + first + gr * q + a;
          dg[at] = ginv(a, b);
          m[at] += ginv(a, b);
        }
  }
  std::vector<double> y(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) y[static_cast<std::size_t>(i)] = obs_[static_cast<std::size_t>(i)].y;
  // The right-hand sides X'V^-1 y, taken from W = V^-1 X, which is at hand.
  std::vector<double> r(static_cast<std::size_t>(p));
  for (int j = 0; j < p; ++j) {
    double s = 0.0;
    for (int i = 0; i < n; ++i) s += w[static_cast<std::size_t>(j) * n + i] * y[static_cast<std::size_t>(i)];
    r[static_cast<std::size_t>(j)] = s;
  }
  double logdet_m = 0.0;
  double rmr_whole = std::numeric_limits<double>::quiet_NaN();  // r'M^-1 r of the whole model, where formed apart
  if (group_space(p)) {
    // The unknowns of the groups of a reduced-rank matrix in the space of
    // its components: M_e = T'MT, and M^-1 replaced by T M_e^-1 T', so
    // that the solutions below are T M_e^-1 T' r.
    const int pe = pe_;
    // The full equations are saved here because m is overwritten below by T M_e^-1 T'. The log
    // determinant in this branch is that of the smaller M_e.
    mfull_ = m;
    rfull_ = r;
    std::vector<double> mt(static_cast<std::size_t>(p) * pe), me(static_cast<std::size_t>(pe) * pe);
    gemm("N", "N", p, pe, p, m.data(), p, t_.data(), p, mt.data());
    gemm("T", "N", pe, pe, p, t_.data(), p, mt.data(), p, me.data());
    if (!cholesky(me, pe, &logdet_m)) {
      logl_ = minus_infinity;
      return false;
    }
    inverse_from_factor(me, pe);
    meff_inv_ = me;
    std::vector<double> re(static_cast<std::size_t>(pe)), tm(static_cast<std::size_t>(p) * pe);
    gemm("T", "N", pe, 1, p, t_.data(), p, r.data(), p, re.data());
    beta_eff_.assign(static_cast<std::size_t>(pe), 0.0);
    gemm("N", "N", pe, 1, pe, me.data(), pe, re.data(), pe, beta_eff_.data());
    gemm("N", "N", p, pe, pe, t_.data(), p, me.data(), pe, tm.data());
    gemm("N", "T", p, p, pe, tm.data(), p, t_.data(), p, m.data());
  } else if (ngcols > 0 && absorbed_limit(p, ngcols, x, m0, dg, r, m, logdet_m, rmr_whole)) {
    // m: the inverse (of the equations without the groups left out, where
    // some are).
  } else {
    if (!cholesky(m, p, &logdet_m)) {
      logl_ = minus_infinity;
      return false;
    }
    inverse_from_factor(m, p);
  }
  // Whichever branch was taken, m now holds an inverse or its replacement and no longer the
  // coefficients, and the rest is common to them.
  xvx_inv_ = m;
  beta_.assign(static_cast<std::size_t>(p), 0.0);
  for (int a = 0; a < p; ++a)
    for (int b = 0; b < p; ++b) beta_[static_cast<std::size_t>(a)] += m[static_cast<std::size_t>(b) * p + a] * r[static_cast<std::size_t>(b)];
  std::vector<double> vy(static_cast<std::size_t>(n), 0.0);
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < n; ++i) vy[static_cast<std::size_t>(i)] += vinv_[static_cast<std::size_t>(j) * n + i] * y[static_cast<std::size_t>(j)];
  double yvy = 0.0, rmr = 0.0;
  for (int i = 0; i < n; ++i) yvy += y[static_cast<std::size_t>(i)] * vy[static_cast<std::size_t>(i)];
  for (int a = 0; a < p; ++a) rmr += r[static_cast<std::size_t>(a)] * beta_[static_cast<std::size_t>(a)];
  // NaN means that no separate value was formed, and the product with the solutions stands.
  if (!std::isnan(rmr_whole)) rmr = rmr_whole;
  // The last two parts are y'Py, written as y'V^-1 y - r'M^-1 r.
  logl_ = -0.5 * (logdet_v + logdet_m + absorbed_logdet + yvy - rmr);
  py_ = vy;
  // Py is V^-1 (y - X b), so it is available even when P itself is not formed.
  for (int j = 0; j < p; ++j)
    for (int i = 0; i < n; ++i) py_[static_cast<std::size_t>(i)] -= w[static_cast<std::size_t>(j) * n + i] * beta_[static_cast<std::size_t>(j)];
  vinvx_ = w;
  if (with_p) {
    // P = V0^-1 - W M^-1 W'.
    std::vector<double> wm(static_cast<std::size_t>(n) * p);
    gemm("N", "N", n, p, p, w.data(), n, m.data(), p, wm.data());
    p_full_ = vinv_;
    gemm("N", "T", n, n, p, wm.data(), n, w.data(), n, p_full_.data(), -1.0, 1.0);
  }
  return true;
}

// Does without P, which saves an n x n product at each point. The value is minus infinity where V
// or the equations are not positive definite.
double Reference::logl() {
  evaluate(false);
  return logl_;
}

// ---------------------------------------------------------------------------
// Solutions.

void Reference::solve() {
  if (groups_in_v_ && explicit_group_term_ >= 0)
    throw std::runtime_error("reference: the solutions of explicit groups carried in V are not formed");
  evaluate(true);
  const int n = n_;
  const int p = static_cast<int>(beta_.size());
  fixed_sol_.assign(fixed_cols_.size(), Solution{});
  // Columns that were dropped or set to zero keep the default solution they were given above.
  for (int k = 0; k < p_; ++k) {
    Solution& s = fixed_sol_[static_cast<std::size_t>(kept_[static_cast<std::size_t>(k)])];
    s.value = beta_[static_cast<std::size_t>(k)];
    s.pev = xvx_inv_[static_cast<std::size_t>(k) * p + k];
    s.se = std::sqrt(std::max(0.0, s.pev));
  }
  random_sol_.assign(levels_.size(), Solution{});
  pev_blocks_.clear();
  std::vector<double> fitted(static_cast<std::size_t>(n), 0.0);
  // The fixed part of the fitted values; the columns of levels treated as
  // fixed (groups) enter through the animals' solutions, which hold them.
  for (int i = 0; i < n; ++i)
    for (int k = 0; k < p_; ++k) {
      const std::size_t c = static_cast<std::size_t>(kept_[static_cast<std::size_t>(k)]);
      if (fixed_cols_[c].trait == 0) continue;
      fitted[static_cast<std::size_t>(i)] += xcols_[c][static_cast<std::size_t>(i)] * beta_[static_cast<std::size_t>(k)];
    }
  // Index of each level in levels_: (term, level index, row).
  std::map<std::tuple<int, long, int>, int> at;
  for (std::size_t i = 0; i < levels_.size(); ++i) at[{levels_[i].term, levels_[i].code, levels_[i].row}] = static_cast<int>(i);
  // Group columns of levels treated as fixed: (effect, code, row) ->
  // position in beta (a maternal effect beside the animal's has groups of
  // its own).
  std::map<std::tuple<std::string, long, int>, int> group_beta;
  for (int k = 0; k < p_; ++k) {
    const FixedColumn& fc = fixed_cols_[static_cast<std::size_t>(kept_[static_cast<std::size_t>(k)])];
    // build_random wrote the row, counted from 1, into nest, so it can be read back here as part
    // of the key.
    if (fc.trait == 0) group_beta[{fc.effect, std::stol(fc.code), std::stoi(fc.nest)}] = k;
  }
  for (const VTerm& t : vterms_) {
    if (t.random < 0) continue;
    const Dense g = effective(t.matrix);
    const int rows = static_cast<int>(t.term_of_row.size());
    if (rows == 0) continue;
    const int nl = t.nlevels, nn = nl * rows;
    // T = (G (x) A) Z': nn x n, rows (level, row of the matrix).
    Dense tm(nn, n);
    // Each element is the covariance of a random effect with a record: a variance of 4, a
    // relationship of 0.5 and z = 1 give 2. Levels without records get their predictions through A
    // in this way. The predictions are T P y, and their error variance is G x A less T P T'.
    for (const auto& e : t.entries)
      for (int l = 0; l < nl; ++l) {
        const double a = t.identity ? (l == e.level ? 1.0 : 0.0) : (*t.a)(l, e.level);
        if (a == 0.0) continue;
        for (int row = 0; row < rows; ++row) tm(l * rows + row, e.obs) += g(row, e.row) * a * e.z;
      }
    std::vector<double> tp(static_cast<std::size_t>(nn) * n);
    gemm("N", "N", nn, n, n, tm.a.data(), nn, p_full_.data(), n, tp.data());
    // U = T V0^-1 X* (nn x p) and its product with M^-1, for the levels
    // treated as fixed.
    std::vector<double> u(static_cast<std::size_t>(nn) * p), um(static_cast<std::size_t>(nn) * p);
    if (!group_beta.empty() && p > 0) {
      gemm("N", "N", nn, p, n, tm.a.data(), nn, vinvx_.data(), n, u.data());
      gemm("N", "N", nn, p, p, u.data(), nn, xvx_inv_.data(), p, um.data());
    }
    // The blocks of the levels of a matrix of one term: G_l - T_l P T_l'.
    const bool one_term = std::all_of(t.term_of_row.begin(), t.term_of_row.end(),
                                      [&](int x) { return x == t.term_of_row[0]; });
    // Blocks are stored for matrices of a single term and when no group columns are kept. In other
    // cases prediction_error_block has nothing to return for the term.
    if (one_term && group_beta.empty()) {
      const int term = t.term_of_row[0];
      const auto& codes = codes_[static_cast<std::size_t>(term)];
      for (int l = 0; l < nl; ++l) {
        const double a = t.identity ? 1.0 : (*t.a)(l, l);
        Dense b(rows, rows);
        for (int r1 = 0; r1 < rows; ++r1)
          for (int r2 = 0; r2 < rows; ++r2) {
            double dd = 0.0;
            for (int i = 0; i < n; ++i) dd += tp[static_cast<std::size_t>(i) * nn + l * rows + r1] * tm(l * rows + r2, i);
            b(r1, r2) = g(r1, r2) * a - dd;
          }
        pev_blocks_[{term, codes[static_cast<std::size_t>(l)]}] = b;
      }
    }
    // Z' of the term (nn x n) and Z'P, for the terms of the outlier
    // statistics.
    Dense zt(nn, n);
    // Unlike T, this has neither G nor A in it; it gives z'Py and z'Pz for each level.
    for (const auto& e : t.entries) zt(e.level * rows + e.row, e.obs) += e.z;
    std::vector<double> zp(static_cast<std::size_t>(nn) * n);
    gemm("N", "N", nn, n, n, zt.a.data(), nn, p_full_.data(), n, zp.data());
    // Leads from a row of T to the solution of that level, for the fitted values further down; -1
    // means that there is none.
    std::vector<int> sol_of(static_cast<std::size_t>(nn), -1);
    for (int l = 0; l < nl; ++l)
      for (int row = 0; row < rows; ++row) {
        const int j = l * rows + row;
        const int term = t.term_of_row[static_cast<std::size_t>(row)];
        const int trow = t.row_in_term[static_cast<std::size_t>(row)];
        const RandomTerm& r = d_.randoms[static_cast<std::size_t>(term)];
        const auto codes = codes_[static_cast<std::size_t>(term)];
        double value = 0.0, dd = 0.0;
        for (int i = 0; i < n; ++i) {
          value += tm(j, i) * py_[static_cast<std::size_t>(i)];
          dd += tp[static_cast<std::size_t>(i) * nn + j] * tm(j, i);
        }
        const double a = t.identity ? 1.0 : (*t.a)(l, l);
        double pev = g(row, row) * a - dd;
        const auto it = at.find({term, codes[static_cast<std::size_t>(l)], trow + 1});
        if (it == at.end()) continue;
        sol_of[static_cast<std::size_t>(j)] = it->second;
        RandomLevel& lv = levels_[static_cast<std::size_t>(it->second)];
        Solution& s = random_sol_[static_cast<std::size_t>(it->second)];
        // A level treated as fixed has no variance, so its prediction from T is no use. Its
        // solution is that of its group column, and it keeps the default if that column was
        // dropped.
        if (lv.fixed_level) {
          const auto gb = group_beta.find({r.column, lv.code, trow + 1});
          if (gb != group_beta.end()) {
            s.value = beta_[static_cast<std::size_t>(gb->second)];
            s.pev = xvx_inv_[static_cast<std::size_t>(gb->second) * p + gb->second];
            s.se = std::sqrt(std::max(0.0, s.pev));
          }
          continue;
        }
        // Totals with the groups: + q' g, PEV + q' C11 q + 2 q' C12.
        if (!group_beta.empty() && r.structure == Structure::nrm) {
          const auto& q = group_q_[static_cast<std::size_t>(l)];
          std::vector<long> sorted = d_.pseudofix;
          std::sort(sorted.begin(), sorted.end());
          std::vector<std::pair<int, double>> qs;
          // A group whose column was not kept has no place in the map and counts as zero.
          for (std::size_t gi = 0; gi < q.size(); ++gi) {
            const auto gb = group_beta.find({r.column, sorted[gi], trow + 1});
            if (gb != group_beta.end() && q[gi] != 0.0) qs.push_back({gb->second, q[gi]});
          }
          for (auto [k, qk] : qs) {
            value += qk * beta_[static_cast<std::size_t>(k)];
            // The minus sign arises because um is the negative of the covariance C12 between the
            // group solutions and the prediction errors.
            pev -= 2.0 * qk * um[static_cast<std::size_t>(k) * nn + j];
            for (auto [k2, qk2] : qs) pev += qk * qk2 * xvx_inv_[static_cast<std::size_t>(k2) * p + k];
          }
        }
        // The covariances with the level's other rows (of one random
        // term): G(row, row2) a - T_j P T_j2', without the groups' parts.
        s.pev_rows.clear();
        for (int row2 = 0; row2 < rows; ++row2) {
          if (t.term_of_row[static_cast<std::size_t>(row2)] != term) continue;
          const int j2 = l * rows + row2;
          double c = g(row, row2) * a;
          for (int i = 0; i < n; ++i) c -= tp[static_cast<std::size_t>(i) * nn + j] * tm(j2, i);
          s.pev_rows.resize(static_cast<std::size_t>(std::max<int>(static_cast<int>(s.pev_rows.size()), t.row_in_term[static_cast<std::size_t>(row2)] + 1)));
          s.pev_rows[static_cast<std::size_t>(t.row_in_term[static_cast<std::size_t>(row2)])] = c;
        }
        // The error variance now includes the groups but these covariances do not, so the two
        // would not agree.
        if (!group_beta.empty() && r.structure == Structure::nrm) s.pev_rows.clear();
        s.zpy = s.zpz = 0.0;
        for (int i = 0; i < n; ++i) {
          s.zpy += zt(j, i) * py_[static_cast<std::size_t>(i)];
          s.zpz += zp[static_cast<std::size_t>(i) * nn + j] * zt(j, i);
        }
        s.value = value;
        s.pev = pev;
        s.se = std::sqrt(std::max(0.0, pev));
        // With a prior variance of 4 and an error variance of 3 the accuracy is sqrt(1 - 0.75) =
        // 0.5. Clamping keeps rounding errors from giving the root of a negative number. A user's
        // matrix or a prior that is not positive gives 0.
        const double prior = g(row, row) * a;
        s.accuracy = (r.structure == Structure::user || prior <= 0.0) ? 0.0 : std::sqrt(std::clamp(1.0 - pev / prior, 0.0, 1.0));
      }
    // Fitted values: the random effects of the records.
    for (const auto& e : t.entries) {
      const int k = sol_of[static_cast<std::size_t>(e.level * rows + e.row)];
      if (k >= 0) fitted[static_cast<std::size_t>(e.obs)] += e.z * random_sol_[static_cast<std::size_t>(k)].value;
    }
  }
  // Explicit groups: their solutions and their part of the fitted values.
  if (explicit_group_term_ >= 0) {
    // The groups' part of the solutions begins after the kept fixed columns, with q rows for each
    // group.
    const int first = p_;
    std::map<long, const PedigreeLine*> line_of;
    for (const auto& pl : d_.pedigree) line_of[pl.id] = &pl;
    const RandomTerm& r = d_.randoms[static_cast<std::size_t>(explicit_group_term_)];
    const int q = (p - first) / std::max(1, d_.ngroups);
    for (int gr = 0; gr < d_.ngroups; ++gr)
      for (int row = 0; row < q; ++row) {
        const int k = first + gr * q + row;
        const auto it = at.find({explicit_group_term_, gr + 1, row + 1});
        if (it == at.end()) continue;
        Solution& s = random_sol_[static_cast<std::size_t>(it->second)];
        s.value = beta_[static_cast<std::size_t>(k)];
        s.pev = xvx_inv_[static_cast<std::size_t>(k) * p + k];
        s.se = std::sqrt(std::max(0.0, s.pev));
        const int m = [&] {
          for (std::size_t j = 0; j < d_.matrices.size(); ++j)
            for (int e : d_.matrices[j].effects)
              if (e == explicit_group_term_) return static_cast<int>(j + d_.residual.size());
          return 0;
        }();
        const double prior = mats_[static_cast<std::size_t>(m)](row, row);
        s.accuracy = std::sqrt(std::clamp(1.0 - s.pev / prior, 0.0, 1.0));
        // A group left out (set to zero) has no error to measure.
        if (std::find(groups_left_out_.begin(), groups_left_out_.end(), gr * q + row) != groups_left_out_.end())
          s.accuracy = 0.0;
      }
    // The pedigree line of the record's animal gives its group proportions, scaled by group_scale:
    // 25 on a scale of 100 with a group solution of 2 adds 0.5. An animal with records but without
    // a pedigree line makes at() throw.
    for (int i = 0; i < n; ++i) {
      const Observation& o = obs_[static_cast<std::size_t>(i)];
      const long code = static_cast<long>(d_.value(d_.lines[static_cast<std::size_t>(o.line)], r.column));
      for (int gr = 0; gr < d_.ngroups; ++gr) {
        const int k = first + gr * q + (o.trait - 1);
        fitted[static_cast<std::size_t>(i)] += line_of.at(code)->groups.at(static_cast<std::size_t>(gr)) / d_.group_scale * beta_[static_cast<std::size_t>(k)];
      }
    }
  }
  fits_.clear();
  for (int i = 0; i < n; ++i) {
    const Observation& o = obs_[static_cast<std::size_t>(i)];
    // raw - y puts back the mean removed in build. For a raw value of 10, a mean of 6 and a fitted
    // deviation of 3, the fitted value is 9 and the residual 1.
    const double f = o.raw - o.y + fitted[static_cast<std::size_t>(i)];
    const std::size_t ui = static_cast<std::size_t>(i);
    fits_.push_back({o.raw - f, f, o.raw, p_full_[ui * static_cast<std::size_t>(n) + ui], py_[ui]});
  }
}

// An empty matrix is returned where solve stored no block for the term and code, so the caller
// should look at its size first.
Dense Reference::prediction_error_block(int term, long code) const {
  const auto it = pev_blocks_.find({term, code});
  return it == pev_blocks_.end() ? Dense() : it->second;
}

}  // namespace tarsil::testing::reference
