// Counts of the parameter file at the limits of a 4-byte integer: a count
// beyond its range is refused where it is read, naming the file and the
// line, and a count just inside the range leaves the analysis as it is (the
// single evaluation of log L equals the dense REML log L formed here).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "dense_loglike.h"
#include "gryphon_dense.h"
#include "run_tarsil.h"

namespace tarsil::testing {
namespace {

void copy_gryphon(const TempDir& dir) {
  for (const char* f : {"gryphon.par", "gryphon.dat", "gryphon.ped"})
    dir.write(f, read_file(source_path(std::string("examples/") + f)));
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// The number of the line of text that begins with start.
int line_of(const std::string& text, const std::string& start) {
  int n = 1;
  for (std::size_t at = 0; at < text.size(); ++n) {
    if (text.compare(at, start.size(), start) == 0) return n;
    const std::size_t nl = text.find('\n', at);
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  return 0;
}

TEST(CountLimits, CountsAtTheLimitsOfFourBytes) {
  const struct Case {
    const char* from;
    const char* to;
    const char* refusal;  // nullptr: the run takes it
    const char* named = nullptr;  // the line the refusal names begins so (else as `to`)
  } cases[] = {
      // Levels of a data column: the tables take a margin over them.
      {"byear 34", "byear 2147483647", "No. of levels of data column \"byear\": 2147483647 is more than 2000000000"},
      {"byear 34", "byear 2147483646", "No. of levels of data column \"byear\": 2147483646 is more than 2000000000"},
      {"byear 34", "byear 2000000001", "No. of levels of data column \"byear\": 2000000001 is more than 2000000000"},
      {"byear 34", "byear 1999999", nullptr},
      {"sex 2", "sex 2147483647", "No. of levels of data column \"sex\": 2147483647 is more than 2000000000"},
      // Regression coefficients of a covariable: each is an equation.
      {"FIX byear", "COV byear(2147483647)", "No. of regression coefficients in \"byear(2147483647)\" too large"},
      {"FIX byear", "COV byear(2147483646)", "No. of regression coefficients in \"byear(2147483646)\" too large"},
      {"FIX byear", "COV byear(-2147483647)", "No. of regression coefficients in \"byear(-2147483647)\" too large"},
      {"FIX byear", "COV byear(7555667)", "No. of regression coefficients in \"byear(7555667)\" too large"},
      {"FIX byear", "COV mother(4000000)\nCOV byear(4000000)", "Too many covariable coefficients for trait",
       "COV byear(4000000)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.to);
    TempDir dir;
    copy_gryphon(dir);
    const std::string par = replaced(dir.read("gryphon.par"), c.from, c.to);
    dir.write("gryphon.par", par);
    const RunResult r = run_tarsil(dir.path(), {"--like1", "--batch", "gryphon.par"});
    if (c.refusal != nullptr) {
      EXPECT_TRUE(stopped_with(r, c.refusal)) << r.out;
      // The line of the count, of the parameter file.
      const std::string place =
          "line " + std::to_string(line_of(par, c.named != nullptr ? c.named : c.to)) + " of \"gryphon.par\"";
      EXPECT_TRUE(stopped_with(r, place)) << place;
      continue;
    }
    ASSERT_TRUE(ended_normally(r)) << r.out << r.err;
    const double want = -0.5 * gryphon_minus2logl(dir.read("gryphon.ped"), dir.read("gryphon.dat"), 3.0, 4.0);
    EXPECT_NEAR(printed_logl(r), want, 1e-9 * std::abs(want));
  }
}

// The genetic groups of the groups example (two columns of proportions on
// each pedigree record, after the column before them): a number of groups
// that no record can hold is refused with its line of the parameter file,
// and one that the records do not hold with the first record, before the
// arrays of the proportions are sized by it. Every such run ends with
// status 1 and leaves no lock or temporary file behind.
TEST(CountLimits, GroupCountsBeyondThePedigreeRecordsAreRefused) {
  const struct Case {
    const char* peds;
    const char* gengroups;
    std::vector<std::string> said;
  } cases[] = {
      {"+GGRP 2", "GENGROUPS group 2147483647 10000",
       {"GENGROUPS: 2147483647 genetic groups, beyond the 536870912 values of a record",
        "(line 36 of \"groups.par\")"}},
      {"+GGRP 536870912", "GENGROUPS group 536870912 10000",
       {"Pedigree file \"groups.ped\", line 1: the record holds 6 values, and each record takes 536870916",
        "then the proportions of 536870912 genetic groups (+GGRP 536870912)"}},
      {"+GGRP 3", "GENGROUPS group 3 10000",
       {"Pedigree file \"groups.ped\", line 1: the record holds 6 values, and each record takes 7"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.gengroups);
    TempDir dir;
    for (const char* f : {"groups.dat", "groups.ped"})
      dir.write(f, read_file(source_path(std::string("examples/groups/") + f)));
    std::string par =
        replaced(read_file(source_path("examples/groups/groups.par")), "PEDS groups.ped +GGRP 2", "PEDS groups.ped " + std::string(c.peds));
    dir.write("groups.par", replaced(par, "GENGROUPS group 2 10000", c.gengroups));
    const RunResult r = run_tarsil(dir.path(), {"--blup", "--batch", "groups.par"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    for (const std::string& s : c.said) EXPECT_TRUE(stopped_with(r, s)) << s;
    for (const auto& f : std::filesystem::directory_iterator(dir.path())) {
      const std::string name = f.path().filename().string();
      EXPECT_TRUE(name != "TARSIL.lock" && name.find(".tmp") == std::string::npos) << name << " left behind";
    }
  }
}

// A subject carries as many codes as its records hold: a sire whose
// daughters (the subject of recording the sire, SUBJ) lie in 2,500 herds
// carries 2,501 codes, beyond the bound the recoding set at 1,000 per effect
// of the model (it stopped with "vector "jvec" too small"). Two sires, one
// daughter of each in every herd, herds fixed and sires of variance vs = 0.1
// beside ve = 1: with the herds absorbed the sire equations are
// C = H/2 [1 -1; -1 1] + (ve/vs) I, so s1 = -s2 = D / (2 (H + ve/vs)), D the
// sum over herds of the record of sire 1's daughter less that of sire 2's,
// and their prediction error variance ve (C^-1)_11 = ve (ve/vs + H/2) /
// ((ve/vs) (ve/vs + H)).
TEST(CountLimits, ASubjectWithRecordsInThousandsOfHerdsIsRecoded) {
  const int herds = 2500;
  const double vs = 0.1, ve = 1.0, lambda = ve / vs;
  std::ostringstream dat;
  double d = 0.0;
  std::uint64_t state = 12345;
  auto noise = [&] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>(state >> 11) / 9007199254740992.0 - 0.5;
  };
  std::vector<double> first(herds), second(herds);
  for (int h = 0; h < herds; ++h) {
    first[h] = std::round((10.3 + noise()) * 1e4) / 1e4;
    second[h] = std::round((9.7 + noise()) * 1e4) / 1e4;
    d += first[h] - second[h];
  }
  // The records of each sire together (the data sorted by subject).
  for (int s = 1; s <= 2; ++s)
    for (int h = 0; h < herds; ++h)
      dat << (s - 1) * herds + h + 1 << " " << h + 1 << " " << s << " " << (s == 1 ? first[h] : second[h]) << "\n";
  TempDir dir;
  dir.write("s.dat", dat.str());
  dir.write("s.par", "DATA s.dat\ndaughter " + std::to_string(2 * herds) + "\nherd " + std::to_string(herds) +
                         "\nsire 2\ny\nEND\nANALYSIS UNI\nMODEL\nFIX herd\nRAN sire\nSUBJ sire\nTRAIT y\nEND MODEL\n"
                         "VAR sire 1\n0.1\nVAR residual 1\n1.0\n");
  const RunResult r = run_tarsil(dir.path(), {"--batch", "--blup", "s.par"});
  ASSERT_TRUE(ended_normally(r)) << r.out;
  const double s1 = d / (2.0 * (herds + lambda));
  const double pev = ve * (lambda + herds / 2.0) / (lambda * (lambda + herds));
  int sires = 0;
  for (const auto& w : words_by_line(dir.read("RnSoln_sire.dat"))) {
    if (w.size() < 5 || (w[1] != "1" && w[1] != "2") || w[0] != w[1]) continue;
    const double want = w[1] == "1" ? s1 : -s1;
    EXPECT_NEAR(std::stod(w[3]), want, 5e-6 * std::abs(want)) << "sire " << w[1];
    EXPECT_NEAR(std::stod(w[4]), std::sqrt(pev), 5e-6 * std::sqrt(pev)) << "sire " << w[1];
    ++sires;
  }
  EXPECT_EQ(sires, 2);
}

}  // namespace
}  // namespace tarsil::testing
