// The points of LogL4Quapprox.dat that --quapp reads, walked through the
// slips a user makes when editing the file: the points of a bandwidth scan
// with its failed point, each line deleted, given twice, cut short by its
// last word and given a word at its end, each number replaced by 0, -1,
// 1e308, nan and a word. None may end with an internal fault or a signal
// (or a sanitizer report, or hang). A line that is no point (two numbers,
// then at most the name of the effect) is refused with the file and its
// line; every other mutant gives the new bandwidth of the parabola through
// the best point and its best neighbours, computed here from the points as
// the mutant gives them, or stops where those points give no parabola.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "mutant_lines.h"
#include "run_tarsil.h"

namespace tarsil::testing {
namespace {

namespace fs = std::filesystem;

const char* kernel_par =
    "DATA d.dat\nloc 10\nx\nEND\nANALYSIS UNI\nMODEL\nRAN loc GIN\nTRAIT x\nEND MODEL\n"
    "VAR loc 1\n1.0\nVAR residual 1\n1.0\nSPECIAL\n  KERNEL loc 2.0\nEND\n";

// Five analyses of a bandwidth scan and the failed point of a sixth.
const char* points_file =
    " 1.0 -12.5  loc\n 2.0 -9.25  loc\n 3.0 -8.5  loc\n 4.0 -8.75  loc\n 5.0 -10.0  loc\n 6.0 -1e10  loc\n";

std::optional<double> number(const std::string& w) {
  static const std::regex form(R"(^[-+]?(\d+\.?\d*|\.\d+)([eEdD][-+]?\d+)?$)");
  if (!std::regex_match(w, form)) return std::nullopt;
  const double v = std::strtod(w.c_str(), nullptr);
  if (!std::isfinite(v)) return std::nullopt;
  return v;
}

// What --quapp must do with a file: refuse a line (refused > 0), stop for
// want of a parabola (no_parabola), or write the new bandwidth.
struct Expected {
  int refused = 0;
  bool no_parabola = false;
  double xnew = 0.0;
};

Expected expected_of(const std::string& text) {
  Expected e;
  std::vector<std::pair<double, double>> points;
  const std::vector<std::vector<std::string>> lines = words_by_line(text);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::vector<std::string>& w = lines[i];
    if (w.empty()) continue;
    const bool point = (w.size() == 2 || w.size() == 3) && number(w[0]) && number(w[1]) &&
                       (w.size() == 2 || !number(w[2]));
    if (!point) {
      e.refused = static_cast<int>(i + 1);
      return e;
    }
    points.emplace_back(*number(w[0]), *number(w[1]));
  }
  // The best point (the first of the highest log likelihood) and the best
  // point on each side of it.
  std::size_t b = 0;
  for (std::size_t k = 1; k < points.size(); ++k)
    if (points[k].second > points[b].second) b = k;
  double x1 = 0, y1 = -1e35, x3 = 0, y3 = -1e35;
  const double x2 = points[b].first, y2 = points[b].second;
  for (std::size_t k = 0; k < points.size(); ++k) {
    if (k == b) continue;
    const auto [x, y] = points[k];
    if (x < x2 && y > y1) x1 = x, y1 = y;
    else if (x > x2 && y > y3) x3 = x, y3 = y;
  }
  if (y1 < -1e34 || y3 < -1e34) {
    e.no_parabola = true;
    return e;
  }
  // The vertex of y = a x^2 + b x + c through the three points.
  const double den = (x2 - x3) * y1 + (x3 - x1) * y2 + (x1 - x2) * y3;
  const double num = (x2 * x2 - x3 * x3) * y1 + (x3 * x3 - x1 * x1) * y2 + (x1 * x1 - x2 * x2) * y3;
  e.xnew = 0.5 * num / den;
  const double a = (y1 - y2) * (x2 - x3), bb = (y2 - y3) * (x1 - x2);
  const double c = (x2 - x3) * (x1 * x1 - x2 * x2), d = (x1 - x2) * (x2 * x2 - x3 * x3);
  const double se = (e.xnew - x2 < 0.05 && a != bb && c != d) ? 1.0 / std::sqrt(2.0 * std::fabs((a - bb) / (c - d))) : 0;
  e.no_parabola = std::fabs(den) < 1e-9 || !std::isfinite(e.xnew) || !std::isfinite(se);
  return e;
}

struct Mutant {
  std::string kind;
  int line = 0;
  std::string content;
};

std::vector<Mutant> mutants_of(const std::string& text) {
  const std::vector<std::string> lines = lines_of(text);
  std::vector<Mutant> out;
  auto add = [&](const std::string& kind, std::size_t i, const std::vector<std::string>& m) {
    out.push_back({kind, static_cast<int>(i + 1), joined(m)});
  };
  for (std::size_t i = 0; i < lines.size(); ++i) {
    add("delete", i, line_deleted(lines, i));
    add("duplicate", i, line_repeated(lines, i));
    std::vector<std::string> m = lines;
    m[i] = m[i].substr(0, m[i].find_last_of(' '));
    add("cut", i, m);
    m = lines;
    m[i] += " XYZ";
    add("word", i, m);
    for (const auto& [kind, l] : numbers_replaced(lines[i])) {
      m = lines;
      m[i] = l;
      add(kind, i, m);
    }
  }
  return out;
}

double new_bandwidth(const std::string& par) {
  std::istringstream in(par);
  for (std::string l; std::getline(in, l);) {
    std::istringstream w(l);
    std::string key, name;
    double band = 0;
    if (w >> key >> name >> band && key == "KERNEL") return band;
  }
  return std::nan("");
}

TEST(QuadApproxPointMutants, EveryMutantIsRefusedWithItsLineOrGivesTheParabolaOfItsPoints) {
  TempDir scratch;
  RunLimits limits;
  limits.seconds = 60;
  const std::vector<Mutant> mutants = mutants_of(points_file);
  std::vector<RunResult> done(mutants.size());
  std::vector<std::string> pars(mutants.size());
  four_at_a_time(mutants.size(), [&](std::size_t i) {
    const fs::path dir = scratch.path() / ("mutant" + std::to_string(i));
    fs::create_directories(dir);
    std::ofstream(dir / "k.par") << kernel_par;
    std::ofstream(dir / "LogL4Quapprox.dat") << mutants[i].content;
    done[i] = run_tarsil_under(dir, {"--quapp", "--batch", "k.par"}, limits);
    pars[i] = read_file(dir / "trznew.par");
    std::error_code ec;
    fs::remove_all(dir, ec);
  });
  int refused = 0;
  for (std::size_t i = 0; i < mutants.size(); ++i) {
    const Mutant& m = mutants[i];
    const RunResult& r = done[i];
    const std::string what = m.kind + " of line " + std::to_string(m.line);
    const std::string both = r.out + r.err;
    ASSERT_TRUE(no_sanitizer_report(r)) << what;
    ASSERT_FALSE(r.timed_out) << what;
    ASSERT_NE(r.status, 3) << what << ": internal fault\n" << both;
    ASSERT_LT(r.status, 128) << what << ": signal " << r.status - 128;
    const Expected e = expected_of(m.content);
    if (e.refused > 0) {
      ++refused;
      EXPECT_EQ(r.status, 1) << what << ": not refused\n" << both;
      EXPECT_NE(both.find("\"LogL4Quapprox.dat\", line " + std::to_string(e.refused)), std::string::npos)
          << what << ": the refusal names not the file and the line\n" << both;
    } else if (e.no_parabola) {
      EXPECT_EQ(r.status, 1) << what << ": a parabola through points that give none\n" << both;
      EXPECT_NE(both.find("LogL4Quapprox.dat"), std::string::npos) << what << "\n" << both;
      EXPECT_TRUE(std::regex_search(both, std::regex(R"(\bline)"))) << what << "\n" << both;
    } else {
      ASSERT_EQ(r.status, 0) << what << "\n" << both;
      EXPECT_NEAR(new_bandwidth(pars[i]), e.xnew, 1e-9 * std::max(1.0, std::fabs(e.xnew))) << what;
    }
  }
  EXPECT_GT(refused, 0);
  std::cout << " " << mutants.size() << " mutants, " << refused << " refused\n";
}

}  // namespace
}  // namespace tarsil::testing
