// Two more files the program reads, walked through the slips a user makes
// when editing them: the genotype file of SNP-BLUP (examples/snp_blup,
// --snpb) and the seed file RandomSeeds of a simulation. Each line
// deleted, given twice and given a word at its end; each number of some
// lines replaced by 0, -1, 1e308, nan and a word. None may end with an
// internal fault or a signal (or a sanitizer report, or hang); a refusal
// names the mutated file and a line; a mutant that runs gives the results
// of the file as it stands, or is a change the input plainly asks for
// (another genotype, which the solutions of a dense computation in the
// walk must then follow; a seed file that is not two seeds, said with its
// line, after which the seeds come from the clock).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "example_checks.h"
#include "mutant_lines.h"
#include "run_tarsil.h"

namespace tarsil::testing {
namespace {

namespace fs = std::filesystem;

struct Mutant {
  std::string kind;  // "delete", "duplicate", "word", "number <old>-><new>"
  int line = 0;
  std::string content;  // the mutated file
};

std::vector<Mutant> mutants_of(const std::string& text, const std::vector<std::size_t>& number_lines) {
  const std::vector<std::string> lines = lines_of(text);
  std::vector<Mutant> out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    out.push_back({"delete", static_cast<int>(i + 1), joined(line_deleted(lines, i))});
    out.push_back({"duplicate", static_cast<int>(i + 1), joined(line_repeated(lines, i))});
    std::vector<std::string> m = lines;
    m[i] += " XYZ";
    out.push_back({"word", static_cast<int>(i + 1), joined(m)});
  }
  for (std::size_t i : number_lines)
    for (const auto& [kind, l] : numbers_replaced(lines[i])) {
      std::vector<std::string> m = lines;
      m[i] = l;
      out.push_back({kind, static_cast<int>(i + 1), joined(m)});
    }
  return out;
}

// The marker effects of the genotypes of a file: the dense equations of
// the example's model (sex, 12 markers of variance 0.1, residual variance
// 1) formed here.
std::vector<double> dense_marker_effects(const std::string& baf, const std::string& dat) {
  const auto z = numbers_by_line(baf);
  const auto recs = numbers_by_line(dat);  // animal snp sex y
  const int nsnp = 12, neq = 2 + nsnp;
  std::vector<std::vector<double>> c(neq, std::vector<double>(neq, 0.0));
  std::vector<double> r(neq, 0.0);
  double ybar = 0.0;
  for (const auto& rec : recs) ybar += rec[3] / static_cast<double>(recs.size());
  for (const auto& rec : recs) {
    std::vector<double> w(neq, 0.0);
    w[static_cast<std::size_t>(rec[2]) - 1] = 1.0;
    const auto& g = z[static_cast<std::size_t>(rec[0]) - 101];
    for (int k = 0; k < nsnp; ++k) w[2 + k] = g[static_cast<std::size_t>(k)];
    for (int i = 0; i < neq; ++i) {
      r[i] += w[i] * (rec[3] - ybar);
      for (int j = 0; j < neq; ++j) c[i][j] += w[i] * w[j];
    }
  }
  for (int k = 2; k < neq; ++k) c[k][k] += 10.0;
  // Gauss-Jordan with partial pivoting.
  for (int p = 0; p < neq; ++p) {
    int best = p;
    for (int i = p + 1; i < neq; ++i)
      if (std::fabs(c[i][p]) > std::fabs(c[best][p])) best = i;
    std::swap(c[p], c[best]);
    std::swap(r[p], r[best]);
    for (int i = 0; i < neq; ++i) {
      if (i == p) continue;
      const double f = c[i][p] / c[p][p];
      for (int j = p; j < neq; ++j) c[i][j] -= f * c[p][j];
      r[i] -= f * r[p];
    }
  }
  std::vector<double> b;
  for (int k = 2; k < neq; ++k) b.push_back(r[k] / c[k][k]);
  return b;
}

std::vector<double> marker_solutions(const std::string& rnsoln) {
  std::vector<double> s;
  const auto lines = words_by_line(rnsoln);
  for (std::size_t i = 1; i < lines.size(); ++i)
    if (lines[i].size() >= 4) s.push_back(std::stod(lines[i][3]));
  return s;
}

struct Done {
  RunResult run;
  std::string results;
};

// What every mutant's run must show.
void expect_sound(const RunResult& r, const std::string& what, const std::string& file) {
  const std::string tail = tail_of(r);
  ASSERT_TRUE(ended_as_the_program_may(r)) << what;
  EXPECT_TRUE(r.status == 0 || r.status == 1) << what << ": exit status " << r.status << "\n" << tail;
  if (r.status == 1) {
    static const std::regex line_named(R"(\bline \d+)");
    const std::string both = r.out + r.err;
    EXPECT_TRUE(both.find("\"" + file + "\"") != std::string::npos && std::regex_search(both, line_named))
        << what << ": the refusal names not the file and a line\n" << tail;
  }
}

TEST(InputMutants, EveryMutantOfTheGenotypeFileIsReadAsWrittenOrRefusedWithItsLine) {
  TempDir scratch;
  RunLimits limits;
  limits.seconds = 60;
  const fs::path example = source_path("examples/snp_blup");
  const std::string baf = read_file(example / "animal_USR12.baf"), dat = read_file(example / "snp_blup.dat");
  const std::vector<Mutant> mutants = mutants_of(baf, {0, 19, 39});
  std::vector<Done> done(mutants.size());
  four_at_a_time(mutants.size(), [&](std::size_t i) {
    const fs::path dir = scratch.path() / ("mutant" + std::to_string(i));
    fs::create_directories(dir);
    for (const auto& f : fs::directory_iterator(example)) fs::copy_file(f.path(), dir / f.path().filename());
    std::ofstream(dir / "animal_USR12.baf", std::ios::trunc) << mutants[i].content;
    done[i].run = run_tarsil_under(dir, {"--snpb", "--batch", "snp_blup.par"}, limits);
    if (done[i].run.status == 0) done[i].results = read_file(dir / "RnSoln_snp.dat");
    std::error_code ec;
    fs::remove_all(dir, ec);
  });
  std::map<int, int> statuses;
  for (std::size_t i = 0; i < mutants.size(); ++i) {
    const Mutant& m = mutants[i];
    const RunResult& r = done[i].run;
    statuses[r.status] += 1;
    const std::string what = "animal_USR12.baf, " + m.kind + " of line " + std::to_string(m.line);
    expect_sound(r, what, "animal_USR12.baf");
    if (r.status != 0) continue;
    // Only another genotype runs: its marker effects are those of the
    // dense equations of the mutated genotypes.
    EXPECT_EQ(m.kind.rfind("number ", 0), 0u) << what << ": ran to its end";
    const std::vector<double> got = marker_solutions(done[i].results), want = dense_marker_effects(m.content, dat);
    ASSERT_EQ(got.size(), want.size()) << what;
    for (std::size_t k = 0; k < want.size(); ++k)
      EXPECT_NEAR(got[k], want[k], 5e-6 + 1e-5 * std::fabs(want[k])) << what << ", marker " << k + 1;
  }
  std::ostringstream counts;
  for (const auto& [status, n] : statuses) counts << " status " << status << ": " << n << ";";
  std::cout << " " << mutants.size() << " mutants of the genotype file:" << counts.str() << "\n";
}

TEST(InputMutants, EveryMutantOfTheSeedFileIsReadAsWrittenOrSaidOrRefusedWithItsLine) {
  TempDir scratch;
  RunLimits limits;
  limits.seconds = 60;
  const fs::path example = source_path("examples/simulation");
  const std::string seeds = "12345 67890\n";
  auto run_with = [&](const fs::path& dir, const std::string& content, bool keep) {
    fs::create_directories(dir);
    for (const auto& f : fs::directory_iterator(example)) fs::copy_file(f.path(), dir / f.path().filename());
    std::ofstream(dir / "RandomSeeds") << content;
    Done d;
    d.run = run_tarsil_under(dir, {"--simul", "--batch", "simulation.par"}, limits);
    if (d.run.status == 0) d.results = read_file(dir / "SimData001.dat");
    if (!keep) {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
    return d;
  };
  const Done own = run_with(scratch.path() / "own", seeds, false);
  ASSERT_TRUE(ended_normally(own.run)) << own.run.out << own.run.err;
  ASSERT_FALSE(own.results.empty());
  // Seeds of two lines are the same seeds.
  const std::vector<Mutant> mutants = [&] {
    std::vector<Mutant> m = mutants_of(seeds, {0});
    m.push_back({"split", 1, "12345\n67890\n"});
    return m;
  }();
  std::vector<Done> done(mutants.size());
  four_at_a_time(mutants.size(), [&](std::size_t i) {
    done[i] = run_with(scratch.path() / ("mutant" + std::to_string(i)), mutants[i].content, false);
  });
  for (std::size_t i = 0; i < mutants.size(); ++i) {
    const Mutant& m = mutants[i];
    const RunResult& r = done[i].run;
    const std::string what = "RandomSeeds, " + m.kind + " of line " + std::to_string(m.line) + ": \"" + m.content + "\"";
    expect_sound(r, what, "RandomSeeds");
    if (r.status != 0 || done[i].results == own.results) continue;
    // Other replicates: the file was said to be no pair of seeds, with the
    // line at fault where it has one, and the seeds came from the clock.
    EXPECT_NE(r.out.find(" Error reading random seeds from \"RandomSeeds\""), std::string::npos) << what << "\n" << r.out;
    EXPECT_NE(r.out.find(" ... switching to initialisation from clock"), std::string::npos) << what;
    if (m.kind != "delete") {
      EXPECT_NE(r.out.find(" ... line "), std::string::npos) << what << "\n" << r.out;
    }
  }
}

}  // namespace
}  // namespace tarsil::testing
