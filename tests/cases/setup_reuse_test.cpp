// Models with every kind of random effect the sparse equations take reach
// the end of the set-up, and the stored pattern (adjacency.bin), order
// (eqnsorder.bin) and symbolic factor (symbfact.bin) are taken over by a
// run of the same analysis and built again after one changed data record
// or pedigree line, also where every count stays the same.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/records.h"
#include "dense_loglike.h"
#include "run_tarsil.h"

namespace tarsil::testing {
namespace {

// ---- Generated data -------------------------------------------------------------

// 120 animals: twenty founders, then two generations; odd identities are
// male, and so is every sire.
struct Animal {
  int id, sire, dam, sex;
};

std::vector<Animal> animals() {
  std::vector<Animal> a;
  for (int i = 1; i <= 120; ++i) {
    int s = 0, d = 0;
    if (i > 70) {
      s = 21 + 2 * (i % 10);
      d = 22 + 2 * (i % 13);
    } else if (i > 20) {
      s = 1 + 2 * (i % 5);
      d = 2 + 2 * (i % 9);
    }
    a.push_back({i, s, d, i % 2 == 1 ? 1 : 2});
  }
  return a;
}

// The pedigree: identity, sire, dam and, by layout, the sex code ("sex"),
// genetic-group proportions in thousandths of two groups ("groups") or the
// single-step type of the animal ("types").
std::string pedigree(const std::string& layout, int changed_dam_of = 0) {
  std::ostringstream s;
  for (const Animal& a : animals()) {
    const int dam = a.id == changed_dam_of ? 22 : a.dam;  // another dam of the same generation
    s << a.id << " " << a.sire << " " << dam;
    if (layout == "sex") s << " " << a.sex;
    if (layout == "groups") {
      const int p = std::vector<int>{1000, 0, 500, 250}[static_cast<std::size_t>(a.id % 4)];
      s << " 1 " << p << " " << 1000 - p;
    }
    if (layout == "types") s << " " << (a.id >= 110 ? 2 : 1);
    s << "\n";
  }
  return s.str();
}

// Records of animals 21..120, one to three each: animal, dam, animal again
// (the permanent environment), herd, year, sex, y (raw variance about 2.5).
// Record changed_code gets another herd, record changed_value another y.
std::string records(int changed_code = 0, int changed_value = 0) {
  std::ostringstream s;
  int k = 0;
  for (const Animal& a : animals()) {
    if (a.id <= 20) continue;
    for (int r = 0; r <= a.id % 3; ++r) {
      ++k;
      const int herd = 1 + (a.id + r + (k == changed_code ? 1 : 0)) % 4;
      const int year = 1 + (a.id + 2 * r) % 6;
      const double y = 5.0 + 0.3 * ((a.id * (r + 1)) % 7) + 0.05 * a.id - 0.4 * r + 0.2 * a.sex +
                       (k == changed_value ? 0.7 : 0.0);
      s << a.id << " " << a.dam << " " << a.id << " " << herd << " " << year << " " << a.sex << " " << y << "\n";
    }
  }
  return s.str();
}

const char* const generated_columns = R"(DATA d.dat
animal
dam
pe 200
herd 4
year 6
sex 2
y
END
)";

// A user-supplied inverse of the six years (a chain: neighbouring years
// related), lower triangle by rows, with the years' codes.
const char* const year_gin = "1.5\n1 1 2.0\n1 2 -0.5\n2 2 2.0\n2 3 -0.5\n3 3 2.0\n3 4 -0.5\n4 4 2.0\n"
                             "4 5 -0.5\n5 5 2.0\n5 6 -0.5\n6 6 2.0\n";
const char* const year_codes = "1 1\n2 2\n3 3\n4 4\n5 5\n6 6\n";

// ---- The table of models -----------------------------------------------------------

// One line of a file replaced by another; from must be the line there.
struct Edit {
  std::string file;
  int line;
  std::string from, to;
};

struct SetupCase {
  std::string name;
  std::function<void(const TempDir&)> write;  // every input file, the parameter file m.par included
  Edit value, code, parent;                   // a trait value, a code of an effect, a parent
};
void PrintTo(const SetupCase& c, std::ostream* os) { *os << c.name; }

// Line k (from 1) of text.
std::string line_of(const std::string& text, int k) {
  std::istringstream in(text);
  std::string l;
  for (int i = 0; i < k && std::getline(in, l); ++i) {
  }
  return l;
}

Edit generated_value(int k) { return {"d.dat", k, line_of(records(), k), line_of(records(0, k), k)}; }
Edit generated_code(int k) { return {"d.dat", k, line_of(records(), k), line_of(records(k), k)}; }
Edit generated_parent(const std::string& layout, int id) {
  return {"p.ped", id, line_of(pedigree(layout), id), line_of(pedigree(layout, id), id)};
}

// A model on the generated data: the model block and the covariance blocks
// follow the data columns and the pedigree line.
SetupCase generated(const std::string& name, const std::string& layout, const std::string& peds_line,
                    const std::string& model, bool user_inverse = false) {
  SetupCase c;
  c.name = name;
  c.write = [=](const TempDir& dir) {
    dir.write("d.dat", records());
    dir.write("p.ped", pedigree(layout));
    dir.write("m.par", std::string(generated_columns) + peds_line + "\n" + model);
    if (user_inverse) {
      dir.write("year.gin", year_gin);
      dir.write("year.codes", year_codes);
    }
  };
  c.value = generated_value(17);
  c.code = generated_code(40);
  c.parent = generated_parent(layout, 100);  // its dam 40 has other offspring
  return c;
}

// The files of the example or of tests/cases/multitrait.
std::function<void(const TempDir&)> copied(const std::string& folder, std::vector<std::string> files,
                                           const std::string& par) {
  return [=](const TempDir& dir) {
    for (const std::string& f : files) dir.write(f, read_file(source_path(folder + "/" + f)));
    dir.write("m.par", read_file(source_path(folder + "/" + par)));
  };
}

std::vector<SetupCase> cases() {
  std::vector<SetupCase> t;
  t.push_back({"Example", copied("examples", {"gryphon.dat", "gryphon.ped"}, "gryphon.par"),
               {"gryphon.dat", 4, "229 30 970 1 5.39 20.47", "229 30 970 1 5.58 20.47"},
               {"gryphon.dat", 3, "228 132 970 2 3.98 12.89", "228 132 971 2 3.98 12.89"},
               {"gryphon.ped", 1000, "1000 181 698", "1000 181 678"}});
  t.push_back({"MultiTrait", copied("tests/cases/multitrait", {"gen3.dat", "gen3.ped"}, "gen3.par"),
               {"gen3.dat", 4, "2 104 5 1 391 60.874", "2 104 5 1 391 61.274"},
               {"gen3.dat", 3, "1 104 5 1 391 15.129", "1 104 6 1 391 15.129"},
               {"gen3.ped", 301, "301 179 22", "301 179 113"}});
  // Direct and maternal genetic effects with one covariance matrix, and a
  // permanent environmental effect of the animal.
  t.push_back(generated("DirectMaternalPairAndPermanentEnvironment", "plain", "PEDS p.ped", R"(ANALYSIS UNI
MODEL
FIX herd
RAN animal NRM
RAN dam NRM
RAN pe IDE
TRAIT y -99
END MODEL
VAR animal+dam 2
0.5 0.1
0.3
VAR pe 1
0.3
VAR residual 1
1.0
)"));
  // Repeated records with the permanent environment in the residuals.
  t.push_back(generated("RepeatedRecordsPermanentEnvironmentInTheResiduals", "plain", "PEDS p.ped", R"(ANALYSIS UNI
MODEL
FIX herd
RAN animal NRM
RAN pe PEQ
TRAIT y -99
END MODEL
VAR animal 1
0.5
VAR pe 1
0.3
VAR residual 1
1.0
)"));
  t.push_back(generated("UserSuppliedInverse", "plain", "PEDS p.ped", R"(ANALYSIS UNI
MODEL
FIX herd
RAN animal NRM
RAN year GIN
RAN pe IDE
TRAIT y -99
END MODEL
VAR animal 1
0.5
VAR year 1
0.2
VAR pe 1
0.3
VAR residual 1
1.0
)", true));
  // An X-linked maternal effect on the pedigree with sex codes.
  t.push_back(generated("XLinked", "sex", "PEDS p.ped +SEX", R"(ANALYSIS UNI
MODEL
FIX herd
RAN animal NRM
RAN dam SEX
RAN pe IDE
TRAIT y -99
END MODEL
VAR animal 1
0.5
VAR dam 1
0.2
VAR pe 1
0.3
VAR residual 1
1.0
)"));
  t.push_back(generated("GeneticGroups", "groups", "PEDS p.ped", R"(ANALYSIS UNI
MODEL
FIX herd
RAN animal NRM
RAN gg
RAN pe IDE
TRAIT y -99
END MODEL
VAR animal 1
0.5
VAR gg 1
1.0
VAR pe 1
0.3
VAR residual 1
1.0
SPECIAL
GENGROUPS gg 2
END
)"));
  return t;
}

// ---- The runs -----------------------------------------------------------------------

void apply(const TempDir& dir, const Edit& e) {
  std::istringstream in(dir.read(e.file));
  std::ostringstream out;
  std::string l;
  for (int k = 1; std::getline(in, l); ++k) {
    if (k == e.line) {
      ASSERT_EQ(l, e.from) << e.file << " line " << k;
      l = e.to;
    }
    out << l << "\n";
  }
  dir.write(e.file, out.str());
}

bool has(const RunResult& r, const std::string& text) { return r.out.find(text) != std::string::npos; }

// The line with the number of equations of the full-rank system.
std::string rank_line(const RunResult& r) {
  const auto at = r.out.find("No. of equations in full rank submatrix");
  return at == std::string::npos ? "" : r.out.substr(at, r.out.find('\n', at) - at);
}

const char* const built = "Elements of the equations after the data";
const char* const pattern_refused = "File \"adjacency.bin\" found - but no match for analysis";
const char* const order_refused =
    "Previous equation ordering \"eqnsorder.bin\" found, but it was made for other equations";
const char* const order_taken = "Previous equation ordering found : Order type =";
const char* const factor_taken = "Read previous symbolic factorisation  info successfully";

class SetupReuse : public ::testing::TestWithParam<SetupCase> {
 protected:
  RunResult setup(const char* what) {
    SCOPED_TRACE(what);
    RunResult r = run_tarsil(dir_.path(), {"--batch", "--setup", "m.par"});
    EXPECT_TRUE(ended_normally(r)) << what << "\n" << r.out << r.err;
    EXPECT_TRUE(has(r, " Set-up complete")) << what << "\n" << r.out;
    return r;
  }
  std::string file(const char* name) const { return dir_.read(name); }
  TempDir dir_;
};

TEST_P(SetupReuse, FilesTakenOverByTheSameAnalysisAndBuiltAgainWhenTheEquationsChange) {
  GetParam().write(dir_);
  const RunResult first = setup("first run");
  EXPECT_TRUE(has(first, built)) << first.out;
  for (const char* f : {"adjacency.bin", "eqnsorder.bin", "symbfact.bin", "OperationCounts"})
    ASSERT_TRUE(dir_.exists(f)) << f;
  const std::string pattern = file("adjacency.bin"), order = file("eqnsorder.bin"), factor = file("symbfact.bin"),
                    counts = file("OperationCounts");

  // The same analysis: the stored order and factor, nothing built or
  // counted, no file rewritten.
  const RunResult same = setup("same analysis");
  EXPECT_TRUE(has(same, order_taken)) << same.out;
  EXPECT_TRUE(has(same, factor_taken)) << same.out;
  EXPECT_FALSE(has(same, built)) << same.out;
  EXPECT_TRUE(file("adjacency.bin") == pattern);
  EXPECT_TRUE(file("eqnsorder.bin") == order);
  EXPECT_TRUE(file("symbfact.bin") == factor);
  EXPECT_EQ(file("OperationCounts"), counts);

  // Without the stored order the stored pattern is taken over, and gives
  // the same order and factor as the pattern built from the data.
  std::filesystem::remove(dir_.path() / "eqnsorder.bin");
  std::filesystem::remove(dir_.path() / "symbfact.bin");
  const RunResult pattern_only = setup("stored pattern only");
  EXPECT_FALSE(has(pattern_only, built)) << pattern_only.out;
  EXPECT_FALSE(has(pattern_only, pattern_refused)) << pattern_only.out;
  EXPECT_TRUE(has(pattern_only, "Elements of the equations after the right-hand side")) << pattern_only.out;
  EXPECT_TRUE(file("adjacency.bin") == pattern);
  EXPECT_TRUE(file("eqnsorder.bin") == order);
  EXPECT_TRUE(file("symbfact.bin") == factor);

  // Another trait value: the pattern does not depend on it.
  ASSERT_NO_FATAL_FAILURE(apply(dir_, GetParam().value));
  const RunResult value = setup("a trait value changed");
  EXPECT_TRUE(has(value, order_taken)) << value.out;
  EXPECT_FALSE(has(value, built)) << value.out;

  // Another code in one data record, then another parent in one pedigree
  // line: the same number of equations, but every file built again.
  const std::vector<std::pair<const char*, Edit>> changes = {{"a code changed", GetParam().code},
                                                             {"a parent changed", GetParam().parent}};
  for (const auto& [what, edit] : changes) {
    const std::string before = file("eqnsorder.bin");
    ASSERT_NO_FATAL_FAILURE(apply(dir_, edit));
    const RunResult r = setup(what);
    EXPECT_EQ(rank_line(r), rank_line(first)) << what;
    EXPECT_FALSE(rank_line(r).empty()) << r.out;
    for (const char* line : {order_refused, pattern_refused, built})
      EXPECT_TRUE(has(r, line)) << what << ": " << line << "\n" << r.out;
    EXPECT_FALSE(has(r, factor_taken)) << what;
    EXPECT_FALSE(file("eqnsorder.bin") == before) << what;
  }
}

INSTANTIATE_TEST_SUITE_P(Models, SetupReuse, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return info.param.name; });

// A model with a single-step effect ("HIN") and, with_dam, a dam effect.
std::string single_step_par(bool with_dam) {
  // The effect's levels are the pedigree's animals: a level count for its column.
  std::string columns = generated_columns;
  columns.replace(columns.find("animal\n"), 7, "animal 200\n");
  return columns + "PEDS p.ped\nANALYSIS UNI\nMODEL\nSUBJ animal\nFIX herd\nRAN animal HIN\n" +
         (with_dam ? "RAN dam NRM\n" : "") + "RAN pe IDE\nTRAIT y -99\nEND MODEL\n" +
         (with_dam ? "VAR dam 1\n0.2\n" : "") + "VAR animal 1\n0.5\nVAR pe 1\n0.3\nVAR residual 1\n1.0\n";
}

// A single-step effect ("HIN"): the genotyped animals are counted and the
// set-up completes; a file without additions, and an addition naming an
// animal outside the analysis, are refused before the pattern of the
// equations is built.
TEST(SetupSingleStep, GenotypedAnimalsCountedAndTheSetupCompletes) {
  TempDir dir;
  dir.write("d.dat", records());
  dir.write("p.ped", pedigree("types"));
  // No additions: H-inverse would be A-inverse.
  { base::RecordWriter out((dir.path() / "H22grm.bin").string()); }
  dir.write("m.par", single_step_par(true));
  const RunResult empty = run_tarsil(dir.path(), {"--batch", "--setup", "m.par"});
  EXPECT_TRUE(stopped_with(empty, "file \"H22grm.bin\" holds no single-step addition for the 11 genotyped animals"))
      << empty.out << empty.err;
  // One addition, on the diagonal of the last of the 114 animals of the
  // reduced pedigree, which is the youngest and genotyped (the additions
  // are tested where every animal has data).
  {
    base::RecordWriter out((dir.path() / "H22grm.bin").string());
    out.write(std::int32_t{114}, std::int32_t{114}, 0.25);
  }
  const RunResult r = run_tarsil(dir.path(), {"--batch", "--setup", "m.par"});
  ASSERT_TRUE(ended_normally(r)) << r.out << r.err;
  EXPECT_TRUE(has(r, " Set-up complete")) << r.out;
  const std::string count = "No. of genotyped animals     = ";
  const std::size_t at = r.out.find(count);
  ASSERT_NE(at, std::string::npos) << r.out;
  EXPECT_EQ(std::stoi(r.out.substr(at + count.size())), 11) << r.out;
  {
    base::RecordWriter out((dir.path() / "H22grm.bin").string());
    out.write(std::int32_t{500}, std::int32_t{500}, 1.0);
  }
  const RunResult bad = run_tarsil(dir.path(), {"--batch", "--setup", "m.par"});
  EXPECT_TRUE(stopped_with(bad, "lie outside the")) << bad.out << bad.err;
}

// The single-step additions are keyed as a set of pairs: their records in
// another order, or a pair given with its two animals the other way
// round, give the same key of the data and the same log L; another value
// gives another key.
TEST(SetupSingleStep, AdditionsKeyedWhateverTheirOrder) {
  TempDir dir;
  dir.write("d.dat", records());
  dir.write("p.ped", pedigree("types"));
  dir.write("m.par", single_step_par(false));
  struct Addition {
    std::int32_t i, j;
    double v;
  };
  // The data key (the word after "data" on the first line of BestPoint)
  // and log L.
  auto run = [&](const std::vector<Addition>& additions) {
    {
      base::RecordWriter out((dir.path() / "H22grm.bin").string());
      for (const Addition& a : additions) out.write(a.i, a.j, a.v);
    }
    const RunResult r = run_tarsil(dir.path(), {"--batch", "--like1", "m.par"});
    EXPECT_TRUE(ended_normally(r)) << r.out << r.err;
    const std::string first = dir.read("BestPoint").substr(0, dir.read("BestPoint").find('\n'));
    const std::size_t key = first.find(" data ") + 6;
    return std::make_pair(first.substr(key, first.find(' ', key) - key), printed_logl(r));
  };
  const auto base = run({{114, 114, 0.25}, {113, 113, 0.25}, {114, 113, 0.05}});
  for (const auto& [what, additions] : std::vector<std::pair<const char*, std::vector<Addition>>>{
           {"another order", {{114, 113, 0.05}, {113, 113, 0.25}, {114, 114, 0.25}}},
           {"a pair the other way round", {{114, 114, 0.25}, {113, 113, 0.25}, {113, 114, 0.05}}}}) {
    SCOPED_TRACE(what);
    const auto same = run(additions);
    EXPECT_EQ(same.first, base.first);
    EXPECT_NEAR(same.second, base.second, 1e-9 * std::abs(base.second));
  }
  const auto other = run({{114, 114, 0.25}, {113, 113, 0.25}, {114, 113, 0.06}});
  EXPECT_NE(other.first, base.first);
  EXPECT_GT(std::abs(other.second - base.second), 1e-6);
}

}  // namespace
}  // namespace tarsil::testing
