// The EM forms and the single evaluation of log L on records in other
// units: the gryphon birth weights times a factor (not only powers of ten)
// with starting values times its square get the analysis of the records on
// scale 1 - the same rounds to the same point (components times c^2), log L
// shifted by the exact term -(n - rank X) ln c - checked against the dense
// reference of the model at every factor.
#include <gtest/gtest.h>
#include <omp.h>

#include <cctype>
#include <cmath>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "example_checks.h"
#include "gryphon_dense.h"
#include "row_matrix.h"
#include "run_tarsil.h"

namespace tarsil::testing {
namespace {

// The example's data with birth weight (column 5) times scale.
std::string scaled_data(double scale) {
  std::ostringstream out;
  out.precision(15);
  for (std::vector<double> w : numbers_by_line(read_file(source_path("examples/gryphon.dat")))) {
    if (w.size() < 5) continue;
    if (w[4] != -99) w[4] *= scale;
    const char* sep = "";
    for (const double x : w) out << std::exchange(sep, " ") << x;
    out << '\n';
  }
  return out.str();
}

std::string parameter_file(double va, double ve) {
  std::ostringstream p;
  p.precision(15);
  p << "COMMENT gryphon birth weight in another unit\nDATA g.dat\nanimal\nmother\nbyear 34\nsex 2\nbwt\ntarsus\nEND\n"
       "PEDS gryphon.ped\nANALYSIS UNI\nMODEL\nFIX sex\nFIX byear\nRAN animal NRM\nTRAIT bwt -99\nEND MODEL\n"
    << "VAR animal 1\n" << va << "\nVAR ERROR 1\n" << ve << "\n";
  return p.str();
}

void set_up(const TempDir& dir, double scale, double va, double ve) {
  dir.write("gryphon.ped", read_file(source_path("examples/gryphon.ped")));
  dir.write("g.dat", scaled_data(scale));
  dir.write("g.par", parameter_file(va, ve));
}

// The dense model on scale 1 and its maximum (animal, residual variance).
struct Reference {
  GryphonDense dense{read_file(source_path("examples/gryphon.ped")), read_file(source_path("examples/gryphon.dat"))};
  std::vector<double> maximum{2.5, 2.5};  // Newton from near the maximum
  double at_maximum = 0.0;
  Reference() { at_maximum = newton_maximum([this](const std::vector<double>& t) { return logl(t); }, maximum); }
  double logl(const std::vector<double>& t) const { return -0.5 * dense.minus2logl(t[0], t[1]); }
  // The exact shift of log L for records times scale.
  double shift(double scale) const { return -(dense.n - dense.p) * std::log(scale); }
};

const Reference& reference() {
  static const Reference r;
  return r;
}

int rounds_of(const std::string& out) {
  std::istringstream in(out);
  int n = 0;
  for (std::string line; std::getline(in, line);)
    if (line.rfind("***PX round", 0) == 0 || line.rfind("***EM round", 0) == 0) ++n;
  return n;
}

const std::vector<double> factors = {1.0, 0.02, 0.007, 37.0, 1e-3, 1e-4};

// From 3 c^2 and 4 c^2 (at 1e-3 a sum of squares of the parameters far
// below 1e-8, which once ended the rounds after one as converged): the
// rounds of the records on scale 1, to the dense maximum.
TEST(EmScale, EmAndPxemReachTheMaximumInAnyUnit) {
  OneThread one;
  const Reference& ref = reference();
  // Each route on scale 1 and on a share of the factors (the other share
  // the other route), both below 1e-2.
  struct Route {
    const char* option;
    std::vector<double> factors;
  };
  for (const Route& route : {Route{"--pxem", {1.0, 0.02, 37.0, 1e-3}}, Route{"--emalg", {1.0, 0.007, 1e-4}}}) {
    int unit_rounds = -1;
    for (const double c : route.factors) {
      SCOPED_TRACE(std::string(route.option) + " factor " + std::to_string(c));
      TempDir dir;
      set_up(dir, c, 3.0 * c * c, 4.0 * c * c);
      const RunResult r = run_tarsil(dir.path(), {"--batch", route.option, "g.par"});
      ASSERT_TRUE(ended_normally(r)) << r.out.substr(r.out.size() > 2000 ? r.out.size() - 2000 : 0);
      // The rounds stop on a gain below 1e-6, which can leave their point
      // 1e-3 below the maximum: AI-REML goes on from it, and the run says
      // whether the rounds had reached the maximum.
      EXPECT_TRUE(r.out.find("*** (PX-) EM has converged !") != std::string::npos ||
                  r.out.find("*** (PX-) EM met its own criterion ") != std::string::npos)
          << r.out.substr(r.out.size() > 2000 ? r.out.size() - 2000 : 0);
      const BestPointFile best = read_best_point(dir.read("BestPoint"));
      ASSERT_EQ(best.values.size(), 2u);
      const std::vector<double> theta = {best.values[1] / (c * c), best.values[0] / (c * c)};
      const double here = ref.logl(theta);
      EXPECT_NEAR(best.logl(), here + ref.shift(c), 1e-4);
      // The point is the maximum within the criterion of the rounds.
      EXPECT_LT(ref.at_maximum - here, 1e-6);
      for (std::size_t k = 0; k < 2; ++k) EXPECT_NEAR(theta[k], ref.maximum[k], 0.01 * ref.maximum[k]) << k;
      const int rounds = rounds_of(r.out);
      if (unit_rounds < 0) unit_rounds = rounds;
      EXPECT_LE(std::abs(rounds - unit_rounds), 2) << rounds << " rounds for " << unit_rounds;
    }
  }
}

// --like1 at the maximum in every unit (the residual variance 0.00093 at
// 0.02, below the limit of the estimation, is taken as it stands) gives the
// dense log L there; a matrix without a positive pivot is refused, naming
// the pivot and its value, with a non-zero exit.
TEST(EmScale, Like1EvaluatesThePointAsGiven) {
  OneThread one;
  const Reference& ref = reference();
  for (const double c : factors) {
    SCOPED_TRACE("factor " + std::to_string(c));
    TempDir dir;
    const double c2 = c * c;
    set_up(dir, c, ref.maximum[0] * c2, ref.maximum[1] * c2);
    const RunResult r = run_tarsil(dir.path(), {"--batch", "--like1", "g.par"});
    ASSERT_TRUE(ended_normally(r)) << r.out;
    EXPECT_EQ(r.out.find("Automatic fix"), std::string::npos) << r.out;
    EXPECT_NEAR(printed_logl(r), ref.at_maximum + ref.shift(c), 1e-5);
  }
  struct Refused {
    double ve;
    const char* value;
  };
  for (const Refused& bad : {Refused{0.0, "is 0"}, Refused{-1e-6, "is -"}}) {
    for (const double c : {1.0, 0.02}) {
      SCOPED_TRACE("factor " + std::to_string(c) + " residual " + std::to_string(bad.ve));
      TempDir dir;
      set_up(dir, c, 2.0 * c * c, bad.ve * c * c);
      const RunResult r = run_tarsil(dir.path(), {"--batch", "--like1", "g.par"});
      EXPECT_TRUE(stopped_with(r, "--like1 evaluates log L at the values given, and pivot 1 of this matrix " +
                                      std::string(bad.value)))
          << r.out;
      EXPECT_EQ(r.out.find("Single log L evaluation"), std::string::npos);
    }
  }
}

// The penalised example (three traits, tuning factors 0, 10 and 100) with
// its records times c and starting values times c^2. The canonical
// eigenvalues have no unit: at factor 0 they are those of the records on
// scale 1 and the eigenvalues of G relative to G + E at the program's
// point; log L is that of scale 1 shifted by -(n - rank X) ln c, the next
// factor starts from the point where factor 0 ended, and every factor ends
// where it ends on scale 1, on every scale.
struct PenaltyRow {
  double factor = 0, penalised = 0, plain = 0;
  std::vector<double> eigenvalues;
};

std::vector<PenaltyRow> penalty_rows(const std::string& text) {
  std::vector<PenaltyRow> rows;
  for (const std::vector<double>& w : numbers_by_line(text)) {
    if (w.size() != 7) continue;
    rows.push_back({w[1], w[2], w[3], {w[4], w[5], w[6]}});
  }
  return rows;
}

// log L of the first average-information iterate 0 on the screen: the start
// of the second tuning factor.
double second_factor_start(const std::string& out) {
  const std::string key = "***AI iterate     0  log L =";
  const std::size_t at = out.find(key);
  EXPECT_NE(at, std::string::npos) << out;
  return at == std::string::npos ? 0.0 : std::stod(out.substr(at + key.size()));
}

TEST(EmScale, PenalisedCanonicalFormsFollowTheScale) {
  const std::string data = read_file(source_path("examples/penalised/traits3.dat"));
  const std::string par = read_file(source_path("examples/penalised/penalised.par"));
  // n - rank X over the three traits: herd-year-season, sex and age within
  // trait.
  std::vector<std::vector<double>> records = numbers_by_line(data);
  const int n = static_cast<int>(records.size());
  Design x(n);
  for (int t = 1; t <= 3; ++t) {
    std::vector<long> hys(static_cast<std::size_t>(n), -1), sex(hys);
    std::vector<double> age(static_cast<std::size_t>(n), 0.0);
    for (int r = 0; r < n; ++r) {
      const std::vector<double>& w = records[static_cast<std::size_t>(r)];
      if (static_cast<int>(w[0]) != t) continue;
      hys[static_cast<std::size_t>(r)] = static_cast<long>(w[2]);
      sex[static_cast<std::size_t>(r)] = static_cast<long>(w[3]);
      age[static_cast<std::size_t>(r)] = w[4];
    }
    x.add_factor(hys);
    x.add_factor(sex);
    x.add(age);
  }
  const int residual_df = n - x.columns();

  std::vector<PenaltyRow> unit;
  double unit_start = 0.0;
  for (const double c : {1.0, 37.0, 1e-3, 1e-4}) {
    SCOPED_TRACE("factor " + std::to_string(c));
    TempDir dir;
    dir.write("traits3.ped", read_file(source_path("examples/penalised/traits3.ped")));
    std::ostringstream scaled;
    scaled.precision(15);
    for (const std::vector<double>& w : records) {
      for (std::size_t k = 0; k + 1 < w.size(); ++k) scaled << w[k] << ' ';
      scaled << w.back() * c << '\n';
    }
    dir.write("traits3.dat", scaled.str());
    // The starting values: the lines of numbers after the VAR lines.
    std::istringstream in(par);
    std::ostringstream p;
    p.precision(15);
    bool values = false;
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("VAR ", 0) == 0) {
        values = true;
      } else if (values && !line.empty() && (std::isdigit(static_cast<unsigned char>(line[0])) != 0)) {
        std::istringstream l(line);
        for (double v; l >> v;) p << v * c * c << ' ';
        p << '\n';
        continue;
      } else {
        values = false;
      }
      p << line << '\n';
    }
    dir.write("penalised.par", p.str());
    const RunResult r = run_tarsil(dir.path(), {"--batch", "penalised.par"});
    ASSERT_TRUE(no_sanitizer_report(r));
    ASSERT_EQ(r.status, 0) << r.out.substr(r.out.size() > 2000 ? r.out.size() - 2000 : 0);
    const std::vector<PenaltyRow> rows = penalty_rows(dir.read("PenCanEigvalues.dat"));
    ASSERT_EQ(rows.size(), 3u) << dir.read("PenCanEigvalues.dat");
    // Factor 0 at the program's point: residual, then animal matrix.
    const BestPointFile best = read_best_point(dir.read("BestPoint.tau=0.000"));
    std::size_t at = 0;
    const auto e = take_matrix(best.values, at, 3);
    auto g = take_matrix(best.values, at, 3);
    auto pm = g;
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) pm[i][j] += e[i][j];
    const std::vector<double> lambda = relative_eigen(g, pm);  // ascending
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(rows[0].eigenvalues[static_cast<std::size_t>(k)], lambda[2 - k], 1e-4) << k;
    const double start = second_factor_start(r.out);
    if (unit.empty()) {
      unit = rows;
      unit_start = start;
      continue;
    }
    // Every factor ends where it ends on scale 1: the same eigenvalues,
    // log L (plain and penalised: the penalty has no unit) shifted.
    const double shift = -residual_df * std::log(c);
    EXPECT_NEAR(start, unit_start + shift, 2e-3);
    for (std::size_t f = 0; f < rows.size(); ++f) {
      SCOPED_TRACE("tuning factor " + std::to_string(unit[f].factor));
      EXPECT_EQ(rows[f].factor, unit[f].factor);
      EXPECT_NEAR(rows[f].plain, unit[f].plain + shift, 2e-3);
      EXPECT_NEAR(rows[f].penalised, unit[f].penalised + shift, 2e-3);
      for (std::size_t k = 0; k < 3; ++k)
        EXPECT_NEAR(rows[f].eigenvalues[k], unit[f].eigenvalues[k], f == 0 ? 2e-4 : 1e-3) << k;
    }
  }
}

}  // namespace
}  // namespace tarsil::testing
