// The pedigree files walked through the slips a user makes when editing
// them: the pedigree of the textbook calves as it stands, with genetic-group
// proportions, with sex codes and pre-processed, and the sires of the calves
// with their maternal grandsires and granddams. Each line deleted, given twice, swapped with
// the next, cut short by its last value, given a word or a value too many;
// each number replaced by 0, -1, 1e308, nan, a word and a number with a
// decimal comma, and each group
// proportion by values outside the scale. None may end with an internal
// fault or a signal (or a sanitizer report, or hang); a refusal names the
// pedigree file and a line; a mutant that runs gives the solutions of the
// file as it stands, or is one of the changes the manual documents (in the
// table below, with the manual's words).
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "mutant_lines.h"
#include "run_tarsil.h"

namespace tarsil::testing {
namespace {

namespace fs = std::filesystem;

const char* data = "4 1 1 0 4.5\n5 2 3 2 2.9\n6 2 1 2 3.9\n7 1 4 5 3.5\n8 1 3 6 5.0\n";
const char* plain_par =
    "DATA data.txt\ncalf\nsex 2\nsire\ndam\ngain\nEND\nPEDS p.ped\nANALYSIS UNI\nMODEL\nFIX sex\nRAN calf NRM\n"
    "TRAIT gain -99\nEND MODEL\nVAR calf 1\n20.0\nVAR residual 1\n40.0\n";
const char* groups_par =
    "DATA data.txt\ncalf\nsex 2\nsire\ndam\ngain\nEND\nPEDS p.ped +GGRP 2\nANALYSIS UNI\nMODEL\nFIX sex\n"
    "RAN calf NRM\nRAN gg IDE\nTRAIT gain -99\nEND MODEL\nVAR calf 1\n20.0\nVAR gg 1\n1.0E10\nVAR residual 1\n40.0\n"
    "SPECIAL\nGENGROUPS gg 2 10000\nEND\n";

// With sex codes, an X-linked effect of the calf beside the autosomal one.
const char* xlinked_data = "4 4 1 1 0 4.5\n5 5 2 3 2 2.9\n6 6 2 1 2 3.9\n7 7 1 4 5 3.5\n8 8 1 3 6 5.0\n";
const char* xlinked_par =
    "DATA data.txt\ncalf\ncalfx\nsex 2\nsire\ndam\ngain\nEND\nPEDS p.ped +SEX\nANALYSIS UNI\nMODEL\nFIX sex\n"
    "RAN calf NRM\nRAN calfx SEX\nTRAIT gain -99\nEND MODEL\nVAR calf 1\n20.0\nVAR calfx 1\n5.0\nVAR residual 1\n40.0\n";

// The sire model with maternal grandsire and granddam, on the calves' sires.
const char* sire_par =
    "DATA data.txt\ncalf\nsex 2\nsire\ndam\ngain\nEND\nPEDS p.ped SIRE+MGD\nANALYSIS UNI\nMODEL\nFIX sex\n"
    "RAN sire NRM\nTRAIT gain -99\nEND MODEL\nVAR sire 1\n5.0\nVAR residual 1\n55.0\n";

struct Pedigree {
  const char* name;
  const char* par;
  const char* data;
  std::vector<std::string> options;
  const char* text;
};
const Pedigree pedigrees[] = {
    {"plain", plain_par, data, {}, "1 0 0\n2 0 0\n3 0 0\n4 1 0\n5 3 2\n6 1 2\n7 4 5\n8 3 6\n"},
    {"groups", groups_par, data, {},
     "1 0 0 1 5000 5000\n2 0 0 1 5000 5000\n3 0 0 1 5000 5000\n4 1 0 1 2500 7500\n"
     "5 3 2 1 5000 5000\n6 1 2 1 5000 5000\n7 4 5 1 3750 6250\n8 3 6 1 5000 5000\n"},
    {"sexes", xlinked_par, xlinked_data, {}, "1 0 0 1\n2 0 0 2\n3 0 0 1\n4 1 0 1\n5 3 2 2\n6 1 2 2\n7 4 5 1\n8 3 6 1\n"},
    {"sire model", sire_par, data, {}, "1 0 0 0\n2 0 0 0\n3 1 0 2\n4 1 3 2\n"},
    // Running numbers, inbreeding and Mendelian-sampling variance.
    {"pre-processed", plain_par, data, {"--ppproc"},
     "1 0 0 0 1\n2 0 0 0 1\n3 0 0 0 1\n4 1 0 0 0.75\n5 3 2 0 0.5\n6 1 2 0 0.5\n7 4 5 0 0.5\n8 3 6 0 0.5\n"},
};

// What a mutated value is, for the table of documented changes.
enum class Role { line, parent, unused, proportion, sampling, other };

struct Mutant {
  const Pedigree* ped;
  std::string kind;  // "delete", "duplicate", "swap", "short", "word", "value", "number <old>-><new>"
  int line = 0;
  std::string text;  // the line as it stands
  Role role = Role::other;
  std::string content;  // the mutated file
};

std::vector<Mutant> mutants_of(const Pedigree& p) {
  const std::vector<std::string> lines = lines_of(p.text);
  std::vector<Mutant> out;
  auto add = [&](const std::string& kind, std::size_t i, const std::vector<std::string>& m, Role role) {
    out.push_back({&p, kind, static_cast<int>(i + 1), lines[i], role, joined(m)});
  };
  for (std::size_t i = 0; i < lines.size(); ++i) {
    add("delete", i, line_deleted(lines, i), Role::line);
    add("duplicate", i, line_repeated(lines, i), Role::line);
    std::vector<std::string> m = lines;
    m[i] = lines[i].substr(0, lines[i].rfind(' '));
    add("short", i, m, Role::other);
    m = lines;
    m[i] += " XYZ";
    add("word", i, m, Role::other);
    m = lines;
    m[i] += " 7";
    add("value", i, m, Role::other);
    if (i + 1 < lines.size()) {
      m = lines;
      std::swap(m[i], m[i + 1]);
      add("swap", i, m, Role::line);
    }
  }
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::istringstream in(lines[i]);
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    // A number written with a decimal comma (1,5) as well, which a comma
    // read as a separator would split into two values.
    std::vector<std::pair<std::string, std::string>> changes = numbers_replaced(lines[i], {"1,5"});
    // Group proportions outside the scale.
    for (std::size_t t = 4; p.par == groups_par && t < words.size(); ++t)
      for (const char* by : {"-5000", "15000"}) {
        std::vector<std::string> w = words;
        w[t] = by;
        std::string l;
        for (const std::string& x : w) l += (l.empty() ? "" : " ") + x;
        changes.emplace_back("number " + words[t] + "->" + by, l);
      }
    for (const auto& [kind, l] : changes) {
      // The item changed: the first word that differs.
      std::istringstream ml(l);
      std::size_t item = 0;
      for (std::string w; ml >> w && item < words.size() && w == words[item];) ++item;
      Role role = item == 1 || item == 2 || (p.par == sire_par && item == 3) ? Role::parent : Role::other;
      if (p.par == groups_par && item >= 3) role = item == 3 ? Role::unused : Role::proportion;
      // The pre-processed file's inbreeding coefficient is read and checked
      // but not used: the Mendelian-sampling variance stands for it.
      if (!p.options.empty() && item == 3) role = Role::unused;
      if (!p.options.empty() && item == 4) role = Role::sampling;
      std::vector<std::string> m = lines;
      m[i] = l;
      add(kind, i, m, role);
    }
  }
  return out;
}

// The solutions of the calves and the sexes, by level.
std::map<std::string, double> solutions(const fs::path& dir) {
  std::map<std::string, double> s;
  for (const char* effect : {"calf", "sire"}) {
    const auto lines = words_by_line(read_file(dir / ("RnSoln_" + std::string(effect) + ".dat")));
    for (std::size_t k = 1; k < lines.size(); ++k)
      if (lines[k].size() >= 4) s[std::string(effect) + " " + lines[k][1]] = std::stod(lines[k][3]);
  }
  for (const auto& w : words_by_line(read_file(dir / "FixSolutions.out")))
    if (w.size() >= 6 && w[0] == "1" && w[1] == "sex") s["sex " + w[3]] = std::stod(w[4]);
  return s;
}

bool same_solutions(const std::map<std::string, double>& a, const std::map<std::string, double>& b) {
  if (a.size() != b.size()) return false;
  for (const auto& [k, v] : a) {
    const auto it = b.find(k);
    if (it == b.end() || !(std::fabs(v - it->second) <= 1e-6 * std::max(1.0, std::fabs(v)))) return false;
  }
  return true;
}

// A mutant that runs and solves otherwise is a change the manual documents:
// the words quoted are in doc/MANUAL.md (blanks and line ends counting as
// one blank).
struct Documented {
  const char* kind;  // a pattern of the mutant's kind
  Role role;
  const char* manual;
};
const std::vector<Documented>& documented() {
  static const std::vector<Documented> list = {
      {"delete", Role::line, "animals of the data need no pedigree line (both parents are then unknown)"},
      {"number .*->(0|-1)", Role::parent, "0 for an unknown parent. A parent code -1 is read as unknown too"},
      {"number .*->0", Role::proportion, "Each value is a share of the scale, from 0 to the scale"},
  };
  return list;
}

std::vector<std::string> args_of(const Pedigree& p) {
  std::vector<std::string> a = p.options;
  for (const char* x : {"--blup", "--batch", "m.par"}) a.push_back(x);
  return a;
}

// Each pedigree file and its mutants are a test of their own, so that the
// files run side by side.
class PedigreeFileMutantsOf : public ::testing::TestWithParam<std::size_t> {};

TEST_P(PedigreeFileMutantsOf, EveryMutantIsReadAsWrittenOrRefusedWithItsLine) {
  const Pedigree& p = pedigrees[GetParam()];
  SCOPED_TRACE(p.name);
  TempDir scratch;
  RunLimits limits;
  limits.seconds = 120;
  auto folder_with = [&](const fs::path& dir, const Pedigree& p, const std::string& ped) {
    fs::create_directories(dir);
    std::ofstream(dir / "data.txt") << p.data;
    std::ofstream(dir / "m.par") << p.par;
    std::ofstream(dir / "p.ped") << ped;
  };
  std::map<const Pedigree*, std::map<std::string, double>> own;
  {
    const fs::path dir = scratch.path() / "own";
    folder_with(dir, p, p.text);
    const RunResult r = run_tarsil_under(dir, args_of(p), limits);
    ASSERT_EQ(r.status, 0) << p.name << "\n" << r.out << r.err;
    own[&p] = solutions(dir);
    ASSERT_FALSE(own[&p].empty()) << p.name;
    fs::remove_all(dir);
  }
  std::vector<Mutant> mutants = mutants_of(p);

  struct Done {
    RunResult run;
    std::map<std::string, double> values;
  };
  std::vector<Done> done(mutants.size());
  four_at_a_time(done.size(), [&](std::size_t i) {
    const fs::path dir = scratch.path() / ("mutant" + std::to_string(i));
    folder_with(dir, *mutants[i].ped, mutants[i].content);
    done[i].run = run_tarsil_under(dir, args_of(*mutants[i].ped), limits);
    if (done[i].run.status == 0) done[i].values = solutions(dir);
    std::error_code ec;
    fs::remove_all(dir, ec);
  });
  expect_in_manual(documented());

  std::map<int, int> statuses;
  const std::regex line_named(R"(\bline \d+)");
  for (std::size_t i = 0; i < done.size(); ++i) {
    const Mutant& m = mutants[i];
    const RunResult& r = done[i].run;
    statuses[r.status] += 1;
    const std::string what = std::string(m.ped->name) + ": " + m.kind + " of line " + std::to_string(m.line) + " \"" +
                             m.text + "\"";
    const std::string tail = tail_of(r);
    ASSERT_TRUE(ended_as_the_program_may(r)) << what;
    EXPECT_TRUE(r.status == 0 || r.status == 1) << what << ": exit status " << r.status << "\n" << tail;
    EXPECT_TRUE(free_of_internal_words(r.out + r.err)) << what;
    if (r.status == 1) {
      // A line deleted is named by its animal; a code of the data that the
      // pedigree no longer has, by the data file's line.
      const std::string both = r.out + r.err;
      const std::string animal = "animal " + m.text.substr(0, m.text.find(' '));
      const bool named = (both.find("\"p.ped\"") != std::string::npos || both.find("\"data.txt\"") != std::string::npos) &&
                         (std::regex_search(both, line_named) || (m.kind == "delete" && both.find(animal) != std::string::npos));
      EXPECT_TRUE(named) << what << ": the refusal names not the file and a line\n" << tail;
    }
    if (r.status != 0 || same_solutions(done[i].values, own[m.ped])) continue;
    bool known = false;
    for (const Documented& d : documented()) known = known || (std::regex_match(m.kind, std::regex(d.kind)) && m.role == d.role);
    EXPECT_TRUE(known) << what << ": ran to its end with other solutions\n" << tail;
  }
  std::ostringstream counts;
  for (const auto& [status, n] : statuses) counts << " status " << status << ": " << n << ";";
  std::cout << " " << p.name << ", " << mutants.size() << " mutants:" << counts.str() << "\n";
}

INSTANTIATE_TEST_SUITE_P(PedigreeFileMutants, PedigreeFileMutantsOf,
                         ::testing::Range(std::size_t{0}, std::size(pedigrees)),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                           std::string name;
                           for (const char* c = pedigrees[info.param].name; *c; ++c)
                             if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
                           return name;
                         });

}  // namespace
}  // namespace tarsil::testing
