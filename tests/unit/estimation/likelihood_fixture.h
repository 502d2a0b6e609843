// Small models for the tests of the likelihood: a pedigree of 60 animals
// (with or without inbreeding) with records of three traits, and a fixture
// that runs the set-up of a model in-process and evaluates the log
// likelihood.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "dense_likelihood.h"
#include "estimation/likelihood/likelihood.h"
#include "estimation/likelihood/setup4like.h"
#include "estimation/maximisers/maximisers.h"
#include "state/aireml_terms.h"
#include "state/derivs.h"
#include "state/likelihoods.h"
#include "state/maximise.h"
#include "state/model.h"
#include "state/options.h"
#include "state/pxempc.h"
#include "state/solutions.h"

#ifdef _OPENMP
#include <omp.h>
#endif

namespace tarsil::testing {

// Animals 1..60: twelve founders, then two generations; records on 13..60.
// With inbred, the sires of the second generation are half-sibs of its
// dams (some animals of the last generation are inbred); without, they
// are unrelated.
struct Animal {
  int id, sire, dam, herd, sex;
  double y[3];  // -99 missing
};

inline std::vector<Animal> animals(bool inbred) {
  std::vector<Animal> a;
  for (int i = 1; i <= 60; ++i) {
    Animal x{i, 0, 0, 10 + i % 3, 1 + i % 2, {0, 0, 0}};
    if (i >= 13 && i < 37) {
      x.sire = inbred ? 1 + (i / 2) % 2 : 1 + i % 4;
      x.dam = 5 + (i * 7) % 8;
    } else if (i >= 37) {
      x.sire = 13 + (i % 6) * 2;
      x.dam = 14 + (i % 5) * 2;
    }
    x.y[0] = (i % 7 == 3) ? -99 : 5.0 + 0.3 * (i % 7) + 0.05 * i + 0.2 * x.sex + 0.4 * std::sin(1.7 * i);
    x.y[1] = (i % 5 == 0) ? -99 : 2.0 + 0.1 * (i % 11) - 0.01 * i * (x.herd - 10) + 0.3 * std::cos(2.3 * i);
    x.y[2] = (i % 4 == 1) ? -99 : 9.0 - 0.2 * (i % 6) + 0.5 * std::sin(0.9 * i);
    a.push_back(x);
  }
  return a;
}

inline std::vector<PedLine> pedigree(bool inbred) {
  std::vector<PedLine> p;
  for (const Animal& a : animals(inbred)) p.push_back({a.id, a.sire, a.dam});
  return p;
}

inline std::string ped_text(bool inbred) {
  std::ostringstream s;
  for (const PedLine& p : pedigree(inbred)) s << p.id << " " << p.sire << " " << p.dam << "\n";
  return s.str();
}

// animal dam herd sex y1 y2 y3, all traits of a record on one line.
inline std::string data_text(bool inbred) {
  std::ostringstream s;
  s.precision(17);
  for (const Animal& a : animals(inbred))
    if (a.id >= 13)
      s << a.id << " " << a.dam << " " << a.herd << " " << a.sex << " " << a.y[0] << " " << a.y[1] << " " << a.y[2]
        << "\n";
  return s.str();
}

inline const char* data_columns = "DATA d.dat\nanimal\ndam\nherd 3\nsex 2\ny1\ny2\ny3\nEND\nPEDS p.ped\n";

inline double mean_of(const std::vector<double>& v) {
  double s = 0;
  for (double x : v) s += x;
  return v.empty() ? 0.0 : s / static_cast<double>(v.size());
}

// The mean of each of the three traits over the records of the animals
// from 13 on (the animals with data) of the inbred or the other pedigree.
inline std::array<double, 3> trait_means(bool inbred) {
  std::vector<double> ys[3];
  for (const Animal& a : animals(inbred))
    if (a.id >= 13)
      for (int t = 0; t < 3; ++t)
        if (a.y[t] != -99) ys[t].push_back(a.y[t]);
  return {mean_of(ys[0]), mean_of(ys[1]), mean_of(ys[2])};
}

// The record of trait t (from 0) of animal a in the model of nt traits with
// herd and sex fixed and the animal's equations trait by trait: the
// observation less the trait's mean (ys: the observations of each trait).
inline Reference::Record trait_record(const Animal& a, int t, int nt, const std::vector<double> ys[]) {
  const int q = t + 1;
  Reference::Record rec;
  rec.y = a.y[t] - mean_of(ys[t]);
  rec.design = {{mudmap.fx_start(1, q) + fixed_level(1, q, a.herd), 1.0},
                {mudmap.fx_start(2, q) + fixed_level(2, q, a.sex), 1.0},
                {mudmap.rn_start(1) + nt * (animal_level(1, a.id) - 1) + q, 1.0}};
  if (model.mean(q)) rec.design.push_back({mmequations.neq_mean(q), 1.0});
  return rec;
}

// The rows and columns of the residual matrix e of the given traits.
inline Dense residual_of_traits(const Dense& e, const std::vector<int>& traits) {
  Dense r(static_cast<int>(traits.size()));
  for (std::size_t i = 0; i < traits.size(); ++i)
    for (std::size_t j = 0; j < traits.size(); ++j)
      r(static_cast<int>(i), static_cast<int>(j)) = e(traits[i], traits[j]);
  return r;
}

// Animal a as a subject of d: its recorded traits of nt (missing: -99), the
// residual matrix e of those traits. Returns the number of its records.
inline int add_animal_subject(DenseLikelihood& d, const Animal& a, int nt, const std::vector<double> ys[],
                              const Dense& e) {
  std::vector<Reference::Record> recs;
  std::vector<int> traits;
  for (int t = 0; t < nt; ++t) {
    if (a.y[t] == -99) continue;
    recs.push_back(trait_record(a, t, nt, ys));
    traits.push_back(t);
  }
  if (!recs.empty()) d.subject(recs, residual_of_traits(e, traits));
  return static_cast<int>(recs.size());
}

// Repeated records of the animals from 13 on (one to three each, in three
// herds), for the models with a permanent environmental effect; as data
// lines: animal, its permanent environment, herd, record.
struct RepeatedRecord {
  int id, herd;
  double y;
};
inline std::vector<RepeatedRecord> repeated_records() {
  std::vector<RepeatedRecord> reps;
  for (int i = 13; i <= 60; ++i)
    for (int r = 0; r < 1 + i % 3; ++r)
      reps.push_back({i, 10 + (i + r) % 3, 5.0 + 0.3 * ((i * r) % 7) + 0.05 * i - 0.4 * r + 0.3 * std::sin(i + r)});
  return reps;
}
inline std::string repeated_records_text(const std::vector<RepeatedRecord>& reps) {
  std::ostringstream dat;
  dat.precision(17);
  for (const RepeatedRecord& r : reps) dat << r.id << " " << r.id << " " << r.herd << " " << r.y << "\n";
  return dat.str();
}

// The records of trait 1 of the animals from 13 on, as subjects of d in the
// one-trait model of herd, sex and the animal, each with residual variance r.
inline void add_trait1_subjects(DenseLikelihood& d, bool inbred, double r) {
  std::vector<double> ys[1];
  for (const Animal& a : animals(inbred))
    if (a.id >= 13 && a.y[0] != -99) ys[0].push_back(a.y[0]);
  Dense e(1);
  e(0, 0) = r;
  for (const Animal& a : animals(inbred))
    if (a.id >= 13) add_animal_subject(d, a, 1, ys, e);
}

// Runs the set-up of a model in-process, then the likelihood set-up, and
// evaluates the log likelihood at the starting values.
class Likelihood : public ScratchDirTest {
 protected:
  struct Value {
    double m2 = 0, logl = 0;
    Outcome out;
  };

  static void reset_estimation_blocks() {
    likelihoods = LikelihoodsBlock{};
    derivs = DerivsBlock{};
    pxempc = PxempcBlock{};
    aireml_terms = AiremlTermsBlock{};
  }
  // Every test starts with every block at its start values, whatever an
  // earlier test of the process left (tests that set blocks by hand read
  // nothing of an earlier test's model), and leaves them so; the number of
  // threads that a test sets is given back.
  void SetUp() override {
    ScratchDirTest::SetUp();
    reset_all_state();
    reset_estimation_blocks();
#ifdef _OPENMP
    omp_threads_ = omp_get_max_threads();
#endif
  }
  void TearDown() override {
    reset_all_state();
    reset_estimation_blocks();
#ifdef _OPENMP
    omp_set_num_threads(omp_threads_);
#endif
    ScratchDirTest::TearDown();
  }

  // The set-up to the ordering (--setup), then setup4like, the store and
  // the residual arrays, as the main sequence runs them. A set-up that does
  // not end as expected fails the test and ends it there (an exception,
  // since an assertion would leave only this function): what follows would
  // read the arrays of a model that was never set up.
  static void set_up(const std::string& par, const std::map<std::string, std::string>& files,
                     std::vector<std::string> extra = {}) {
    reset_estimation_blocks();
    const Outcome setup = run_setup(par, files, extra);
    if (!setup.normal_end) {
      ADD_FAILURE() << "the set-up did not end normally: " << setup.stop << setup.out;
      throw std::runtime_error("the model is not set up");
    }
    const Outcome prep = capture([] {
      setup4like();
      setup4mmm();
      alloc_resids();
    });
    if (prep.stopped) {
      ADD_FAILURE() << "the likelihood set-up stopped: " << prep.stop << prep.out;
      throw std::runtime_error("the model is not set up");
    }
  }

  static Value evaluate(std::int32_t mode) {
    Value v;
    v.out = capture([&] {
      likelihoods.lcall = 0;
      loglike(estimates.parvec, estimates.nparm, v.m2, v.logl, mode);
    });
    EXPECT_FALSE(v.out.stopped) << v.out.stop << v.out.out;
    return v;
  }
  // log L (without derivatives) with parameter p moved by dx.
  static double moved_parameter(int p, double dx) {
    base::Vec<double> x = estimates.parvec;
    x(p) += dx;
    double m2 = 0, logl = 0;
    const Outcome out = capture([&] {
      likelihoods.lcall = 0;
      loglike(x, estimates.nparm, m2, logl, -2);
    });
    EXPECT_FALSE(out.stopped) << out.stop << out.out;
    return logl;
  }

  // The program's solutions against the dense solve, equation by equation.
  static void expect_solutions(const DenseLikelihood& d) {
    const std::vector<double> want = d.solutions();
    int bad = 0;
    for (int e = 1; e <= mmequations.neqns; ++e) {
      const int pos = orders.ieqnew(e);
      const double got = pos > 0 ? solutions.solns(pos) : 0.0;
      const double w = want[static_cast<std::size_t>(e)];
      if (std::abs(got - w) > 1e-8 * (1.0 + std::abs(w)) && ++bad <= 5)
        ADD_FAILURE() << "solution of equation " << e << ": " << got << ", dense " << w;
    }
    EXPECT_EQ(bad, 0);
    EXPECT_EQ(solutions.solns(0), 0.0);
  }

  // The maximiser of an EM phase: the rounds with the parameter-expanded
  // step (px) or plain.
  static Maximiser em_phase(bool px) { return px ? Maximiser::pxem : Maximiser::em; }

  static void expect_value(const Value& v, double want) {
    EXPECT_NEAR(v.m2, want, 1e-9 * (1.0 + std::abs(want))) << v.out.out;
    EXPECT_DOUBLE_EQ(v.logl, -0.5 * v.m2);
  }

  // AI-REML from the current point, one round a cycle, at most rounds
  // rounds, to the criteria given (norm of the step, change in log L).
  static Outcome ai_reml_from_here(std::int32_t rounds, double conv_norm, double conv_like) {
    std::int32_t iter = 0;
    double xl = evaluate(-1).logl;
    maximise.aiconv_norm = conv_norm;
    maximise.aiconv_like = conv_like;
    maximise.ncycle = 1;
    return capture([&] { ai_reml(rounds, iter, xl); });
  }

 private:
  int omp_threads_ = 1;
};

// The same on one thread: the models are small, threads only cost on a
// loaded machine.
class OneThreadLikelihood : public Likelihood {
 protected:
  void SetUp() override {
    Likelihood::SetUp();
#ifdef _OPENMP
    omp_set_num_threads(1);
#endif
  }
};

}  // namespace tarsil::testing
