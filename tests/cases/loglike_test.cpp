// The single evaluation of the log likelihood (--like1) on the example:
// the printed value against -2 log L = log|V| + log|X'V^-1 X| + y'Py
// computed densely here from the data and pedigree files, LogLikeOnly
// written, normal end. An invalid starting point is reported and stops.
// An estimation of the example stopped by its iterate limit ends with the
// best point found, whose log L is the dense one there, and the status of
// an unconverged run; continued from that point it converges. Weighted by
// a column of its own, the estimation on sparse and on dense equations
// ends at the maximum of the dense log L. A stored best point counts as one
// of the same model only with the values the run holds.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "dense_loglike.h"
#include "gryphon_dense.h"
#include "row_matrix.h"
#include "run_tarsil.h"

namespace tarsil::testing {
namespace {

// The gryphon example (parameter, data and pedigree files) in dir.
void copy_gryphon(const TempDir& dir) {
  for (const char* f : {"gryphon.par", "gryphon.dat", "gryphon.ped"})
    dir.write(f, read_file(source_path(std::string("examples/") + f)));
}

// -2 log L of bwt = sex + birth year + animal + e at var(animal) = va,
// var(e) = ve (by default the example's starting values 3 and 4).
double dense_minus2logl(const std::string& ped_text, const std::string& dat_text, double va = 3.0,
                        double ve = 4.0) {
  return gryphon_minus2logl(ped_text, dat_text, va, ve);
}

// A best-point file: log L, the number of parameters and of equations on
// line 1, followed there by the identity of the analysis (the records used,
// "model" and its key, "data" and its key) and the units of the traits
// ("units" and one number each), then the values of the matrices.
struct PointFile {
  double logl = 0.0;
  int nparm = 0;
  long long neqns = 0;
  std::vector<std::string> identity, units;
  std::vector<double> values;
};
PointFile point_file(const std::string& text) {
  std::istringstream in(text);
  std::string line;
  std::getline(in, line);
  std::istringstream head(line);
  PointFile f;
  head >> f.logl >> f.nparm >> f.neqns;
  bool units = false;
  for (std::string w; head >> w;) {
    units = units || w == "units";
    (units ? f.units : f.identity).push_back(w);
  }
  for (double x; in >> x;) f.values.push_back(x);
  return f;
}

TEST(SingleEvaluation, ExampleLogLikelihoodAtTheStartingValues) {
  TempDir dir;
  copy_gryphon(dir);
  const RunResult r = run_tarsil(dir.path(), {"--like1", "--batch", "gryphon.par"});
  ASSERT_TRUE(ended_normally(r)) << r.out << r.err;
  const std::string key = " Single log L evaluation: ";
  const std::size_t at = r.out.find(key);
  ASSERT_NE(at, std::string::npos) << r.out;
  const double logl = std::stod(r.out.substr(at + key.size()));
  const double want = -0.5 * dense_minus2logl(dir.read("gryphon.ped"), dir.read("gryphon.dat"));
  EXPECT_NEAR(logl, want, 1e-9 * std::abs(want));

  // The best point of the single evaluation: log L, parameters, equations,
  // then the two covariance matrices.
  ASSERT_TRUE(dir.exists("LogLikeOnly"));
  const PointFile best = point_file(dir.read("LogLikeOnly"));
  EXPECT_NEAR(best.logl, logl, 1e-6);
  EXPECT_EQ(best.nparm, 2);
  EXPECT_EQ(best.identity.size(), 5u);
  ASSERT_EQ(best.values.size(), 2u);
  EXPECT_NEAR(best.values[0], 4.0, 1e-12);
  EXPECT_NEAR(best.values[1], 3.0, 1e-12);
  EXPECT_TRUE(dir.exists("BestPoint"));
}

// Under --times a timing line follows each step of the set-up and the
// assembly and factorisation of the evaluation, in the order of the run;
// without it none is shown. Either way the log L is the dense one.
TEST(SingleEvaluation, TimingLinesFollowThePhasesAndLeaveTheResult) {
  const double want = -0.5 * dense_minus2logl(read_file(source_path("examples/gryphon.ped")),
                                              read_file(source_path("examples/gryphon.dat")));
  for (bool timed : {false, true}) {
    SCOPED_TRACE(timed);
    TempDir dir;
    copy_gryphon(dir);
    std::vector<std::string> args{"--like1", "--batch", "gryphon.par"};
    if (timed) args.insert(args.begin(), "--times");
    const RunResult r = run_tarsil(dir.path(), args);
    ASSERT_TRUE(ended_normally(r)) << r.out << r.err;
    const std::string key = " Single log L evaluation: ";
    const std::size_t at = r.out.find(key);
    ASSERT_NE(at, std::string::npos) << r.out;
    EXPECT_NEAR(std::stod(r.out.substr(at + key.size())), want, 1e-9 * std::abs(want));
    if (!timed) {
      EXPECT_EQ(r.out.find("***Time:"), std::string::npos) << r.out;
      continue;
    }
    std::size_t from = 0;
    for (const char* phase : {"data order check", "pedigree reduction", "pedigree list", "data scan", "relationship inverses",
                              "equation numbers", "data recoding", "least squares", "adjacency for ordering",
                              "ordering", "symbolic factorisation", "order stored", "matrix set-up", "assembly",
                              "factorisation"}) {
      const std::size_t p = r.out.find(std::string(" ***Time: ") + phase, from);
      ASSERT_NE(p, std::string::npos) << phase << "\n" << r.out;
      from = p + 1;
    }
    EXPECT_LT(from, at);
    // The last timing line gives what lies outside the phases, before the
    // run's totals.
    const std::size_t outside = r.out.rfind(" ***Time: ");
    EXPECT_EQ(r.out.find(" ***Time: outside the phases"), outside) << r.out;
    EXPECT_LT(outside, r.out.find(" Total time used")) << r.out;
  }
}

// Under --times every step of an average-information iterate (the AI
// matrix, the derivatives, the step) has its own line with the processor
// and wall-clock seconds since the line before, between the iterate's own
// lines; the processor seconds since the start never fall.
TEST(AiIterates, EveryStepOfAnIterateHasItsOwnTimes) {
  TempDir dir;
  copy_gryphon(dir);
  const RunResult r = run_tarsil(dir.path(), {"--times", "--aireml", "--batch", "gryphon.par"});
  ASSERT_TRUE(ended_normally(r)) << r.out << r.err;
  // " ***Time: <step> <processor> <wall> Used since last <processor> <wall>":
  // the step, and the processor seconds since the start; false for a line
  // of another form.
  auto timed = [](const std::string& line, std::string& step, long& since_start) {
    const std::string head = " ***Time: ", mid = " Used since last ";
    const std::size_t at = line.find(mid);
    if (line.rfind(head, 0) != 0 || at == std::string::npos) return false;
    std::istringstream before(line.substr(head.size(), at - head.size())), after(line.substr(at + mid.size()));
    std::vector<std::string> words;
    for (std::string w; before >> w;) words.push_back(w);
    auto whole = [](const std::string& w) { return !w.empty() && w.find_first_not_of("0123456789") == std::string::npos; };
    auto tenths = [](const std::string& w) {
      const std::size_t dot = w.find('.');
      return dot != std::string::npos && dot > 0 && dot + 2 == w.size() &&
             w.find_first_not_of("0123456789.") == std::string::npos;
    };
    std::vector<std::string> times;
    for (std::string w; after >> w;) times.push_back(w);
    if (words.size() < 3 || !whole(words[words.size() - 1]) || !whole(words[words.size() - 2]) || times.size() != 2 ||
        !tenths(times[0]) || !tenths(times[1]))
      return false;
    step.clear();
    for (std::size_t k = 0; k + 2 < words.size(); ++k) step += (k > 0 ? " " : "") + words[k];
    since_start = std::stol(words[words.size() - 2]);
    return true;
  };
  std::istringstream in(r.out);
  std::vector<std::vector<std::string>> iterates;  // the steps timed after each iterate line
  long processor = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("***AI iterate", 0) == 0) {
      iterates.emplace_back();
      continue;
    }
    if (line.rfind(" ***Time:", 0) != 0) continue;
    std::string step;
    long since_start = 0;
    ASSERT_TRUE(timed(line, step, since_start)) << "a timing line without its own times: \"" << line << "\"";
    EXPECT_GE(since_start, processor) << line;
    processor = since_start;
    if (!iterates.empty()) iterates.back().push_back(step);
  }
  ASSERT_GE(iterates.size(), 3u) << r.out;
  // Every iterate but the last (the run ends after it) forms the AI matrix
  // and the derivatives and takes a step.
  for (std::size_t k = 0; k + 1 < iterates.size(); ++k) {
    const std::vector<std::string>& steps = iterates[k];
    std::size_t at = 0;
    for (const char* step : {"AI matrix", "autodiff/inverse", "derivatives with AI", "AI step"}) {
      const auto p = std::find(steps.begin() + static_cast<std::ptrdiff_t>(at), steps.end(), step);
      ASSERT_NE(p, steps.end()) << "iterate " << k + 1 << " without \"" << step << "\"\n" << r.out;
      at = static_cast<std::size_t>(p - steps.begin()) + 1;
    }
  }
}

// A one-trait analysis whose trait line gives the trait number before the
// missing-value code, under MUV 1 and under UNI, leaves out the records
// coded missing: the log L is the example's dense one.
TEST(SingleEvaluation, OneTraitLineWithTraitNumberGivesTheUnivariateLogL) {
  const double want = -0.5 * dense_minus2logl(read_file(source_path("examples/gryphon.ped")),
                                              read_file(source_path("examples/gryphon.dat")));
  for (const char* analysis : {"ANALYSIS MUV 1", "ANALYSIS UNI"}) {
    SCOPED_TRACE(analysis);
    TempDir dir;
    for (const char* f : {"gryphon.dat", "gryphon.ped"}) dir.write(f, read_file(source_path(std::string("examples/") + f)));
    std::string par = read_file(source_path("examples/gryphon.par"));
    par.replace(par.find("ANALYSIS UNI"), 12, analysis);
    par.replace(par.find("TRAIT bwt -99"), 13, "TRAIT bwt 1 -99");
    dir.write("gryphon.par", par);
    const RunResult r = run_tarsil(dir.path(), {"--like1", "--batch", "gryphon.par"});
    ASSERT_TRUE(ended_normally(r)) << r.out << r.err;
    EXPECT_NEAR(printed_logl(r), want, 1e-9 * std::abs(want));
  }
}

// A starting point whose equations are not positive definite (a
// relationship inverse supplied by the user that is not): what is wrong,
// the inverse named, the starting values by VAR block, and an error stop.
TEST(SingleEvaluation, InvalidStartingPointIsReported) {
  TempDir dir;
  std::ostringstream gin, codes, dat;
  gin << "1.5\n";
  for (int r = 1; r <= 6; ++r) {
    codes << r << " " << 100 + r << "\n";
    if (r > 1) gin << r - 1 << " " << r << " 1.5\n";
    gin << r << " " << r << " 2.0\n";
  }
  for (int i = 13; i <= 60; ++i) dat << i << " " << 101 + i % 6 << " " << 10 + i % 3 << " " << 5.0 + 0.3 * (i % 7) << "\n";
  dir.write("plant.gin", gin.str());
  dir.write("plant.codes", codes.str());
  dir.write("d.dat", dat.str());
  dir.write("m.par",
            "DATA d.dat\nanimal\nplant 6\nherd 3\ny\nEND\nANALYSIS UNI\nMODEL\nSUBJ animal\nFIX herd\nRAN plant GIN\n"
            "TRAIT y -99\nEND MODEL\nVAR plant 1\n0.1\nVAR residual 1\n1.8\n");
  const RunResult r = run_tarsil(dir.path(), {"--like1", "--batch", "m.par"});
  EXPECT_TRUE(stopped_with(r, " The mixed-model equations cannot be factorised at any starting values: a relationship"
                              " matrix given is not valid"));
  EXPECT_NE(r.out.find(" Starting values, in the units of the traits:\n   VAR plant on line 14 of \"m.par\": 0.1\n"),
            std::string::npos)
      << r.out;
  EXPECT_FALSE(dir.exists("LogLikeOnly"));
  // The inverse (a chain of 2 on the diagonal, 1.5 beside it) is not
  // positive definite: it is named, the starting values are not blamed.
  EXPECT_NE(r.out.find("The user inverse \"plant.gin\" of \"plant\" is not positive definite"), std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("give starting values"), std::string::npos) << r.out;
}

// The log L and the two variances (residual, animal) of BestPoint.
struct BestPoint {
  double logl = 0.0, ve = 0.0, va = 0.0;
};
BestPoint best_point(const TempDir& dir) {
  const PointFile f = point_file(dir.read("BestPoint"));
  EXPECT_EQ(f.nparm, 2);
  EXPECT_EQ(f.values.size(), 2u);
  BestPoint b;
  b.logl = f.logl;
  if (f.values.size() == 2) {
    b.ve = f.values[0];
    b.va = f.values[1];
  }
  return b;
}

std::vector<std::string> trimmed_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    while (!line.empty() && line.back() == ' ') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

// Where the lines of want stand one after the other in lines (npos: not).
std::size_t block_at(const std::vector<std::string>& lines, const std::vector<std::string>& want) {
  for (std::size_t i = 0; i + want.size() <= lines.size(); ++i)
    if (std::equal(want.begin(), want.end(), lines.begin() + static_cast<std::ptrdiff_t>(i))) return i;
  return std::string::npos;
}

// An iterate limit of 1 (AI-REML, EM, PX-EM) ends the estimation without
// convergence: the note on the screen, in TARSIL.log and at the top of
// SumEstimates.out, every result file written at the best point found, the
// exit status of an unconverged run. A second run continued from that best
// point (-c) starts at its log L, converges to the maximum and exits 0.
TEST(UnconvergedEnd, IterateLimitReportedResultsWrittenAndTheRunContinued) {
  struct Case {
    const char* option;
    const char* why;
    const char* criterion;
  };
  const char* em = "     Criterion not met: change in log L below 1e-06 (or relative change of the parameters below 1e-08)";
  const Case cases[] = {
      {"--aireml1", "     AI-REML: the limit of 1 iterates was reached",
       "     Neither criterion was met: change in log L below 0.0005, or norm of the gradient below 0.0001"},
      {"--emalg1", "     (PX-)EM: the limit of 1 rounds was reached", em},
      {"--pxem1", "     (PX-)EM: the limit of 1 rounds was reached", em},
  };
  // The dense evaluations are small: one thread each (on a busy machine
  // the threads of the library only wait for one another).
  const OneThread one_thread;
  const std::string ped = read_file(source_path("examples/gryphon.ped"));
  const std::string dat = read_file(source_path("examples/gryphon.dat"));
  const double start = -0.5 * dense_minus2logl(ped, dat);
  std::vector<double> maxima;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option);
    TempDir dir;
    copy_gryphon(dir);
    const RunResult r = run_tarsil(dir.path(), {"--batch", c.option, "gryphon.par"});
    ASSERT_TRUE(ended_unconverged(r)) << r.out;

    // The best point after one iterate: above the start, and its log L is
    // the dense one at its variances.
    const BestPoint b = best_point(dir);
    EXPECT_NEAR(b.logl, -0.5 * dense_minus2logl(ped, dat, b.va, b.ve), 2e-6);
    EXPECT_GT(b.logl, start + 1.0);

    char logl[32];
    std::snprintf(logl, sizeof logl, "%.3f", b.logl);
    // AI-REML says by how much log L still rose in its one iterate.
    std::string why = c.why;
    if (std::string(c.option) == "--aireml1") {
      char rise[32];
      std::snprintf(rise, sizeof rise, "%.3g", b.logl - start);
      why += std::string(" with log L rising ") + rise + " an iterate";
    }
    const std::vector<std::string> note = {
        " *** Estimation ended WITHOUT CONVERGENCE", why, c.criterion,
        std::string("     The estimates are those of the best point found (log L = ") + logl + "), kept in \"BestPoint\":",
        "     continue the estimation from it with run option -c (this run exits with status 4)"};
    EXPECT_NE(block_at(trimmed_lines(r.out), note), std::string::npos) << r.out;
    EXPECT_NE(block_at(trimmed_lines(dir.read("TARSIL.log")), note), std::string::npos) << dir.read("TARSIL.log");
    // The summary: its frame heading (four lines and an empty one), then
    // the note; the criteria of the last iterates still carry their warning.
    const std::vector<std::string> summary = trimmed_lines(dir.read("SumEstimates.out"));
    EXPECT_EQ(block_at(summary, note), 5u) << dir.read("SumEstimates.out");
    EXPECT_NE(block_at(summary, {" *** \"TARSIL\" : Full convergence has not been achieved"}), std::string::npos);
    EXPECT_NE(block_at(summary, {" Maximum log L          =         " + std::string(logl)}), std::string::npos);
    for (const char* f : {"FixSolutions.out", "RnSoln_animal.dat", "Residuals.dat"}) EXPECT_TRUE(dir.exists(f)) << f;

    // Continued from the best point: the first iterate line of the new run
    // holds its log L; the run converges to a maximum of the dense log L.
    const RunResult more = run_tarsil(dir.path(), {"--batch", "-c", "gryphon.par"});
    ASSERT_TRUE(ended_normally(more)) << more.out;
    const std::string iterates = dir.read("Iterates");
    const std::size_t again = iterates.rfind("AI    0 ");
    ASSERT_NE(again, std::string::npos) << iterates;
    std::istringstream first(iterates.substr(again));
    std::string code;
    int number = -1;
    double at_start = 0.0;
    first >> code >> number >> at_start;
    EXPECT_NEAR(at_start, b.logl, 0.0005);
    EXPECT_NE(iterates.find("*** AIREML has converged", again), std::string::npos);
    EXPECT_EQ(dir.read("SumEstimates.out").find("WITHOUT CONVERGENCE"), std::string::npos);
    EXPECT_EQ(more.out.find("WITHOUT CONVERGENCE"), std::string::npos);
    const BestPoint m = best_point(dir);
    const double at_max = -0.5 * dense_minus2logl(ped, dat, m.va, m.ve);
    EXPECT_NEAR(m.logl, at_max, 2e-6);
    for (double f : {0.98, 1.02}) {
      EXPECT_LT(-0.5 * dense_minus2logl(ped, dat, f * m.va, m.ve), at_max);
      EXPECT_LT(-0.5 * dense_minus2logl(ped, dat, m.va, f * m.ve), at_max);
    }
    maxima.push_back(m.logl);
  }
  // The same maximum from every best point.
  for (double x : maxima) EXPECT_NEAR(x, maxima.front(), 1e-3);
}


// The example weighted by a column of its own: residual weights (record r's
// residual variance ve w_r) and weights scaled by the animal variance
// (ve va / w_r). AI-REML on the sparse and on the dense equations ends
// converged at a maximum of the dense log L with those residual
// variances, its log L the dense one there.
// The example's files with a weight column wt (0.5, 0.75, 1 or 1.25 by the
// animal's code), the parameter file without its SPECIAL block.
struct WeightedGryphon {
  std::string ped, dat, par;
};

WeightedGryphon weighted_gryphon() {
  WeightedGryphon g;
  g.ped = read_file(source_path("examples/gryphon.ped"));
  std::istringstream in(read_file(source_path("examples/gryphon.dat")));
  for (std::string line; std::getline(in, line);) {
    std::istringstream l(line);
    int id = 0;
    l >> id;
    g.dat += line + " " + std::to_string(0.5 + 0.25 * (id % 4)) + "\n";
  }
  g.par = read_file(source_path("examples/gryphon.par"));
  g.par.replace(g.par.find("tarsus\n"), 7, "tarsus\nwt\n");
  return g;
}

TEST(WeightedEstimation, BothRoadsReachTheDenseMaximum) {
  const auto [ped, dat, par] = weighted_gryphon();
  struct Case {
    const char* mode;
    bool by_animal_variance;
  };
  for (const Case& c : {Case{"RESI", false}, Case{"MACE animal", true}})
    for (const bool dense : {false, true}) {
      SCOPED_TRACE(std::string(c.mode) + (dense ? ", dense equations" : ", sparse equations"));
      TempDir dir;
      dir.write("gryphon.ped", ped);
      dir.write("gryphon.dat", dat);
      dir.write("w.par", par + "SPECIAL\nWEIGHT wt " + c.mode + "\nEND\n");
      std::vector<std::string> args{"--batch", "w.par"};
      if (dense) args.insert(args.begin(), "--dense");
      const RunResult r = run_tarsil(dir.path(), args);
      ASSERT_TRUE(ended_normally(r)) << r.out << r.err;
      const BestPoint b = best_point(dir);
      auto logl = [&](double va, double ve) {
        return -0.5 * gryphon_minus2logl(ped, dat, va, ve, [&](const std::vector<double>& w) {
                 return c.by_animal_variance ? va / w[6] : w[6];
               });
      };
      const double at_max = logl(b.va, b.ve);
      EXPECT_NEAR(b.logl, at_max, 2e-6);
      for (double f : {0.98, 1.02}) {
        EXPECT_LT(logl(f * b.va, b.ve), at_max);
        EXPECT_LT(logl(b.va, f * b.ve), at_max);
      }
    }
}

// EM and PX-EM under MACE weights (of the residual and of the animal's
// matrix, of order 1): asked alone or before AI-REML (--emalg, --pxem,
// --emai, --pxai) they give way to AI-REML, which the run says, and the
// estimation ends converged at the dense maximum of the model so weighted
// (the residual's weights R^2 / w, the animal's ve va / w), where AI-REML
// alone ends; under --dare, which keeps the rounds, they stop before the
// first round with status 1, naming the parameter file and its WEIGHT line
// as written and what to run (before, the line named the weights by an
// internal word, "macewt", and no file).
TEST(WeightedEstimation, EmRoundsUnderMaceWeightsGiveWayToAiRemlOrStopInWords) {
  const auto [ped, dat, par] = weighted_gryphon();
  struct Case {
    const char* mode;
    double (*variance)(double va, double ve, double w);  // a record's residual variance
  };
  const Case cases[] = {{"MACE residual", [](double, double ve, double w) { return ve * ve / w; }},
                        {"MACE animal", [](double va, double ve, double w) { return ve * va / w; }}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    TempDir dir;
    dir.write("gryphon.ped", ped);
    dir.write("gryphon.dat", dat);
    const std::string weight_line = std::string("WEIGHT wt ") + c.mode;
    dir.write("w.par", par + "SPECIAL\n" + weight_line + "\nEND\n");
    const auto logl = [&](double va, double ve) {
      // (gryphon_minus2logl scales the residual variance ve by the
      // factor it is given.)
      return -0.5 * gryphon_minus2logl(ped, dat, va, ve, [&](const std::vector<double>& w) {
               return c.variance(va, ve, w[6]) / ve;
             });
    };
    for (const char* road : {"--emalg", "--pxem", "--emai", "--pxai"}) {
      SCOPED_TRACE(road);
      const RunResult r = run_tarsil(dir.path(), {"--batch", road, "w.par"});
      ASSERT_TRUE(ended_normally(r)) << r.out << r.err;
      EXPECT_NE(r.out.find("weighted analysis  --> switching to AI-REML only"), std::string::npos) << r.out;
      const BestPoint b = best_point(dir);
      const double at_max = logl(b.va, b.ve);
      EXPECT_NEAR(b.logl, at_max, 2e-6);
      for (double f : {0.98, 1.02}) {
        EXPECT_LT(logl(f * b.va, b.ve), at_max);
        EXPECT_LT(logl(b.va, f * b.ve), at_max);
      }
      const RunResult d = run_tarsil(dir.path(), {"--batch", road, "--dare", "w.par"});
      EXPECT_EQ(d.status, 1) << d.out << d.err;
      // (The stop's text, its continuation lines joined.)
      std::string said = d.out + d.err;
      for (std::size_t at = said.find("\n   "); at != std::string::npos; at = said.find("\n   ", at))
        said.replace(at, 4, " ");
      EXPECT_NE(said.find("Parameter file \"w.par\", " + weight_line +
                          ": EM and PX-EM rounds are not available with weights that follow the variances of the point"),
                std::string::npos)
          << said;
      EXPECT_NE(said.find("use AI-REML (run option --aireml)"), std::string::npos) << said;
      EXPECT_EQ(said.find("macewt"), std::string::npos) << said;
    }
  }
}

// The example with weights applied before the analysis (a WEIGHT line
// without a mode): the analysis is that of the records w (y - mean of y),
// the mean that of the birth weights recorded. The single evaluation, the
// solutions at the starting values and the estimates against the dense log
// L and the dense GLS and BLUP solutions of the scaled records. A weight
// that cannot scale its record stops the run, naming the line.
TEST(WeightedEstimation, WeightsAppliedBeforeTheAnalysisScaleTheCentredRecords) {
  const std::string ped = read_file(source_path("examples/gryphon.ped"));
  const std::string plain = read_file(source_path("examples/gryphon.dat"));
  // Weights 1, 4, 1, 4, ... by line; the mean of the recorded birth weights.
  std::vector<std::vector<std::string>> lines = words_by_line(plain);
  double sum = 0.0;
  int n = 0;
  for (const auto& w : lines)
    if (std::stod(w[4]) != -99.0) {
      sum += std::stod(w[4]);
      ++n;
    }
  const double mean = sum / n;
  auto with_weights = [&](const std::function<std::string(std::size_t)>& weight) {
    std::string dat;
    for (std::size_t l = 0; l < lines.size(); ++l) {
      for (const auto& x : lines[l]) dat += x + " ";
      dat += weight(l) + "\n";
    }
    return dat;
  };
  auto one_four = [](std::size_t l) { return std::string(l % 2 == 0 ? "1" : "4"); };
  const std::string dat = with_weights(one_four);
  std::string scaled;
  for (std::size_t l = 0; l < lines.size(); ++l) {
    std::vector<std::string> w = lines[l];
    if (std::stod(w[4]) != -99.0) {
      char text[40];
      std::snprintf(text, sizeof text, "%.17g", (l % 2 == 0 ? 1.0 : 4.0) * (std::stod(w[4]) - mean));
      w[4] = text;
    }
    for (const auto& x : w) scaled += x + " ";
    scaled += "\n";
  }
  const GryphonDense dense(ped, scaled);
  std::string par = read_file(source_path("examples/gryphon.par"));
  par.replace(par.find("tarsus\n"), 7, "tarsus\nwt\n");
  par += "SPECIAL\nWEIGHT wt\nEND\n";
  auto logl = [&](double va, double ve) { return -0.5 * dense.minus2logl(va, ve); };

  TempDir dir;
  dir.write("gryphon.ped", ped);
  dir.write("gryphon.dat", dat);
  dir.write("w.par", par);
  RunResult r = run_tarsil(dir.path(), {"--like1", "--batch", "w.par"});
  ASSERT_TRUE(ended_normally(r)) << r.out << r.err;
  EXPECT_NE(r.out.find("weights applied prior to analysis"), std::string::npos);
  EXPECT_NE(dir.read("SumModel.out").find(" Weighted analysis: weight = \"wt\"\n"), std::string::npos);
  EXPECT_NEAR(printed_logl(r), logl(3.0, 4.0), 1e-9 * std::abs(logl(3.0, 4.0)));
  // The unweighted log L there is another one.
  EXPECT_GT(std::abs(printed_logl(r) - -0.5 * dense_minus2logl(ped, plain)), 100.0);

  r = run_tarsil(dir.path(), {"--blup", "--batch", "w.par"});
  ASSERT_TRUE(ended_normally(r)) << r.out << r.err;
  {
    std::vector<double> b;
    std::map<int, double> u;
    dense.solutions(3.0, 4.0, b, u);
    std::map<std::pair<std::string, int>, double> fixed;
    for (const auto& w : words_by_line(dir.read("FixSolutions.out")))
      if (w.size() >= 5 && w[0] == (w[1] == "sex" ? "1" : "2") && (w[1] == "sex" || w[1] == "byear") &&
          w[2].find_first_not_of("0123456789") == std::string::npos)
        fixed[{w[1], std::stoi(w[2])}] = std::stod(w[4]);
    ASSERT_EQ(fixed.size(), dense.fixed.size() + 1);  // and the first birth year, set to 0
    for (std::size_t k = 0; k < b.size(); ++k)
      EXPECT_NEAR(fixed.at(dense.fixed[k]), b[k], 2e-5 * (1.0 + std::abs(b[k]))) << dense.fixed[k].first << " "
                                                                                 << dense.fixed[k].second;
    const auto solns = words_by_line(dir.read("RnSoln_animal.dat"));
    ASSERT_EQ(solns.size(), u.size() + 1);
    for (std::size_t l = 1; l < solns.size(); ++l) {
      const int id = std::stoi(solns[l][1]);
      EXPECT_NEAR(std::stod(solns[l][3]), u.at(id), 2e-5 * (1.0 + std::abs(u.at(id)))) << "animal " << id;
    }
    // The residuals file shows the records as analysed.
    std::vector<double> z;
    for (const auto& w : words_by_line(scaled))
      if (w[4] != "-99") z.push_back(std::stod(w[4]));
    const auto resid = words_by_line(dir.read("Residuals.dat"));
    ASSERT_EQ(resid.size(), z.size() + 1);
    for (std::size_t l = 1; l < resid.size(); ++l)
      EXPECT_NEAR(std::stod(resid[l][2]), z[l - 1], 1e-5 * (1.0 + std::abs(z[l - 1]))) << "record " << l;
  }

  r = run_tarsil(dir.path(), {"--batch", "w.par"});
  ASSERT_TRUE(ended_normally(r)) << r.out << r.err;
  const BestPoint m = best_point(dir);
  const double at_max = logl(m.va, m.ve);
  EXPECT_NEAR(m.logl, at_max, 2e-6);
  for (double f : {0.98, 1.02}) {
    EXPECT_LT(logl(f * m.va, m.ve), at_max);
    EXPECT_LT(logl(m.va, f * m.ve), at_max);
  }

  // Weights that cannot scale the record of line 2 (bwt 9.3).
  for (const char* bad : {"0", "-1", "1e308"}) {
    SCOPED_TRACE(bad);
    TempDir d;
    d.write("gryphon.ped", ped);
    d.write("gryphon.dat", with_weights([&](std::size_t l) { return l == 1 ? std::string(bad) : one_four(l); }));
    d.write("w.par", par);
    const RunResult s = run_tarsil(d.path(), {"--batch", "w.par"});
    EXPECT_TRUE(stopped_with(s, "***** ERROR : weighted analysis (\"presca\"): data record 2, trait 1")) << s.out;
    EXPECT_NE(s.out.find("in data file \"gryphon.dat\", line 2: give a weight above 0"), std::string::npos) << s.out;
    EXPECT_FALSE(std::filesystem::exists(d.path() / "BestPoint"));
  }
  // Weights that scale every record out of the range an analysis holds.
  {
    TempDir d;
    d.write("gryphon.ped", ped);
    d.write("gryphon.dat", with_weights([&](std::size_t l) { return l == 1 ? std::string("1e300") : one_four(l); }));
    d.write("w.par", par);
    const RunResult s = run_tarsil(d.path(), {"--batch", "w.par"});
    EXPECT_TRUE(stopped_with(s, "***** ERROR : weights applied prior to analysis (column \"wt\"): trait 1 \"bwt\""))
        << s.out;
  }
  // One weight c for every record: the scaled records c (y - mean) have the
  // standard deviation c times the sample standard deviation of the
  // recorded birth weights (divided by n - 1). Just outside a bound the run
  // is refused with that figure; just inside it goes on. (n instead of
  // n - 1 moves the figure by 1/(2n), 5e-4 here, twice the margin.)
  {
    double m2 = 0.0;
    for (const auto& w : lines)
      if (std::stod(w[4]) != -99.0) m2 += (std::stod(w[4]) - mean) * (std::stod(w[4]) - mean);
    const double sd = std::sqrt(m2 / (n - 1));
    const std::regex figure(R"(the records times their weights have standard deviation +(\S+))");
    for (const double bound : {1e-4, 1e7})
      for (const double side : {-1.0, 1.0}) {
        // Outside: below the lower bound, above the upper one.
        const bool outside = (bound < 1.0) == (side < 0.0);
        const double c = bound * (1.0 + side * 2e-4) / sd;
        SCOPED_TRACE(std::to_string(c));
        char text[40];
        std::snprintf(text, sizeof text, "%.17g", c);
        TempDir d;
        d.write("gryphon.ped", ped);
        d.write("gryphon.dat", with_weights([&](std::size_t) { return std::string(text); }));
        d.write("w.par", par);
        const RunResult s = run_tarsil(d.path(), {"--like1", "--batch", "w.par"});
        std::smatch got;
        const bool refused = std::regex_search(s.out, got, figure);
        EXPECT_EQ(refused, outside) << s.out.substr(s.out.size() > 2000 ? s.out.size() - 2000 : 0);
        if (!refused || !outside) continue;
        EXPECT_NE(s.status, 0);
        EXPECT_NEAR(std::stod(got[1].str()), std::strtod(text, nullptr) * sd, 1e-9 * bound);
        EXPECT_NE(s.out.find("give weights that keep the scaled records within a spread of 1e-4 to 1e7"), std::string::npos);
      }
  }
}

// A single evaluation after an estimation (as the example's README
// suggests) keeps the better point of the same model and data in
// BestPoint, so that a later run continued from it (-c) starts there;
// LogLikeOnly holds the point evaluated. A stored point of another model
// (parameter count), of other data, of a file that does not say which data
// it belongs to, a worse one or a damaged file is replaced; one of another
// number of equations (a pedigree not pruned) is of the same analysis.
TEST(SingleEvaluation, KeepsTheBetterBestPointOfTheSameModel) {
  const OneThread one_thread;
  const std::string ped = read_file(source_path("examples/gryphon.ped"));
  const std::string dat = read_file(source_path("examples/gryphon.dat"));
  const double start = -0.5 * dense_minus2logl(ped, dat);
  TempDir dir;
  copy_gryphon(dir);
  ASSERT_TRUE(ended_normally(run_tarsil(dir.path(), {"--batch", "gryphon.par"})));
  const std::string estimated = dir.read("BestPoint");
  const BestPoint m = best_point(dir);
  EXPECT_NEAR(m.logl, -0.5 * dense_minus2logl(ped, dat, m.va, m.ve), 2e-6);
  ASSERT_GT(m.logl, start + 1.0);

  // The single evaluation at the starting values: its own log L and
  // point in LogLikeOnly, the estimates kept.
  RunResult r = run_tarsil(dir.path(), {"--like1", "--batch", "gryphon.par"});
  ASSERT_TRUE(ended_normally(r)) << r.out;
  EXPECT_NEAR(printed_logl(r), start, 1e-9 * std::abs(start));
  EXPECT_NE(r.out.find("\"BestPoint\" holds a better point of this model"), std::string::npos) << r.out;
  EXPECT_EQ(dir.read("BestPoint"), estimated);
  {
    const PointFile only = point_file(dir.read("LogLikeOnly"));
    EXPECT_NEAR(only.logl, start, 1e-6);
    ASSERT_EQ(only.values.size(), 2u);
    EXPECT_NEAR(only.values[0], 4.0, 1e-12);
    EXPECT_NEAR(only.values[1], 3.0, 1e-12);
  }
  // Continued from BestPoint: the evaluation is at the estimates.
  r = run_tarsil(dir.path(), {"--like1", "-c", "--batch", "gryphon.par"});
  ASSERT_TRUE(ended_normally(r)) << r.out;
  EXPECT_NEAR(printed_logl(r), -0.5 * dense_minus2logl(ped, dat, m.va, m.ve), 1e-6);

  // Stored points that are not a better point of this model and data give
  // way; each case differs from the estimates' own file in one thing only.
  const PointFile est = point_file(estimated);
  ASSERT_EQ(est.identity.size(), 5u) << estimated;
  EXPECT_EQ(est.identity[0], "854");  // the records of gryphon.dat with a birth weight
  EXPECT_EQ(est.identity[1], "model");
  EXPECT_EQ(est.identity[3], "data");
  const long long neqns = est.neqns;
  // The estimates as the file gives them: a better point than the start,
  // whose log L is that of its matrices.
  auto num = [](double x) {
    char t[32];
    std::snprintf(t, sizeof t, "%.17g", x);
    return std::string(t);
  };
  const std::string better = num(m.logl), ve = "\n " + num(m.ve), va = "\n " + num(m.va) + "\n";
  auto identity = [&](const std::string& records, const std::string& model, const std::string& data) {
    return "  " + records + " model " + model + " data " + data;
  };
  const std::string data = identity(est.identity[0], est.identity[2], est.identity[4]);
  auto other = [](std::string key) {
    key[0] = key[0] == '0' ? '1' : '0';
    return key;
  };
  struct Case {
    const char* name;
    std::string stored;
  };
  const std::string n = " 2 " + std::to_string(neqns);
  const Case cases[] = {
      {"worse point", std::to_string(start - 10.0) + n + data + "\n 5.0\n 2.0\n"},
      {"another parameter count", better + " 3 " + std::to_string(neqns) + data + ve + va},
      {"a record cut short", better + n + data + ve + "\n"},
      {"a value that is no number", better + n + data + ve + "\n two\n"},
      {"no identity of its analysis", better + n + ve + va},
      {"the identity of an older version (data only)", better + n + "  1084 data " + est.identity[4] + ve + va},
      {"another number of records", better + n + identity("853", est.identity[2], est.identity[4]) + ve + va},
      {"another model", better + n + identity(est.identity[0], other(est.identity[2]), est.identity[4]) + ve + va},
      {"other data", better + n + identity(est.identity[0], est.identity[2], other(est.identity[4])) + ve + va},
      {"a log L that is not that of its matrices", num(m.logl + 10.0) + n + data + ve + va},
  };
  // The file of the estimates with a better log L is kept, with the
  // equations of a pedigree not pruned as well: the cases above give way
  // for their one difference.
  for (const long long equations : {neqns, neqns + 79}) {
    SCOPED_TRACE(equations);
    dir.write("BestPoint", better + " 2 " + std::to_string(equations) + data + ve + va);
    r = run_tarsil(dir.path(), {"--like1", "--batch", "gryphon.par"});
    ASSERT_TRUE(ended_normally(r)) << r.out;
    EXPECT_NE(r.out.find("holds a better point of this model and data"), std::string::npos) << r.out;
    EXPECT_NEAR(best_point(dir).va, m.va, 1e-12);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dir.write("BestPoint", c.stored);
    r = run_tarsil(dir.path(), {"--like1", "--batch", "gryphon.par"});
    ASSERT_TRUE(ended_normally(r)) << r.out;
    const BestPoint b = best_point(dir);
    EXPECT_NEAR(b.logl, start, 1e-6);
    EXPECT_NEAR(b.ve, 4.0, 1e-12);
    EXPECT_NEAR(b.va, 3.0, 1e-12);
  }
}

// After the data file has changed (one birth weight; the same model and
// number of equations), the estimates of the old data are no better point
// of the new: a single evaluation replaces them. A run continued from them
// (-c) stops, naming what the file holds; with --dare it starts from their
// matrices. A run continued from a point of another estimation of this
// model and data (penalised), or from a file that does not say which
// analysis it belongs to (pooled estimates copied to BestPoint, a file of
// an older version), starts from its matrices and says what the file
// holds: its log L is not taken for one of this analysis, and the file then
// holds the run's own point.
TEST(SingleEvaluation, BestPointOfOtherDataGivesWay) {
  const OneThread one_thread;
  const std::string ped = read_file(source_path("examples/gryphon.ped"));
  const std::string old_dat = read_file(source_path("examples/gryphon.dat"));
  std::string new_dat = old_dat;
  const std::size_t at = new_dat.find(" 10.77 ");
  ASSERT_NE(at, std::string::npos);
  new_dat.replace(at, 7, " 11.77 ");
  TempDir dir;
  for (const char* f : {"gryphon.par", "gryphon.ped"}) dir.write(f, read_file(source_path(std::string("examples/") + f)));
  dir.write("gryphon.dat", old_dat);
  ASSERT_TRUE(ended_normally(run_tarsil(dir.path(), {"--batch", "gryphon.par"})));
  const std::string estimated = dir.read("BestPoint");
  const BestPoint m = best_point(dir);
  dir.write("gryphon.dat", new_dat);
  const double start = -0.5 * dense_minus2logl(ped, new_dat);
  ASSERT_LT(start, m.logl);  // the stored log L is the larger

  // The identity of the new data, from a single evaluation on them.
  dir.write("BestPoint", "");
  ASSERT_TRUE(ended_normally(run_tarsil(dir.path(), {"--like1", "--batch", "gryphon.par"})));
  const PointFile fresh = point_file(dir.read("BestPoint"));
  ASSERT_EQ(fresh.identity.size(), 5u);
  std::string identity;
  for (const std::string& w : fresh.identity) identity += " " + w;
  const std::string neqns = std::to_string(fresh.neqns);
  EXPECT_NE(point_file(estimated).identity, fresh.identity);

  struct Case {
    const char* what;
    std::string stored;
    std::vector<std::string> args;
    double va, ve;                        // the point evaluated
    std::vector<std::string> note;        // on the screen
  };
  const double better = m.logl + 10.0;
  const std::vector<Case> cases = {
      {"estimates of the old data", estimated, {"--like1"}, 3.0, 4.0, {}},
      {"continued from them with --dare",
       estimated,
       {"--like1", "-c", "--dare"},
       m.va,
       m.ve,
       {"Note: \"BestPoint\" holds a point of this model on other data, not of this analysis",
        " ... other records used, or another pedigree or relationship matrix; log L = ",
        " ... with --dare the run starts from its matrices, not at its log L"}},
      {"continued from pooled estimates",
       " 0.0 2 0\n 5.0\n 2.0\n",
       {"--like1", "-c"},
       2.0,
       5.0,
       {"Note: \"BestPoint\" does not say which analysis it belongs to: the run starts from its matrices, not at "
        "its log L"}},
      {"continued from a file of an older version",
       std::to_string(better) + " 2 " + neqns + "  1084 data e1add3db0469ad2e\n 5.0\n 2.0\n",
       {"--like1", "-c"},
       2.0,
       5.0,
       {"Note: \"BestPoint\" does not say which analysis it belongs to: the run starts from its matrices, not at "
        "its log L"}},
      {"continued from a penalised point of this model and data",
       std::to_string(better) + " 2  2.000 " + neqns + " " + std::to_string(better + 1.0) + " 1.0 " + identity +
           "\n 5.0\n 2.0\n",
       {"--like1", "-c"},
       2.0,
       5.0,
       {"Note: \"BestPoint\" holds a point of this model and data from a penalised estimation",
        " ... tuning factor 2.000, penalised log L = " + std::to_string(better) +
            ": the run starts from its matrices, not at its log L"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    dir.write("BestPoint", c.stored);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--batch", "gryphon.par"});
    const RunResult r = run_tarsil(dir.path(), args);
    ASSERT_TRUE(ended_normally(r)) << r.out << r.err;
    const double want = -0.5 * dense_minus2logl(ped, new_dat, c.va, c.ve);
    EXPECT_NEAR(printed_logl(r), want, 1e-6 * std::abs(want));
    EXPECT_EQ(r.out.find("holds a better point"), std::string::npos) << r.out;
    for (const std::string& line : c.note) EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
    // No log L of the file is shown as one of this analysis.
    if (!c.note.empty()) {
      EXPECT_EQ(r.out.find("Maximum of log L (so far)"), std::string::npos) << r.out;
    }
    // BestPoint now holds the point evaluated, of the new data.
    const PointFile f = point_file(dir.read("BestPoint"));
    EXPECT_EQ(f.identity, fresh.identity);
    const BestPoint b = best_point(dir);
    EXPECT_NEAR(b.logl, want, 1e-6 * std::abs(want));
    EXPECT_NEAR(b.va, c.va, 1e-9 * c.va);
    EXPECT_NEAR(b.ve, c.ve, 1e-9 * c.ve);
  }
  // Continued from the estimates of the old data without --dare: the run
  // stops before anything is evaluated, saying what the file holds.
  dir.write("BestPoint", estimated);
  const RunResult c = run_tarsil(dir.path(), {"--like1", "-c", "--batch", "gryphon.par"});
  EXPECT_TRUE(stopped_with(c, "File \"BestPoint\" holds a point of this model on other data, not of this analysis"));
  EXPECT_NE(c.out.find(" ... -c needs the BestPoint of this analysis from a previous run: run without -c to start from"),
            std::string::npos)
      << c.out;
  EXPECT_EQ(c.out.find("Single log L evaluation"), std::string::npos) << c.out;
  EXPECT_EQ(dir.read("BestPoint"), estimated);
  // --best reads no data: it reports a stored point of this model without
  // a note.
  const RunResult best = run_tarsil(dir.path(), {"--best", "--batch", "gryphon.par"});
  ASSERT_TRUE(ended_normally(best)) << best.out << best.err;
  EXPECT_EQ(best.out.find("Note:"), std::string::npos) << best.out;
}

// The animal variance held at 1 (FIXVAR) in a folder whose BestPoint
// holds a better point: a point with the same held value (the maximum an
// estimation of the held model stored) is of this model and stays under a
// single evaluation at the start; one with another value (the free
// estimates, or a point held elsewhere) is of another model and gives way
// to an estimation's end point, the maximum of the dense log L over the
// residual variance.
TEST(HeldValues, BestPointWithAnotherHeldValueGivesWay) {
  const OneThread one_thread;
  const std::string ped = read_file(source_path("examples/gryphon.ped"));
  const std::string dat = read_file(source_path("examples/gryphon.dat"));
  TempDir dir;
  copy_gryphon(dir);
  ASSERT_TRUE(ended_normally(run_tarsil(dir.path(), {"--batch", "gryphon.par"})));
  const std::string estimated = dir.read("BestPoint");
  const BestPoint m = best_point(dir);
  std::string par = read_file(source_path("examples/gryphon.par"));
  par.replace(par.find("VAR animal 1\n3.0\n"), 17, "VAR animal 1\n1.0\n");
  dir.write("held.par", par + "FIXVAR\nanimal ALL\nEND\n");
  const PointFile est = point_file(estimated);
  ASSERT_EQ(est.identity.size(), 5u);
  std::string head = std::to_string(m.logl + 10.0) + " 2 " + std::to_string(est.neqns) + " ";
  for (const std::string& w : est.identity) head += " " + w;
  head += "\n";
  // The maximum at the held value, as an estimation of the held model
  // stores it: better than the held model's start, which a single
  // evaluation there leaves below it.
  std::string held_max;
  {
    TempDir other;
    copy_gryphon(other);
    other.write("held.par", par + "FIXVAR\nanimal ALL\nEND\n");
    ASSERT_TRUE(ended_normally(run_tarsil(other.path(), {"--batch", "held.par"})));
    held_max = other.read("BestPoint");
  }
  struct Case {
    const char* what;
    std::string stored;
    bool kept;
  };
  const Case cases[] = {
      {"the free estimates", estimated, false},
      {"a better point at the held value", held_max, true},
      {"a better point held at another value", head + " 5.0\n 1.5\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    dir.write("BestPoint", c.stored);
    const RunResult r =
        run_tarsil(dir.path(), c.kept ? std::vector<std::string>{"--like1", "--batch", "held.par"}
                                      : std::vector<std::string>{"--batch", "held.par"});
    ASSERT_TRUE(ended_normally(r)) << r.out;
    EXPECT_EQ(r.out.find("holds a better point") != std::string::npos, c.kept) << r.out;
    if (c.kept) {
      EXPECT_EQ(dir.read("BestPoint"), c.stored);
      continue;
    }
    const BestPoint b = best_point(dir);
    EXPECT_NEAR(b.va, 1.0, 1e-12);
    const double at_max = -0.5 * dense_minus2logl(ped, dat, 1.0, b.ve);
    EXPECT_NEAR(b.logl, at_max, 2e-6);
    EXPECT_LT(b.logl, m.logl);
    for (double f : {0.98, 1.02}) EXPECT_LT(-0.5 * dense_minus2logl(ped, dat, 1.0, f * b.ve), at_max);
  }
}

}  // namespace
}  // namespace tarsil::testing
