#include "reference/reference_cases.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <set>
#include <stdexcept>

#include "lcg.h"
#include "reference/reference_lapack.h"

namespace tarsil::testing::reference {

namespace {

using F = Feature;

bool has(const std::vector<Feature>& fs, Feature f) { return std::find(fs.begin(), fs.end(), f) != fs.end(); }

bool multi_trait(Feature f) {
  return f == F::two_traits || f == F::three_traits || f == F::trait_lines || f == F::mrr_one_line ||
         f == F::mrr_trait_lines;
}
bool regression(Feature f) { return f == F::random_regression || f == F::mrr_one_line || f == F::mrr_trait_lines; }

// Rounds to the digits the data file carries.
double as_written(double v) {
  char b[40];
  std::snprintf(b, sizeof b, "%.7g", v);
  return std::stod(b);
}

}  // namespace

const char* feature_name(Feature f) {
  static const char* names[] = {"two_traits",  "three_traits",   "trait_lines",     "pe_ide",        "pe_peq",
                                "maternal",    "litter",         "nested_cov",      "poly_cov",      "legendre_cov",
                                "interaction", "residual_classes", "groups_fixed",  "groups_explicit", "xlinked",
                                "user_inverse", "reduced_rank",  "weights",         "random_regression", "mrr_one_line",
                                "mrr_trait_lines", "held_matrix", "sire_model",     "log_diagonal",  "large_scale",
                                "small_scale"};
  return names[static_cast<int>(f)];
}

std::vector<Feature> all_features() {
  std::vector<Feature> v;
  for (int i = 0; i < static_cast<int>(Feature::count); ++i) v.push_back(static_cast<Feature>(i));
  return v;
}

bool allowed_together(Feature a, Feature b) {
  if (a == b) return true;
  if (static_cast<int>(a) > static_cast<int>(b)) std::swap(a, b);
  auto pair = [&](Feature x, Feature y) { return (a == x && b == y) || (a == y && b == x); };
  // One layout and number of traits a case.
  // Three traits on one line take a random regression of all three.
  if (pair(F::three_traits, F::mrr_one_line)) return true;
  if (multi_trait(a) && multi_trait(b)) return false;
  if (regression(a) && regression(b)) return false;
  if ((regression(a) && multi_trait(b) && !regression(b)) || (regression(b) && multi_trait(a) && !regression(a))) return false;
  if (pair(F::large_scale, F::small_scale)) return false;
  if (pair(F::groups_fixed, F::groups_explicit)) return false;
  if (pair(F::pe_ide, F::pe_peq)) return false;
  // A PEQ effect is one of several traits without random regressions.
  if (a == F::pe_peq || b == F::pe_peq) {
    const Feature o = a == F::pe_peq ? b : a;
    if (regression(o) || o == F::residual_classes) return false;
  }
  // The sire model has no dams, no sexes and no group proportions.
  if (a == F::sire_model || b == F::sire_model) {
    const Feature o = a == F::sire_model ? b : a;
    if (o == F::maternal || o == F::xlinked || o == F::groups_explicit) return false;
  }
  // Random regressions: the structures of the generator's regressions.
  if (regression(a) || regression(b) || a == F::residual_classes || b == F::residual_classes) {
    const Feature o = regression(a) || a == F::residual_classes ? b : a;
    if (o == F::maternal || o == F::xlinked || o == F::groups_explicit) return false;
    if (o == F::groups_fixed && (a == F::residual_classes || b == F::residual_classes)) return false;
  }
  // A diagonal matrix on the log scale beside a joint matrix is refused
  // (see refused_pairs).
  if (pair(F::log_diagonal, F::maternal) || pair(F::reduced_rank, F::maternal)) return false;
  // Groups as pseudo-animals of the autosomal relationship matrix only (with
  // a maternal effect, the two effects on it share them).
  if (pair(F::groups_fixed, F::xlinked)) return false;
  if (pair(F::groups_explicit, F::maternal)) return false;
  // Explicit genetic groups are fitted at full rank only (see refused_pairs).
  if (pair(F::groups_explicit, F::reduced_rank)) return false;
  return true;
}

std::vector<RefusedPair> refused_pairs() {
  return {{F::log_diagonal, F::maternal, "on the log scale of its variances is not available"},
          {F::reduced_rank, F::maternal, "an analysis of principal components (PC) is not available with a joint matrix"},
          {F::reduced_rank, F::groups_explicit, "genetic groups with principal components (PC) are not available"}};
}

bool allowed_set(const std::vector<Feature>& fs) {
  for (std::size_t i = 0; i < fs.size(); ++i)
    for (std::size_t j = i + 1; j < fs.size(); ++j)
      if (!allowed_together(fs[i], fs[j])) return false;
  return true;
}

std::vector<std::vector<Feature>> covering_sets(unsigned seed) {
  const auto all = all_features();
  std::set<std::pair<int, int>> open;
  for (std::size_t i = 0; i < all.size(); ++i)
    for (std::size_t j = i + 1; j < all.size(); ++j)
      if (allowed_together(all[i], all[j])) open.insert({static_cast<int>(all[i]), static_cast<int>(all[j])});
  Lcg rng{seed};
  std::vector<std::vector<Feature>> sets;
  while (!open.empty()) {
    // Start from an open pair, then add the feature that closes most pairs
    // while the set stays allowed (at most 8 features a case).
    auto first = open.begin();
    std::advance(first, static_cast<long>(rng.uniform() * static_cast<double>(open.size())));
    std::vector<Feature> s = {static_cast<Feature>(first->first), static_cast<Feature>(first->second)};
    while (s.size() < 8) {
      int best = -1, gain = 0;
      for (Feature f : all) {
        if (has(s, f)) continue;
        std::vector<Feature> t = s;
        t.push_back(f);
        if (!allowed_set(t)) continue;
        int g = 0;
        for (Feature x : s) {
          const int a = std::min(static_cast<int>(x), static_cast<int>(f)), b = std::max(static_cast<int>(x), static_cast<int>(f));
          g += static_cast<int>(open.count({a, b}));
        }
        if (g > gain) gain = g, best = static_cast<int>(f);
      }
      if (best < 0) break;
      s.push_back(static_cast<Feature>(best));
    }
    for (std::size_t i = 0; i < s.size(); ++i)
      for (std::size_t j = i + 1; j < s.size(); ++j) {
        const int a = std::min(static_cast<int>(s[i]), static_cast<int>(s[j])), b = std::max(static_cast<int>(s[i]), static_cast<int>(s[j]));
        open.erase({a, b});
      }
    std::sort(s.begin(), s.end());
    sets.push_back(s);
  }
  return sets;
}

// ---------------------------------------------------------------------------

namespace {

Dense covariance(int order, double var, double corr, double step = 0.3) {
  Dense m(order, order);
  for (int i = 0; i < order; ++i)
    for (int j = 0; j < order; ++j) {
      const double vi = var * (1.0 + step * i), vj = var * (1.0 + step * j);
      m(i, j) = i == j ? vi : corr * std::sqrt(vi * vj);
    }
  return m;
}

Dense diagonal_of(const Dense& m) {
  Dense d(m.rows, m.rows);
  for (int i = 0; i < m.rows; ++i) d(i, i) = m(i, i);
  return d;
}

// A matrix of rank r and order q: the leading r principal components of m.
Dense rank_of(const Dense& m, int r) {
  int n = m.rows, info = 0, lwork = 64 * n + 64;
  std::vector<double> a = m.a, w(static_cast<std::size_t>(n)), work(static_cast<std::size_t>(lwork));
  dsyev_("V", "L", &n, a.data(), &n, w.data(), work.data(), &lwork, &info, 1, 1);
  Dense l(n, n);
  for (int k = n - r; k < n; ++k)
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j)
        l(i, j) += w[static_cast<std::size_t>(k)] * a[static_cast<std::size_t>(k) * n + i] * a[static_cast<std::size_t>(k) * n + j];
  return l;
}

// The starting values: the variances moved up by a quarter, and for a
// matrix of reduced rank a positive definite one near it.
Dense start_of(const Dense& m, bool reduced) {
  Dense s = m;
  for (int i = 0; i < m.rows; ++i) s(i, i) *= 1.25;
  if (reduced)
    for (int i = 0; i < m.rows; ++i)
      for (int j = 0; j < m.rows; ++j)
        if (i != j) s(i, j) *= 0.7;
  return s;
}

void scale(Dense& m, double f) {
  for (double& x : m.a) x *= f;
}

}  // namespace

std::vector<Feature> features_of(const Description& d) {
  std::vector<Feature> f;
  auto add = [&](bool on, Feature x) {
    if (on) f.push_back(x);
  };
  // The estimated matrix of a random effect of the column given (not held).
  auto estimated = [&](const std::string& column, Structure s) {
    for (const CovarianceMatrix& m : d.matrices)
      for (int e : m.effects) {
        const RandomTerm& t = d.randoms[static_cast<std::size_t>(e)];
        if (t.column == column && t.structure == s && !m.held) return true;
      }
    return false;
  };
  const bool rr = d.random_regression && d.control == "dim";
  add(!rr && d.ntraits == 2 && d.traits_on_one_line, F::two_traits);
  add(d.ntraits == 3, F::three_traits);
  add(!rr && d.ntraits == 2 && !d.traits_on_one_line, F::trait_lines);
  add(rr && d.ntraits == 1, F::random_regression);
  add(rr && d.ntraits >= 2 && d.traits_on_one_line, F::mrr_one_line);
  add(rr && d.ntraits == 2 && !d.traits_on_one_line, F::mrr_trait_lines);
  add(estimated("pe", Structure::identity), F::pe_ide);
  add(estimated("pe", Structure::peq), F::pe_peq);
  add(estimated("mother", Structure::nrm), F::maternal);
  add(estimated("litter", Structure::identity), F::litter);
  add(estimated("xl", Structure::xlinked), F::xlinked);
  add(estimated("site", Structure::user) && !d.user_codes.empty(), F::user_inverse);
  add(d.pedigree_kind == PedigreeKind::sire && estimated("sire", Structure::nrm), F::sire_model);
  bool nested = false, poly = false, leg = false, inter = false;
  for (const CovariableTerm& c : d.covariables) {
    nested |= !c.nest.empty();
    poly |= c.nest.empty() && c.basis == Basis::pol && c.order >= 2;
    leg |= c.basis == Basis::leg;
  }
  for (const FixedTerm& t : d.fixed) inter |= !t.b.empty();
  add(nested, F::nested_cov);
  add(poly, F::poly_cov);
  add(leg, F::legendre_cov);
  add(inter, F::interaction);
  add(d.residual.size() > 1 && std::none_of(d.residual.begin(), d.residual.end(), [](const ResidualClass& c) { return c.held; }),
      F::residual_classes);
  add(!d.pseudofix.empty(), F::groups_fixed);
  add(d.ngroups > 0 && !d.group_effect.empty(), F::groups_explicit);
  add(!d.weight.empty(), F::weights);
  bool held = false, reduced = false, logd = false;
  for (const CovarianceMatrix& m : d.matrices) {
    const Structure s = d.randoms[static_cast<std::size_t>(m.effects[0])].structure;
    held |= m.held && s != Structure::groups;
    reduced |= d.reduced_rank && m.rank > 0 && m.rank < m.order() && !m.held;
    logd |= m.diagonal && !m.held && s != Structure::peq;
  }
  add(reduced, F::reduced_rank);
  add(held, F::held_matrix);
  add(logd, F::log_diagonal);
  add(d.unit == 1e3, F::large_scale);
  add(d.unit == 1e-3, F::small_scale);
  return f;
}

GeneratedCase generate(const std::vector<Feature>& fs, unsigned seed, double unit_of_records) {
  Lcg rng{seed * 7919ULL + 17};
  auto pick = [&](int n) { return static_cast<int>(rng.uniform() * n); };
  Description d;
  d.title = "generated case";
  const bool rr = has(fs, F::random_regression) || has(fs, F::mrr_one_line) || has(fs, F::mrr_trait_lines);
  const bool classes = has(fs, F::residual_classes);
  const bool sire = has(fs, F::sire_model);
  int ntraits = 1;
  if (has(fs, F::two_traits) || has(fs, F::trait_lines) || has(fs, F::mrr_one_line) || has(fs, F::mrr_trait_lines)) ntraits = 2;
  if (has(fs, F::three_traits)) ntraits = 3;
  if (has(fs, F::reduced_rank) && !rr && ntraits == 1) ntraits = 2;
  d.ntraits = ntraits;
  d.traits_on_one_line = !(has(fs, F::trait_lines) || has(fs, F::mrr_trait_lines));
  d.random_regression = rr || classes;
  d.reduced_rank = has(fs, F::reduced_rank);
  const double unit = unit_of_records > 0 ? unit_of_records : has(fs, F::large_scale) ? 1e3 : has(fs, F::small_scale) ? 1e-3 : 1.0;
  const bool repeated = has(fs, F::pe_ide) || has(fs, F::pe_peq) || rr;
  // Random regressions: repeated records along the control variable, with
  // a permanent environment of each individual (a regression of its own).
  const bool pe = has(fs, F::pe_ide) || rr;

  // ---- Pedigree.
  const int ngroups = has(fs, F::groups_fixed) || has(fs, F::groups_explicit) ? 3 : 0;
  struct Animal {
    long id, sire, dam;
    int sex, generation;
    std::vector<double> groups;
  };
  std::vector<Animal> ped;
  long next = 1;
  // Groups treated as fixed with a maternal effect: both effects of the
  // relationship matrix take them, and every fourth founder has no group,
  // so that neither set of groups is confounded with the herds.
  const bool groups_of_two = has(fs, F::groups_fixed) && has(fs, F::maternal);
  if (has(fs, F::groups_fixed))
    for (int g = 0; g < ngroups; ++g) ped.push_back({next++, 0, 0, 1, -1, {}});
  const int nfounders = sire ? 10 : 30 + pick(10);
  const int nsires = sire ? 10 : 8 + pick(3);
  for (int i = 0; i < nfounders; ++i) {
    Animal a{next++, 0, 0, i < nsires ? 1 : 2, 0, std::vector<double>(static_cast<std::size_t>(ngroups), 0.0)};
    if (ngroups > 0) {
      const int g = i % ngroups;
      if (has(fs, F::groups_fixed)) {
        if (!groups_of_two || i % 4 != 3) a.sire = g + 1;  // a group for the unknown sire, the dam unknown
      } else {
        a.groups[static_cast<std::size_t>(g)] = 1000;
      }
    }
    ped.push_back(a);
  }
  // Relationships as the pedigree grows, to bound the inbreeding.
  std::map<long, int> at;
  std::vector<std::vector<double>> rel;
  auto add_to_rel = [&](const Animal& a) {
    const int i = static_cast<int>(rel.size());
    at[a.id] = i;
    for (auto& r : rel) r.push_back(0.0);
    rel.push_back(std::vector<double>(static_cast<std::size_t>(i + 1), 0.0));
    const int s = a.sire && a.generation >= 0 && at.count(a.sire) && ped[static_cast<std::size_t>(a.sire - 1)].generation >= 0 ? at[a.sire] : -1;
    const int dd = a.dam && a.generation >= 0 && at.count(a.dam) && ped[static_cast<std::size_t>(a.dam - 1)].generation >= 0 ? at[a.dam] : -1;
    for (int j = 0; j < i; ++j)
      rel[static_cast<std::size_t>(i)][static_cast<std::size_t>(j)] = rel[static_cast<std::size_t>(j)][static_cast<std::size_t>(i)] =
          0.5 * ((s >= 0 ? rel[static_cast<std::size_t>(s)][static_cast<std::size_t>(j)] : 0.0) +
                 (dd >= 0 ? rel[static_cast<std::size_t>(dd)][static_cast<std::size_t>(j)] : 0.0));
    rel[static_cast<std::size_t>(i)][static_cast<std::size_t>(i)] =
        1.0 + (s >= 0 && dd >= 0 ? 0.5 * rel[static_cast<std::size_t>(s)][static_cast<std::size_t>(dd)] : 0.0);
  };
  for (const auto& a : ped) add_to_rel(a);
  const int generations = 3;
  const int per_generation = sire ? 7 : 80 + pick(40);
  for (int g = 1; g <= generations; ++g) {
    std::vector<long> males, females;
    for (const auto& a : ped)
      if (a.generation >= 0 && a.generation < g) (a.sex == 1 ? males : females).push_back(a.id);
    for (int k = 0; k < per_generation; ++k) {
      long s = males[static_cast<std::size_t>(pick(static_cast<int>(males.size())))];
      long dam = sire ? 0 : females[static_cast<std::size_t>(pick(static_cast<int>(females.size())))];
      if (sire) {
        // A sire model: the sire's sire and his maternal grandsire, both
        // sires; now and then the same one (a sire mated to his daughter).
        dam = males[static_cast<std::size_t>(pick(static_cast<int>(males.size())))];
        if (k == 0 && g >= 2) dam = s;
      } else if (g >= 2 && k % 9 == 0) {
        // A sire mated to one of his daughters (F = 1/4).
        for (const auto& a : ped)
          if (a.sire == s && a.sex == 2 && a.generation > 0 && a.generation < g) {
            dam = a.id;
            break;
          }
      }
      if (!sire) {
        const double f = 0.5 * rel[static_cast<std::size_t>(at[s])][static_cast<std::size_t>(at[dam])];
        if (f > 0.25) continue;
      }
      Animal a{next++, s, dam, sire ? 1 : 1 + pick(2), g, std::vector<double>(static_cast<std::size_t>(ngroups), 0.0)};
      for (int q = 0; q < ngroups; ++q)
        a.groups[static_cast<std::size_t>(q)] = 0.5 * (ped[static_cast<std::size_t>(s - 1)].groups[static_cast<std::size_t>(q)] +
                                                       ped[static_cast<std::size_t>(dam - 1)].groups[static_cast<std::size_t>(q)]);
      ped.push_back(a);
      add_to_rel(a);
    }
  }
  for (const auto& a : ped) d.pedigree.push_back({a.id, a.sire, a.dam, a.sex, a.groups});
  if (sire) {
    d.pedigree_kind = PedigreeKind::sire;
    d.subject = "animal";
  }
  d.ngroups = has(fs, F::groups_explicit) ? ngroups : 0;
  if (has(fs, F::groups_fixed))
    for (int g = 1; g <= ngroups; ++g) d.pseudofix.push_back(g);
  // The group proportions of every animal sum to one, so the groups and
  // the levels of the herd are dependent: a herd level is set to zero for
  // each trait, as the manual asks. A sire model's groups enter through the
  // sire and the maternal grandsire (proportions of 1/2 and 1/4), which
  // leaves them apart from the herds: no level is set to zero there.
  if (has(fs, F::groups_fixed) && !groups_of_two && !sire)
    for (int t = 1; t <= ntraits; ++t) d.zeroout.push_back({"herd", 1, t});

  // ---- Columns and data lines.
  d.columns = {{"animal", 0}, {"herd", 0}, {"sex", 0}, {"year", 0}, {"age", 0}, {"wt", 0}, {"len", 0}};
  const bool maternal = has(fs, F::maternal);
  if (maternal) d.columns.push_back({"mother", 0});
  if (has(fs, F::litter)) d.columns.push_back({"litter", 0});
  if (pe || has(fs, F::pe_peq)) d.columns.push_back({"pe", 0});
  if (has(fs, F::xlinked)) d.columns.push_back({"xl", 0});
  if (has(fs, F::user_inverse)) d.columns.push_back({"site", 0});
  if (sire) d.columns.push_back({"sire", 0});
  if (rr) d.columns.push_back({"dim", 0});
  if (classes && !rr) d.columns.push_back({"grp", 0});
  if (has(fs, F::weights)) d.columns.push_back({"w", 0});
  if (has(fs, F::pe_peq) || (has(fs, F::pe_ide) && ntraits > 1 && !rr)) d.columns.push_back({"time", 0});
  for (int t = 1; t <= ntraits; ++t) {
    d.columns.push_back({"y" + std::to_string(t), 0});
    d.trait_columns.push_back("y" + std::to_string(t));
    d.missing.push_back(-99);
  }
  const int nsites = 12;
  // The records: every animal of the generations, half of the founders
  // (with a known dam where a maternal effect needs one); in a sire model,
  // daughters of each sire.
  struct Subject {
    long id, mother, sire;
    int generation;
  };
  std::vector<Subject> subjects;
  if (sire) {
    long daughter = 100000;
    for (const auto& a : ped) {
      const int daughters = 6 + pick(6);
      for (int k = 0; k < daughters; ++k) subjects.push_back({++daughter, 0, a.id, a.generation});
    }
  } else {
    for (const auto& a : ped) {
      if (a.generation < 0) continue;
      if (a.generation == 0 && (pick(2) == 0 || maternal)) continue;
      subjects.push_back({a.id, a.dam, 0, a.generation});
    }
  }
  // At most about 600 observations: a share of the subjects.
  const double per_subject = (repeated ? (rr ? 4.0 : 2.0) : 1.0) * (ntraits == 1 ? 1.0 : 0.8 * ntraits);
  const double share = std::min(1.0, 550.0 / (per_subject * static_cast<double>(subjects.size())));
  std::map<long, int> litter_of;
  std::vector<DataLine> pending;
  for (const auto& sub : subjects) {
    if (rng.uniform() >= share) continue;
    int nrec = 1;
    if (repeated) nrec = rr ? 3 + pick(3) : 1 + pick(3);
    std::set<int> dims;
    const int herd = 1 + pick(8), sex = sire ? 2 : ped[static_cast<std::size_t>(sub.id - 1)].sex;
    const int year = 1 + std::max(0, sub.generation) + pick(2);
    const long litter = litter_of.emplace(sub.mother * 10 + sub.generation, static_cast<int>(litter_of.size()) + 1).first->second;
    const int grp = 1 + pick(2);
    for (int r = 0; r < nrec; ++r) {
      int dim = 1 + pick(8);
      while (dims.count(dim)) dim = 1 + pick(8);
      dims.insert(dim);
      std::vector<double> v;
      for (const auto& c : d.columns) {
        const std::string& n = c.name;
        double x = 0.0;
        if (n == "animal" || n == "pe" || n == "xl") x = static_cast<double>(sub.id);
        else if (n == "herd") x = herd;
        else if (n == "sex") x = sex;
        else if (n == "year") x = year;
        else if (n == "age") x = as_written(20.0 + 40.0 * rng.uniform());
        else if (n == "wt") x = as_written(1.0 + 99.0 * rng.uniform());
        else if (n == "len") x = as_written(5.0 + 10.0 * rng.uniform());
        else if (n == "mother") x = static_cast<double>(sub.mother);
        else if (n == "litter") x = static_cast<double>(litter);
        else if (n == "site") x = 1 + pick(nsites);
        else if (n == "sire") x = static_cast<double>(sub.sire);
        else if (n == "dim") x = dim;
        else if (n == "grp") x = grp;
        else if (n == "w") x = as_written(0.5 + 1.5 * rng.uniform());
        else if (n == "time") x = r + 1;
        else x = 0.0;  // traits: drawn below
        v.push_back(x);
      }
      if (d.traits_on_one_line) {
        DataLine l{0, v};
        // Missing values: trait 2 on about 3 lines in 10, trait 1 on 1 in
        // 10 (never both), trait 3 by herd.
        const double u = rng.uniform();
        if (ntraits >= 2 && u < 0.3) l.values[static_cast<std::size_t>(d.column("y2"))] = -99;
        if (ntraits >= 2 && u > 0.9) l.values[static_cast<std::size_t>(d.column("y1"))] = -99;
        if (ntraits >= 3 && (herd % 3 == 0 || u > 0.85)) l.values[static_cast<std::size_t>(d.column("y3"))] = -99;
        d.lines.push_back(l);
      } else {
        for (int t = 1; t <= ntraits; ++t) {
          if (t == 2 && rng.uniform() < 0.3) continue;
          pending.push_back({t, v});
        }
      }
    }
    // One trait a line: an individual's lines by trait number.
    std::stable_sort(pending.begin(), pending.end(), [](const DataLine& a, const DataLine& b) { return a.trait < b.trait; });
    d.lines.insert(d.lines.end(), pending.begin(), pending.end());
    pending.clear();
  }

  // ---- Model.
  d.fixed.push_back({"herd", "", {}});
  if (has(fs, F::interaction))
    d.fixed.push_back({"sex", "year", {}});
  else
    d.fixed.push_back({"sex", "", {}});
  if (has(fs, F::poly_cov)) d.covariables.push_back({"age", 2, Basis::pol, "", {}});
  if (has(fs, F::legendre_cov)) d.covariables.push_back({"wt", 2, Basis::leg, "", {}});
  if (has(fs, F::nested_cov)) d.covariables.push_back({"len", 1, Basis::pol, "herd", {}});
  const int k = rr ? 2 : (classes ? 1 : 0);
  const Basis basis = rr ? Basis::leg : Basis::one;
  const std::string main = sire ? "sire" : "animal";
  auto add_random = [&](const std::string& column, Structure s, int order_of_fit) {
    RandomTerm r{column, s, {}, order_of_fit, order_of_fit == 1 && !rr ? Basis::one : (order_of_fit == 1 ? Basis::one : basis)};
    d.randoms.push_back(r);
    return static_cast<int>(d.randoms.size()) - 1;
  };
  std::vector<Dense> truth_random;
  auto add_matrix = [&](std::vector<int> effects, Dense value, bool diagonal, int rank) {
    CovarianceMatrix m;
    m.effects = std::move(effects);
    m.value = value;
    m.diagonal = diagonal;
    m.rank = rank;
    d.matrices.push_back(m);
  };
  const int q = ntraits * std::max(1, k);
  const int animal = add_random(main, Structure::nrm, k);
  Dense g = covariance(q, sire ? 0.25 : 1.0, 0.4);
  if (rr) {
    // Regression coefficients: intercept and slope per trait.
    g = Dense(q, q);
    for (int t = 0; t < ntraits; ++t) {
      g(2 * t, 2 * t) = 1.2 + 0.3 * t;
      g(2 * t + 1, 2 * t + 1) = 0.6;
      g(2 * t, 2 * t + 1) = g(2 * t + 1, 2 * t) = 0.1;
    }
    for (int t = 1; t < ntraits; ++t) g(0, 2 * t) = g(2 * t, 0) = 0.3 * std::sqrt(g(0, 0) * g(2 * t, 2 * t));
  }
  int rank = 0;
  if (has(fs, F::reduced_rank)) {
    rank = q - 1;
    g = rank_of(g, rank);
  }
  if (maternal) {
    const int mother = add_random("mother", Structure::nrm, k);
    Dense j(2 * q, 2 * q);
    const Dense m = covariance(q, 0.5, 0.3);
    for (int a = 0; a < q; ++a)
      for (int b = 0; b < q; ++b) {
        j(a, b) = g(a, b);
        j(q + a, q + b) = m(a, b);
        j(a, q + b) = j(q + b, a) = (a == b ? -0.25 : -0.05) * std::sqrt(g(a, a) * m(b, b));
      }
    if (rank > 0) j = rank_of(j, 2 * q - 1);
    if (groups_of_two) {
      // Levels treated as fixed are not available with a joint matrix: the
      // maternal effect has a matrix of its own.
      add_matrix({animal}, g, false, rank);
      add_matrix({mother}, m, false, 0);
    } else {
      add_matrix({animal, mother}, j, false, rank > 0 ? 2 * q - 1 : 0);
    }
  } else {
    add_matrix({animal}, g, false, rank);
  }
  if (has(fs, F::pe_peq)) {
    add_random("pe", Structure::peq, 0);
    add_matrix({static_cast<int>(d.randoms.size()) - 1}, covariance(ntraits, 0.5, 0.3), false, 0);
  }
  if (pe) {
    // In random regressions without the feature, a constant of its own
    // (order 1) for the permanent environment of each trait.
    const int pk = rr && !has(fs, F::pe_ide) ? 1 : k;
    add_random("pe", Structure::identity, pk);
    const int pq = ntraits * std::max(1, pk);
    add_matrix({static_cast<int>(d.randoms.size()) - 1}, covariance(pq, 0.6, 0.15, 0.0), false, 0);
  }
  if (has(fs, F::litter)) {
    add_random("litter", Structure::identity, k > 0 ? 1 : 0);
    const int lq = ntraits;
    add_matrix({static_cast<int>(d.randoms.size()) - 1}, covariance(lq, 0.4, 0.3), false, 0);
  }
  if (has(fs, F::xlinked)) {
    add_random("xl", Structure::xlinked, 0);
    add_matrix({static_cast<int>(d.randoms.size()) - 1}, covariance(ntraits, 0.4, 0.3), false, 0);
  }
  if (has(fs, F::user_inverse)) {
    add_random("site", Structure::user, k > 0 ? 1 : 0);
    add_matrix({static_cast<int>(d.randoms.size()) - 1}, covariance(ntraits, 0.3, 0.3), false, 0);
    d.user_matrix = Dense(nsites, nsites);
    for (int a = 0; a < nsites; ++a)
      for (int b = 0; b < nsites; ++b) d.user_matrix(a, b) = std::pow(0.6, std::abs(a - b)) + (a == b ? 0.2 : 0.0);
    for (int s = 1; s <= nsites; ++s) d.user_codes.push_back(s);
  }
  if (has(fs, F::groups_explicit)) {
    d.group_effect = "gg";
    RandomTerm r{"animal", Structure::groups, {}, 0, Basis::leg};
    d.randoms.push_back(r);
    Dense big(ntraits, ntraits);
    for (int t = 0; t < ntraits; ++t) big(t, t) = 1e6 * unit * unit;
    add_matrix({static_cast<int>(d.randoms.size()) - 1}, big, false, 0);
    d.matrices.back().held = true;
  }
  // Random regressions on the control variable: dim, or the group of a
  // residual by class.
  if (rr) d.control = "dim";
  if (classes && !rr) {
    d.control = "grp";
    d.rrcrpt0 = true;
  }
  const Dense r = covariance(ntraits, 1.5, 0.3);
  if (classes) {
    Dense r2 = r;
    scale(r2, 1.6);
    if (rr)
      d.residual = {{1, 4, r}, {5, 8, r2}};
    else
      d.residual = {{1, 1, r}, {2, 2, r2}};
  } else {
    d.residual = {{0, 0, r}};
  }
  if (has(fs, F::weights)) d.weight = "w";
  if (has(fs, F::pe_peq) || (has(fs, F::pe_ide) && ntraits > 1 && !rr)) d.time = "time";
  // The matrix held at its values, the one on the log scale and the one at
  // reduced rank are three distinct matrices, so that each feature is
  // estimated beside the others: the first of the effects named, in that
  // order, whose matrix is of its own (one effect, not a PEQ effect, not
  // groups) and not already taken.
  auto matrix_of = [&](const std::vector<const char*>& columns, auto&& usable) {
    for (const char* c : columns)
      for (std::size_t m = 0; m < d.matrices.size(); ++m) {
        const CovarianceMatrix& x = d.matrices[m];
        const RandomTerm& t = d.randoms[static_cast<std::size_t>(x.effects[0])];
        if (x.effects.size() == 1 && t.column == c && t.structure != Structure::peq && t.structure != Structure::groups &&
            !x.held && !x.diagonal && x.rank == 0 && usable(t))
          return static_cast<int>(m);
      }
    return -1;
  };
  if (has(fs, F::log_diagonal)) {
    const int m = matrix_of({"litter", "pe", "site", "xl", "animal", "sire"}, [](const RandomTerm&) { return true; });
    if (m < 0) throw std::invalid_argument("log_diagonal: no matrix of its own to estimate on the log scale");
    d.matrices[static_cast<std::size_t>(m)].diagonal = true;
    d.matrices[static_cast<std::size_t>(m)].value = diagonal_of(d.matrices[static_cast<std::size_t>(m)].value);
  }
  if (has(fs, F::held_matrix)) {
    // The genetic matrix where it is of its own, else a further effect of
    // pens that stands in no other feature; no named feature loses its
    // estimate to the hold.
    int m = matrix_of({"animal"}, [](const RandomTerm&) { return true; });
    if (m < 0) {
      d.columns.push_back({"pen", 0});
      for (DataLine& l : d.lines) l.values.push_back(1 + pick(15));
      add_random("pen", Structure::identity, k > 0 ? 1 : 0);
      add_matrix({static_cast<int>(d.randoms.size()) - 1}, covariance(ntraits, 0.3, 0.2), false, 0);
      m = static_cast<int>(d.matrices.size()) - 1;
    }
    d.matrices[static_cast<std::size_t>(m)].held = true;
  }
  // Units: scale every matrix by the square of the unit.
  for (auto& m : d.matrices)
    if (d.randoms[static_cast<std::size_t>(m.effects[0])].structure != Structure::groups) scale(m.value, unit * unit);
  for (auto& c : d.residual) scale(c.value, unit * unit);
  d.unit = unit;

  // ---- Draw the records at the generating values.
  GeneratedCase out;
  {
    // Placeholder values (not missing) so that the observations are set.
    Description draft = d;
    for (auto& l : draft.lines)
      for (int t = 1; t <= ntraits; ++t) {
        double& y = l.values[static_cast<std::size_t>(draft.column("y" + std::to_string(t)))];
        if (y != -99) y = 1.0;
      }
    Reference ref(draft);
    out.truth = ref.point();
    const auto y = ref.draw(rng, 0.8 * unit);
    const auto& obs = ref.observations();
    for (std::size_t i = 0; i < obs.size(); ++i) {
      DataLine& l = d.lines[static_cast<std::size_t>(obs[i].line)];
      l.values[static_cast<std::size_t>(d.column("y" + std::to_string(obs[i].trait)))] =
          as_written(unit * (10.0 * obs[i].trait) + y[i]);
    }
  }
  // Starting values.
  for (auto& m : d.matrices)
    if (!m.held) m.value = start_of(m.value, m.rank > 0);
  for (auto& c : d.residual) c.value = start_of(c.value, false);
  for (Feature f : fs)
    if (!has(features_of(d), f))
      throw std::invalid_argument(std::string("the generator does not realise ") + feature_name(f) + " beside the other features");
  return out.description = d, out;
}

}  // namespace tarsil::testing::reference
