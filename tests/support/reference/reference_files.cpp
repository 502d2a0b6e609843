#include "reference/reference_files.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>

#include "linalg/blas_lapack.h"

namespace tarsil::testing::reference {

namespace {

std::string number(double v) {
  if (v == std::floor(v) && std::abs(v) < 1e15) return std::to_string(static_cast<long long>(v));
  char b[40];
  std::snprintf(b, sizeof b, "%.10g", v);
  return b;
}

std::string traits_list(const Description& d, const std::vector<int>& traits) {
  if (d.traits_on_one_line || d.ntraits == 1) return "";
  std::vector<int> t = traits;
  if (t.empty())
    for (int k = 1; k <= d.ntraits; ++k) t.push_back(k);
  std::ostringstream s;
  for (int k : t) s << ' ' << k;
  return s.str();
}

bool is_trait_column(const Description& d, const std::string& c) {
  return std::find(d.trait_columns.begin(), d.trait_columns.end(), c) != d.trait_columns.end();
}

// The columns a data line of the trait-number layout holds for trait t:
// every column that is no trait column, then the trait's own.
std::vector<int> record_type(const Description& d, int t) {
  std::vector<int> cols;
  for (std::size_t c = 0; c < d.columns.size(); ++c)
    if (!is_trait_column(d, d.columns[c].name)) cols.push_back(static_cast<int>(c));
  cols.push_back(d.column(d.trait_columns.at(static_cast<std::size_t>(t - 1))));
  return cols;
}

// The number of levels a classification column needs.
std::map<std::string, int> level_bounds(const Description& d) {
  std::set<std::string> classes;
  for (const auto& f : d.fixed) {
    classes.insert(f.a);
    if (!f.b.empty()) classes.insert(f.b);
  }
  for (const auto& c : d.covariables)
    if (!c.nest.empty()) classes.insert(c.nest);
  for (const auto& r : d.randoms)
    if (r.structure == Structure::identity || r.structure == Structure::user || r.structure == Structure::peq)
      if (d.column(r.column) >= 0 && r.column != d.group_effect) classes.insert(r.column);
  if (!d.control.empty()) classes.insert(d.control);
  if (!d.time.empty()) classes.insert(d.time);
  std::map<std::string, int> bound;
  for (const auto& c : classes) {
    std::set<double> v;
    for (const auto& l : d.lines) v.insert(d.value(l, c));
    bound[c] = static_cast<int>(v.size());
    const int given = d.columns.at(static_cast<std::size_t>(d.column(c))).levels;
    bound[c] = std::max(bound[c], given);
  }
  return bound;
}

void write_text(const std::filesystem::path& p, const std::string& text) {
  std::ofstream f(p, std::ios::binary);
  f << text;
}

}  // namespace

std::string matrix_name(const Description& d, int m) {
  std::string s;
  for (int e : d.matrices.at(static_cast<std::size_t>(m)).effects) {
    if (!s.empty()) s += "+";
    s += effect_name(d, e);
  }
  return s;
}

std::string effect_name(const Description& d, int term) {
  const RandomTerm& r = d.randoms.at(static_cast<std::size_t>(term));
  return r.structure == Structure::groups ? d.group_effect : r.column;
}

std::string data_file(const Description& d) {
  std::ostringstream out;
  for (const auto& l : d.lines) {
    if (d.traits_on_one_line) {
      for (std::size_t c = 0; c < l.values.size(); ++c) out << (c ? " " : "") << number(l.values[c]);
    } else {
      out << l.trait;
      for (int c : record_type(d, l.trait)) out << " " << number(l.values.at(static_cast<std::size_t>(c)));
    }
    out << "\n";
  }
  return out.str();
}

std::string pedigree_file(const Description& d) {
  std::ostringstream out;
  bool with_sex = false;
  for (const auto& r : d.randoms)
    if (r.structure == Structure::xlinked) with_sex = true;
  for (const auto& p : d.pedigree) {
    out << p.id << " " << p.sire << " " << p.dam;
    if (with_sex) out << " " << p.sex;
    if (d.ngroups > 0) {
      out << " 1";
      for (int g = 0; g < d.ngroups; ++g) out << " " << number(p.groups.at(static_cast<std::size_t>(g)));
    }
    out << "\n";
  }
  return out.str();
}

std::string parameter_file(const Description& d, const std::vector<std::string>& extra_special) {
  std::ostringstream s;
  const auto bounds = level_bounds(d);
  s << "COMMENT " << d.title << "\n";
  s << "DATA d.dat\n";
  auto column_line = [&](const std::string& name) {
    s << name;
    auto it = bounds.find(name);
    if (it != bounds.end()) s << " " << it->second;
    s << "\n";
  };
  if (d.traits_on_one_line) {
    for (const auto& c : d.columns) column_line(c.name);
  } else {
    for (int t = 1; t <= d.ntraits; ++t) {
      s << "TR" << t << " trait\n";
      for (int c : record_type(d, t)) column_line(d.columns[static_cast<std::size_t>(c)].name);
    }
  }
  s << "END\n";
  bool with_sex = false, with_nrm = false;
  for (const auto& r : d.randoms) {
    if (r.structure == Structure::xlinked) with_sex = true;
    if (r.structure == Structure::nrm || r.structure == Structure::xlinked) with_nrm = true;
  }
  if (with_nrm) {
    s << "PEDS p.ped";
    if (d.pedigree_kind == PedigreeKind::sire) s << " SIRE";
    if (with_sex) s << " +SEX";
    if (d.ngroups > 0) s << " +GGRP " << d.ngroups;
    s << "\n";
  }
  const std::string pc = d.reduced_rank ? " PC" : "";
  if (d.random_regression)
    s << (d.ntraits == 1 ? "ANALYSIS RR" + pc + "\n" : "ANALYSIS MRR" + pc + " " + std::to_string(d.ntraits) + "\n");
  else if (d.ntraits == 1 && !d.reduced_rank)
    s << "ANALYSIS UNI\n";
  else
    s << "ANALYSIS MUV" << pc << " " << d.ntraits << "\n";
  s << (d.traits_on_one_line && d.ntraits > 1 ? "MODEL EQ\n" : "MODEL\n");
  for (const auto& f : d.fixed) s << "FIX " << f.a << (f.b.empty() ? "" : "*" + f.b) << traits_list(d, f.traits) << "\n";
  for (const auto& c : d.covariables) s << "COV " << c.name() << traits_list(d, c.traits) << "\n";
  for (std::size_t k = 0; k < d.randoms.size(); ++k) {
    const RandomTerm& r = d.randoms[k];
    s << "RAN " << effect_name(d, static_cast<int>(k));
    if (r.rr_order > 0) s << "(" << r.rr_order << "," << (r.basis == Basis::one ? "ONE" : r.basis == Basis::pol ? "POL" : "LEG") << ")";
    s << " " << r.option() << traits_list(d, r.traits) << "\n";
  }
  if (!d.control.empty()) s << "RRC " << d.control << "\n";
  if (!d.subject.empty()) s << "SUBJ " << d.subject << "\n";
  for (int t = 1; t <= d.ntraits; ++t) {
    s << "TRAIT " << d.trait_columns[static_cast<std::size_t>(t - 1)];
    if (d.ntraits > 1) s << " " << t;
    s << " " << d.missing[static_cast<std::size_t>(t - 1)] << "\n";
  }
  s << "END MODEL\n";
  auto values = [&](const Dense& m, bool diagonal) {
    for (int i = 0; i < m.rows; ++i) {
      if (diagonal) {
        s << (i ? " " : "") << number(m(i, i));
        continue;
      }
      for (int j = i; j < m.rows; ++j) s << (j > i ? " " : "") << number(m(i, j));
      s << "\n";
    }
    if (diagonal) s << "\n";
  };
  for (std::size_t m = 0; m < d.matrices.size(); ++m) {
    const CovarianceMatrix& cm = d.matrices[m];
    s << "VAR " << matrix_name(d, static_cast<int>(m)) << " " << cm.order();
    if (d.reduced_rank) s << " " << (cm.rank > 0 ? cm.rank : cm.order());
    if (cm.diagonal) s << " DIA";
    s << "\n";
    values(cm.value, cm.diagonal);
  }
  if (d.random_regression) {
    if (d.residual.size() == 1) {
      s << "VAR residual HOM\n";
      values(d.residual[0].value, false);
    } else {
      s << "VAR residual HET " << d.residual.size() << "\n";
      for (const auto& rc : d.residual) {
        s << number(rc.low) << " " << number(rc.high);
        for (double x : upper_of(rc.value)) s << " " << number(x);
        s << "\n";
      }
    }
  } else {
    s << "VAR residual " << d.ntraits << "\n";
    values(d.residual[0].value, false);
  }
  if (!d.zeroout.empty()) {
    s << "ZEROOUT\n";
    for (const auto& z : d.zeroout) {
      s << z.effect << " " << z.code;
      if (d.ntraits > 1) s << " " << z.trait;
      s << "\n";
    }
    s << "END\n";
  }
  std::vector<std::string> held;
  for (std::size_t m = 0; m < d.matrices.size(); ++m)
    if (d.matrices[m].held) held.push_back(matrix_name(d, static_cast<int>(m)));
  if (!d.residual.empty() && d.residual[0].held) held.push_back("residual");
  if (!held.empty()) {
    s << "FIXVAR\n";
    for (const auto& h : held) s << h << " ALL\n";
    s << "END\n";
  }
  if (!d.pseudofix.empty()) {
    std::string animal;
    for (const auto& r : d.randoms)
      if (r.structure == Structure::nrm) {
        animal = r.column;
        break;
      }
    s << "PSEUDOFIX\n";
    for (long g : d.pseudofix) s << animal << " " << g << "\n";
    s << "END\n";
  }
  std::vector<std::string> special = extra_special;
  if (!d.weight.empty()) special.push_back("WEIGHT " + d.weight + " RESIDUAL");
  if (!d.time.empty()) special.push_back("RPTCOV TSELECT " + d.time);
  if (!d.group_effect.empty())
    special.push_back("GENGROUPS " + d.group_effect + " " + std::to_string(d.ngroups) + " " + number(d.group_scale));
  if (d.rrcrpt0) special.push_back("RRCRPT0");
  if (!d.random_regression) {
    // Repeated records: the subjects with several records.
    std::string subject;
    for (const auto& r : d.randoms)
      if (r.structure == Structure::nrm) {
        subject = r.column;
        break;
      }
    if (!subject.empty()) {
      std::map<std::pair<int, long>, int> count;
      for (const auto& l : d.lines) ++count[{l.trait, static_cast<long>(d.value(l, subject))}];
      bool repeated = false;
      for (const auto& [k, c] : count) repeated = repeated || c > 1;
      if (repeated && d.ntraits == 1) special.push_back("REPEAT");
    }
  }
  if (!special.empty()) {
    s << "SPECIAL\n";
    for (const auto& l : special) s << l << "\n";
    s << "END\n";
  }
  return s.str();
}

void write_case(const Description& d, const std::filesystem::path& dir, const std::vector<std::string>& extra_special) {
  write_text(dir / "m.par", parameter_file(d, extra_special));
  write_text(dir / "d.dat", data_file(d));
  if (!d.pedigree.empty()) write_text(dir / "p.ped", pedigree_file(d));
  for (std::size_t k = 0; k < d.randoms.size(); ++k) {
    if (d.randoms[k].structure != Structure::user) continue;
    // The inverse of the user's matrix, lower triangle by columns, and the
    // log determinant of the matrix itself.
    int n = d.user_matrix.rows, info = 0;
    std::vector<double> a = d.user_matrix.a;
    dpotrf_("L", &n, a.data(), &n, &info, 1);
    double logdet = 0.0;
    for (int i = 0; i < n; ++i) logdet += 2.0 * std::log(a[static_cast<std::size_t>(i) * n + i]);
    dpotri_("L", &n, a.data(), &n, &info, 1);
    std::ostringstream gin, codes;
    char b[80];
    std::snprintf(b, sizeof b, "%.17g\n", logdet);
    gin << b;
    for (int j = 0; j < n; ++j)
      for (int i = j; i < n; ++i) {
        const double x = a[static_cast<std::size_t>(j) * n + i];
        if (x == 0.0) continue;
        std::snprintf(b, sizeof b, "%d %d %.17g\n", j + 1, i + 1, x);
        gin << b;
      }
    for (int i = 0; i < n; ++i) codes << i + 1 << " " << d.user_codes.at(static_cast<std::size_t>(i)) << "\n";
    write_text(dir / (d.randoms[k].column + ".gin"), gin.str());
    write_text(dir / (d.randoms[k].column + ".codes"), codes.str());
  }
}

// ---------------------------------------------------------------------------
// Readers.

Printed printed(const std::string& word) {
  Printed p;
  std::size_t used = 0;
  try {
    p.value = std::stod(word, &used);
  } catch (...) {
    return p;
  }
  if (used != word.size()) return p;
  p.ok = true;
  // Half a unit of the last digit of the mantissa, times the exponent.
  std::string mant = word;
  int exponent = 0;
  const auto e = word.find_first_of("eEdD");
  if (e != std::string::npos) {
    mant = word.substr(0, e);
    exponent = std::stoi(word.substr(e + 1));
  }
  const auto dot = mant.find('.');
  const int decimals = dot == std::string::npos ? 0 : static_cast<int>(mant.size() - dot - 1);
  p.half_unit = 0.5 * std::pow(10.0, exponent - decimals);
  return p;
}

bool agrees(const Printed& p, double value, double relative) {
  return p.ok && std::abs(p.value - value) <= relative * std::abs(value) + p.half_unit * (1.0 + 1e-9);
}

namespace {
std::vector<std::string> words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> w;
  for (std::string x; in >> x;) w.push_back(x);
  return w;
}
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> l;
  std::istringstream in(text);
  for (std::string x; std::getline(in, x);) l.push_back(x);
  return l;
}
}  // namespace

BestPoint read_best_point(const std::string& text) {
  BestPoint b;
  const auto ls = lines_of(text);
  if (ls.empty()) return b;
  const auto head = words(ls[0]);
  if (head.empty()) return b;
  b.logl = printed(head[0]);
  for (std::size_t i = 1; i < ls.size(); ++i) {
    std::vector<double> m;
    for (const auto& w : words(ls[i])) m.push_back(std::stod(w));
    if (!m.empty()) b.matrices.push_back(m);
  }
  b.ok = b.logl.ok;
  return b;
}

std::vector<FixedLine> read_fixed_solutions(const std::string& text) {
  std::vector<FixedLine> out;
  int trait = 0;
  bool covariables = false, with_se = false;
  for (const auto& line : lines_of(text)) {
    const auto w = words(line);
    if (w.empty()) continue;
    if (line.find("for trait no.") != std::string::npos) {
      covariables = line.find("Covariables") != std::string::npos;
      const auto at = line.find("trait no.");
      trait = std::stoi(line.substr(at + 9));
      continue;
    }
    if (w[0] == "Effect" || w[0] == "Covariable") {
      with_se = line.find("S.Error") != std::string::npos || line.find("St.Err") != std::string::npos;
      continue;
    }
    if (trait == 0) continue;
    // Lines that begin with the effect's number.
    if (!std::all_of(w[0].begin(), w[0].end(), ::isdigit)) continue;
    FixedLine f;
    f.trait = trait;
    if (covariables) {
      // number, term, [nesting level,] coefficient, solution, [s.e.]
      if (w.size() < 4) continue;
      f.effect = w[1];
      const std::size_t rest = w.size() - 2;
      const std::size_t values = with_se ? 2 : 1;
      if (rest < 1 + values) continue;
      if (rest == 2 + values) {
        f.nest = w[2];
        f.code = w[3];
      } else {
        f.code = w[2];
      }
      f.solution = printed(w[w.size() - values]);
      if (with_se) {
        f.se = printed(w.back());
        f.has_se = true;
      }
      out.push_back(f);
      continue;
    }
    // number, name, code, level, solution, [s.e.,] SolSum=0, records, mean [**]
    if (w.size() < 8) continue;  // the line of the mean of the solutions
    f.effect = w[1];
    f.code = w[2];
    f.level = w[3];
    f.solution = printed(w[4]);
    if (with_se) {
      f.se = printed(w[5]);
      f.has_se = true;
    }
    // The mark stands in its own columns right after the raw mean, which
    // fills its field when it is printed with an exponent.
    const std::string& last = w.back();
    f.zero = last.size() >= 2 && last.compare(last.size() - 2, 2, "**") == 0;
    out.push_back(f);
  }
  return out;
}

std::vector<RandomLine> read_random_solutions(const std::string& text) {
  std::vector<RandomLine> out;
  bool with_se = false, with_inbr = false;
  for (const auto& line : lines_of(text)) {
    const auto w = words(line);
    if (w.empty()) continue;
    if (w[0] == "Run") {
      with_se = line.find("St.Error") != std::string::npos;
      with_inbr = line.find("Inbr") != std::string::npos;
      continue;
    }
    if (w.size() < 4) continue;
    RandomLine r;
    r.code = std::stol(w[1]);
    r.row = std::stoi(w[2]);
    r.solution = printed(w[3]);
    std::size_t at = 4;
    if (with_se && w.size() > at + 1) {
      r.se = printed(w[at]);
      if (w[at + 1] == "fix") {
        r.fixed_level = true;
      } else {
        r.accuracy = printed(w[at + 1]);
      }
      r.has_se = true;
      at += 2;
    }
    for (std::size_t k = at; k < w.size(); ++k)
      if (w[k] == "fix") r.fixed_level = true;
    if (with_inbr && w.size() > at && printed(w[at]).ok) {
      r.inbreeding = printed(w[at]);
      r.has_inbreeding = true;
    }
    out.push_back(r);
  }
  return out;
}

std::vector<ResidualLine> read_residuals(const std::string& text) {
  std::vector<ResidualLine> out;
  for (const auto& line : lines_of(text)) {
    const auto w = words(line);
    if (w.size() < 3 || !printed(w[0]).ok) continue;
    out.push_back({printed(w[0]), printed(w[1]), printed(w[2])});
  }
  return out;
}

}  // namespace tarsil::testing::reference
