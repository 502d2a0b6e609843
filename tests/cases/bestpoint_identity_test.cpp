// The identity of the analysis that the first line of BestPoint carries
// after its numbers: the records used, the key of the model (the data
// columns of its terms, their options, the traits and their missing
// codes, ...) and the key of the data (the values of the records used, the
// pedigree file, the files of general inverses). A change of a model line,
// of the records selected or of one line of the pedigree gives another
// identity; the same analysis with its data held in memory, with other
// starting values, other names of its columns, its pedigree and general
// inverse in another order of their lines or run options that leave log L
// as it is gives the same one. Weights, records not centred where that
// changes log L and a constant added to the diagonals give another model.
// A point of another model is not kept for, reported for or continued by
// another analysis of the same data, and a point of the same analysis is
// taken whether its pedigree was pruned or not.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "dense_loglike.h"
#include "gryphon_dense.h"
#include "reference/reference_cases.h"
#include "reference/reference_files.h"
#include "row_matrix.h"
#include "run_tarsil.h"

namespace tarsil::testing {
namespace {

// The identity items of the first line of a best-point file: the records
// used, "model", its key, "data", its key (before the units of the traits).
std::vector<std::string> identity_of(const std::string& file) {
  std::istringstream in(file.substr(0, file.find('\n')));
  std::vector<std::string> w;
  for (std::string x; in >> x && x != "units";) w.push_back(x);
  if (w.size() < 5) return {};
  return std::vector<std::string>(w.end() - 5, w.end());
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

const std::string herd_par = R"(DATA d.dat
animal
herd 10
x
u
bwt
END
PEDS p.ped
ANALYSIS UNI
MODEL
FIX herd
RAN animal NRM
TR bwt -99
END
VAR animal 1
1.0
VAR residual 1
1.0
)";
const std::string herd_ped = "1 0 0\n2 0 0\n3 0 0\n4 1 2\n5 1 3\n6 4 5\n7 4 3\n8 6 2\n";
// Record 5 has no birth weight: the analysis skips it.
const std::string herd_dat =
    "4 1 2.0 7 3.5\n5 2 3.0 1 4.0\n6 1 1.0 3 2.5\n7 2 4.0 2 3.0\n8 1 2.5 9 -99\n3 2 3.5 5 2.0\n1 1 1.5 4 3.2\n"
    "2 2 2.2 8 2.9\n";

TEST(BestPointIdentity, ChangesWithTheModelTheRecordsUsedAndThePedigree) {
  struct Case {
    const char* what;
    std::string par, dat, ped;
    std::vector<std::string> options;
    bool same_model, same_data;
    const char* records;
  };
  const std::string incore = "SPECIAL\nINCORE ALL\nEND\n";
  const Case cases[] = {
      {"the data, pedigree and inverse held in memory", herd_par + incore, herd_dat, herd_ped, {}, true, true, "7"},
      {"the records held in memory", herd_par + "SPECIAL\nINCORE RAW\nEND\n", herd_dat, herd_ped, {}, true, true, "7"},
      {"other starting values", replaced(herd_par, "VAR animal 1\n1.0", "VAR animal 1\n0.5"), herd_dat, herd_ped, {},
       true, true, "7"},
      {"another name of a column", replaced(herd_par, "\nu\n", "\nw\n"), herd_dat, herd_ped, {}, true, true, "7"},
      {"a value of the record the analysis skips", herd_par, replaced(herd_dat, "8 1 2.5 9 -99", "8 1 2.5 6 -99"),
       herd_ped, {}, true, true, "7"},
      {"the pedigree not pruned", herd_par, herd_dat, herd_ped, {"--noprune"}, true, true, "7"},
      {"a model line on the same columns", replaced(herd_par, "FIX herd", "COV herd(1)"), herd_dat, herd_ped, {}, false,
       true, "7"},
      // The data key holds the values of the columns the model reads.
      {"a model line on another column", replaced(herd_par, "FIX herd", "COV x(1)"), herd_dat, herd_ped, {}, false,
       false, "7"},
      {"a value of a column the model does not read", herd_par, replaced(herd_dat, "4 1 2.0 7 3.5", "4 1 2.1 7 3.5"),
       herd_ped, {}, true, true, "7"},
      {"another missing-value code", replaced(herd_par, "TR bwt -99", "TR bwt -98"), herd_dat, herd_ped, {}, false,
       false, "8"},
      {"the first five records only", herd_par, herd_dat, herd_ped, {"--nonly5"}, true, false, "5"},
      {"a birth weight", herd_par, replaced(herd_dat, "4 1 2.0 7 3.5", "4 1 2.0 7 3.6"), herd_ped, {}, true, false,
       "7"},
      {"one line of the pedigree", herd_par, herd_dat, replaced(herd_ped, "8 6 2", "8 6 3"), {}, true, false, "7"},
      // The keys are those of what the analysis reads: edits that leave it
      // as it was keep them, and so the point of a run with -c.
      {"a line of the pedigree given twice", herd_par, herd_dat, herd_ped + "5 1 3\n", {}, true, true, "7"},
      {"a pedigree column the analysis does not read", herd_par, herd_dat,
       "1 0 0 9\n2 0 0 9\n3 0 0 9\n4 1 2 9\n5 1 3 9\n6 4 5 9\n7 4 3 9\n8 6 2 9\n", {}, true, true, "7"},
      {"a founder's own line left out", herd_par, herd_dat, replaced(herd_ped, "1 0 0\n", ""), {}, true, true, "7"},
      {"a parent's code written with leading zeros", herd_par, herd_dat, replaced(herd_ped, "6 4 5", "6 004 5"), {},
       true, true, "7"},
      {"an unknown parent given as -1", herd_par, herd_dat, replaced(herd_ped, "2 0 0", "2 -1 0"), {}, true, true, "7"},
      // (Every herd 1 written 1.3: beside a herd 1 the code would make two
      // values one level, which the scan refuses.)
      {"fixed codes 1.3 the analysis reads as 1", herd_par,
       "4 1.3 2.0 7 3.5\n5 2 3.0 1 4.0\n6 1.3 1.0 3 2.5\n7 2 4.0 2 3.0\n8 1.3 2.5 9 -99\n3 2 3.5 5 2.0\n"
       "1 1.3 1.5 4 3.2\n2 2 2.2 8 2.9\n",
       herd_ped, {}, true, true, "7"},
      {"another fixed code", herd_par, replaced(herd_dat, "4 1 2.0 7 3.5", "4 2 2.0 7 3.5"), herd_ped, {}, true, false,
       "7"},
  };
  auto run = [](const std::string& par, const std::string& dat, const std::string& ped,
                const std::vector<std::string>& options) {
    TempDir dir;
    dir.write("m.par", par);
    dir.write("d.dat", dat);
    dir.write("p.ped", ped);
    std::vector<std::string> args = options;
    args.insert(args.end(), {"--like1", "--batch", "m.par"});
    const RunResult r = run_tarsil(dir.path(), args);
    EXPECT_TRUE(ended_normally(r)) << r.out << r.err;
    return identity_of(dir.read("BestPoint"));
  };
  const std::vector<std::string> base = run(herd_par, herd_dat, herd_ped, {});
  ASSERT_EQ(base.size(), 5u);
  EXPECT_EQ(base[0], "7");
  EXPECT_EQ(base[1], "model");
  EXPECT_EQ(base[3], "data");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<std::string> id = run(c.par, c.dat, c.ped, c.options);
    ASSERT_EQ(id.size(), 5u);
    EXPECT_EQ(id[0], c.records);
    EXPECT_EQ(id[2] == base[2], c.same_model) << id[2];
    EXPECT_EQ(id[4] == base[4], c.same_data) << id[4];
  }
}

// The herd data with a weight column and a plant of each record, whose
// effect (the last random effect) has a general inverse given with its
// codes.
std::string plant_par() {
  std::string par = replaced(herd_par, "bwt\nEND\n", "bwt\nwt\nplant 4\nEND\n");
  par = replaced(par, "RAN animal NRM\n", "RAN animal NRM\nRAN plant GIN\n");
  return replaced(par, "VAR residual", "VAR plant 1\n0.5\nVAR residual");
}

// Three of the four plants of the inverse have records.
const std::string plant_dat =
    "4 1 2.0 7 3.5 1.5 101\n5 2 3.0 1 4.0 1.0 102\n6 1 1.0 3 2.5 2.0 103\n7 2 4.0 2 3.0 1.0 101\n"
    "8 1 2.5 9 -99 1.0 101\n3 2 3.5 5 2.0 0.5 102\n1 1 1.5 4 3.2 1.0 103\n2 2 2.2 8 2.9 1.5 102\n";
// The inverse of a tridiagonal matrix, lower triangle by rows ("column
// row value"), after its log determinant; the codes of its rows.
const std::string plant_gin = "-0.9\n1 1 2.0\n1 2 -0.6\n2 2 2.1\n2 3 -0.5\n3 3 2.2\n3 4 -0.4\n4 4 1.9\n";
const std::string plant_codes = "1 101\n2 102\n3 103\n4 104\n";

// The lines of a text, the last first: the same lines in another order.
std::string lines_reversed(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  std::string out;
  for (auto l = lines.rbegin(); l != lines.rend(); ++l) out += *l + "\n";
  return out;
}

// Every change that alters log L gives another key of the model or of the
// data; a change of order, or a run option that leaves log L as it is,
// keeps both keys and gives the same log L.
TEST(BestPointIdentity, EveryChangeOfLogLAndNoOtherChangesAKey) {
  struct Files {
    std::string par = plant_par(), dat = plant_dat, ped = herd_ped, gin = plant_gin, codes = plant_codes;
  };
  struct Run {
    std::vector<std::string> id;
    double logl = 0.0;
  };
  auto run = [](const Files& f, const std::vector<std::string>& options) {
    TempDir dir;
    dir.write("m.par", f.par);
    dir.write("d.dat", f.dat);
    dir.write("p.ped", f.ped);
    dir.write("plant.gin", f.gin);
    dir.write("plant.codes", f.codes);
    std::vector<std::string> args = options;
    args.insert(args.end(), {"--like1", "--batch", "m.par"});
    const RunResult r = run_tarsil(dir.path(), args);
    EXPECT_TRUE(ended_normally(r)) << r.out << r.err;
    return Run{identity_of(dir.read("BestPoint")), printed_logl(r)};
  };
  const std::string weight = "SPECIAL\nWEIGHT wt\nEND\n";
  Files weighted, no_fixed, zeroed;
  weighted.par += weight;
  no_fixed.par = replaced(plant_par(), "FIX herd\n", "");
  zeroed.par += "ZEROOUT\nherd 1\nherd 2\nEND\n";
  const std::map<std::string, Run> references = {
      {"base", run(Files{}, {})},
      {"weighted", run(weighted, {})},
      {"no fixed effect", run(no_fixed, {})},
      {"fudged", run(Files{}, {"--fudge6"})},
      {"two levels set to zero", run(zeroed, {})}};
  struct Case {
    const char* what;
    Files files;
    std::vector<std::string> options;
    const char* against;
    bool same_model, same_data;
  };
  auto with = [](auto change) {
    Files f;
    change(f);
    return f;
  };
  const Case cases[] = {
      // Changes of log L.
      // (The weights are values that only the weighted model reads.)
      {"weights applied before the analysis", weighted, {}, "base", false, false},
      {"records not centred under weights", weighted, {"--nocent"}, "weighted", false, true},
      {"records not centred without a fixed effect", no_fixed, {"--nocent"}, "no fixed effect", false, true},
      {"a constant added to the diagonals", Files{}, {"--fudge6"}, "base", false, true},
      {"another constant added to the diagonals", Files{}, {"--fudge4"}, "fudged", false, true},
      {"an element of the general inverse of the last random effect",
       with([](Files& f) { f.gin = replaced(f.gin, "2 3 -0.5", "2 3 -0.3"); }), {}, "base", true, false},
      {"the log determinant of that inverse", with([](Files& f) { f.gin = replaced(f.gin, "-0.9", "-0.8"); }), {},
       "base", true, false},
      {"the plants of the rows of that inverse", with([](Files& f) { f.codes = "1 100\n2 101\n3 102\n4 103\n"; }),
       {}, "base", true, false},
      {"a parent in the pedigree", with([](Files& f) { f.ped = replaced(f.ped, "7 4 3", "7 1 3"); }), {}, "base",
       true, false},
      {"a level of a fixed effect set to zero (ZEROOUT)", with([](Files& f) { f.par += "ZEROOUT\nherd 2\nEND\n"; }), {},
       "base", false, true},
      {"another level set to zero", with([](Files& f) { f.par += "ZEROOUT\nherd 1\nEND\n"; }), {}, "base", false, true},
      // The same log L.
      {"records not centred with a fixed effect", Files{}, {"--nocent"}, "base", true, true},
      {"the pedigree not pruned", Files{}, {"--noprune"}, "base", true, true},
      {"the pedigree not reduced", Files{}, {"--norped"}, "base", true, true},
      {"no least-squares pass", Files{}, {"--nolsq"}, "base", true, true},
      {"another operational zero", Files{}, {"--zero12"}, "base", true, true},
      {"inbreeding by another algorithm", Files{}, {"--meuw"}, "base", true, true},
      {"dense equations", Files{}, {"--dense"}, "base", true, true},
      {"the lines of the pedigree in another order", with([](Files& f) { f.ped = lines_reversed(f.ped); }), {},
       "base", true, true},
      {"two lines of the pedigree swapped",
       with([](Files& f) { f.ped = replaced(f.ped, "4 1 2\n5 1 3\n", "5 1 3\n4 1 2\n"); }), {}, "base", true, true},
      {"the elements of the general inverse in another order", with([](Files& f) {
         f.gin = "-0.9\n" + lines_reversed(f.gin.substr(f.gin.find('\n') + 1));
       }), {}, "base", true, true},
      {"the codes in another order", with([](Files& f) { f.codes = lines_reversed(f.codes); }), {}, "base", true,
       true},
      {"the levels set to zero in another order", with([](Files& f) { f.par += "ZEROOUT\nherd 2\nherd 1\nEND\n"; }), {},
       "two levels set to zero", true, true},
  };
  for (const auto& [name, r] : references) {
    SCOPED_TRACE(name);
    ASSERT_EQ(r.id.size(), 5u);
    EXPECT_EQ(r.id[0], "7");
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Run& ref = references.at(c.against);
    const Run id = run(c.files, c.options);
    ASSERT_EQ(id.id.size(), 5u);
    EXPECT_EQ(id.id[0], "7");
    EXPECT_EQ(id.id[2] == ref.id[2], c.same_model) << id.id[2];
    EXPECT_EQ(id.id[4] == ref.id[4], c.same_data) << id.id[4];
    // Equal keys only where log L is the same.
    const bool same_logl = std::fabs(id.logl - ref.logl) <= 1e-9 * std::fabs(ref.logl);
    EXPECT_EQ(same_logl, c.same_model && c.same_data) << id.logl << " against " << ref.logl;
  }
  // The records of a data file in another order are other data: the
  // records of an individual are read together in the order given.
  const Run reordered = run(with([](Files& f) { f.dat = lines_reversed(f.dat); }), {});
  EXPECT_EQ(reordered.id[2], references.at("base").id[2]);
  EXPECT_NE(reordered.id[4], references.at("base").id[4]);
}

// -2 log L of bwt = birth year + mother code (linear and quadratic, about
// its mean) + animal + e on the example's files, formed densely.
double covariable_minus2logl(const std::string& ped_text, const std::string& dat_text, double va, double ve) {
  const CodedRelationships rel = tabular_nrm_of_codes(ped_text);
  const std::map<int, int>& at = rel.at;
  const int na = static_cast<int>(rel.ids.size());
  const std::vector<double>& a = rel.a;
  auto A = [&](int i, int j) { return a[static_cast<std::size_t>(j) * na + i]; };
  std::istringstream dat(dat_text);
  std::vector<int> animal, year;
  std::vector<double> mother, y;
  std::map<int, int> year_column;
  for (std::string line; std::getline(dat, line);) {
    std::istringstream l(line);
    std::vector<double> w;
    for (double x; l >> x;) w.push_back(x);
    if (w.size() < 6 || w[4] == -99) continue;
    animal.push_back(at.at(static_cast<int>(w[0])));
    mother.push_back(w[1]);
    year.push_back(static_cast<int>(w[2]));
    y.push_back(w[4]);
    year_column[static_cast<int>(w[2])] = 0;
  }
  const int n = static_cast<int>(y.size());
  double mean = 0.0;
  for (double m : mother) mean += m / n;
  int cols = 0;
  for (auto& [by, col] : year_column) col = cols++;
  const int p_cols = cols + 2;
  std::vector<double> xy(static_cast<std::size_t>(n) * (p_cols + 1), 0.0);
  for (int r = 0; r < n; ++r) {
    const std::size_t i = static_cast<std::size_t>(r);
    xy[static_cast<std::size_t>(year_column.at(year[i])) * n + r] = 1.0;
    const double dev = mother[i] - mean;
    xy[static_cast<std::size_t>(cols) * n + r] = dev;
    xy[static_cast<std::size_t>(cols + 1) * n + r] = dev * dev;
    xy[static_cast<std::size_t>(p_cols) * n + r] = y[i];
  }
  std::vector<double> v(static_cast<std::size_t>(n) * n);
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < n; ++i)
      v[static_cast<std::size_t>(j) * n + i] =
          va * A(animal[static_cast<std::size_t>(i)], animal[static_cast<std::size_t>(j)]) + (i == j ? ve : 0.0);
  return reml_minus2logl(std::move(v), xy, n, p_cols);
}

// The key of the model covers the lines outside the MODEL block that
// change the model: each change below gives another log L of the same data
// and another key of the model (the data keep their key), so that a point
// of one is not reported for, kept by or continued in the other.
TEST(BestPointIdentity, LinesThatChangeTheModelOutsideItsBlockChangeItsKey) {
  using namespace reference;
  struct Fixture {
    std::string par;
    std::map<std::string, std::string> files;
  };
  auto generated = [](std::vector<Feature> features, const std::vector<std::string>& special = {}) {
    const Description d = generate(features, 1).description;
    return Fixture{parameter_file(d, special), {{"d.dat", data_file(d)}, {"p.ped", pedigree_file(d)}}};
  };
  // A random effect of six sites whose relationship matrix is a Gaussian
  // kernel of their squared distances.
  Fixture kernel;
  {
    const double pos[6] = {0.0, 0.5, 1.3, 2.0, 3.1, 3.5};
    std::ostringstream gin, data;
    gin << " 0.0\n";
    for (int i = 1; i <= 6; ++i)
      for (int j = 1; j <= i; ++j) gin << ' ' << j << ' ' << i << ' ' << (pos[i - 1] - pos[j - 1]) * (pos[i - 1] - pos[j - 1]) << "\n";
    for (int site = 1; site <= 6; ++site)
      for (int r = 0; r < 10; ++r)
        data << site + 6 * r << ' ' << site << ' ' << 10.0 + std::sin(pos[site - 1]) + 0.7 * std::sin(1.7 * (site + 6 * r) + 0.3 * r) << "\n";
    kernel.files = {{"site.gin", gin.str()}, {"d.dat", data.str()}};
    kernel.par = "DATA d.dat\nid 60\nsite 6\ny\nEND\nANALYSIS UNI\nMODEL\nMU\nRAN site GIN\nTRAIT y\nEND MODEL\n"
                 "VAR site 1\n0.5\nVAR residual 1\n0.5\nSPECIAL\nKERNEL site 2.0\nEND\n";
  }
  Fixture social{read_file(source_path("examples/social/social.par")),
                 {{"social.dat", read_file(source_path("examples/social/social.dat"))},
                  {"social.ped", read_file(source_path("examples/social/social.ped"))}}};
  const Fixture xlinked = generated({Feature::xlinked});
  const Fixture mrr = generated({Feature::mrr_one_line}, {"RRCORR-ALL"});
  struct Case {
    const char* what;
    const Fixture* fixture;
    std::string from, to;
  };
  const Case cases[] = {
      {"another bandwidth of the kernel (KERNEL)", &kernel, "KERNEL site 2.0", "KERNEL site 3.0"},
      {"a dilution of the social effects (SOCIAL)", &social, "SOCIAL social pen 4\n", "SOCIAL social pen 4 1.0 NTWO\n"},
      {"dosage compensation of males (PEDS +SEX<factor>)", &xlinked, " +SEX", " +SEX2"},
      {"covariances between the traits of a random regression set to zero (MECOVS0)", &mrr, "RRCORR-ALL", "MECOVS0"},
  };
  auto run = [](const Fixture& f, const std::string& par) {
    TempDir dir;
    dir.write("m.par", par);
    for (const auto& [name, text] : f.files) dir.write(name, text);
    const RunResult r = run_tarsil(dir.path(), {"--like1", "--batch", "m.par"});
    EXPECT_TRUE(ended_normally(r)) << r.out << r.err;
    return std::make_pair(identity_of(dir.read("BestPoint")), printed_logl(r));
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NE(c.fixture->par.find(c.from), std::string::npos) << c.fixture->par;
    const auto [base_id, base_logl] = run(*c.fixture, c.fixture->par);
    const auto [id, logl] = run(*c.fixture, replaced(c.fixture->par, c.from, c.to));
    ASSERT_EQ(base_id.size(), 5u);
    ASSERT_EQ(id.size(), 5u);
    EXPECT_GT(std::fabs(logl - base_logl), 1e-6);
    EXPECT_NE(id[2], base_id[2]);
    EXPECT_EQ(id[4], base_id[4]);
  }
}

// The log L, var(e) and var(animal) of a best-point file.
std::array<double, 3> point_of(const std::string& file) {
  std::istringstream in(file);
  std::string first;
  std::getline(in, first);
  std::array<double, 3> b{std::stod(first), 0.0, 0.0};
  in >> b[1] >> b[2];
  return b;
}

// The example estimated, then the same data with FIX sex replaced by a
// regression on the mother's code (the same 2 parameters and number of
// equations, a lower log L): the second analysis stores its own point, as
// --best reports it; the first one's runs neither report it nor continue
// from it.
TEST(BestPointIdentity, PointOfAnotherModelOfTheSameData) {
  const OneThread one_thread;
  TempDir dir;
  for (const char* f : {"gryphon.par", "gryphon.dat", "gryphon.ped"})
    dir.write(f, read_file(source_path(std::string("examples/") + f)));
  const std::string ped = dir.read("gryphon.ped"), dat = dir.read("gryphon.dat");
  dir.write("mother.par", replaced(dir.read("gryphon.par"), "FIX sex", "COV mother(2)"));
  ASSERT_TRUE(ended_normally(run_tarsil(dir.path(), {"--batch", "gryphon.par"})));
  const std::string estimated = dir.read("BestPoint");
  const std::array<double, 3> m = point_of(estimated);
  ASSERT_NEAR(m[0], -0.5 * gryphon_minus2logl(ped, dat, m[2], m[1]), 2e-6);

  // The other model at its starting values, below the stored log L: its
  // own point is stored.
  RunResult r = run_tarsil(dir.path(), {"--like1", "--batch", "mother.par"});
  ASSERT_TRUE(ended_normally(r)) << r.out << r.err;
  const double start = -0.5 * covariable_minus2logl(ped, dat, 3.0, 4.0);
  ASSERT_LT(start, m[0]);
  EXPECT_NEAR(printed_logl(r), start, 1e-6 * std::abs(start));
  EXPECT_EQ(r.out.find("holds a better point"), std::string::npos) << r.out;
  const std::string other = dir.read("BestPoint");
  const std::array<double, 3> o = point_of(other);
  EXPECT_NEAR(o[0], start, 1e-6 * std::abs(start));
  EXPECT_NEAR(o[1], 4.0, 1e-12);
  EXPECT_NEAR(o[2], 3.0, 1e-12);
  // The same file, but the model reads the mother's codes in place of the
  // sex: the values of the records it uses are others.
  EXPECT_NE(identity_of(other)[4], identity_of(estimated)[4]);
  EXPECT_NE(identity_of(other)[2], identity_of(estimated)[2]);  // another model

  // --best of the other model reports its point, with the log L of the
  // file to six decimals; that of the example refuses it, and so does a
  // continuation of the example.
  r = run_tarsil(dir.path(), {"--best", "--batch", "mother.par"});
  ASSERT_TRUE(ended_normally(r)) << r.out << r.err;
  char line[64];
  std::snprintf(line, sizeof line, " Maximum log L so far   =%18.6f", start);
  EXPECT_NE(dir.read("BestSoFar.out").find(line), std::string::npos) << dir.read("BestSoFar.out");
  for (const char* option : {"--best", "-c"}) {
    SCOPED_TRACE(option);
    r = run_tarsil(dir.path(), {option, "--batch", "gryphon.par"});
    EXPECT_TRUE(stopped_with(r, "File \"BestPoint\" holds a point of another model, not of this analysis"));
    EXPECT_NE(r.out.find(std::string(" ... ") + option + " needs the BestPoint of this analysis from a previous run"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(dir.read("BestPoint"), other);
  }
  // A single evaluation of the example replaces the point of the other
  // model, worse or not.
  r = run_tarsil(dir.path(), {"--like1", "--batch", "gryphon.par"});
  ASSERT_TRUE(ended_normally(r)) << r.out << r.err;
  const double example_start = -0.5 * gryphon_minus2logl(ped, dat, 3.0, 4.0);
  EXPECT_NEAR(point_of(dir.read("BestPoint"))[0], example_start, 1e-6 * std::abs(example_start));
  EXPECT_EQ(identity_of(dir.read("BestPoint")), identity_of(estimated));
}

// The example's data with a weight per record (a 7th column), and the
// same data with each birth weight w (y - mean) or w y: the values that a
// run with WEIGHT without a mode analyses unweighted.
double example_weight(int animal) { return 1.0 + 0.5 * (animal % 3); }

std::string with_weights(const std::string& dat) {
  std::istringstream in(dat);
  std::string out;
  for (std::string line; std::getline(in, line);) {
    std::istringstream l(line);
    int animal = 0;
    l >> animal;
    char w[32];
    std::snprintf(w, sizeof w, " %.1f\n", example_weight(animal));
    out += line + w;
  }
  return out;
}

std::string weighted_values(const std::string& dat, bool centred) {
  std::vector<std::vector<std::string>> rows;
  std::istringstream in(dat);
  double sum = 0.0;
  int n = 0;
  for (std::string line; std::getline(in, line);) {
    std::istringstream l(line);
    std::vector<std::string> w;
    for (std::string x; l >> x;) w.push_back(x);
    if (w.size() >= 6 && std::stod(w[4]) != -99) {
      sum += std::stod(w[4]);
      ++n;
    }
    rows.push_back(w);
  }
  const double mean = centred ? sum / n : 0.0;
  std::string out;
  for (std::vector<std::string>& w : rows) {
    if (w.size() >= 6 && std::stod(w[4]) != -99) {
      char v[40];
      std::snprintf(v, sizeof v, "%.17g", example_weight(std::stoi(w[0])) * (std::stod(w[4]) - mean));
      w[4] = v;
    }
    for (const std::string& x : w) out += x + " ";
    out += "\n";
  }
  return out;
}

// The example estimated on a data file that carries weights it does not
// use. A single evaluation without pruning keeps its better point, and a
// continuation without pruning and the solutions from it take it as the
// point of their analysis. A single evaluation with the weights applied,
// then one of records not centred, each replaces the point (log L from a
// dense computation on the values it analyses), and no continuation,
// report or samples of the weighted model take that point.
TEST(BestPointIdentity, WeightsAndCentringMakeAnotherAnalysisPruningDoesNot) {
  const OneThread one_thread;
  TempDir dir;
  const std::string ped = read_file(source_path("examples/gryphon.ped"));
  const std::string dat = with_weights(read_file(source_path("examples/gryphon.dat")));
  dir.write("gryphon.ped", ped);
  dir.write("gryphon.dat", dat);
  const std::string par = replaced(read_file(source_path("examples/gryphon.par")), "tarsus\n", "tarsus\nwt\n");
  dir.write("gryphon.par", par);
  dir.write("weighted.par", par + "SPECIAL\nWEIGHT wt\nEND\n");
  ASSERT_TRUE(ended_normally(run_tarsil(dir.path(), {"--batch", "gryphon.par"})));
  const std::string estimated = dir.read("BestPoint");
  const std::array<double, 3> m = point_of(estimated);
  ASSERT_NEAR(m[0], -0.5 * gryphon_minus2logl(ped, dat, m[2], m[1]), 2e-6);

  // Not pruned: more equations, the same log L at the starting values,
  // below the stored one: the point is kept.
  RunResult r = run_tarsil(dir.path(), {"--like1", "--noprune", "--batch", "gryphon.par"});
  ASSERT_TRUE(ended_normally(r)) << r.out << r.err;
  const double start = -0.5 * gryphon_minus2logl(ped, dat, 3.0, 4.0);
  EXPECT_NEAR(printed_logl(r), start, 1e-9 * std::abs(start));
  EXPECT_NE(r.out.find("\"BestPoint\" holds a better point of this model and data, log L ="), std::string::npos)
      << r.out;
  EXPECT_EQ(dir.read("BestPoint"), estimated);
  // Continued without pruning, and solved from the point: its log L is
  // this analysis's.
  for (const std::vector<std::string>& options :
       {std::vector<std::string>{"--like1", "-c", "--noprune"}, std::vector<std::string>{"--blup", "-c"}}) {
    SCOPED_TRACE(options[0]);
    std::vector<std::string> args = options;
    args.insert(args.end(), {"--batch", "gryphon.par"});
    r = run_tarsil(dir.path(), args);
    ASSERT_TRUE(ended_normally(r)) << r.out << r.err;
    EXPECT_EQ(r.out.find("not of this analysis"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Note: \"BestPoint\""), std::string::npos) << r.out;
    char line[80];
    std::snprintf(line, sizeof line, "Maximum of log L (so far) =");
    EXPECT_NE(r.out.find(line), std::string::npos) << r.out;
    if (options[0] == "--like1") {
      EXPECT_NEAR(printed_logl(r), m[0], 1e-8 * std::abs(m[0]));
    }
  }
  EXPECT_EQ(identity_of(dir.read("BestPoint")), identity_of(estimated));

  // Weights applied, then records not centred: other models, whose first
  // evaluations replace the point (below it or not).
  std::vector<std::string> model_keys{identity_of(estimated)[2]};
  std::string weighted_data;
  for (const bool centred : {true, false}) {
    SCOPED_TRACE(centred ? "w (y - mean)" : "w y");
    std::vector<std::string> args{"--like1", "--batch", "weighted.par"};
    if (!centred) args.insert(args.begin(), "--nocent");
    r = run_tarsil(dir.path(), args);
    ASSERT_TRUE(ended_normally(r)) << r.out << r.err;
    const double want = -0.5 * gryphon_minus2logl(ped, weighted_values(dat, centred), 3.0, 4.0);
    EXPECT_NEAR(printed_logl(r), want, 1e-9 * std::abs(want));
    EXPECT_EQ(r.out.find("holds a better point"), std::string::npos) << r.out;
    const std::string point = dir.read("BestPoint");
    EXPECT_NEAR(point_of(point)[0], want, 1e-6 * std::abs(want));
    // The weights are values the weighted model reads: its data are those
    // of both of its runs, not of the unweighted one.
    EXPECT_NE(identity_of(point)[4], identity_of(estimated)[4]);
    if (weighted_data.empty()) weighted_data = identity_of(point)[4];
    EXPECT_EQ(identity_of(point)[4], weighted_data);
    for (const std::string& key : model_keys) EXPECT_NE(identity_of(point)[2], key);
    model_keys.push_back(identity_of(point)[2]);
  }
  const std::string last = dir.read("BestPoint");
  for (const char* option : {"-c", "--best", "--sample"}) {
    SCOPED_TRACE(option);
    r = run_tarsil(dir.path(), {option, "--batch", "weighted.par"});
    EXPECT_TRUE(stopped_with(r, "File \"BestPoint\" holds a point of another model, not of this analysis"));
    EXPECT_EQ(dir.read("BestPoint"), last);
  }
}

}  // namespace
}  // namespace tarsil::testing
