// The simulation run end to end: breeding values of an inbred pedigree
// against the numerator relationship matrix formed by the tabular method
// in the test, residuals of two traits against the residual covariance
// matrix, the replicate files of the gryphon model and a REML analysis of
// one of them, reproducible runs and refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "run_tarsil.h"

namespace tarsil::testing {
namespace {

// Numerator relationships by the tabular method (parents before offspring).
std::vector<std::vector<double>> tabular_a(const std::vector<std::pair<int, int>>& parents) {
  const std::size_t n = parents.size();
  std::vector<std::vector<double>> a(n, std::vector<double>(n, 0.0));
  for (std::size_t i = 0; i < n; ++i) {
    const int s = parents[i].first, d = parents[i].second;
    for (std::size_t j = 0; j < i; ++j) {
      double v = 0;
      if (s > 0) v += 0.5 * a[j][static_cast<std::size_t>(s - 1)];
      if (d > 0) v += 0.5 * a[j][static_cast<std::size_t>(d - 1)];
      a[i][j] = a[j][i] = v;
    }
    a[i][i] = 1 + (s > 0 && d > 0 ? 0.5 * a[static_cast<std::size_t>(s - 1)][static_cast<std::size_t>(d - 1)] : 0);
  }
  return a;
}

TEST(Simulation, BreedingValuesOfAnInbredPedigree) {
  // One family, repeated: founders 1, 2; full sibs 3, 4; 5 = 3 x 4;
  // 6 = 5 x 4; 7 with only its sire (the inbred 5) known, 8 with only its
  // dam (the inbred 6) known (each an animal with one record).
  const std::vector<std::pair<int, int>> family = {{0, 0}, {0, 0}, {1, 2}, {1, 2}, {3, 4}, {5, 4}, {5, 0}, {0, 6}};
  const auto a = tabular_a(family);
  const int nfam = 1000, fsize = 8;
  std::string ped, dat;
  for (int f = 0; f < nfam; ++f)
    for (int k = 0; k < fsize; ++k) {
      const int id = f * fsize + k + 1;
      auto parent = [&](int p) { return p == 0 ? 0 : f * fsize + p; };
      ped += std::to_string(id) + " " + std::to_string(parent(family[static_cast<std::size_t>(k)].first)) + " " +
             std::to_string(parent(family[static_cast<std::size_t>(k)].second)) + "\n";
      dat += std::to_string(id) + " " + std::to_string(1 + id % 2) + " " + std::to_string(10 + (id % 7) * 0.5) + "\n";
    }
  TempDir dir;
  dir.write("fam.ped", ped);
  dir.write("fam.dat", dat);
  dir.write("fam.par",
            "COMMENT inbred families\nDATA fam.dat\nanimal\nsex 2\ny\nEND\nPEDS fam.ped\nANALYSIS UNI\nMODEL\n"
            "FIX sex\nRAN animal NRM\nTRAIT y\nEND MODEL\nVAR animal 1\n2.0\nVAR ERROR 1\n1.0\n");
  const RunResult r = run_tarsil(dir.path(), {"--batch", "--fixseeds", "--simul3", "fam.par"});
  ASSERT_TRUE(ended_normally(r)) << r.out << r.err;
  ASSERT_TRUE(dir.exists("SimData003.dat"));
  EXPECT_FALSE(dir.exists("SimData004.dat"));

  // Animal values (the last item of each line) by position in the family,
  // over families and replicates.
  std::vector<std::vector<double>> values;
  for (const char* name : {"SimData001.dat", "SimData002.dat", "SimData003.dat"}) {
    const auto lines = numbers_by_line(dir.read(name));
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(nfam * fsize));
    for (int f = 0; f < nfam; ++f) {
      std::vector<double> v(fsize);
      for (int k = 0; k < fsize; ++k) {
        const auto& line = lines[static_cast<std::size_t>(f * fsize + k)];
        ASSERT_EQ(static_cast<int>(line[0]), f * fsize + k + 1);
        ASSERT_EQ(line.size(), 5u);  // animal, sex, y, residual, animal value
        // The trait value is its mean plus the residual plus the animal value.
        v[static_cast<std::size_t>(k)] = line[4];
      }
      values.push_back(v);
    }
  }
  const double n = static_cast<double>(values.size());
  for (int i = 0; i < fsize; ++i)
    for (int j = i; j < fsize; ++j) {
      double s = 0;
      for (const auto& v : values) s += v[static_cast<std::size_t>(i)] * v[static_cast<std::size_t>(j)];
      const double aij = a[static_cast<std::size_t>(i)][static_cast<std::size_t>(j)];
      const double aii = a[static_cast<std::size_t>(i)][static_cast<std::size_t>(i)];
      const double ajj = a[static_cast<std::size_t>(j)][static_cast<std::size_t>(j)];
      const double sd = 2.0 * std::sqrt((aii * ajj + aij * aij) / n);
      EXPECT_NEAR(s / n, 2.0 * aij, 4.5 * sd) << i + 1 << " " << j + 1;
    }
}

TEST(Simulation, ResidualsOfTwoTraitsAndReproducibleRuns) {
  // Two traits, one per line, every animal with both; residual matrix
  // [[4, 1.8], [1.8, 9]] and an animal effect without relationships.
  std::string dat;
  const int nanimal = 1500;
  for (int id = 1; id <= nanimal; ++id)
    for (int t = 1; t <= 2; ++t)
      dat += std::to_string(t) + " " + std::to_string(id) + " " + std::to_string(id % 3 + 0.25 * t) + "\n";
  TempDir dir;
  dir.write("two.dat", dat);
  dir.write("two.par",
            "COMMENT two traits\nANALYSIS MUV 2\nDATA two.dat\nTR1 trait\nanimal 1500\ny1\nTR2 trait\nanimal 1500\n"
            "y2\nEND\nMODEL\nRAN animal IDE 1 2\nTRAIT y1 1\nTRAIT y2 2\nEND MODEL\nVAR animal 2\n 1 0.5\n 2\n"
            "VAR residual 2\n 4 1.8\n 9\n");
  const RunResult r = run_tarsil(dir.path(), {"--batch", "--fixseeds", "--simul4", "two.par"});
  ASSERT_TRUE(ended_normally(r)) << r.out << r.err;
  EXPECT_NE(r.out.find("Residuals"), std::string::npos);

  double s11 = 0, s12 = 0, s22 = 0;
  double n = 0;
  std::string first;
  for (const char* name : {"SimData001.dat", "SimData002.dat", "SimData003.dat", "SimData004.dat"}) {
    const std::string text = dir.read(name);
    if (first.empty()) first = text;
    const auto lines = numbers_by_line(text);
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(2 * nanimal));
    for (std::size_t k = 0; k + 1 < lines.size(); k += 2) {
      // Shape: trait, animal, y, residual, animal value.
      ASSERT_EQ(lines[k].size(), 5u);
      ASSERT_EQ(static_cast<int>(lines[k][0]), 1);
      ASSERT_EQ(static_cast<int>(lines[k + 1][0]), 2);
      const double e1 = lines[k][3], e2 = lines[k + 1][3];
      s11 += e1 * e1;
      s12 += e1 * e2;
      s22 += e2 * e2;
      n += 1;
    }
  }
  EXPECT_NEAR(s11 / n, 4.0, 4.5 * 4.0 * std::sqrt(2 / n));
  EXPECT_NEAR(s22 / n, 9.0, 4.5 * 9.0 * std::sqrt(2 / n));
  EXPECT_NEAR(s12 / n, 1.8, 4.5 * std::sqrt((4.0 * 9.0 + 1.8 * 1.8) / n));

  // A second run with fixed seeds writes the same files.
  TempDir again;
  again.write("two.dat", dat);
  again.write("two.par", dir.read("two.par"));
  ASSERT_TRUE(ended_normally(run_tarsil(again.path(), {"--batch", "--fixseeds", "--simul1", "two.par"})));
  EXPECT_EQ(again.read("SimData001.dat"), first);
}

TEST(Simulation, RandomRegressionRecords) {
  // Unrelated animals, five records each at 10, 30, ..., 90 days; animal
  // coefficients on normalised Legendre polynomials of order 0 and 1 with
  // covariance matrix [[0.5, 0.1], [0.1, 0.2]], homogeneous residual
  // variance 1.
  const int nanimal = 2000, ntimes = 5;
  std::string ped, dat;
  for (int a = 1; a <= nanimal; ++a) {
    ped += std::to_string(a) + " 0 0\n";
    for (int t = 0; t < ntimes; ++t)
      dat += std::to_string(a) + " " + std::to_string(1 + a % 3) + " " + std::to_string(10 + 20 * t) + " " +
             std::to_string(5 + (a % 2)) + "\n";
  }
  TempDir dir;
  dir.write("p.ped", ped);
  dir.write("d.dat", dat);
  dir.write("rr.par",
            "DATA d.dat\nanimal\nherd 3\ndim 300\ny\nEND\nPEDS p.ped\nANALYSIS RR\nMODEL\nFIX herd\n"
            "RAN animal(2,LEG) NRM\nRRC dim\nTR y\nEND\nVAR animal 2\n0.5 0.1 0.2\nVAR residual 1 HOM\n1.0\n");
  const RunResult r = run_tarsil(dir.path(), {"--batch", "--simul", "rr.par"});
  ASSERT_TRUE(ended_normally(r)) << r.out << r.err;
  const auto lines = numbers_by_line(dir.read("SimData001.dat"));
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(nanimal * ntimes));
  const double k00 = 0.5, k01 = 0.1, k11 = 0.2;
  const double n = nanimal;
  for (int t = 0; t < ntimes; ++t) {
    const double x = -1 + 0.5 * t;
    const double p0 = std::sqrt(0.5), p1 = std::sqrt(1.5) * x;
    const double want = k00 * p0 * p0 + 2 * k01 * p0 * p1 + k11 * p1 * p1;
    double sa = 0, se = 0, sen = 0;
    for (int a = 0; a < nanimal; ++a) {
      const auto& line = lines[static_cast<std::size_t>(a * ntimes + t)];
      ASSERT_EQ(line.size(), 6u);  // animal, herd, dim, y, residual, animal regression
      EXPECT_NEAR(line[3], 5.5 + line[4] + line[5], 1e-9);  // the mean of the data is 5.5
      sa += line[5] * line[5];
      se += line[4] * line[4];
      if (t + 1 < ntimes) sen += line[4] * lines[static_cast<std::size_t>(a * ntimes + t + 1)][4];
    }
    EXPECT_NEAR(sa / n, want, 4.5 * want * std::sqrt(2 / n)) << "day " << 10 + 20 * t;
    EXPECT_NEAR(se / n, 1.0, 4.5 * std::sqrt(2 / n));
    if (t + 1 < ntimes) {
      EXPECT_NEAR(sen / n, 0.0, 4.5 * std::sqrt(1 / n));
    }
  }
}

TEST(Simulation, SocialEffectsOfGroupMates) {
  // Pens of three animals, one record each; constant bases, so that a
  // mate's social value at any step is its own social value in the file.
  std::string ped, dat;
  double sum = 0;
  const int nanimal = 300;
  for (int a = 1; a <= nanimal; ++a) {
    ped += std::to_string(a) + " 0 0\n";
    const double y = (a * 37 % 101) / 10.0;
    sum += y;
    dat += std::to_string(a) + " " + std::to_string(a) + " " + std::to_string((a - 1) / 3 + 1) + " " +
           std::to_string(10 + 10 * (a % 3)) + " " + std::to_string(y) + "\n";
  }
  const double mean = sum / nanimal;
  const std::string model =
      "DATA d.dat\nid\nsoc\npen 100\nt 300\ny\nEND\nPEDS p.ped\nANALYSIS RR\nMODEL\nEXT pen 1\n"
      "RAN id(1,ONE) NRM\nRAN soc(1,ONE) NRM\nRRC t\nTR y\nEND\nVAR id 1\n2.0\nVAR soc 1\n1.0\n"
      "VAR residual 1 HOM\n1.0\nSPECIAL\n";
  struct Case {
    std::string social;
    double factor;  // of the sum over the two mates
  };
  const std::vector<Case> cases = {
      {"SOCIAL soc pen 5\n", 1.0},
      {"SOCIAL soc pen 5 1\n", 0.5},
      {"SOCIAL soc pen 5 0.5 NUSR 2\n2 1.0\n3 0.4\n", 0.4},
  };
  for (const Case& c : cases) {
    TempDir dir;
    dir.write("p.ped", ped);
    dir.write("d.dat", dat);
    dir.write("s.par", model + c.social + "END\n");
    const RunResult r = run_tarsil(dir.path(), {"--batch", "--simul", "s.par"});
    ASSERT_TRUE(ended_normally(r)) << c.social << r.out << r.err;
    const auto lines = numbers_by_line(dir.read("SimData001.dat"));
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(nanimal));
    for (int a = 0; a < nanimal; ++a) {
      // id soc pen t y, then residual, own value, own social value.
      const auto& line = lines[static_cast<std::size_t>(a)];
      ASSERT_EQ(line.size(), 8u);
      const int first = a / 3 * 3;
      double mates = 0;
      for (int m = first; m < first + 3; ++m)
        if (m != a) mates += lines[static_cast<std::size_t>(m)][7];
      EXPECT_NEAR(line[4], mean + line[5] + line[6] + c.factor * mates, 1e-5) << c.social << " animal " << a + 1;
    }
  }
}

TEST(Simulation, GryphonReplicatesAndTheirAnalysis) {
  TempDir dir;
  for (const char* f : {"gryphon.par", "gryphon.dat", "gryphon.ped"})
    dir.write(f, read_file(source_path(std::string("examples/") + f)));
  const RunResult r = run_tarsil(dir.path(), {"--batch", "--simul10", "gryphon.par"});
  ASSERT_TRUE(ended_normally(r)) << r.out << r.err;
  for (int k = 1; k <= 10; ++k) {
    char name[32];
    std::snprintf(name, sizeof name, "SimData%03d.dat", k);
    EXPECT_TRUE(dir.exists(name)) << name;
  }
  // The data file's columns (missing birth weights are not written), then
  // the residual and the animal value.
  const auto lines = numbers_by_line(dir.read("SimData001.dat"));
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0].size(), 8u);

  // A REML analysis of one replicate.
  std::string par = dir.read("gryphon.par");
  par.replace(par.find("DATA gryphon.dat"), 16, "DATA SimData001.dat");
  TempDir fit;
  fit.write("sim.par", par);
  fit.write("SimData001.dat", dir.read("SimData001.dat"));
  fit.write("gryphon.ped", dir.read("gryphon.ped"));
  const RunResult reml = run_tarsil(fit.path(), {"--batch", "sim.par"});
  EXPECT_TRUE(ended_normally(reml)) << reml.out;
  EXPECT_NE(reml.out.find("*** AIREML has converged"), std::string::npos);
}

// The draws are made in standard units (the records over their traits'
// units): records in other units, with the covariances in the squares of
// those units, give with the same seeds the same replicate in those units,
// every simulated value (record, residual, random value) of trait t times
// its factor f_t and every other column as it stands.
TEST(Simulation, RecordsInAnyUnitsAreTheDrawsOfUnitOneInThoseUnits) {
  struct Case {
    const char* what;
    std::vector<double> factors;  // per trait
  };
  auto real = [](double x) {
    std::ostringstream o;
    o.precision(17);
    o << x;
    return o.str();
  };
  // Two traits a line each (trait, animal, y), an animal effect of two
  // traits; or one trait with an animal regression on days (animal, herd,
  // day, y); the simulated columns follow.
  auto run = [&](const Case& c, bool regression) {
    const auto f = [&](int t) { return c.factors[static_cast<std::size_t>(t - 1)]; };
    TempDir dir;
    std::string dat, ped;
    std::ostringstream par;
    par.precision(17);
    if (!regression) {
      for (int id = 1; id <= 60; ++id)
        for (int t = 1; t <= 2; ++t) dat += std::to_string(t) + " " + std::to_string(id) + " " + real((id % 3 + 0.25 * t * (id % 5)) * f(t)) + "\n";
      par << "ANALYSIS MUV 2\nDATA d.dat\nTR1 trait\nanimal 60\ny1\nTR2 trait\nanimal 60\ny2\nEND\nMODEL\n"
             "RAN animal IDE 1 2\nTRAIT y1 1\nTRAIT y2 2\nEND MODEL\nVAR animal 2\n"
          << 1.0 * f(1) * f(1) << " " << 0.5 * f(1) * f(2) << "\n" << 2.0 * f(2) * f(2) << "\nVAR residual 2\n"
          << 4.0 * f(1) * f(1) << " " << 1.8 * f(1) * f(2) << "\n" << 9.0 * f(2) * f(2) << "\n";
    } else {
      for (int a = 1; a <= 40; ++a) {
        ped += std::to_string(a) + " 0 0\n";
        for (int t = 0; t < 3; ++t)
          dat += std::to_string(a) + " " + std::to_string(1 + a % 3) + " " + std::to_string(10 + 40 * t) + " " +
                 real((5 + (a % 2) + 0.1 * t) * f(1)) + "\n";
      }
      dir.write("p.ped", ped);
      par << "DATA d.dat\nanimal\nherd 3\ndim 300\ny\nEND\nPEDS p.ped\nANALYSIS RR\nMODEL\nFIX herd\n"
             "RAN animal(2,LEG) NRM\nRRC dim\nTR y\nEND\nVAR animal 2\n"
          << 0.5 * f(1) * f(1) << " " << 0.1 * f(1) * f(1) << " " << 0.2 * f(1) * f(1) << "\nVAR residual 1 HOM\n"
          << f(1) * f(1) << "\n";
    }
    dir.write("d.dat", dat);
    dir.write("m.par", par.str());
    const RunResult r = run_tarsil(dir.path(), {"--batch", "--fixseeds", "--simul1", "m.par"});
    EXPECT_TRUE(ended_normally(r)) << c.what << r.out << r.err;
    return numbers_by_line(dir.read("SimData001.dat"));
  };
  const Case cases[] = {{"grams", {1e-3, 1e-3}}, {"traits apart", {0.1, 37.0}}, {"large", {4e5, 1e4}}};
  for (const bool regression : {false, true}) {
    const auto one = run({"unit one", {1.0, 1.0}}, regression);
    ASSERT_FALSE(one.empty());
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (regression ? ", random regression" : ", two traits"));
      const auto got = run(c, regression);
      ASSERT_EQ(got.size(), one.size());
      // The first simulated column: the trait's own column.
      const std::size_t first = regression ? 3 : 2;
      for (std::size_t l = 0; l < one.size(); ++l) {
        ASSERT_EQ(got[l].size(), one[l].size()) << "line " << l + 1;
        const double f = regression ? c.factors[0] : c.factors[static_cast<std::size_t>(one[l][0]) - 1];
        for (std::size_t k = 0; k < one[l].size(); ++k) {
          const double want = k < first ? one[l][k] : one[l][k] * f;
          EXPECT_NEAR(got[l][k], want, 1e-10 * std::fabs(want) + 1e-13 * f) << "line " << l + 1 << " item " << k + 1;
        }
      }
    }
  }
}

// The check of the matrices before the data judges each pivot as a share
// of its row's variance, the share the rows before it leave free: the
// traits' units are not known there. The animal matrix of two traits
// [[f1^2, 0.5 f1 f2], [0.5 f1 f2, (0.25 + x) f2^2]] has the second pivot
// x f2^2, a share x / (0.25 + x) of its row's variance (1 - r^2, r the
// correlation). A share below 1e-11 (the operational zero times 0.001) is
// refused, naming the VAR line, the pivot in the traits' units and its
// share; an exact zero and a negative pivot too. The verdict is the same
// in every unit of the records (each trait's in the same or in units far
// apart), where before a tiny pivot was judged in the units it was given in
// (1e-9 of the variance refused in records x 1e-4, 1e-15 accepted in
// records x 1e4).
TEST(Simulation, PivotsAreJudgedAsSharesOfTheirRowsVarianceInEveryUnit) {
  struct Pivot {
    double x;
    bool accepted;
  };
  const Pivot pivots[] = {{0.0, false}, {1e-15, false}, {1e-9, true}, {1e-3, true}, {-1e-3, false}};
  const std::vector<std::vector<double>> units = {{1e-4, 1e-4}, {0.007, 0.007}, {1.0, 1.0},
                                                  {37.0, 37.0}, {1e4, 1e4},     {0.007, 1e4}};
  for (const std::vector<double>& f : units) {
    for (const Pivot& p : pivots) {
      std::ostringstream what;
      what << "units " << f[0] << ", " << f[1] << "; pivot " << p.x << " of the trait's variance";
      SCOPED_TRACE(what.str());
      TempDir dir;
      std::string dat;
      for (int id = 1; id <= 30; ++id)
        for (int t = 1; t <= 2; ++t) {
          std::ostringstream v;
          v.precision(17);
          v << 5.0 * (id % 3 + 0.25 * t * (id % 5)) * f[static_cast<std::size_t>(t - 1)];
          dat += std::to_string(t) + " " + std::to_string(id) + " " + v.str() + "\n";
        }
      dir.write("d.dat", dat);
      std::ostringstream par;
      par.precision(17);
      par << "ANALYSIS MUV 2\nDATA d.dat\nTR1 trait\nanimal 30\ny1\nTR2 trait\nanimal 30\ny2\nEND\nMODEL\n"
             "RAN animal IDE 1 2\nTRAIT y1 1\nTRAIT y2 2\nEND MODEL\nVAR animal 2\n"
          << f[0] * f[0] << " " << 0.5 * f[0] * f[1] << "\n" << (0.25 + p.x) * f[1] * f[1] << "\nVAR residual 2\n"
          << 4.0 * f[0] * f[0] << " " << 1.8 * f[0] * f[1] << "\n" << 9.0 * f[1] * f[1] << "\n";
      dir.write("m.par", par.str());
      const RunResult r = run_tarsil(dir.path(), {"--batch", "--fixseeds", "--simul1", "m.par"});
      if (p.accepted) {
        EXPECT_TRUE(ended_normally(r)) << r.out << r.err;
        EXPECT_TRUE(dir.exists("SimData001.dat"));
        continue;
      }
      EXPECT_EQ(r.status, 1) << r.out;
      EXPECT_FALSE(dir.exists("SimData001.dat"));
      EXPECT_TRUE(stopped_with(r, "VAR animal on line 15 of \"m.par\": the covariance matrix is not positive definite"));
      EXPECT_TRUE(stopped_with(r, "... the simulation draws from it as given"));
      EXPECT_TRUE(stopped_with(r, "pivot no. 2 is"));
      EXPECT_TRUE(stopped_with(r, "-> give a positive definite matrix: variances greater than zero, correlations "
                                  "between -1 and 1"));
      // Refused with the parameter file, before the data are scanned.
      EXPECT_EQ(r.out.find("Cholesky factor of the covariance matrix to sample from"), std::string::npos) << r.out;
      if (p.x > 0.0) {
        // The share and the pivot, in the traits' units: x / (0.25 + x)
        // and x f2^2, within their printed digits and the rounding of a
        // difference of elements of order 1 (some 1e-15 of the share; of
        // the row's variance for the pivot).
        EXPECT_TRUE(stopped_with(r, "of the variance of its row, below")) << r.out;
        // (The number after a label; NaN where the label is missing.)
        auto after = [&](const std::string& label) {
          const std::size_t at = r.out.find(label);
          double v = std::nan("");
          if (at != std::string::npos) std::istringstream(r.out.substr(at + label.size())) >> v;
          return v;
        };
        EXPECT_NEAR(after("pivot no. 2 is"), p.x * f[1] * f[1], (1e-4 * p.x + 1e-15) * f[1] * f[1]);
        EXPECT_NEAR(after("a share"), p.x / (0.25 + p.x), 1e-4 * p.x / (0.25 + p.x) + 4e-15);
      }
    }
  }
}

TEST(Simulation, Refusals) {
  TempDir dir;
  for (const char* f : {"gryphon.dat", "gryphon.ped"})
    dir.write(f, read_file(source_path(std::string("examples/") + f)));
  const std::string par = read_file(source_path("examples/gryphon.par"));
  // A bad layout of the simulated records.
  std::string bad = par + "SPECIAL\nSIMULFMT (5f10.3,3x,q7)\nEND\n";
  dir.write("bad.par", bad);
  const RunResult r = run_tarsil(dir.path(), {"--batch", "--simul", "bad.par"});
  EXPECT_TRUE(stopped_with(r, "Invalid format")) << r.out << r.err;
  EXPECT_FALSE(dir.exists("SimData001.dat"));
  // A random effect with a single level, and several traits on one line.
  std::string d;
  for (int a = 1; a <= 200; ++a)
    d += std::to_string(a) + " 1 " + std::to_string(a % 2 + 1) + " " + std::to_string(a * 37 % 50 / 10.0) + " " +
         std::to_string(a * 71 % 30 / 10.0) + "\n";
  dir.write("d.dat", d);
  const std::string head = "DATA d.dat\nanimal 200\ngrp 1\nsex 2\ny1\ny2\nEND\n";
  dir.write("one.par", head + "ANALYSIS UNI\nMODEL\nFIX sex\nRAN grp IDE\nTRAIT y1\nEND MODEL\nVAR grp 1\n1.0\n"
                              "VAR ERROR 1\n1.0\n");
  EXPECT_TRUE(stopped_with(run_tarsil(dir.path(), {"--batch", "--simul", "one.par"}), "at least 2 are needed"));
  dir.write("eq.par", head + "ANALYSIS MUV 2\nMODEL EQ\nFIX sex\nRAN animal IDE\nTRAIT y1 1\nTRAIT y2 2\nEND MODEL\n"
                             "VAR animal 2\n1.0 0.1\n1.0\nVAR ERROR 2\n1.0 0.2\n1.0\n");
  const RunResult eq = run_tarsil(dir.path(), {"--batch", "--simul", "eq.par"});
  EXPECT_TRUE(stopped_with(eq, "*** TARSIL is work in progress !"));
  EXPECT_TRUE(stopped_with(eq, "\"eq.par\": no simulation (--simul) of 2 traits on one data line (MODEL EQ)"));
  EXPECT_TRUE(stopped_with(eq, "... give one trait value a line, its trait number first"));
  EXPECT_FALSE(dir.exists("SimData001.dat"));
  // No replicates: refused with the run options, before the pedigree is
  // set up.
  dir.write("g.par", par);
  std::filesystem::remove(dir.path() / "SumPedigree.out");
  EXPECT_TRUE(stopped_with(run_tarsil(dir.path(), {"--batch", "--simul0", "g.par"}),
                           "Run option \"--simul0\" : the number of replicates \"0\" is below 1"));
  EXPECT_FALSE(dir.exists("SumPedigree.out"));
}

}  // namespace
}  // namespace tarsil::testing
