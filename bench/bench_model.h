// What the benchmarks that run the program in-process on gendata files
// share: timing, peak memory, a quiet run of a step, and the parameter file
// of the animal model (herd-year-season and sex fixed, the animal with its
// relationship matrix; several traits under one model, all on one line).
#pragma once

#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "base/stops.h"
#include "estimation/likelihood/setup4like.h"
#include "main/tarsil.h"

namespace bench_model {

using namespace tarsil;

using clock_type = std::chrono::steady_clock;

inline double secs(clock_type::time_point t0) { return std::chrono::duration<double>(clock_type::now() - t0).count(); }

inline double peak_mb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

// Runs body with the program's screen output swallowed; a stop ends the
// benchmark with its text.
template <class F>
inline double quietly(const char* what, F&& body) {
  std::ostringstream screen;
  auto* old = std::cout.rdbuf(screen.rdbuf());
  const auto t0 = clock_type::now();
  try {
    body();
  } catch (const NormalEnd&) {
  } catch (const ProgrammedStop& s) {
    std::cout.rdbuf(old);
    std::cerr << screen.str() << what << ": " << s.text() << '\n';
    std::exit(1);
  }
  std::cout.rdbuf(old);
  return secs(t0);
}

inline std::vector<int> list_of(const std::string& text) {
  std::vector<int> v;
  std::stringstream s(text);
  for (std::string t; std::getline(s, t, ',');) v.push_back(std::stoi(t));
  return v;
}

inline void write_par(const std::string& prefix, int nt, bool incore) {
  std::ofstream p("bench.par");
  p << "DATA " << prefix << ".dat\nanimal\nhys 10000000\nsex 2\nage\n";
  for (int t = 1; t <= nt; ++t) p << "y" << t << "\n";
  p << "END\nPEDS " << prefix << ".ped\n";
  if (nt == 1) {
    p << "ANALYSIS UNI\nMODEL\n";
  } else {
    p << "ANALYSIS MUV " << nt << "\nMODEL EQ\n";
  }
  p << "FIX hys\nFIX sex\nRAN animal NRM\n";
  for (int t = 1; t <= nt; ++t) {
    p << "TRAIT y" << t;
    if (nt > 1) p << " " << t;
    p << " -99\n";
  }
  p << "END MODEL\n";
  // The generator's covariance matrices: genetic correlations 0.4,
  // residual correlations 0.2.
  const double g[4] = {3, 10, 1, 25}, e[4] = {4, 20, 2, 40};
  for (int k = 0; k < 2; ++k) {
    const double* v = k == 0 ? g : e;
    p << "VAR " << (k == 0 ? "animal" : "residual") << " " << nt << "\n";
    for (int i = 0; i < nt; ++i) {
      for (int j = i; j < nt; ++j) p << (i == j ? v[i] : (k == 0 ? 0.4 : 0.2) * std::sqrt(v[i] * v[j])) << " ";
      p << "\n";
    }
  }
  if (incore) p << "SPECIAL\nINCORE DATA NRM\nEND\n";
}


// Writes bench.par, runs the program's set-up to the ordering (as --setup,
// with the extra run options given) and then the likelihood and store
// set-up. The two times go to t_setup and t_like.
inline void set_up_model(const std::string& prefix, int nt, bool incore, const std::vector<std::string>& extra,
                         double& t_setup, double& t_like) {
  write_par(prefix, nt, incore);
  std::vector<std::string> args{"tarsil", "--batch", "--setup", "bench.par"};
  args.insert(args.end(), extra.begin(), extra.end());
  std::vector<char*> argp;
  for (auto& a : args) argp.push_back(a.data());
  t_setup = quietly("set-up", [&] { tarsil_program(static_cast<int>(argp.size()), argp.data()); });
  t_like = quietly("setup4like", [] {
    setup4like();
    setup4mmm();
    alloc_resids();
  });
}

}  // namespace bench_model
