// The files of a user-supplied inverse (<effect>.gin with <effect>.codes)
// and the matrix file of --invert, read as written or refused: the rows of
// a codes file in any order, refusals that name the file and the line, and
// walks that mutate every line of each file (deleted, repeated, cut short,
// a value too many, each number out of range). Every mutant is refused
// naming its file, or gives the results that the mutated file plainly
// asks for, computed densely here.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "linalg/blas_lapack.h"
#include "mutant_lines.h"
#include "row_matrix.h"
#include "run_tarsil.h"
#include "single_step_textbook.h"

namespace tarsil::testing {
namespace {

// Records of five animals of the textbook pedigree: code, sex, gain. The
// animals' codes are 100 + their number.
const double recs[5][3] = {{104, 1, 4.5}, {105, 2, 2.9}, {106, 2, 3.9}, {107, 1, 3.5}, {108, 1, 5.0}};
const std::vector<int> geno = {2, 5, 7};

// Solutions per animal code of the dense equations with inverse hinv over
// the animals of codes (level k of hinv is the animal of code codes[k]),
// sex as a fixed effect, variances 20 (animal) and 40 (residual).
std::map<int, double> dense_solutions(const Matrix& hinv, const std::vector<int>& codes) {
  const int n = static_cast<int>(codes.size());
  Matrix c = zeros(2 + n);
  std::vector<double> b(static_cast<std::size_t>(2 + n), 0.0);
  for (const auto& r : recs) {
    const int level = static_cast<int>(std::find(codes.begin(), codes.end(), static_cast<int>(r[0])) - codes.begin());
    const int cols[2] = {static_cast<int>(r[1]) - 1, 2 + level};
    for (int x : cols) {
      b[static_cast<std::size_t>(x)] += r[2] / 40.0;
      for (int y : cols) c[x][y] += 1.0 / 40.0;
    }
  }
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) c[2 + i][2 + j] += hinv[i][j] / 20.0;
  const std::vector<double> x = solve(c, b);
  std::map<int, double> s;
  for (int i = 0; i < n; ++i) s[codes[static_cast<std::size_t>(i)]] = x[static_cast<std::size_t>(2 + i)];
  return s;
}

std::string number(double v) {
  std::ostringstream o;
  o.precision(17);
  o << v;
  return o.str();
}

// The files with the rows of the textbook H-inverse in the order row_of
// (row_of[a] the row of animal a + 1).
struct Files {
  std::string gin, codes;
};
Files files(const std::vector<int>& row_of) {
  const Matrix h = textbook_h_inverse(geno);
  Files f;
  f.gin = "0.0\n";
  std::vector<std::pair<std::pair<int, int>, double>> el;
  for (int a = 0; a < 8; ++a)
    for (int b = 0; b < 8; ++b) {
      const int r = row_of[static_cast<std::size_t>(a)], c = row_of[static_cast<std::size_t>(b)];
      if (c <= r && h[a][b] != 0.0) el.push_back({{r, c}, h[a][b]});
    }
  std::sort(el.begin(), el.end());
  for (const auto& [rc, v] : el) f.gin += std::to_string(rc.second) + " " + std::to_string(rc.first) + " " + number(v) + "\n";
  std::vector<std::string> lines(8);
  for (int a = 0; a < 8; ++a) {
    const bool g = std::find(geno.begin(), geno.end(), a + 1) != geno.end();
    lines[static_cast<std::size_t>(row_of[static_cast<std::size_t>(a)] - 1)] =
        std::to_string(row_of[static_cast<std::size_t>(a)]) + " " + std::to_string(101 + a) + " " + (g ? "2" : "1") + "\n";
  }
  for (const std::string& l : lines) f.codes += l;
  return f;
}

const std::string par =
    "DATA data.txt\ncalf 8\nsex 2\ngain\nEND\nANALYSIS UNI\nMODEL\nFIX sex\nRAN calf GIN\n"
    "TRAIT gain -99\nEND MODEL\nVAR calf 1\n20.0\nVAR residual 1\n40.0\n";

RunResult run(const TempDir& dir, const std::string& gin, const std::string& codes, const std::string& option,
              const std::string& parameters = par) {
  std::ostringstream dat;
  for (const auto& r : recs) dat << r[0] << " " << r[1] << " " << r[2] << "\n";
  dir.write("calf.gin", gin);
  dir.write("calf.codes", codes);
  dir.write("data.txt", dat.str());
  dir.write("m.par", parameters);
  return run_tarsil(dir.path(), {option, "--batch", "m.par"});
}

std::map<int, double> solutions(const std::string& text) {
  std::map<int, double> s;
  bool head = true;
  for (const auto& w : words_by_line(text)) {
    if (head || w.size() < 4) {
      head = false;
      continue;
    }
    s[std::stoi(w[1])] = std::stod(w[3]);
  }
  return s;
}

// A codes file may list its rows in any order (inverses made elsewhere
// often put the genotyped animals last): the files renumbered give the
// same solution for each animal code, those of the dense equations, in
// every mode.
TEST(UserInverseFiles, RowsInAnyOrderGiveTheSameSolutionsPerAnimal) {
  std::vector<int> codes;
  for (int a = 0; a < 8; ++a) codes.push_back(101 + a);
  const std::map<int, double> want = dense_solutions(textbook_h_inverse(geno), codes);
  const std::vector<std::vector<int>> orders = {
      {1, 2, 3, 4, 5, 6, 7, 8}, {8, 7, 6, 5, 4, 3, 2, 1}, {3, 8, 1, 6, 2, 7, 4, 5}};
  for (const auto& order : orders)
    for (const char* option : {"--blup", "--s1step", "--solvit"}) {
      SCOPED_TRACE(std::string(option) + " row of animal 1: " + std::to_string(order[0]));
      const Files f = files(order);
      TempDir dir;
      const RunResult r = run(dir, f.gin, f.codes, option);
      ASSERT_TRUE(ended_normally(r)) << r.out << r.err;
      const auto got = solutions(dir.read("RnSoln_calf.dat"));
      ASSERT_EQ(got.size(), 8u) << dir.read("RnSoln_calf.dat");
      for (const auto& [code, x] : want) EXPECT_NEAR(got.at(code), x, 2e-5) << "animal " << code;
    }
}

// The refusals of whole runs name what is wrong where: an inverse that is
// not positive definite (not the starting values or the model), a data
// animal without a row of the codes file (the data line and the codes
// file).
TEST(UserInverseFiles, RefusalsNameTheFileAndTheLine) {
  const Files plain = files({1, 2, 3, 4, 5, 6, 7, 8});
  // Animals 2 and 5 coupled more strongly than a covariance allows.
  Matrix h = textbook_h_inverse(geno);
  h[4][1] = h[1][4] = 3.0 * std::sqrt(h[1][1] * h[4][4]);
  std::string indefinite = "0.0\n";
  for (int i = 0; i < 8; ++i)
    for (int j = 0; j <= i; ++j)
      if (h[i][j] != 0.0) indefinite += std::to_string(j + 1) + " " + std::to_string(i + 1) + " " + number(h[i][j]) + "\n";
  // Starting values of the order of the raw variance of the records.
  std::string small = par;
  small.replace(small.find("20.0"), 4, "0.3");
  small.replace(small.find("40.0"), 4, "0.4");
  const std::string not_pd = "The user inverse \"calf.gin\" of \"calf\" is not positive definite";
  std::string missing = plain.codes;
  missing.replace(missing.find("108"), 3, "118");
  const struct {
    const char* what;
    std::string gin, codes;
    const char* option;
    std::vector<std::string> said;
    std::string parameters;
  } cases[] = {
      {"estimation, inverse not positive definite", indefinite, plain.codes, "--batch", {not_pd}, small},
      {"BLUP, inverse not positive definite", indefinite, plain.codes, "--blup", {not_pd}, par},
      {"single step, inverse not positive definite", indefinite, plain.codes, "--s1step", {not_pd}, par},
      {"data animal without a code",
       plain.gin,
       missing,
       "--blup",
       {"Code in data file = 108", "... in data file \"data.txt\", line 5", "are those of \"calf.codes\""},
       par},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const RunResult r = run(dir, c.gin, c.codes, c.option, c.parameters);
    for (const std::string& s : c.said) EXPECT_TRUE(stopped_with(r, s)) << r.out;
    EXPECT_EQ(r.out.find("give starting values"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("drastically wrong"), std::string::npos) << r.out;
    EXPECT_FALSE(dir.exists("RnSoln_calf.dat"));
  }
}

// ---- the walks

struct Mutant {
  std::string kind, text;
  std::size_t line;  // from 0
};

// Every line of text deleted, repeated, cut short by its last word, given
// a value too many, and each of its numbers replaced in turn.
std::vector<Mutant> mutants_of(const std::string& text) {
  const std::vector<std::string> lines = lines_of(text);
  std::vector<Mutant> out;
  for (std::size_t k = 0; k < lines.size(); ++k) {
    auto with = [&](const std::string& kind, std::optional<std::string> line, bool twice) {
      std::vector<std::string> m;
      for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i != k) {
          m.push_back(lines[i]);
          continue;
        }
        if (line) m.push_back(*line);
        if (twice) m.push_back(lines[i]);
      }
      out.push_back({kind, joined(m), k});
    };
    with("deleted", std::nullopt, false);
    with("repeated", lines[k], true);
    const std::size_t cut = lines[k].find_last_of(' ');
    with("cut short", cut == std::string::npos ? std::string() : lines[k].substr(0, cut), false);
    with("a value too many", lines[k] + " 7", false);
    for (const auto& [kind, line] : numbers_replaced(lines[k])) with(kind, line, false);
  }
  return out;
}

// The words of a line that are all numbers of the forms the program
// takes; nullopt when one is not.
std::optional<std::vector<double>> plain_numbers(const std::string& line, std::vector<bool>* integral = nullptr) {
  static const std::regex real(R"(^[-+]?(\d+\.?\d*|\.\d+)([eEdD][-+]?\d+)?$)"), whole(R"(^[-+]?\d+$)");
  std::vector<double> v;
  std::istringstream in(line);
  for (std::string w; in >> w;) {
    if (!std::regex_match(w, real)) return std::nullopt;
    std::string t = w;
    std::replace(t.begin(), t.end(), 'd', 'e');
    std::replace(t.begin(), t.end(), 'D', 'e');
    const double x = std::stod(t);
    if (!std::isfinite(x)) return std::nullopt;
    v.push_back(x);
    if (integral) integral->push_back(std::regex_match(w, whole) && std::abs(x) < 2147483647.0);
  }
  return v;
}

bool positive_definite(Matrix a) {
  int n = static_cast<int>(a.size()), info = 0;
  std::vector<double> w;
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < n; ++i) w.push_back(a[i][j]);
  dpotrf_("L", &n, w.data(), &n, &info, 1);
  return info == 0;
}

// The inverse and codes that a pair of files plainly gives: line 1 of the
// inverse a log determinant, optionally a lambda, then one element per
// line (column <= row, each once, within the rows of the codes file, every
// diagonal above 0, the matrix positive definite); one line per row of the
// codes file (row, code, animal type 1 or 2), each row and code once.
// nullopt when the files give no such pair.
struct Reading {
  Matrix h;  // by levels, the codes in ascending order
  std::vector<int> codes;
};
std::optional<Reading> plain_reading(const std::string& gin, const std::string& codes) {
  const std::vector<std::string> cl = lines_of(codes);
  std::map<int, int> code_of_row;
  std::set<int> seen_codes;
  for (const std::string& l : cl) {
    std::vector<bool> whole;
    const auto v = plain_numbers(l, &whole);
    if (!v) return std::nullopt;
    if (v->empty()) continue;
    if (v->size() < 2 || v->size() > 3 || !whole[0] || !whole[1] || (v->size() == 3 && !whole[2])) return std::nullopt;
    if (v->size() == 3 && (*v)[2] != 1 && (*v)[2] != 2) return std::nullopt;
    const int row = static_cast<int>((*v)[0]), code = static_cast<int>((*v)[1]);
    if (code_of_row.count(row) || seen_codes.count(code)) return std::nullopt;
    code_of_row[row] = code;
    seen_codes.insert(code);
  }
  const int n = static_cast<int>(code_of_row.size());
  if (n == 0 || code_of_row.begin()->first != 1 || code_of_row.rbegin()->first != n) return std::nullopt;
  Reading r;
  r.codes.assign(seen_codes.begin(), seen_codes.end());
  std::map<int, int> level_of_row;
  for (const auto& [row, code] : code_of_row)
    level_of_row[row] = static_cast<int>(std::find(r.codes.begin(), r.codes.end(), code) - r.codes.begin());
  const std::vector<std::string> gl = lines_of(gin);
  if (gl.empty()) return std::nullopt;
  {
    std::istringstream first(gl[0]);
    std::vector<std::string> w;
    for (std::string x; first >> x;) w.push_back(x);
    if (w.empty() || w.size() > 2 || !plain_numbers(gl[0])) return std::nullopt;
  }
  r.h = zeros(n);
  std::set<std::pair<int, int>> given;
  int top = 0;
  for (std::size_t k = 1; k < gl.size(); ++k) {
    std::vector<bool> whole;
    const auto v = plain_numbers(gl[k], &whole);
    if (!v) return std::nullopt;
    if (v->empty()) continue;
    if (v->size() != 3 || !whole[0] || !whole[1]) return std::nullopt;
    const int c = static_cast<int>((*v)[0]), w = static_cast<int>((*v)[1]);
    if (c < 1 || c > w || w > n || given.count({w, c})) return std::nullopt;
    if (c == w && !((*v)[2] > 0.0)) return std::nullopt;
    given.insert({w, c});
    top = std::max(top, w);
    const int a = level_of_row.at(c), b = level_of_row.at(w);
    r.h[a][b] = r.h[b][a] = (*v)[2];
  }
  if (top != n) return std::nullopt;
  for (int i = 1; i <= n; ++i)
    if (!given.count({i, i})) return std::nullopt;
  if (!positive_definite(r.h)) return std::nullopt;
  return r;
}

// Every mutant of the inverse and of the codes file, run with --blup (the
// mutants of each file a test of their own, so that the two run side by
// side).
class UserInverseFileMutants : public ::testing::TestWithParam<const char*> {};

TEST_P(UserInverseFileMutants, EveryLineMutatedIsRefusedOrReadAsWritten) {
  const Files plain = files({1, 2, 3, 4, 5, 6, 7, 8});
  struct Job {
    std::string file;
    Mutant m;
  };
  const std::string mutated = GetParam();
  std::vector<Job> jobs;
  for (const Mutant& m : mutants_of(mutated == "calf.gin" ? plain.gin : plain.codes)) jobs.push_back({mutated, m});
  std::vector<std::string> faults(jobs.size());
  four_at_a_time(jobs.size(), [&](std::size_t i) {
    const Job& j = jobs[i];
    const std::string gin = j.file == "calf.gin" ? j.m.text : plain.gin;
    const std::string codes = j.file == "calf.codes" ? j.m.text : plain.codes;
    TempDir dir;
    const RunResult r = run(dir, gin, codes, "--blup");
    const std::string what = j.file + " line " + std::to_string(j.m.line + 1) + " " + j.m.kind + ": ";
    if (!no_sanitizer_report(r)) {
      faults[i] = what + "sanitizer report\n" + r.err;
      return;
    }
    std::optional<Reading> want = plain_reading(gin, codes);
    // A data animal without a code is refused too.
    if (want) {
      bool all_found = true;
      for (const auto& rec : recs)
        all_found = all_found &&
                    std::find(want->codes.begin(), want->codes.end(), static_cast<int>(rec[0])) != want->codes.end();
      if (!all_found) want.reset();
    }
    if (r.status != 0) {
      if (want) {
        faults[i] = what + "refused, though the files plainly give an inverse\n" + r.out;
      } else if (const std::string said = r.out + r.err;
                 r.status != 1 || said.find(j.file) == std::string::npos ||
                 (said.find("line") == std::string::npos && said.find("row ") == std::string::npos &&
                  said.find("positive definite") == std::string::npos)) {
        faults[i] = what + "refused without naming the file and the line\n" + said;
      }
      return;
    }
    if (!want) {
      faults[i] = what + "taken, though the files give no inverse as written\n" + r.out;
      return;
    }
    const std::map<int, double> expect = dense_solutions(want->h, want->codes);
    const std::map<int, double> got = solutions(dir.read("RnSoln_calf.dat"));
    for (const auto& [code, x] : expect)
      if (!got.count(code) || std::abs(got.at(code) - x) > 2e-5 * (1.0 + std::abs(x))) {
        faults[i] = what + "solution of animal " + std::to_string(code) + " differs from the dense one (" +
                    number(x) + ")\n" + dir.read("RnSoln_calf.dat");
        return;
      }
  });
  std::size_t n_faults = 0;
  for (const std::string& f : faults)
    if (!f.empty()) ADD_FAILURE() << f, ++n_faults;
  EXPECT_EQ(n_faults, 0u) << "of " << jobs.size() << " mutants";
}

INSTANTIATE_TEST_SUITE_P(UserInverseFiles, UserInverseFileMutants, ::testing::Values("calf.gin", "calf.codes"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param) == "calf.gin" ? std::string("TheInverse")
                                                                        : std::string("TheCodes");
                         });

// Every mutant of the matrix file of --invert: refused naming the file and
// the line, or inverted as the mutated file plainly gives it (one triangle,
// or both with equal values).
TEST(UserInverseFiles, EveryLineOfAMatrixFileMutatedIsRefusedOrInverted) {
  const std::string plain = "1 1 4\n2 1 1\n2 2 3\n3 2 0.5\n3 3 2\n1 3 -0.25\n";
  const std::vector<Mutant> all = mutants_of(plain);
  std::vector<std::string> faults(all.size());
  four_at_a_time(all.size(), [&](std::size_t i) {
    const Mutant& m = all[i];
    TempDir dir;
    dir.write("A.txt", m.text);
    const RunResult r = run_tarsil(dir.path(), {"--batch", "--invert", "A.txt"});
    const std::string what = "line " + std::to_string(m.line + 1) + " " + m.kind + ": ";
    if (!no_sanitizer_report(r)) {
      faults[i] = what + "sanitizer report\n" + r.err;
      return;
    }
    // The plain reading: row, column, value per line, rows and columns from
    // 1; an element once, or in both triangles with one value.
    std::map<std::pair<int, int>, double> el;
    std::set<std::pair<int, int>> given;
    bool valid = true;
    int n = 0;
    for (const std::string& l : lines_of(m.text)) {
      std::vector<bool> whole;
      const auto v = plain_numbers(l, &whole);
      if (!v || (!v->empty() && (v->size() != 3 || !whole[0] || !whole[1] || (*v)[0] < 1 || (*v)[1] < 1))) {
        valid = false;
        break;
      }
      if (v->empty()) continue;
      const int a = static_cast<int>((*v)[0]), b = static_cast<int>((*v)[1]);
      const std::pair<int, int> key = {std::max(a, b), std::min(a, b)};
      if (given.count({a, b}) || (el.count(key) && el.at(key) != (*v)[2])) {
        valid = false;
        break;
      }
      given.insert({a, b});
      el[key] = (*v)[2];
      n = std::max({n, a, b});
    }
    if (!valid) {
      const std::string said = r.out + r.err;
      if (r.status != 1 || said.find("\"A.txt\"") == std::string::npos || said.find("line") == std::string::npos)
        faults[i] = what + "not refused with the file and the line\n" + said;
      return;
    }
    if (n > 50) return;  // a matrix the mutant made very large: not inverted densely here
    Matrix a = zeros(n);
    for (const auto& [key, x] : el) a[key.first - 1][key.second - 1] = a[key.second - 1][key.first - 1] = x;
    if (!positive_definite(a)) return;  // a generalised inverse: not compared
    if (r.status != 0) {
      faults[i] = what + "refused, though the file gives a positive definite matrix\n" + r.out;
      return;
    }
    const Matrix ai = inverse(a);
    for (const auto& w : words_by_line(dir.read("A.txt.inv"))) {
      if (w.size() != 3) continue;
      const int p = std::stoi(w[0]), q = std::stoi(w[1]);
      if (p < 1 || q < 1 || p > n || q > n || std::abs(std::stod(w[2]) - ai[p - 1][q - 1]) > 1e-9 * (1.0 + std::abs(ai[p - 1][q - 1]))) {
        faults[i] = what + "element " + w[0] + " " + w[1] + " differs from the dense inverse\n" + dir.read("A.txt.inv");
        return;
      }
    }
  });
  for (const std::string& f : faults)
    if (!f.empty()) ADD_FAILURE() << f;
}

}  // namespace
}  // namespace tarsil::testing
