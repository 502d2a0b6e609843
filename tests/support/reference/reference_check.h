// A run of the program on a reference case and the comparison of every
// number of its result files with the reference at the program's point.
#pragma once

#include <string>
#include <vector>

#include "reference/reference_model.h"
#include "run_tarsil.h"

namespace tarsil::testing::reference {

// What differs, one line for each kind of number, with its first cases.
struct Differences {
  std::vector<std::string> lines;
  void add(const std::string& what, int count, int of, const std::string& first);
  bool empty() const { return lines.empty(); }
  std::string text() const;
};

// The program's point read from BestPoint into the reference (residual
// classes first, then the VAR lines); false, with a line in diffs, when
// the file does not fit the description.
bool take_best_point(Reference& ref, const std::string& best_point, Differences& diffs, double* logl);

// Compares the solution files in dir with the reference at its point:
// FixSolutions.out, RnSoln_<effect>.dat (and -tr for reduced rank),
// Residuals.dat; standard errors and accuracies where the files give
// them.
void compare_solutions(Reference& ref, const std::filesystem::path& dir, Differences& diffs);

// The levels of fixed effects that FixSolutions.out marks as set to zero,
// as set_zero takes them.
std::vector<std::pair<int, std::string>> zeroed_levels(const std::string& fix_solutions);

}  // namespace tarsil::testing::reference
