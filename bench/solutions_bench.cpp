// Time to write the solution file of a random effect with n levels (default
// 1,000,000), with standard errors, accuracies and inbreeding coefficients,
// from state filled here: the cost of the random-effect output of a large
// animal model, to set beside the time of one iterate.
//   solutions_bench [n]
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <sstream>

#include "base/stops.h"
#include "output/write_randsolns.h"
#include "state/levels.h"
#include "state/model.h"
#include "state/mudmap.h"
#include "state/nnrminverse.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/orders.h"
#include "state/pedigreelist.h"
#include "state/solutions.h"

// Fills the shared model, level, pedigree and solution state by hand for one random effect, then
// times a single call of write_randsolns, which takes no arguments and so depends on that state
// being complete. The output goes to a scratch directory that is removed after a successful run.
int main(int argc, char** argv) {
  using namespace tarsil;
  const std::int32_t n = argc > 1 ? std::atoi(argv[1]) : 1000000;
  const auto dir = std::filesystem::temp_directory_path() / "tarsil_solutions_bench";
  std::filesystem::create_directories(dir);
  // The result file is opened below by its bare name, so the working directory has to be the
  // scratch one.
  std::filesystem::current_path(dir);
  numbers.krand = 1;
  model.krandom.allocate(1, 1);
  model.krandom(1) = "animal";
  model.kovrnd.allocate(1, 1);
  model.kovrnd(1) = "NRM";
  model.kkfit.allocate(1, 1);
  model.krfit.allocate(1, 1);
  model.kkfit(1) = model.krfit(1) = 1;
  model.diagonal.allocate(1, 1);
  model.diagonal(1) = false;
  model.cov.allocate(1, 1);
  model.cov(1, 1) = 3.0;
  mudmap.rn_start.allocate(1, 1);
  mudmap.rn_start(1) = 10;
  levels.rn_nlev.allocate(1, 1);
  levels.rn_nlev(1, 1) = n;
  pedigreelist.iranno.allocate(1, 1);
  pedigreelist.iranno(1) = 1;
  pedigreelist.idwec.allocate(n, 1);
  nnrminverse.inbreed.allocate(n, 1);
  nnrminverse.inbrset.allocate(1, 1);
  nnrminverse.inbrset(1) = true;
  // Ten equations precede the n levels, matching rn_start: with n = 1000000, level n falls on
  // equation 1000010, the last one.
  const std::int32_t neq = n + 10;
  orders.ieqnew.allocate(1, neq);
  // Starts at 0, unlike its neighbours; the loop below begins at 1, so element 0 keeps its initial
  // zero.
  solutions.solsave.allocate(0, neq);
  solutions.solerrs.allocate(1, neq);
  solutions.solserrors = true;
  options.rnsol_head = options.pedigrees = true;
  for (std::int32_t i = 1; i <= neq; ++i) {
    // Reverses the order: equation 1 maps to neq and neq to 1.
    orders.ieqnew(i) = neq + 1 - i;
    solutions.solsave(i) = 0.001 * ((i * 7919) % 2001 - 1000);
    solutions.solerrs(i) = 1.0 + 0.5 * ((i * 104729) % 1000) / 1000.0;
  }
  for (std::int32_t l = 1; l <= n; ++l) {
    pedigreelist.idwec(l, 1) = 100000 + 3 * l;
    // Cycles through 0 to 0.098; level 50 gives 0 again.
    nnrminverse.inbreed(l, 1) = (l % 50) * 0.002;
  }
  std::ostringstream screen;
  // The old buffer must be put back on both paths before screen is destroyed.
  auto* old = std::cout.rdbuf(screen.rdbuf());
  const auto t0 = std::chrono::steady_clock::now();
  try {
    write_randsolns();
  } catch (const ProgrammedStop& s) {
    std::cout.rdbuf(old);
    std::cerr << s.text() << "\n";
    return 1;
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::cout.rdbuf(old);
  std::cout << "levels " << n << ": RnSoln_animal.dat " << std::filesystem::file_size("RnSoln_animal.dat")
            << " bytes in " << secs << " s\n";
  // Step out of the directory before deleting it, since some systems refuse to remove the current
  // one.
  std::filesystem::current_path(std::filesystem::temp_directory_path());
  std::filesystem::remove_all(dir);
  return 0;
}
