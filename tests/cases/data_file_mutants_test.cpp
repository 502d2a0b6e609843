// The data file of the gryphon example walked through the slips of a user:
// lines of it (the first two, one without a birth weight, one in the
// middle, the last) each deleted, given twice, cut short by its last value,
// given a value or a word too many, and each of its numbers replaced by 0,
// -1, 1e308, nan and a word. A single evaluation of log L at the starting
// values either refuses the mutant naming the data file and the line of the
// mutated record, or gives the log L of the data as the mutant has them,
// formed densely here (values after the last column ignored, the columns
// that the model does not read of no account). No mutant may end with an
// internal fault, a signal or a sanitizer report, or hang.
//
// The checked build runs every third mutant. Four mutants run at a time.
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "dense_loglike.h"
#include "dense_nrm.h"
#include "mutant_lines.h"
#include "run_tarsil.h"

namespace tarsil::testing {
namespace {

struct Mutant {
  std::string kind;
  int line = 0;          // the mutated line
  int refused_line = 0;  // the line a refusal must name
  std::string data;
};

std::vector<Mutant> mutants_of(const std::vector<std::string>& lines, int n) {
  std::vector<Mutant> out;
  const auto with = [&](const std::string& kind, int named, const std::vector<std::string>& replacement) {
    std::vector<std::string> l(lines.begin(), lines.begin() + (n - 1));
    l.insert(l.end(), replacement.begin(), replacement.end());
    l.insert(l.end(), lines.begin() + n, lines.end());
    out.push_back({kind, n, named, joined(l)});
  };
  const std::string& line = lines[static_cast<std::size_t>(n - 1)];
  with("delete", n, {});
  with("duplicate", n + 1, {line, line});
  with("cut short", n, {line.substr(0, line.rfind(' '))});
  with("a value too many", n, {line + " 7"});
  with("a word too many", n, {line + " XYZ"});
  for (const auto& [kind, mutated] : numbers_replaced(line)) with(kind, n, {mutated});
  return out;
}

// -2 log L of the model (sex and birth year fixed, animal with the
// relationships rel) at var(animal) va and var(e) ve, formed densely from
// the data text: records of at least 6 values with a birth weight, X one
// column per sex code and per birth-year code but the first, each code as
// written.
double dense_minus2logl(const CodedRelationships& rel, const std::string& data, double va, double ve) {
  std::vector<int> animal, sex, year;
  std::vector<double> y;
  std::map<int, int> sexes, years;
  for (const std::string& line : lines_of(data)) {
    std::istringstream l(line);
    std::vector<double> w;
    for (double x; l >> x;) w.push_back(x);
    if (w.size() < 6 || w[4] == -99) continue;
    animal.push_back(rel.at.at(static_cast<int>(w[0])));
    year.push_back(static_cast<int>(w[2]));
    sex.push_back(static_cast<int>(w[3]));
    y.push_back(w[4]);
    sexes[sex.back()] = 0;
    years[year.back()] = 0;
  }
  int p = 0;
  for (auto& [code, col] : sexes) col = p++;
  for (auto& [code, col] : years) col = code == years.begin()->first ? -1 : p++;
  const int n = static_cast<int>(y.size());
  std::vector<double> xy(static_cast<std::size_t>(n) * (p + 1), 0.0), v(static_cast<std::size_t>(n) * n);
  const std::size_t na = rel.ids.size();
  for (int r = 0; r < n; ++r) {
    xy[static_cast<std::size_t>(sexes[sex[r]]) * n + r] = 1.0;
    if (years[year[r]] >= 0) xy[static_cast<std::size_t>(years[year[r]]) * n + r] = 1.0;
    xy[static_cast<std::size_t>(p) * n + r] = y[r];
    for (int c = 0; c < n; ++c)
      v[static_cast<std::size_t>(c) * n + r] =
          va * rel.a[static_cast<std::size_t>(animal[c]) * na + static_cast<std::size_t>(animal[r])] + (r == c ? ve : 0.0);
  }
  return reml_minus2logl(std::move(v), xy, n, p);
}

bool sanitizer_report(const std::string& err) {
  for (const char* mark : {"ERROR: AddressSanitizer", "runtime error:", "LeakSanitizer", "Traceback (most recent call first)"})
    if (err.find(mark) != std::string::npos) return true;
  return false;
}

TEST(DataFileMutants, EveryMutantIsRefusedWithItsLineOrReadAsWritten) {
  const std::string par = read_file(source_path("examples/gryphon.par"));
  const std::string ped = read_file(source_path("examples/gryphon.ped"));
  const std::vector<std::string> lines = lines_of(read_file(source_path("examples/gryphon.dat")));
  ASSERT_EQ(lines.size(), 1084u);
  std::vector<Mutant> mutants;
  for (int n : {1, 2, 6, 401, 1084})
    for (Mutant& m : mutants_of(lines, n)) mutants.push_back(std::move(m));
#ifdef TARSIL_CHECKED
  {
    std::vector<Mutant> some;
    for (std::size_t i = 0; i < mutants.size(); i += 3) some.push_back(std::move(mutants[i]));
    mutants = std::move(some);
  }
#endif
  const CodedRelationships rel = tabular_nrm_of_codes(ped);
  std::vector<RunResult> done(mutants.size());
  std::vector<double> want(mutants.size(), 0.0);
  four_at_a_time(mutants.size(), [&](std::size_t i) {
    TempDir dir;
    dir.write("gryphon.par", par);
    dir.write("gryphon.ped", ped);
    dir.write("gryphon.dat", mutants[i].data);
    RunLimits limits;
    limits.seconds = 120;
    done[i] = run_tarsil_under(dir.path(), {"--batch", "--like1", "gryphon.par"}, limits);
  });
  // (LAPACK is called by one thread at a time, once for each set of the
  // values that the model reads.)
  std::map<std::string, double> dense;
  for (std::size_t i = 0; i < mutants.size(); ++i) {
    if (done[i].status != 0) continue;
    std::string key;
    for (const std::string& line : lines_of(mutants[i].data)) {
      std::istringstream l(line);
      std::vector<std::string> w;
      for (std::string x; l >> x;) w.push_back(x);
      if (w.size() >= 6) key += w[0] + " " + w[2] + " " + w[3] + " " + w[4] + "\n";
    }
    const auto [at, added] = dense.try_emplace(key, 0.0);
    if (added) at->second = -0.5 * dense_minus2logl(rel, mutants[i].data, 3.0, 4.0);
    want[i] = at->second;
  }
  int refused = 0, read = 0;
  for (std::size_t i = 0; i < mutants.size(); ++i) {
    const Mutant& m = mutants[i];
    const RunResult& r = done[i];
    const std::string what = m.kind + " of line " + std::to_string(m.line) + " \"" + lines[m.line - 1] + "\"";
    const std::string both = r.out + r.err;
    ASSERT_FALSE(r.timed_out) << what;
    ASSERT_FALSE(sanitizer_report(r.err)) << what << "\n" << r.err;
    ASSERT_TRUE(r.status == 0 || r.status == 1) << what << ": exit status " << r.status << "\n" << both;
    EXPECT_TRUE(free_of_internal_words(both)) << what;
    if (r.status == 1) {
      ++refused;
      const std::string line = "line " + std::to_string(m.refused_line);
      EXPECT_NE(both.find("\"gryphon.dat\""), std::string::npos) << what << ": the refusal names no file\n" << both;
      const std::size_t at = both.find(line);
      EXPECT_TRUE(at != std::string::npos && !std::isdigit(static_cast<unsigned char>(both[at + line.size()])))
          << what << ": the refusal does not name " << line << "\n" << both;
      continue;
    }
    ++read;
    EXPECT_NEAR(printed_logl(r), want[i], 1e-8 * std::fabs(want[i])) << what;
  }
  std::cout << " " << mutants.size() << " mutants: " << refused << " refused, " << read << " read as written\n";
}

}  // namespace
}  // namespace tarsil::testing
