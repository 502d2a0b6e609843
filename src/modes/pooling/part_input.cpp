// Input of the pooling run mode: the partial estimates, from one file
// written by the user or from the estimates files of subset analyses named
// in a list, each checked and stored in the pooling's arrays.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/freereader.h"
#include "base/input_files.h"
#include "base/stops.h"
#include "base/text.h"
#include "modes/itsum/estimates_file.h"
#include "modes/pooling/part_text.h"
#include "modes/pooling/pool_internal.h"
#include "services/trzroutines.h"
#include "state/combinations.h"
#include "state/errorlines.h"
#include "state/filenames.h"
#include "state/itsum.h"
#include "state/model.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/plpool.h"

namespace tarsil {

namespace part_output_internal {

std::string trimmed(const std::string& s) { return std::string(base::trim_right(s)); }
std::string i12(long long v) { return base::format_of("(i12)")(v).substr(0, 12); }
// (Built up in place: the sum of literals and a string draws a false
// -Wrestrict from GCC 12 here.)
std::string quoted(const std::string& s) {
  std::string q(1, '"');
  q.append(base::trim_right(s));
  q += '"';
  return q;
}

std::vector<std::string> tokens(std::string_view line) { return free_format_words(line); }

// Numbers the lines from 1 in errorlines.errl and has write_errlines end the run. Callers rely on
// its not returning: they use a value straight after the test that it exists.
[[noreturn]] void stop_lines(std::initializer_list<std::string> lines) {
  std::int32_t i = 0;
  for (const std::string& l : lines) errorlines.errl.put(++i, l);
  write_errlines(1, i, true);
  throw ProgrammedStop("exit");  // not reached
}

// Counts part p for each ordered pair of its traits with a non-zero covariance, so the table stays
// symmetric. Traits 3 and 7 with a full matrix raise (3,3), (3,7), (7,3) and (7,7) by one. It adds
// to what pairs already holds, and reads the part back from plpool, so the part must be stored
// first.
void count_pairs(std::int32_t p, std::int32_t n) {
  for (std::int32_t k = 1; k <= n; ++k)
    for (std::int32_t l = 1; l <= n; ++l) {
      // Rows of pcovs are positions within the part; itr translates them to the model's trait
      // numbers.
      const double v = plpool.pcovs(l, k, 0, p);
      if (v != 0.0 || std::isnan(v)) ++combinations.pairs(plpool.itr(k, p), plpool.itr(l, p));
    }
}

// One part while it is read. The order of traits fixes the rows and columns of every matrix;
// weighted tells a weight of 1 given in the file from the default.
struct Part {
  std::vector<std::int32_t> traits;
  double weight = 1.0;
  bool weighted = false;
  std::vector<std::vector<double>> mats;  // per matrix 0..K: n x n by columns
  std::vector<std::int64_t> mat_line;     // per matrix 0..K: its first line in the file
};

// Sizes the stores for parts with all q traits, so nparts must be final here. Row 0 of itr takes
// the number of traits of each part.
void allocate_stores(std::int32_t nparts) {
  const std::int32_t q = numbers.mfit, krand = numbers.krand;
  reported_alloc("alloc pcovs", {q, q, krand + 1, nparts}, [&] {
    plpool.itr.allocate(0, q, 1, nparts);
    plpool.pcovs.allocate({1, 1, 0, 1}, {q, q, krand, nparts});
  });
  // store_part writes only the leading n x n block, so what lies beyond a smaller part's traits
  // keeps these zeros.
  plpool.itr.fill(0);
  plpool.pcovs.fill(0.0);
}

void store_part(std::int32_t p, const Part& part) {
  const auto n = static_cast<std::int32_t>(part.traits.size());
  plpool.itr(0, p) = n;
  for (std::int32_t i = 1; i <= n; ++i) plpool.itr(i, p) = part.traits[static_cast<std::size_t>(i - 1)];
  for (std::int32_t r = 0; r <= numbers.krand; ++r) {
    const std::vector<double>& m = part.mats[static_cast<std::size_t>(r)];
    for (std::int32_t j = 1; j <= n; ++j)
      for (std::int32_t i = 1; i <= n; ++i) {
        // Symmetrised: a matrix written with slightly different triangles
        // (rounding of the writer) is taken as the mean of both.
        const double a = m[static_cast<std::size_t>((i - 1) + n * (j - 1))];
        // The transposed element: for n = 3, i = 1, j = 2, a is m[3] and b is m[1]. Values 1.0 and
        // 1.2 are both stored as 1.1.
        const double b = m[static_cast<std::size_t>((j - 1) + n * (i - 1))];
        plpool.pcovs(i, j, r, p) = 0.5 * (a + b);
      }
    // Only the residual matrix is counted, so a part adds at most one to a pair however many
    // random effects the model has.
    if (r == 0) count_pairs(p, n);
  }
}

// The argument before is the number of parts already accepted, so the part being checked is before
// + 1. The range test matters because these numbers later index arrays of order mfit.
void check_trait_numbers(const std::string& file, std::int64_t line, const std::vector<std::int32_t>& t,
                         std::int32_t before) {
  for (std::int32_t v : t)
    if (v < 1 || v > numbers.mfit)
      stop_lines({"Error: trait no. out of range: " + std::to_string(v),
                  "  Info for" + i12(before) + " parts read so far",
                  "  ... file " + quoted(file) + ", line " + std::to_string(line) +
                      ": trait numbers must lie between 1 and " + std::to_string(numbers.mfit)});
  // A trait given twice makes every pooled matrix of the part singular.
  for (std::size_t a = 0; a < t.size(); ++a)
    for (std::size_t b = a + 1; b < t.size(); ++b)
      if (t[a] == t[b])
        stop_lines({"Error: trait no. " + std::to_string(t[a]) + " is given twice for part " +
                        std::to_string(before + 1),
                    "  ... file " + quoted(file) + ", line " + std::to_string(line) +
                        ": give each trait of a partial analysis once"});
}

// A part's matrices must be estimates: the residual matrix positive
// definite, every other matrix positive semi-definite (a trait for which
// an effect is not fitted has a row of zeros), judged in standard units, so
// that traits in units far apart are judged as in units of their own.
// Anything else makes the pooled likelihood unbounded.
void check_part_matrices(const std::string& file, std::int32_t p, const Part& part) {
  const auto n = static_cast<std::int32_t>(part.traits.size());
  // Upper triangle by rows, elements from 1: for n = 3 the order is (1,1), (1,2), (1,3), (2,2),
  // (2,3), (3,3). Each matrix overwrites it in full.
  base::Vec<double> half(static_cast<std::int64_t>(n) * (n + 1) / 2, "part matrix");
  for (std::int32_t r = 0; r <= numbers.krand; ++r) {
    const std::vector<double>& m = part.mats[static_cast<std::size_t>(r)];
    std::int64_t e = 0;
    for (std::int32_t i = 1; i <= n; ++i)
      for (std::int32_t j = i; j <= n; ++j) {
        const double a = m[static_cast<std::size_t>((i - 1) + n * (j - 1))];
        const double b = m[static_cast<std::size_t>((j - 1) + n * (i - 1))];
        // The same mean that store_part takes, so the matrix judged is the one stored.
        half(++e) = 0.5 * (a + b);
      }
    const StandardEigenvalues eig = standard_eigenvalues(half, n);
    if (eig.positive(r == 0)) continue;
    const std::string what =
        r == 0 ? "the residual covariance matrix" : "the covariance matrix of RE " + quoted(model.krandom(r));
    std::string value = std::isfinite(eig.smallest) ? base::list_line(eig.smallest) + " of its correlations"
                                                    : std::string(" not a number");
    // The line end from list_line now sits in front of the appended words, so it is cut out from
    // within the text.
    if (value.find('\n') != std::string::npos) value.erase(value.find('\n'), 1);
    stop_lines({"Error: " + what + " of part " + std::to_string(p) + " is not positive " +
                    (r == 0 ? "definite" : "semi-definite") + " (smallest eigenvalue" + value + ")",
                "  ... file " + quoted(file) + ", line " + std::to_string(part.mat_line[static_cast<std::size_t>(r)]) +
                    (r == 0 ? ": give a positive definite residual matrix"
                            : ": give a positive semi-definite matrix (zeros for a trait without this effect)")});
  }
}

// Weights scale each part's share of the pooled likelihood: none may be
// negative (or not a number).
void check_weight(const std::string& file, std::int64_t line, std::int32_t p, double w) {
  // A weight of 0 passes: the part is still read and checked, but its terms in the likelihood are
  // multiplied by zero.
  if (std::isfinite(w) && w >= 0.0) return;
  std::string value = base::list_line(w);
  value.pop_back();
  stop_lines({"Error: the weight of part " + std::to_string(p) + " is" + value,
              "  ... file " + quoted(file) + ", line " + std::to_string(line) + ": give a weight of 0 or more"});
}

// Each part is a header line (number of traits, trait numbers, optional weight) followed by krand
// + 1 upper triangles by rows, residual first. With krand = 1, the header "2 1 4 0.5" means traits
// 1 and 4, weight 0.5, then two matrices of 3 values each.
void single_file_form() {
  const std::string file = trimmed(filenames.part_sinfile);
  LineSource src;
  if (!src.load(file)) stop_lines({"Error: cannot open the file of partial estimates " + quoted(file)});
  std::vector<Part> parts;
  const std::int32_t krand = numbers.krand;
  std::string l;
  while (src.read_line(l)) {
    if (l.find_first_not_of(" \t\r") == std::string::npos) continue;
    const std::int64_t at = src.line_no();
    // Only the first 90 characters of the header are split into words; whatever follows them is
    // ignored.
    const std::vector<std::string> t = tokens(std::string_view(l).substr(0, std::min<std::size_t>(l.size(), 90)));
    const auto before = static_cast<std::int32_t>(parts.size());
    const std::optional<std::int32_t> n = base::to_int32(t.empty() ? "" : t[0]);
    if (!n)
      stop_lines({"Error: reading no. of traits from " + quoted(file), "  Info for" + i12(before) + " parts read so far"});
    if (*n < 1 || *n > numbers.mfit)
      stop_lines({"Error: reading no. of traits from " + quoted(file) + ": " + std::to_string(*n) + " on line " +
                      std::to_string(at) + " (1 to " + std::to_string(numbers.mfit) + " allowed)",
                  "  Info for" + i12(before) + " parts read so far"});
    Part part;
    for (std::int32_t i = 1; i <= *n; ++i) {
      // A header with too few words gives nullopt here instead of an access past the end of t.
      const std::optional<std::int32_t> v =
          static_cast<std::size_t>(i) < t.size() ? base::to_int32(t[static_cast<std::size_t>(i)]) : std::nullopt;
      if (!v)
        stop_lines({"Error: reading trait no.s from " + quoted(file), "  Info for" + i12(before) + " parts read so far"});
      part.traits.push_back(*v);
    }
    check_trait_numbers(file, at, part.traits, before);
    // Word 0 is the count and words 1 to n the traits, so a weight can only be word n + 1. If that
    // word is not a number it is passed over, and the part keeps weight 1.
    if (t.size() > static_cast<std::size_t>(*n) + 1)
      if (const std::optional<double> w = base::to_real(t[static_cast<std::size_t>(*n) + 1])) {
        check_weight(file, at, before + 1, *w);
        part.weight = *w;
        part.weighted = true;
      }
    const auto nn = static_cast<std::size_t>(*n);
    for (std::int32_t r = 0; r <= krand; ++r) {
      std::vector<double> v;
      // Taken before read_reals moves on, so that a later message can point to the start of this
      // matrix.
      part.mat_line.push_back(src.line_no() + 1);
      if (!src.read_reals(nn * (nn + 1) / 2, v))
        stop_lines({"Error: Reading covariance matrix for RE" + i12(r), "  Info for" + i12(before) + " parts read so far"});
      std::vector<double> m(nn * nn, 0.0);
      std::size_t e = 0;
      // Spreads the triangle over both halves: for nn = 3, v[4] is row 1, column 2 counted from 0
      // and goes to m[7] and m[5].
      for (std::size_t i = 0; i < nn; ++i)
        for (std::size_t j = i; j < nn; ++j, ++e) m[i + nn * j] = m[j + nn * i] = v[e];
      part.mats.push_back(m);
    }
    check_part_matrices(file, before + 1, part);
    parts.push_back(part);
  }
  const auto nparts = static_cast<std::int32_t>(parts.size());
  // part_like runs over itsum.nfiles, which here counts parts, not files.
  itsum.nfiles = nparts;
  allocate_stores(nparts);
  itsum.weights.allocate(1, nparts);
  itsum.fnames.allocate(1, nparts);
  for (std::int32_t p = 1; p <= nparts; ++p) {
    const Part& part = parts[static_cast<std::size_t>(p - 1)];
    itsum.weights(p) = part.weight;
    itsum.fnames(p) = filenames.part_sinfile;
    // One explicit weight marks the whole run as weighted; parts without one enter with 1.
    if (part.weighted) options.weighted = true;
    store_part(p, part);
  }
  std::cout << " no. of part analyses " << i12(nparts) << "\n";
}

// Needs itsum.nfiles and itsum.fnames set beforehand, and leaves itsum.weights as it finds them.
void list_form() {
  const std::int32_t nparts = itsum.nfiles, krand = numbers.krand;
  allocate_stores(nparts);
  for (std::int32_t p = 1; p <= nparts; ++p) {
    const std::string file = trimmed(itsum.fnames(p));
    const SubsetEstimatesFile f = read_subset_estimates(file, numbers.mfit, "POOL");
    Part part;
    // Element 0 of codes is skipped; the traits start at 1.
    part.traits.assign(f.codes.begin() + 1, f.codes.end());
    check_trait_numbers(file, f.codes_line, part.traits, p - 1);
    if (static_cast<std::int32_t>(f.blocks.size()) != krand + 1)
      stop_lines({"Error: the estimates file " + quoted(file) + " holds " + std::to_string(f.blocks.size()) +
                      " covariance matrices, the model " + std::to_string(krand + 1),
                  "  ... file " + quoted(file) + ", line " + std::to_string(f.blocks.back().line) +
                      ": give one block for the residual and one for each random effect of the model, in its order"});
    const auto nn = static_cast<std::size_t>(f.nk);
    // All krand + 1 places are made first because blocks are filed under their own number, not
    // appended as they come.
    part.mats.assign(static_cast<std::size_t>(krand) + 1, std::vector<double>(nn * nn, 0.0));
    part.mat_line.assign(static_cast<std::size_t>(krand) + 1, 0);
    for (const SubsetEstimatesFile::Block& b : f.blocks) {
      // The copy below runs over nk x nk elements of b.hh, so a block of another order must not
      // get that far.
      if (b.order != f.nk)
        stop_lines({"Order of fit & no. of traits do not agree", "File: " + quoted(file) + i12(p),
                    "No. of traits =" + i12(f.nk), "Order of fit: " + quoted(b.name) + i12(b.order),
                    "  ... file " + quoted(file) + ", line " + std::to_string(b.line) +
                        ": pooling takes matrices fitted for every trait of a part"});
      // From here on a matrix is known only by its number, so a name that differs would pool the
      // estimates of one effect with those of another.
      if (b.name != trimmed(model.krandom(b.number)))
        stop_lines({"Mismatch in model/random effects names", "Random effect no." + i12(b.number),
                    "Name in model: " + quoted(model.krandom(b.number)), "Name in file: " + quoted(b.name),
                    "  ... file " + quoted(file) + ", line " + std::to_string(b.line) +
                        ": give the blocks in the order of the model's matrices"});
      // By columns; the block is symmetric.
      std::vector<double>& m = part.mats[static_cast<std::size_t>(b.number)];
      for (std::size_t i = 0; i < nn; ++i)
        for (std::size_t j = 0; j < nn; ++j) m[i + nn * j] = b.hh[i * nn + j];
      part.mat_line[static_cast<std::size_t>(b.number)] = b.line;
    }
    check_part_matrices(file, p, part);
    store_part(p, part);
  }
}

}  // namespace part_output_internal

// Must run before part_like, which takes the trait lists and matrices filled here.
void collect_part_ests() {
  if (plpool.part_singlin)
    part_output_internal::single_file_form();
  else
    part_output_internal::list_form();
}

}  // namespace tarsil
