// The estimates file of a subset analysis (EstimSubSet<traits>.dat), read
// for the iterative-summation and the pooling runs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/array.h"

namespace tarsil {

struct SubsetEstimatesFile {
  std::string name;
  std::int32_t nk = 0;                 // traits of the subset analysis
  std::vector<std::int32_t> codes;     // 1..nk: the traits' codes as written (element 0 unused)
  std::int64_t codes_line = 0;         // the line of the first code
  struct Block {
    std::int32_t number = 0, order = 0;
    std::string name;
    std::int64_t line = 0;             // the line of its header
    std::vector<double> hh;            // nk x nk by rows, 0-based, symmetric
  };
  std::vector<Block> blocks;
};

// The words of a line of such a file: blanks, commas and tabs (and a
// carriage return) between them.
std::vector<std::string> free_format_words(std::string_view line);

// The largest value in size that an estimates file may hold (and the
// largest weight of a file): its square must still be a number.
inline constexpr double largest_estimate = 1e150;

// Reads the estimates file as a subset analysis writes it, every line and
// every word of it: the number of traits and their names (30 a line), the
// traits' codes, one block per covariance matrix (a header "number order
// name", numbered 0, 1, ... in order, then nk rows of nk values, each row
// from a new line to the end of a line), a blank line, the numbers of
// records per trait and per pair of traits and the numbers of levels of
// the random effects (whole numbers of 0 or more, each group from a new
// line to the end of a line). After that only a blank line may follow,
// and the diagnostic lines after it are not read. Each block must be a
// symmetric matrix of estimates: values that are numbers of at most
// largest_estimate in size, variances of 0 or more, positive semi-definite,
// no more traits with estimates than its order. Rows that differ from
// their mirror by rounding only are taken as the mean of both. Anything
// else stops the run, naming the file, the line and what to give; mode
// ("ITSUM", "POOL") begins the message. The number of traits may be at
// most max_traits.
SubsetEstimatesFile read_subset_estimates(const std::string& file, std::int32_t max_traits, std::string_view mode);

// The eigenvalues of a matrix of estimates, judged in standard units: the
// symmetric matrix of order n (upper triangle by rows) with each element
// over the square roots of its two diagonal elements (a row whose diagonal
// is not above 0 stays as it stands), so that a matrix is judged the same
// in any units of its traits, however far apart.
struct StandardEigenvalues {
  double smallest = 0.0, largest = 0.0;  // not a number when an element is not finite
  // Positive definite (the smallest above 1e-10 times the largest) or, not
  // definite, positive semi-definite (the smallest at least -1e-10 times it).
  bool positive(bool definite) const;
};
StandardEigenvalues standard_eigenvalues(const base::Vec<double>& half, std::int32_t n);

// The units of the traits of a run that pools partial estimates (it reads
// no records): the phenotypic variance of each trait, the sum over the
// covariance matrices of the mean of its variance in each matrix over the
// partial analyses that estimate it.
class PartVariances {
 public:
  // Matrices 0..krand, traits 1..nq.
  PartVariances(std::int32_t krand, std::int32_t nq);
  // One partial analysis's variance v of trait t in matrix k.
  void add(std::int32_t k, std::int32_t t, double v);
  // Sets the units (numbers.trait_scale) and says in the log where they
  // came from.
  void set_units(const std::string& origin) const;

 private:
  std::int32_t krand_, nq_;
  std::vector<double> sum_;
  std::vector<std::int32_t> count_;
};

}  // namespace tarsil
