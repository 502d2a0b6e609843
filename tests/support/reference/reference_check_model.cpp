// SumModel.out and the Curve files against the data of the description: the statistics of the
// traits, the weights, the pairs of traits, the covariables (with the levels of a nested one)
// and the control variable, and the numbers of levels of the fixed effects
// and of the random effects whose levels the data give.
#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <tuple>

#include "reference/reference_check.h"
#include "reference/reference_files.h"
#include "reference/reference_tally.h"
#include "text_files.h"

namespace tarsil::testing::reference {

namespace {

// Count, mean, standard deviation (divisor n - 1), minimum and maximum.
struct Stats {
  int n = 0;
  double mean = 0, sd = 0, min = 0, max = 0;
};

Stats stats_of(const std::vector<double>& v) {
  Stats s;
  s.n = static_cast<int>(v.size());
  if (v.empty()) return s;
  double sum = 0.0;
  for (double x : v) sum += x;
  s.mean = sum / s.n;
  double ss = 0.0;
  for (double x : v) ss += (x - s.mean) * (x - s.mean);
  s.sd = s.n > 1 ? std::sqrt(ss / (s.n - 1)) : 0.0;
  s.min = *std::min_element(v.begin(), v.end());
  s.max = *std::max_element(v.begin(), v.end());
  return s;
}

std::vector<double> column_values(const Description& d, const std::vector<Observation>& obs, const std::vector<std::size_t>& which,
                                  const std::string& col) {
  std::vector<double> v;
  for (std::size_t i : which) v.push_back(d.value(d.lines[static_cast<std::size_t>(obs[i].line)], col));
  return v;
}

void check_row(Tally& t, const std::string& where, const std::vector<std::string>& w, const Stats& s) {
  // i, "name", nrec, mean, sdev, min., max.
  if (w.size() != 7) {
    t.fail(where, "not a line of count, mean, s.d., minimum and maximum");
    return;
  }
  t.check(printed(w[2]).value == s.n, where + " nrec", printed(w[2]), s.n);
  t.check(where + " mean", printed(w[3]), s.mean);
  if (s.n > 1) t.check(where + " sdev", printed(w[4]), s.sd);
  t.check(where + " min.", printed(w[5]), s.min);
  t.check(where + " max.", printed(w[6]), s.max);
}

std::string unquoted(const std::string& w) {
  std::string s = w;
  s.erase(std::remove(s.begin(), s.end(), '"'), s.end());
  return s;
}

}  // namespace

void compare_covariable_curves(Reference& ref, const std::filesystem::path& dir, Differences& diffs) {
  const Description& d = ref.description();
  if (d.covariables.empty()) return;
  if (ref.fixed_solutions().empty()) ref.solve();
  const auto& obs = ref.observations();
  auto value = [&](std::size_t i, const std::string& col) { return d.value(d.lines[static_cast<std::size_t>(obs[i].line)], col); };
  // The solutions of the covariables: (trait, name, coefficient, level of
  // the nesting effect), 0 for a coefficient left out.
  std::map<std::tuple<int, std::string, std::string, std::string>, double> b;
  for (std::size_t c = 0; c < ref.fixed_columns().size(); ++c) {
    const FixedColumn& fc = ref.fixed_columns()[c];
    b[{fc.trait, fc.effect, fc.code, fc.nest}] = fc.kept ? ref.fixed_solutions()[c].value : 0.0;
  }
  for (int t = 1; t <= d.ntraits; ++t) {
    std::vector<std::size_t> mine;
    double ybar = 0.0;
    for (std::size_t i = 0; i < obs.size(); ++i)
      if (obs[i].trait == t) mine.push_back(i), ybar += obs[i].raw;
    if (mine.empty()) continue;
    ybar /= static_cast<double>(mine.size());
    for (const CovariableTerm& cv : d.covariables) {
      if (!d.fitted_for(cv.traits, t)) continue;
      const std::string file =
          "Curve_" + cv.name() + (d.ntraits > 1 ? "_" + d.trait_columns[static_cast<std::size_t>(t - 1)] : std::string()) + ".dat";
      Tally curve{file};
      {
        std::vector<double> v;
        for (std::size_t i : mine) v.push_back(obs[i].raw);
        curve.scale = rms(v);
      }
      // The records of each level of the nesting effect (one class when
      // the covariable is not nested).
      std::map<long, std::vector<std::size_t>> classes;
      for (std::size_t i : mine) classes[cv.nest.empty() ? 0L : static_cast<long>(value(i, cv.nest))].push_back(i);
      double lo_all = 1e300, hi_all = -1e300;
      for (std::size_t i : mine) lo_all = std::min(lo_all, value(i, cv.column)), hi_all = std::max(hi_all, value(i, cv.column));
      const double xbar_all = stats_of(column_values(d, obs, mine, cv.column)).mean;
      const auto rows = words_by_line(read_file(dir / file));
      std::size_t next = 0;
      for (const auto& [code, members] : classes) {
        std::vector<double> x, y;
        for (std::size_t i : members) x.push_back(value(i, cv.column)), y.push_back(obs[i].raw);
        const Stats sx = stats_of(x);
        const double mean = cv.nest.empty() ? ybar : stats_of(y).mean;
        // The points: the distinct values of the class where there are at
        // most 101, else 101 from its smallest value to its largest, each
        // with the records nearest to it (one halfway the upper point).
        const std::set<double> distinct(x.begin(), x.end());
        const bool grid = distinct.size() > 101 && cv.basis != Basis::table;
        std::vector<double> points(distinct.begin(), distinct.end());
        if (grid) {
          points.clear();
          for (int k = 0; k <= 100; ++k) points.push_back(sx.min + (sx.max - sx.min) * k / 100.0);
        }
        const auto nearest = [&](double v) -> std::size_t {
          if (!grid) return static_cast<std::size_t>(std::lower_bound(points.begin(), points.end(), v) - points.begin());
          const double r = (v - sx.min) / (sx.max - sx.min) * 100.0;
          double k = std::floor(r);
          if (r - k >= 0.5 - 1e-9) k += 1.0;
          return static_cast<std::size_t>(std::clamp(k, 0.0, 100.0));
        };
        std::vector<int> n(points.size(), 0);
        std::vector<double> sum(points.size(), 0.0);
        for (std::size_t i = 0; i < x.size(); ++i) ++n[nearest(x[i])], sum[nearest(x[i])] += y[i];
        for (std::size_t p = 0; p < points.size(); ++p) {
          const double v = points[p];
          const std::string where = (cv.nest.empty() ? "" : "level " + std::to_string(code) + " ") + "value " + std::to_string(v);
          const std::size_t lead = cv.nest.empty() ? 0 : 1;
          if (next >= rows.size() || rows[next].size() != lead + 4) {
            curve.missing(where);
            break;
          }
          const auto& w = rows[next++];
          double fitted = mean;
          for (int k = 1; k <= cv.order; ++k) {
            const double coef = b[{t, cv.name(), std::to_string(k), cv.nest.empty() ? "" : std::to_string(code)}];
            const double f = cv.basis == Basis::leg     ? legendre_normalised(k, std::min(1.0, 2.0 * (v - lo_all) / (hi_all - lo_all) - 1.0))
                             : cv.basis == Basis::table ? cv.table.at(v).at(static_cast<std::size_t>(k - 1))
                                                        : std::pow(v - (cv.nest.empty() ? xbar_all : sx.mean), k);
            fitted += coef * f;
          }
          // The value on its own scale (the curve's is that of the trait).
          const Printed at = printed(w[lead]);
          curve.check(at.ok && std::abs(at.value - v) <= 1e-6 * std::abs(v) + at.half_unit * (1.0 + 1e-9), where + " value", at, v);
          if (lead == 1) curve.check(printed(w[0]).value == static_cast<double>(code), where + " level", printed(w[0]), static_cast<double>(code));
          curve.check(where + " fitted", printed(w[lead + 1]), fitted);
          curve.check(printed(w[lead + 2]).value == n[p], where + " records", printed(w[lead + 2]), n[p]);
          curve.check(where + " raw mean", printed(w[lead + 3]), n[p] > 0 ? sum[p] / n[p] : 0.0);
        }
      }
      if (next != rows.size()) curve.fail("end", std::to_string(rows.size() - next) + " lines more than the values");
      curve.report(diffs);
    }
  }
}

void compare_model_summary(Reference& ref, const std::filesystem::path& dir, Differences& diffs) {
  const Description& d = ref.description();
  const auto lines = words_by_line(read_file(dir / "SumModel.out"));
  Tally t{"SumModel.out"};
  if (lines.empty()) {
    diffs.lines.push_back("SumModel.out: not written");
    return;
  }
  // The records of each trait.
  const auto& obs = ref.observations();
  std::vector<std::vector<std::size_t>> records(static_cast<std::size_t>(d.ntraits) + 1);
  for (std::size_t i = 0; i < obs.size(); ++i) records[static_cast<std::size_t>(obs[i].trait)].push_back(i);
  auto value = [&](std::size_t i, const std::string& col) { return d.value(d.lines[static_cast<std::size_t>(obs[i].line)], col); };
  auto column_of = [&](int trait, const std::string& col) {
    std::vector<double> v;
    for (std::size_t i : records[static_cast<std::size_t>(trait)]) v.push_back(value(i, col));
    return v;
  };
  auto find = [&](const std::string& first, const std::string& second, std::size_t from = 0) {
    for (std::size_t k = from; k < lines.size(); ++k)
      if (lines[k].size() >= 2 && lines[k][0] == first && lines[k][1] == second) return k;
    return lines.size();
  };
  const bool same_model = find("Same", "model") < lines.size();
  std::vector<int> listed;
  for (int k = 1; k <= (same_model ? 1 : d.ntraits); ++k) listed.push_back(k);
  // The traits (the row after the header), then the weights.
  const std::size_t traits = find("No.", "of");
  for (int k = 1; k <= d.ntraits; ++k) {
    std::vector<double> y;
    for (std::size_t i : records[static_cast<std::size_t>(k)]) y.push_back(obs[i].raw);
    const std::size_t at = traits + 1 + static_cast<std::size_t>(k);
    if (at >= lines.size()) {
      t.missing("trait " + std::to_string(k));
      continue;
    }
    check_row(t, "trait " + std::to_string(k), lines[at], stats_of(y));
  }
  if (!d.weight.empty()) {
    const std::size_t w = find("Weighted", "analysis:");
    for (int k = 1; k <= d.ntraits; ++k) {
      if (w + static_cast<std::size_t>(k) >= lines.size()) {
        t.missing("weights of trait " + std::to_string(k));
        continue;
      }
      check_row(t, "weights of trait " + std::to_string(k), lines[w + static_cast<std::size_t>(k)], stats_of(column_of(k, d.weight)));
    }
  }
  // The pairs of traits: below the diagonal the individuals (SUBJ, else
  // the first effect with pedigree relationships) with records of both,
  // on it the records, above it the sum over those individuals of the
  // smaller of their two counts.
  if (d.ntraits > 1) {
    std::string subject = d.subject;
    for (const auto& r : d.randoms)
      if (subject.empty() && r.structure == Structure::nrm) subject = r.column;
    std::map<double, std::vector<int>> counts;
    for (std::size_t i = 0; i < obs.size(); ++i) {
      auto& c = counts[value(i, subject)];
      c.resize(static_cast<std::size_t>(d.ntraits) + 1, 0);
      ++c[static_cast<std::size_t>(obs[i].trait)];
    }
    const std::size_t at = find("Numbers", "of");
    for (int a = 1; a <= d.ntraits; ++a) {
      const std::size_t row = at + 1 + static_cast<std::size_t>(a);
      const std::string where = "pairs of traits row " + std::to_string(a);
      if (row >= lines.size() || lines[row].size() != static_cast<std::size_t>(d.ntraits) + 2) {
        t.missing(where);
        continue;
      }
      for (int b = 1; b <= d.ntraits; ++b) {
        double want = 0;
        if (a == b) want = static_cast<double>(records[static_cast<std::size_t>(a)].size());
        for (const auto& [code, c] : counts) {
          const int x = c[static_cast<std::size_t>(a)], y = c[static_cast<std::size_t>(b)];
          if (a == b || x == 0 || y == 0) continue;
          want += a > b ? 1 : std::min(x, y);
        }
        const Printed p = printed(lines[row][static_cast<std::size_t>(b) + 1]);
        t.check(p.value == want, where + " column " + std::to_string(b), p, want);
      }
    }
  }
  // The covariables of each listed trait, a nested one with a line for
  // each level of its nesting effect that has records.
  if (!d.covariables.empty()) {
    std::size_t at = lines.size();
    for (std::size_t k = 0; k < lines.size(); ++k)
      if (lines[k].size() == 1 && lines[k][0] == "Covariables") at = k;
    std::size_t next = at + 1;
    for (int k : listed) {
      std::vector<const CovariableTerm*> mine;
      for (const auto& c : d.covariables)
        if (d.fitted_for(c.traits, k)) mine.push_back(&c);
      if (mine.empty()) continue;
      if (listed.size() > 1) ++next;  // the trait's header
      for (std::size_t c = 0; c < mine.size(); ++c) {
        const CovariableTerm& cv = *mine[c];
        const std::string where = "trait " + std::to_string(k) + " covariable " + cv.name();
        if (next >= lines.size() || lines[next].size() < 2 || unquoted(lines[next][1]) != cv.name()) {
          t.missing(where);
          break;
        }
        check_row(t, where, lines[next++], stats_of(column_of(k, cv.column)));
        if (cv.nest.empty()) continue;
        // The levels of the nesting effect among the trait's records, in
        // ascending order of their codes.
        std::map<long, std::vector<std::size_t>> of_level;
        for (std::size_t i : records[static_cast<std::size_t>(k)]) of_level[static_cast<long>(value(i, cv.nest))].push_back(i);
        int slot = 0;
        for (const auto& [code, ls] : of_level) {
          ++slot;
          const std::string lw = where + " level " + std::to_string(code);
          if (next >= lines.size() || lines[next].size() != 6 || lines[next][4] != "y-bar=") {
            t.missing(lw);
            continue;
          }
          const auto& w = lines[next++];
          std::vector<double> x, y;
          for (std::size_t i : ls) {
            x.push_back(value(i, cv.column));
            y.push_back(obs[i].raw);
          }
          t.check(printed(w[0]).value == slot && printed(w[1]).value == static_cast<double>(code), lw + " number and code",
                  printed(w[1]), static_cast<double>(code));
          t.check(printed(w[2]).value == static_cast<double>(ls.size()), lw + " count", printed(w[2]), static_cast<double>(ls.size()));
          t.check(lw + " mean", printed(w[3]), stats_of(x).mean);
          t.check(lw + " y-bar", printed(w[5]), stats_of(y).mean);
        }
      }
    }
  }
  // The control variable of each listed trait.
  if (!d.control.empty()) {
    std::size_t at = find("Control", "variable(s)");
    for (int k : listed) {
      if (listed.size() > 1) at = find("Trait", "no", at);
      at = find("nrec", "mean", at);
      const std::string where = "trait " + std::to_string(k) + " control variable";
      if (at + 1 >= lines.size()) {
        t.missing(where);
        break;
      }
      check_row(t, where, lines[++at], stats_of(column_of(k, d.control)));
    }
  }
  // The numbers of levels of the fixed effects of each listed trait.
  if (!d.fixed.empty()) {
    std::size_t at = lines.size();
    for (std::size_t k = 0; k < lines.size(); ++k)
      if (lines[k].size() == 2 && lines[k][0] == "Fixed" && lines[k][1] == "effects") at = k;
    std::size_t next = at + 1;
    for (int k : listed) {
      ++next;  // the trait's header
      for (const FixedTerm& f : d.fixed) {
        if (!d.fitted_for(f.traits, k)) continue;
        const std::string name = f.b.empty() ? f.a : f.a + "*" + f.b;
        const std::string where = "trait " + std::to_string(k) + " fixed effect " + name + " levels";
        if (next >= lines.size() || lines[next].size() != 3 || unquoted(lines[next][1]) != name) {
          t.missing(where);
          break;
        }
        std::set<std::pair<double, double>> codes;
        for (std::size_t i : records[static_cast<std::size_t>(k)]) codes.insert({value(i, f.a), f.b.empty() ? 0.0 : value(i, f.b)});
        const Printed p = printed(lines[next++][2]);
        t.check(p.value == static_cast<double>(codes.size()), where, p, static_cast<double>(codes.size()));
      }
    }
  }
  // The numbers of levels of the random effects (one line for the pair of
  // a joint matrix) whose levels are those of the data: effects without
  // relationships, a permanent environment carried with the residual (the
  // subjects), the groups of an explicit group effect, a user's inverse
  // (its codes). Those of a pedigree are the animals the run keeps.
  if (!d.randoms.empty()) {
    std::size_t at = find("Random", "effects");
    std::set<int> second;
    for (const auto& m : d.matrices)
      if (m.effects.size() > 1) second.insert(m.effects[1]);
    std::size_t next = at + 1;
    for (std::size_t r = 0; r < d.randoms.size(); ++r) {
      if (second.count(static_cast<int>(r))) continue;
      const RandomTerm& rt = d.randoms[r];
      const std::string where = "random effect " + rt.column + " levels";
      if (next >= lines.size() || lines[next].size() < 3) {
        t.missing(where);
        break;
      }
      const Printed p = printed(lines[next++][2]);
      double want = -1;
      if (rt.structure == Structure::identity || rt.structure == Structure::peq) {
        std::set<double> codes;
        const std::string col = rt.structure == Structure::peq && !d.subject.empty() ? d.subject : rt.column;
        for (std::size_t i = 0; i < obs.size(); ++i) codes.insert(value(i, col));
        want = static_cast<double>(codes.size());
      } else if (rt.structure == Structure::groups) {
        want = d.ngroups;
      } else if (rt.structure == Structure::user) {
        want = static_cast<double>(d.user_codes.size());
      }
      if (want >= 0) t.check(p.value == want, where, p, want);
    }
  }
  t.report(diffs);
}

}  // namespace tarsil::testing::reference
