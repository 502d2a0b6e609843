/*
 * Writes the input files of a run from a Description and reads the texts of its output files back
 * into structures. write_case puts the inputs in a directory: the parameter file, the data and,
 * where the description has them, the pedigree and side files, with names and column orders that
 * must match between the files. The readers take the text itself, not a path, and go through it by
 * lines and words, a heading setting how the lines after it are read. Numbers to be compared pass
 * through printed(), which keeps the rounding of the last printed digit, so that agrees() can
 * allow for it. No state is kept between calls.
 */
#include "reference/reference_files.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>

#include "reference/reference_lapack.h"

namespace tarsil::testing::reference {

namespace {

// Whole values go out without a decimal point (3.0 as "3"), others with ten significant digits
// (1/3 as "0.3333333333"). The limit of 1e15 keeps the cast within the range of long long; larger
// whole values and infinities take the second form.
std::string number(double v) {
  if (v == std::floor(v) && std::abs(v) < 1e15) return std::to_string(static_cast<long long>(v));
  char b[40];
  std::snprintf(b, sizeof b, "%.10g", v);
  return b;
}

// Each number brings its own leading blank, so callers append the result directly. An empty list
// of traits stands for all of them: with three traits it gives " 1 2 3".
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
  // Traits count from 1, and at() throws for a number outside the list. data_file and
  // parameter_file both take their column order from here, which keeps the data lines in step with
  // the columns declared for them.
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
  // Of the random effects, those with these three structures get a bound, and then only when they
  // name a column of the data: without that test the at() further down would throw for an index
  // below zero.
  for (const auto& r : d.randoms)
    if (r.structure == Structure::identity || r.structure == Structure::user || r.structure == Structure::peq)
      if (d.column(r.column) >= 0 && r.column != d.group_effect) classes.insert(r.column);
  if (!d.control.empty()) classes.insert(d.control);
  if (!d.time.empty()) classes.insert(d.time);
  std::map<std::string, int> bound;
  for (const auto& c : classes) {
    std::set<double> v;
    for (const auto& l : d.lines) v.insert(d.value(l, c));
    // The bound is the larger of the distinct values found in the data and the levels given with
    // the column: 4 distinct values with 10 levels given make 10, with none given they make 4.
    bound[c] = static_cast<int>(v.size());
    const int given = d.columns.at(static_cast<std::size_t>(d.column(c))).levels;
    bound[c] = std::max(bound[c], given);
  }
  return bound;
}

// Binary mode keeps "\n" as the line end on every platform.
void write_text(const std::filesystem::path& p, const std::string& text) {
  std::ofstream f(p, std::ios::binary);
  f << text;
}

}  // namespace

// Effects that share a matrix are joined by a plus, "a" and "m" giving "a+m". The VAR and FIXVAR
// lines both use this name, so they refer to the same matrix.
std::string matrix_name(const Description& d, int m) {
  std::string s;
  for (int e : d.matrices.at(static_cast<std::size_t>(m)).effects) {
    if (!s.empty()) s += "+";
    s += effect_name(d, e);
  }
  return s;
}

// A term of genetic groups goes by the name of the group effect, not by a column.
std::string effect_name(const Description& d, int term) {
  const RandomTerm& r = d.randoms.at(static_cast<std::size_t>(term));
  return r.structure == Structure::groups ? d.group_effect : r.column;
}

std::string data_file(const Description& d) {
  std::ostringstream out;
  for (const auto& l : d.lines) {
    // With the traits on one line a record is written with all its columns as they stand.
    // Otherwise the trait number comes first, followed by the columns record_type gives for that
    // trait, so columns of other traits are left out.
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
  // The optional columns follow the dam in a fixed order: granddam, sex, groups. The PEDS line of
  // parameter_file announces sex and groups under the same conditions, so a change here needs one
  // there.
  bool with_sex = false;
  for (const auto& r : d.randoms)
    if (r.structure == Structure::xlinked) with_sex = true;
  for (const auto& p : d.pedigree) {
    out << p.id << " " << p.sire << " " << p.dam;
    if (d.granddams) out << " " << p.granddam;
    if (with_sex) out << " " << p.sex;
    if (d.ngroups > 0) {
      // After the constant 1 comes one value for each group; at() throws when the pedigree entry
      // holds fewer than ngroups of them.
      out << " 1";
      for (int g = 0; g < d.ngroups; ++g) out << " " << number(p.groups.at(static_cast<std::size_t>(g)));
    }
    out << "\n";
  }
  return out.str();
}

// The sections are written in a fixed order: columns, pedigree, analysis, model, starting values,
// and then the optional blocks, each closed by its own END. The file names in it are relative and
// are those write_case uses.
std::string parameter_file(const Description& d, const std::vector<std::string>& extra_special) {
  std::ostringstream s;
  const auto bounds = level_bounds(d);
  s << "COMMENT " << d.title << "\n";
  s << "DATA d.dat\n";
  // A column found in the bounds is followed by its number of levels; any other column stands by
  // its name alone.
  auto column_line = [&](const std::string& name) {
    s << name;
    auto it = bounds.find(name);
    if (it != bounds.end()) s << " " << it->second;
    s << "\n";
  };
  if (d.traits_on_one_line) {
    for (const auto& c : d.columns) column_line(c.name);
  } else {
    // Each trait declares its own list of columns, in the order in which data_file writes the
    // lines of that trait. Columns shared by the traits are therefore repeated under each.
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
  // The pedigree is named only when a random effect needs relationships, that is with structure
  // nrm or xlinked.
  if (with_nrm) {
    s << "PEDS p.ped";
    if (d.pedigree_kind == PedigreeKind::sire) s << (d.granddams ? " SIRE+MGD" : " SIRE");
    if (with_sex) s << " +SEX";
    if (d.ngroups > 0) s << " +GGRP " << d.ngroups;
    s << "\n";
  }
  const std::string pc = d.reduced_rank ? " PC" : "";
  // UNI is kept for one trait at full rank. One trait at reduced rank is written as a multivariate
  // analysis of order 1, "ANALYSIS MUV PC 1"; random regressions have their own pair of names, RR
  // and MRR.
  if (d.random_regression)
    s << (d.ntraits == 1 ? "ANALYSIS RR" + pc + "\n" : "ANALYSIS MRR" + pc + " " + std::to_string(d.ntraits) + "\n");
  else if (d.ntraits == 1 && !d.reduced_rank)
    s << "ANALYSIS UNI\n";
  else
    s << "ANALYSIS MUV" << pc << " " << d.ntraits << "\n";
  // In the EQ form the effects carry no trait numbers: traits_list returns nothing for that
  // layout.
  s << (d.traits_on_one_line && d.ntraits > 1 ? "MODEL EQ\n" : "MODEL\n");
  for (const auto& f : d.fixed) s << "FIX " << f.a << (f.b.empty() ? "" : "*" + f.b) << traits_list(d, f.traits) << "\n";
  for (const auto& c : d.covariables) s << "COV " << c.name() << traits_list(d, c.traits) << "\n";
  for (std::size_t k = 0; k < d.randoms.size(); ++k) {
    const RandomTerm& r = d.randoms[k];
    s << "RAN " << effect_name(d, static_cast<int>(k));
    // The number of coefficients and the basis are added for random regressions alone; a basis
    // other than the three tested is written as LEG.
    if (r.rr_order > 0)
      s << "(" << r.rr_order << ","
        << (r.basis == Basis::one ? "ONE" : r.basis == Basis::pol ? "POL" : r.basis == Basis::table ? "USR" : "LEG") << ")";
    s << " " << r.option() << traits_list(d, r.traits) << "\n";
  }
  if (!d.control.empty()) s << "RRC " << d.control << "\n";
  if (!d.subject.empty()) s << "SUBJ " << d.subject << "\n";
  // trait_columns and missing are indexed by trait without a check, so both must hold an entry for
  // each trait. The trait number is left out when there is just one.
  for (int t = 1; t <= d.ntraits; ++t) {
    s << "TRAIT " << d.trait_columns[static_cast<std::size_t>(t - 1)];
    if (d.ntraits > 1) s << " " << t;
    s << " " << d.missing[static_cast<std::size_t>(t - 1)] << "\n";
  }
  s << "END MODEL\n";
  // The values of a matrix, a row of the upper triangle to a line (the
  // diagonal of a diagonal matrix on one), each line of the parameter file
  // within its 90 columns: a row that would pass them goes on on the next.
  auto values = [&](const Dense& m, bool diagonal) {
    std::size_t width = 0;
    auto put = [&](const std::string& x) {
      // The width counts the blank before the value: at 83 characters a value of 6 still fits (83
      // + 1 + 6 = 90), at 85 it starts a new line. The first value of a line is never moved, so no
      // empty line arises.
      if (width > 0 && width + 1 + x.size() > 90) {
        s << "\n";
        width = 0;
      }
      s << (width > 0 ? " " : "") << x;
      width += (width > 0 ? 1 : 0) + x.size();
    };
    auto end_line = [&] {
      s << "\n";
      width = 0;
    };
    for (int i = 0; i < m.rows; ++i) {
      // The variances of a diagonal matrix run on across the rows, which is why the line is ended
      // after the loop in this case and inside it in the other.
      if (diagonal) {
        put(number(m(i, i)));
        continue;
      }
      for (int j = i; j < m.rows; ++j) put(number(m(i, j)));
      end_line();
    }
    if (diagonal) end_line();
  };
  for (std::size_t m = 0; m < d.matrices.size(); ++m) {
    const CovarianceMatrix& cm = d.matrices[m];
    s << "VAR " << matrix_name(d, static_cast<int>(m)) << " " << cm.order();
    // A rank of 0 stands for full rank: at order 4 the line ends in "4 4" without a rank and in "4
    // 2" at rank 2.
    if (d.reduced_rank) s << " " << (cm.rank > 0 ? cm.rank : cm.order());
    if (cm.diagonal) s << " DIA";
    s << "\n";
    values(cm.value, cm.diagonal);
  }
  // (Under MECOVS0 the classes are written whole, their covariances 0.)
  const bool diagonal_residual = d.residual.size() == 1 && d.residual[0].diagonal && !d.mecovs0;
  if (d.random_regression) {
    // At least one residual class must be present, since both branches read the first one.
    if (d.residual.size() == 1) {
      s << "VAR residual HOM" << (diagonal_residual ? " DIA" : "") << "\n";
      values(d.residual[0].value, diagonal_residual);
    } else {
      // (Classes given diagonal, DIA: each line its range and variances.)
      // By a file of classes (IND) each line its values alone.
      const bool diagonal_classes = d.residual[0].diagonal && !d.mecovs0;
      // With a file of classes the ranges of the control variable are left out here, as write_case
      // writes the class of each value to MEVariances, the name given on this line.
      const bool by_file = !d.residual_class_of.empty();
      s << "VAR residual " << (by_file ? "IND " : "HET ") << d.residual.size() << (by_file ? " MEVariances" : "")
        << (diagonal_classes ? " DIA" : "") << "\n";
      // One line to a class: the range 1 to 5 with a single variance of 2.5 gives "1 5 2.5", and
      // by file just "2.5". Whether the classes are diagonal is read from the first and applied to
      // all. These lines are not broken at 90 columns as those of values() are.
      for (const auto& rc : d.residual) {
        std::vector<double> items;
        if (!by_file) items = {rc.low, rc.high};
        if (diagonal_classes)
          for (int i = 0; i < rc.value.rows; ++i) items.push_back(rc.value(i, i));
        else
          for (double x : upper_of(rc.value)) items.push_back(x);
        for (std::size_t k = 0; k < items.size(); ++k) s << (k ? " " : "") << number(items[k]);
        s << "\n";
      }
    }
  } else {
    // Without random regressions the first residual class alone is written, with the number of
    // traits as its order.
    s << "VAR residual " << d.ntraits << (diagonal_residual ? " DIA" : "") << "\n";
    values(d.residual[0].value, diagonal_residual);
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
  // A matrix is held as a whole, hence ALL. For the residual the first class decides for all
  // classes.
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
    // The codes are listed under the first random effect with a pedigree structure nrm, so a
    // description with pseudofix needs such an effect to give the lines a name.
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
  // The caller's lines come first and those derived from the description after them; the block is
  // left out when there are neither.
  std::vector<std::string> special = extra_special;
  if (!d.weight.empty()) special.push_back("WEIGHT " + d.weight + (d.weight_on_design ? " DESIGN" : " RESIDUAL"));
  if (!d.time.empty()) special.push_back("RPTCOV TSELECT " + d.time);
  if (!d.group_effect.empty())
    special.push_back("GENGROUPS " + d.group_effect + " " + std::to_string(d.ngroups) + " " + number(d.group_scale));
  if (d.rrcrpt0) special.push_back("RRCRPT0");
  if (d.mecovs0) special.push_back("MECOVS0");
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
      // Records are counted by trait and subject, so the lines of one animal for different traits
      // do not count as repeats. Animal 12 with two lines of the same trait counts 2, which with a
      // single trait asks for REPEAT. Random regressions skip this whole step.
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

// The file of a user's functions: the row of the table at each value, in
// ascending order.
void write_table(const std::filesystem::path& p, const std::map<double, std::vector<double>>& table) {
  std::ostringstream out;
  char b[40];
  // Just the row of functions is written, not the value it belongs to: the rows are matched by
  // their order, which the map keeps ascending by value.
  for (const auto& [x, row] : table) {
    for (std::size_t k = 0; k < row.size(); ++k) {
      // Seventeen significant digits let a double be read back exactly; the ten of number() would
      // add a rounding of their own to the functions.
      std::snprintf(b, sizeof b, "%.17g", row[k]);
      out << (k ? " " : "") << b;
    }
    out << "\n";
  }
  write_text(p, out.str());
}

// The directory must exist already, since opening a file does not create one. d.dat and p.ped are
// the names the parameter file refers to.
void write_case(const Description& d, const std::filesystem::path& dir, const std::vector<std::string>& extra_special) {
  write_text(dir / "m.par", parameter_file(d, extra_special));
  write_text(dir / "d.dat", data_file(d));
  if (!d.pedigree.empty()) write_text(dir / "p.ped", pedigree_file(d));
  if (!d.residual_class_of.empty()) {
    // The class of each value of the control variable, ascending.
    std::ostringstream classes;
    // Class indices start at 0 in the description and are written from 1.
    for (const auto& [value, c] : d.residual_class_of) classes << value << " " << c + 1 << "\n";
    write_text(dir / "MEVariances", classes.str());
  }
  // The name holds the column and the order: column "age" with order 3 is written to
  // "age_USR3.baf".
  for (const CovariableTerm& c : d.covariables)
    if (c.basis == Basis::table) write_table(dir / (c.column + "_USR" + std::to_string(c.order) + ".baf"), c.table);
  // These files are named by the control variable and the order, not by the effect. Two random
  // effects of the same order thus share a file, the later one overwriting the earlier, and must
  // have the same table.
  for (const RandomTerm& r : d.randoms)
    if (r.basis == Basis::table && r.rr_order > 0) write_table(dir / (d.control + "_USR" + std::to_string(r.rr_order) + ".baf"), r.table);
  for (std::size_t k = 0; k < d.randoms.size(); ++k) {
    if (d.randoms[k].structure != Structure::user) continue;
    // The inverse of the user's matrix, lower triangle by columns, and the
    // log determinant of the matrix itself.
    int n = d.user_matrix.rows, info = 0;
    // LAPACK works in place, so the factor and then the inverse replace this copy while the
    // description stays as it is. The matrix must be positive definite for the factor to exist.
    std::vector<double> a = d.user_matrix.a;
    dpotrf_("L", &n, a.data(), &n, &info, 1);
    double logdet = 0.0;
    // The log determinant is twice the sum of the logs of the factor's diagonal. For a diagonal
    // matrix of 4 and 9 the factor has 2 and 3, giving 2 log 2 + 2 log 3 = log 36. It must be
    // taken before the next call, which overwrites the factor with the inverse.
    for (int i = 0; i < n; ++i) logdet += 2.0 * std::log(a[static_cast<std::size_t>(i) * n + i]);
    dpotri_("L", &n, a.data(), &n, &info, 1);
    std::ostringstream gin, codes;
    char b[80];
    std::snprintf(b, sizeof b, "%.17g\n", logdet);
    gin << b;
    // Called with "L", LAPACK fills the lower triangle alone, so the loop starts at the diagonal.
    // Each line gives the column first and then the row: the element in row 3 of column 1 goes out
    // as "1 3" and its value. Zeros are left out.
    for (int j = 0; j < n; ++j)
      for (int i = j; i < n; ++i) {
        const double x = a[static_cast<std::size_t>(j) * n + i];
        if (x == 0.0) continue;
        std::snprintf(b, sizeof b, "%d %d %.17g\n", j + 1, i + 1, x);
        gin << b;
      }
    // Links the running numbers used in the .gin file to the user's codes; at() throws if there
    // are fewer codes than rows.
    for (int i = 0; i < n; ++i) codes << i + 1 << " " << d.user_codes.at(static_cast<std::size_t>(i)) << "\n";
    write_text(dir / (d.randoms[k].column + ".gin"), gin.str());
    write_text(dir / (d.randoms[k].column + ".codes"), codes.str());
  }
}

// ---------------------------------------------------------------------------
// Readers.

Printed printed(const std::string& word) {
  // A word counts as a number when the whole of it converts. Otherwise ok is left unset and no
  // exception leaves the function, so the readers also use it to test what kind of word or line
  // they have.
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
  // For "1.234E+02" there are 3 decimals and an exponent of 2, so half a unit is 0.5 * 10^(2-3) =
  // 0.05, around the value 123.4. A whole number such as "15" gives 0.5.
  p.half_unit = 0.5 * std::pow(10.0, exponent - decimals);
  return p;
}

bool agrees(const Printed& p, double value, double relative) {
  // The tolerance adds the relative part, taken of the reference value, to half a unit of the
  // printed digit. With relative 0, a printed 0.12 agrees with 0.1249 but not with 0.1251. The
  // factor just above 1 lets an exact tie pass in spite of floating-point rounding. A word that
  // was no number never agrees, nor does a NaN.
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

// The first word of the first line is the log likelihood; each later line that is not blank
// becomes the values of one matrix. Those values are read with std::stod, which throws on a word
// that is no number, while ok depends on the log likelihood alone.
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
  // Section titles set the trait and the kind of effect, and column headings set whether sampling
  // errors are given; both hold until the next of their kind. Numbered lines before the first
  // title are skipped because trait is still 0.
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
      // number, term, [nesting level,] coefficient, solution, [s.e.,] [**]
      std::vector<std::string> w = words(line);
      // The mark is taken off before the words are counted, since the solution and its error are
      // found from the end of the line. This needs the modifiable copy of the words, which hides
      // the outer one.
      f.zero = w.back() == "**";
      if (f.zero) w.pop_back();
      if (w.size() < 4) continue;
      f.effect = w[1];
      // The count of words tells whether there is a nesting level. With sampling errors, six words
      // leave rest = 4 = 2 + values, so a level comes before the coefficient; five words leave 3,
      // and the third word is the coefficient itself.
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
    // Comparing the last two characters finds the mark both as a word of its own and joined to the
    // mean, as in "0.12E+03**".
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
    // The heading tells which optional columns the lines below it have, so it must come before
    // them.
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
    // With the heading of sampling errors and inbreeding, "7 12 1 0.35 0.10 0.62 0.031" gives code
    // 12, row 1, solution 0.35, error 0.10 and accuracy 0.62; at then moves from 4 to 6, where the
    // inbreeding 0.031 is looked for. The word "fix" may stand in place of the accuracy.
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
    for (std::size_t k = at; k < w.size(); ++k) {
      if (w[k] == "fix") r.fixed_level = true;
      if (w[k] == "**") r.zeroed = true;
    }
    // The word must be a number, as a mark can stand at this place when no inbreeding is printed.
    if (with_inbr && w.size() > at && printed(w[at]).ok) {
      r.inbreeding = printed(w[at]);
      r.has_inbreeding = true;
    }
    out.push_back(r);
  }
  return out;
}

std::vector<LevelCovariances> read_level_covariances(const std::string& text, int q) {
  std::vector<LevelCovariances> out;
  std::istringstream in(text);
  // The upper triangle of a matrix of order q has q(q+1)/2 values, 6 for q = 3. The text is read
  // as a stream of words, so a record may run over several lines; q must be the order the file was
  // written with, or the records lose their alignment.
  const std::size_t values = static_cast<std::size_t>(q) * static_cast<std::size_t>(q + 1) / 2;
  for (std::string code, number; in >> code >> number;) {
    LevelCovariances l;
    const Printed c = printed(code);
    // A code that is no number is kept as -1. The number after the code is read just to step over
    // it.
    l.code = c.ok ? static_cast<long>(c.value) : -1;
    for (std::string w; l.upper.size() < values && in >> w;) l.upper.push_back(printed(w));
    out.push_back(l);
  }
  return out;
}

std::vector<ResidualLine> read_residuals(const std::string& text) {
  std::vector<ResidualLine> out;
  for (const auto& line : lines_of(text)) {
    const auto w = words(line);
    // Titles and headings drop out here because they do not begin with a number; words after the
    // third are ignored.
    if (w.size() < 3 || !printed(w[0]).ok) continue;
    out.push_back({printed(w[0]), printed(w[1]), printed(w[2])});
  }
  return out;
}

namespace {
std::string trimmed(const std::string& s) {
  const auto a = s.find_first_not_of(' ');
  if (a == std::string::npos) return "";
  return s.substr(a, s.find_last_not_of(' ') - a + 1);
}
bool starts_with(const std::string& s, const std::string& head) { return trimmed(s).rfind(head, 0) == 0; }
// The numbers after the '=' of a "label = values" line.
std::vector<Printed> values_after(const std::string& line, const std::string& sign = "=") {
  std::vector<Printed> v;
  // The last sign on the line counts, and the values end at the first word that is no number. A
  // caller that wants an earlier sign must cut the line before the later one.
  const auto at = line.rfind(sign);
  if (at == std::string::npos) return v;
  for (const auto& w : words(line.substr(at + sign.size()))) {
    const Printed p = printed(w);
    if (!p.ok) break;
    v.push_back(p);
  }
  return v;
}
// The values of a row of a matrix listing: the row number in columns 1-4,
// the values from column 7; a line with blanks in columns 1-4 carries on
// the row before.
bool row_line(const std::string& line, std::vector<std::vector<Printed>>& rows) {
  // The row is gathered aside and added only when the whole line has been read as numbers, so a
  // rejected line leaves rows unchanged and the caller can treat it as the end of the listing.
  if (line.size() < 7) return false;
  const std::string head = line.substr(0, 4);
  std::vector<Printed> v;
  for (const auto& w : words(line.substr(4))) {
    const Printed p = printed(w);
    if (!p.ok) return false;
    v.push_back(p);
  }
  if (v.empty()) return false;
  if (trimmed(head).empty()) {
    if (rows.empty()) return false;
    rows.back().insert(rows.back().end(), v.begin(), v.end());
    return true;
  }
  if (!printed(trimmed(head)).ok) return false;
  rows.push_back(v);
  return true;
}
}  // namespace

// Two states steer the reading: in is the section of the file, part the list within the block of a
// matrix. The first block title ends the head of the file for good, and from there lines belong to
// the latest block. Messages on convergence, rank and held pivots are recognised in any section,
// before the states are looked at.
Estimates read_estimates(const std::string& text) {
  Estimates e;
  const auto ls = lines_of(text);
  enum class In { head, ai, table, block } in = In::head;
  enum class Part { none, matrix, eigen, vectors, correlations, ratios, components } part = Part::none;
  MatrixBlock* b = nullptr;
  for (std::size_t n = 0; n < ls.size(); ++n) {
    const std::string& line = ls[n];
    const std::string t = trimmed(line);
    if (t.rfind("***** Estimates", 0) == 0 || t.rfind("*****Estimates", 0) == 0) {
      e.blocks.push_back(MatrixBlock{});
      // The pointer is set anew after each push_back, which may move the blocks. It is therefore
      // valid whenever the section is a block.
      b = &e.blocks.back();
      in = In::block;
      part = Part::none;
      // The effect is 0 for the residual and -1 for the phenotypic matrix; a random effect takes
      // the number in its title.
      if (t.find("residual") != std::string::npos) {
        b->effect = 0;
      } else if (t.find("phenotypic") != std::string::npos) {
        b->effect = -1;
      } else {
        const auto q1 = t.find('"'), q2 = t.rfind('"');
        // "***** Estimates for RE  2   "name"   ****": the number follows RE.
        const auto w = words(t.substr(0, q1));
        for (std::size_t k = 0; k + 1 < w.size(); ++k)
          if (w[k] == "RE") b->effect = std::atoi(w[k + 1].c_str());
        if (q1 != std::string::npos && q2 > q1) b->name = t.substr(q1 + 1, q2 - q1 - 1);
      }
      continue;
    }
    if (t.find("WITHOUT CONVERGENCE") != std::string::npos) e.unconverged = true;
    if (t.find("*** Covariance matrix of") != std::string::npos && t.find(" estimated at rank ") != std::string::npos) {
      e.rows_at_zero = true;
      const auto q1 = t.find('"'), q2 = t.find('"', q1 == std::string::npos ? 0 : q1 + 1);
      const auto of = q2 == std::string::npos ? q2 : t.find(" of row", q2);
      if (q1 != std::string::npos && of != std::string::npos) {
        // "... the pivot of row 2 at zero", "... the pivots of rows 1, 3 and 4 at zero"
        std::vector<int> rows;
        // The text is cut after " of row", so "s 1, 3 and 4 at zero" remains for several rows.
        // Words that begin with a digit are taken, and atoi stops at the comma, giving 1, 3 and 4.
        for (const std::string& w : words(t.substr(of + 7)))
          if (!w.empty() && std::isdigit(static_cast<unsigned char>(w[0]))) rows.push_back(std::atoi(w.c_str()));
        e.zero_rows.push_back({t.substr(q1 + 1, q2 - q1 - 1), rows});
      }
      continue;
    }
    if (t.find("Variance held at its lower bound:") != std::string::npos) {
      // " *** Variance held at its lower bound: random effect "a", pivot 2 of ..."
      const auto q1 = t.find('"'), q2 = t.find('"', q1 == std::string::npos ? 0 : q1 + 1);
      // A message without a quoted name concerns the residual.
      const std::string name = q1 != std::string::npos && q2 != std::string::npos ? t.substr(q1 + 1, q2 - q1 - 1) : "residual";
      const auto at = t.find("pivot ");
      if (at != std::string::npos) e.held_pivots.push_back({name, std::atoi(t.substr(at + 6).c_str())});
      continue;
    }
    if (in == In::head || in == In::ai || in == In::table) {
      // The line of the maximum so far begins with the same words and would otherwise replace the
      // final value.
      if (starts_with(line, "Maximum log L") && !starts_with(line, "Maximum log L so far")) {
        const auto v = values_after(line);
        if (!v.empty()) e.logl = v[0];
      } else if (starts_with(line, "-1/2 AIC & AICC")) {
        const auto v = values_after(line);
        if (v.size() >= 2) e.aic = v[0], e.aicc = v[1];
      } else if (starts_with(line, "-1/2 BIC")) {
        const auto at = line.find('=');
        // The line can hold two equals signs and values_after takes the last, so the text is cut
        // at the quote to get the first. A line such as -1/2 BIC = -120.5 "p" = 4.6 gives -120.5
        // here and the factor 4.6 from the whole line.
        const auto v = values_after(line.substr(0, line.find('"')));
        if (!v.empty() && at != std::string::npos) e.bic = v[0];
        const auto f = values_after(line);
        if (!f.empty()) e.penalty_factor = f[0];
      } else if (starts_with(line, "No. of records")) {
        for (const auto& p : values_after(line)) e.records.push_back(static_cast<int>(p.value));
      } else if (starts_with(line, "No. of parameters")) {
        const auto v = values_after(line);
        if (!v.empty()) e.parameters = static_cast<int>(v[0].value);
      } else if (starts_with(line, "... not estimated")) {
        const auto v = values_after(line);
        if (!v.empty()) e.not_estimated = static_cast<int>(v[0].value);
      } else if (starts_with(line, "... held at zero")) {
        // Cut at the bracket, so that an equals sign inside it is not taken for the one before the
        // count.
        const auto v = values_after(line.substr(0, line.find('(')));
        if (!v.empty()) e.held_at_zero = static_cast<int>(v[0].value);
      } else if (starts_with(line, "Eigenvalues of AI matrix")) {
        in = In::ai;
        // The heading must not reach the code for the eigenvalues below, where a line with words
        // in it ends the list.
        continue;
      } else if (starts_with(line, "Parameter estimates")) {
        in = In::table;
        continue;
      } else if (starts_with(line, "SS residuals")) {
        e.ss_residuals = values_after(line, "SS residuals");
      } else if (t.find("cannot tell these parameters apart") != std::string::npos) {
        std::string names = t.substr(t.find(':') + 1);
        for (std::size_t from = 0; from < names.size();) {
          std::size_t to = names.find(',', from);
          if (to == std::string::npos) to = names.size();
          e.inseparable.push_back(trimmed(names.substr(from, to - from)));
          from = to + 1;
        }
      } else if (t.find("(matrices ") != std::string::npos) {
        const auto a = t.find("(matrices ") + 10, z = t.find(')', a);
        // Keeps the capital letters and drops what separates them: "(matrices A, B)" gives "AB".
        for (char c : t.substr(a, z - a))
          if (c >= 'A' && c <= 'Z') e.log_matrices += c;
      }
      if (in == In::ai) {
        // The eigenvalues may fill several lines; a blank line or one with a word that is no
        // number ends them. That line has already been through the tests above, so a figure on it
        // is not lost.
        bool all = !t.empty();
        std::vector<Printed> v;
        for (const auto& w : words(t)) {
          const Printed p = printed(w);
          all = all && p.ok;
          v.push_back(p);
        }
        if (all)
          e.ai_eigenvalues.insert(e.ai_eigenvalues.end(), v.begin(), v.end());
        else
          in = In::head;
      } else if (in == In::table && line.size() > 24 && printed(trimmed(line.substr(0, 4))).ok) {
        // The number and name are cut by columns, because a name such as "COVS A 1 2" has blanks
        // of its own and counting words would not show where it ends.
        ParameterLine p;
        p.number = std::atoi(line.substr(0, 4).c_str());
        p.name = trimmed(line.substr(7, 14));
        // The estimate, its sampling error where the table gives one, and
        // "constant" for a parameter held ("at zero" for an element of a
        // column of a factor held at zero); neither has a sampling error.
        const auto w = words(line.substr(21));
        if (!w.empty()) {
          p.estimate = printed(w[0]);
          if (w.size() >= 2 && w[1] != "constant" && w[1] != "at") p.se = printed(w[1]);
          p.constant = w.back() == "constant";
          p.at_zero = w.size() >= 3 && w[w.size() - 2] == "at" && w.back() == "zero";
          e.table.push_back(p);
        }
      }
      continue;
    }
    // A block of a matrix.
    if (t.empty()) continue;
    if (t == "Covariance matrix" || t == "(Co)Variance components") {
      // Each such heading opens a new class, so a residual with several classes collects one
      // matrix for each.
      b->classes.push_back({});
      part = Part::matrix;
      continue;
    }
    if (t == "Variance components") {
      b->diagonal = true;
      b->classes.push_back({});
      part = Part::matrix;
      continue;
    }
    // The class title lies between a heading and its rows; part is left as it is, so the rows
    // still find their matrix.
    if (t.rfind("Class no.", 0) == 0) continue;
    if (t == "Eigenvalues of covariance matrix") {
      part = Part::eigen;
      continue;
    }
    if (t == "Eigenvectors of covariance matrix") {
      part = Part::vectors;
      continue;
    }
    if (t == "Matrix of correlations and variance ratios" || t == "Correlation matrix") {
      part = Part::correlations;
      continue;
    }
    if (t == "Variance ratios") {
      part = Part::ratios;
      continue;
    }
    if (t.find("with approximate sampling errors") != std::string::npos) {
      part = Part::components;
      continue;
    }
    if (t.find("held constant") != std::string::npos) {
      b->held = true;
      continue;
    }
    // A line that fits the current list is stored and the loop goes on. One that does not fit
    // leaves the switch and closes the list, so numbers further down are not added to it by
    // mistake; a heading is needed to open the next.
    switch (part) {
      case Part::matrix: {
        if (!b->classes.empty() && row_line(line, b->classes.back())) continue;
        break;
      }
      case Part::eigen: {
        if (line.find('*') != std::string::npos && line.size() > 6) {
          // Fields of 13 (F13.2) from column 7: asterisks where a value
          // does not fit.
          const std::string label = trimmed(line.substr(0, 6));
          std::vector<Printed>* to = label == "Value" ? &b->eigenvalues : label == "(%)" ? &b->shares : nullptr;
          std::vector<Printed> fields;
          // Fields full of asterisks touch each other, so splitting at blanks would merge them: 26
          // asterisks in a row are two values, which the cut by 13 columns keeps apart.
          for (std::size_t at = 6; at < line.size(); at += 13) {
            const std::string f = line.substr(at, 13);
            Printed p = printed(trimmed(f));
            // The value itself is unknown, so a bound on its size is kept instead. -999999999.99
            // takes just 13 characters, and a negative value that rounds to a larger size no
            // longer fits the field.
            if (f.find_first_not_of('*') == std::string::npos) p.beyond = 999999999.995;
            fields.push_back(p);
          }
          if (label == "Trace" && fields.size() == 1) {
            b->trace = fields[0];
            b->has_trace = true;
            continue;
          }
          if (to) {
            to->insert(to->end(), fields.begin(), fields.end());
            continue;
          }
        }
        const auto w = words(t);
        std::vector<Printed>* to = nullptr;
        std::size_t from = 1;
        if (w[0] == "Value") to = &b->eigenvalues;
        else if (w[0] == "(%)") to = &b->shares;
        else if (w[0] == "Trace" && w.size() > 1) {
          b->trace = printed(w[1]);
          b->has_trace = true;
          continue;
        } else if (line.size() > 6 && trimmed(line.substr(0, 6)).empty()) {
          // A line without a label carries on the list begun last: the shares once there are any,
          // otherwise the eigenvalues. It has no label to skip, hence from = 0.
          to = b->shares.empty() ? &b->eigenvalues : &b->shares;
          from = 0;
        }
        if (to) {
          for (std::size_t k = from; k < w.size(); ++k) to->push_back(printed(w[k]));
          continue;
        }
        break;
      }
      case Part::vectors:
        if (row_line(line, b->eigenvectors)) continue;
        break;
      case Part::correlations:
        if (row_line(line, b->correlations)) continue;
        break;
      case Part::ratios: {
        // With a fresh list for each line, a line without a row number is refused, as there is no
        // row to carry on. The first value of the row is the ratio.
        std::vector<std::vector<Printed>> r;
        if (row_line(line, r)) {
          b->ratios.push_back(r[0].at(0));
          continue;
        }
        break;
      }
      case Part::components: {
        if (line.size() < 36 || !printed(trimmed(line.substr(0, 4))).ok) break;
        ComponentLine c;
        c.number = std::atoi(line.substr(0, 4).c_str());
        const auto name = words(line.substr(6, 14));
        if (name.size() < 4 || name[0] != "COVS") break;
        c.matrix = name[1][0];
        c.row = std::atoi(name[2].c_str());
        c.col = std::atoi(name[3].c_str());
        // A fifth word is the step of a residual: "COVS Z 1 2 3" is element (1, 2) of matrix Z at
        // step 3. Step 0 means that none is given.
        c.step = name.size() > 4 ? std::atoi(name[4].c_str()) : 0;
        const auto w = words(line.substr(20));
        if (w.size() < 2) break;
        c.estimate = printed(w[0]);
        c.se = printed(w[1]);
        if (w.size() >= 4) {
          c.label = w[2];
          c.ratio = printed(w[3]);
          if (w.size() >= 5) {
            // When the word "failed" stands in place of the ratio's error, the flag is set and
            // ratio_se stays without a valid number.
            c.ratio_failed = w[4] == "failed";
            c.ratio_se = printed(w[4]);
          }
        }
        b->components.push_back(c);
        continue;
      }
      case Part::none:
        break;
    }
    part = Part::none;
  }
  e.ok = e.logl.ok;
  return e;
}

// Title lines begin with '#', the first other line gives the log likelihood, and lines of row,
// column and value follow. Elements are stored under the indices as printed, not mirrored, and the
// order is the largest index met. ok says that the log likelihood was found, even when no elements
// follow it.
InfoMatrix read_info_matrix(const std::string& text) {
  InfoMatrix m;
  bool head = false;
  for (const auto& line : lines_of(text)) {
    const auto w = words(line);
    if (w.empty()) {
      // Blank lines before the first element are passed over; after it a blank line ends the
      // matrix.
      if (head && !m.at.empty()) break;  // AvInfoParms: the records of the matrices follow
      continue;
    }
    if (w[0][0] == '#') {
      m.titled = true;
      continue;
    }
    if (!head) {
      const Printed l = printed(w[0]);
      if (!l.ok) return m;
      m.logl = l.value;
      head = true;
      continue;
    }
    if (w.size() != 3) break;
    const int i = std::atoi(w[0].c_str()), j = std::atoi(w[1].c_str());
    const Printed v = printed(w[2]);
    if (!v.ok) break;
    m.at[{i, j}] = v.value;
    m.order = std::max(m.order, std::max(i, j));
  }
  m.ok = head;
  return m;
}

std::map<int, std::string> read_list_of_covs(const std::string& text) {
  std::map<int, std::string> m;
  for (const auto& line : lines_of(text)) {
    if (line.size() < 8 || !printed(trimmed(line.substr(0, 4))).ok) continue;
    const auto w = words(line.substr(4));
    if (w.size() < 4 || w[0] != "COVS") continue;
    // The words are joined again by single blanks, which gives the form matrix_letter_name builds,
    // whatever the spacing in the file. "COVS Z 1 2 3 0.5" becomes "COVS Z 1 2 3", while in "COVS
    // A 1 2 0.5" the fifth word is not all digits and is left out.
    std::string name = w[0] + " " + w[1] + " " + w[2] + " " + w[3];
    // A step of a random-regression residual: a fifth integer.
    if (w.size() >= 5 && w[4].find_first_not_of("0123456789") == std::string::npos &&
        (w.size() >= 6 || line.find('.') == std::string::npos))
      name += " " + w[4];
    m[std::atoi(line.substr(0, 4).c_str())] = name;
  }
  return m;
}

namespace {
// A line of level number, level value and pairs of value and sampling
// error (or values alone).
bool rr_row(const std::string& line, bool pairs, RrRow& r) {
  // On failure r may be partly filled, so callers pass a new one for each line. With pairs, "2 30
  // 0.5 0.1 0.7 fail" gives the values 0.5 and 0.7, the second marked as failed and without a
  // valid error; a value without its partner refuses the line.
  const auto w = words(line);
  if (w.size() < 2 || !printed(w[0]).ok || !printed(w[1]).ok) return false;
  r.level = std::atoi(w[0].c_str());
  r.value = printed(w[1]);
  r.with_se = pairs;
  for (std::size_t k = 2; k < w.size();) {
    const Printed x = printed(w[k]);
    if (!x.ok) return false;
    r.x.push_back(x);
    if (!pairs) {
      ++k;
      continue;
    }
    if (k + 1 >= w.size()) return false;
    r.failed.push_back(w[k + 1] == "fail");
    r.se.push_back(printed(w[k + 1]));
    k += 2;
  }
  return true;
}
}  // namespace

std::vector<RrTable> read_rr_table(const std::string& text) {
  std::vector<RrTable> out;
  int trait = 1;
  bool pairs = false;
  for (const auto& line : lines_of(text)) {
    const std::string t = trimmed(line);
    if (t.find("for trait no.") != std::string::npos) {
      trait = std::atoi(t.substr(t.find("trait no.") + 9).c_str());
      continue;
    }
    if (t.rfind("Level", 0) == 0) {
      pairs = false;
      RrTable tb;
      tb.trait = trait;
      // The sign of the errors may be a word of its own or joined to a name: "a+-se" gives the
      // head "a". Either form says that the rows hold pairs.
      for (const auto& w : words(t.substr(5))) {
        if (w == "Value") continue;
        if (w == "+-se") {
          pairs = true;
          continue;
        }
        std::string h = w;
        const auto s = h.find("+-se");
        if (s != std::string::npos) {
          h = h.substr(0, s);
          pairs = true;
        }
        tb.heads.push_back(h);
      }
      // The ratios file names only the effects, each above a ratio and its
      // sampling error.
      out.push_back(tb);
      continue;
    }
    RrRow r;
    // Where the heading does not mention errors, the count of words decides: two heads with 2 * 2
    // + 2 = 6 words on the line mean a level, its value and two pairs. Lines before the first
    // heading are ignored.
    if (!out.empty() && rr_row(line, pairs || out.back().heads.size() * 2 + 2 == words(line).size(), r)) out.back().rows.push_back(r);
  }
  return out;
}

std::vector<RrCorrelations> read_rr_correlations(const std::string& text) {
  std::vector<RrCorrelations> out;
  int trait = 1;
  for (const auto& line : lines_of(text)) {
    const std::string t = trimmed(line);
    if (t.find("for trait no.") != std::string::npos) {
      trait = std::atoi(t.substr(t.find("trait no.") + 9).c_str());
      continue;
    }
    if (t.rfind("Correlations", 0) == 0) {
      RrCorrelations c;
      c.trait = trait;
      // Decides for all rows below this title whether they are read as pairs.
      c.with_se = t.find("sampling errors") != std::string::npos;
      const auto at = t.find("level no.");
      // The level is the number after "level no." or, without these words, the one after "for".
      c.level = std::atoi(t.substr(at == std::string::npos ? t.find("for") + 3 : at + 9).c_str());
      out.push_back(c);
      continue;
    }
    RrRow r;
    if (!out.empty() && rr_row(line, out.back().with_se, r)) out.back().rows.push_back(r);
  }
  return out;
}

std::vector<PedigreeFigure> read_pedigree_summary(const std::string& text) {
  std::vector<PedigreeFigure> out;
  for (const auto& line : lines_of(text)) {
    const auto eq = line.find('=');
    if (eq == std::string::npos) {
      const std::string t = trimmed(line);
      if (!t.empty() && t.find("======") == std::string::npos) out.push_back({t, {}, ""});
      continue;
    }
    PedigreeFigure f;
    // The label ends at the first equals sign and the values begin after the last. "a = b = 3 4
    // kg" gives the label "a", the values 3 and 4, and "kg" as the rest; a line without the sign
    // is kept as a label alone.
    f.label = trimmed(line.substr(0, eq));
    const std::string after = line.substr(line.rfind('=') + 1);
    const auto w = words(after);
    std::size_t k = 0;
    for (; k < w.size(); ++k) {
      const Printed p = printed(w[k]);
      if (!p.ok) break;
      f.values.push_back(p);
    }
    for (; k < w.size(); ++k) f.rest += (f.rest.empty() ? "" : " ") + w[k];
    out.push_back(f);
  }
  return out;
}

}  // namespace tarsil::testing::reference
