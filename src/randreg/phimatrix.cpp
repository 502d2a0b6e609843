// Basis-function values of random regressions: powers, Legendre
// polynomials, B-splines, eigenvectors, identity, constant and
// user-supplied bases, and the basis-function files.
#include "randreg/phimatrix.h"

#include <cmath>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/freereader.h"
#include "base/stops.h"
#include "base/text.h"
#include "randreg/usrfuncs.h"
#include "linalg/qjroutines.h"
#include "randreg/bsplines.h"
#include "randreg/legendre.h"
#include "services/errline_text.h"
#include "services/trzroutines.h"
#include "state/errorlines.h"
#include "state/model.h"
#include "state/numbers.h"
#include "state/options.h"

namespace tarsil::phibasis {

namespace {

std::int32_t level_count(std::span<const std::int32_t> levels) {
  return static_cast<std::int32_t>(levels.size());
}

// The control variable ivar of a random regression by its name, with the
// RRC line that gave it where the parameter file did: "dim" (RRC dim on
// line 24 of "m.par").
std::string control_named(std::int32_t ivar) {
  // The name only serves messages, so an index out of range or a blank name falls back to a
  // general phrase instead of raising a second error.
  if (!model.rrcontrol.allocated() || ivar < 1 || ivar > model.rrcontrol.ubound()) return "its control variable";
  const std::string name(base::trim_right(model.rrcontrol(ivar)));
  if (name.empty()) return "its control variable";
  const auto at = model.given_at.find(name);
  return "\"" + name + "\"" + (at == model.given_at.end() ? std::string() : " (" + at->second + ")");
}

// Lines on standard output, then the orderly error stop.
template <class... Lines>
[[noreturn]] void refuse(const Lines&... lines) {
  ((std::cout << lines), ...);
  // The text is flushed before the stop so that it is on the output ahead of whatever stoptarsil
  // does. As refuse is declared noreturn, stoptarsil must not come back.
  std::cout.flush();
  stoptarsil();
}

using errline_text::trimmed;

// The reader of a basis file; a file that cannot be opened stops the run
// with the given lines, the last of them followed by the reason.
std::unique_ptr<base::FreeReader> open_basis_file(const std::string& file, std::vector<std::string> lines) {
  // The caller must pass at least one line, since the reason is appended to the last. Both
  // user_basis and genotype_basis open their files through here.
  try {
    return std::make_unique<base::FreeReader>(file);
  } catch (const InternalFault&) {
    // Handlers are tried in order, so this one stands first to let an internal fault pass on
    // unchanged instead of being reported as a file that cannot be opened.
    throw;
  } catch (const ProgrammedStop& e) {
    lines.back() += e.text();
    // The error lines are numbered from 1, the vector from 0.
    for (std::size_t i = 0; i < lines.size(); ++i) errorlines.errl.put(static_cast<std::int32_t>(i + 1), lines[i]);
    write_errlines(1, static_cast<std::int32_t>(lines.size()), true);
    stoptarsil();
  }
}

}  // namespace

void powers(std::int32_t mxfit, std::span<const std::int32_t> levels, base::Mat<double>& phi) {
  const std::int32_t nlev = level_count(levels);
  for (std::int32_t l = 1; l <= nlev; ++l) {
    const double t = levels[static_cast<std::size_t>(l - 1)];
    // The running product starts at 1, so column 1 is the constant even for a level of 0. With
    // mxfit = 3, level 4 gives 1, 4, 16 and level 0 gives 1, 0, 0.
    double v = 1.0;
    for (std::int32_t j = 1; j <= mxfit; ++j) {
      phi(l, j) = v;
      v = v * t;
    }
  }
}

void legendre(std::int32_t ivar, std::int32_t mxfit, std::span<const std::int32_t> levels,
              base::Mat<double>& phi) {
  const std::int32_t nlev = level_count(levels);
  // front() and back() below need at least one level, so an empty list returns with phi untouched.
  if (nlev < 1 || mxfit < 1) return;
  // The ends of the list serve as minimum and maximum, which holds only while the levels are in
  // ascending order. Held as doubles, they also keep the differences below clear of integer
  // overflow.
  const double tmin = levels.front();
  const double tmax = levels.back();
  if (nlev == 1 && mxfit > 1) {
    // No range to standardise over: every polynomial would be a constant.
    std::cout << base::list_line("phi mat: Legendre polynomials need more than one level of the control variable")
              << base::list_line("control variable, no. of levels, order of fit =", ivar, nlev, mxfit);
    std::cout.flush();
    stoptarsil();
  }
  // A single level gets here only with mxfit of at most 1. Scale 0 avoids the division by a zero
  // range and puts x at -1, where the one polynomial wanted is constant anyway.
  const double scale = nlev == 1 ? 0.0 : 2.0 / (tmax - tmin);
  std::vector<double> xvec(static_cast<std::size_t>(mxfit));
  for (std::int32_t l = 1; l <= nlev; ++l) {
    // Levels 2, 5 and 10 give scale 2 / 8 = 0.25 and x = -1, -0.25 and 1.
    const double x = scale * (levels[static_cast<std::size_t>(l - 1)] - tmin) - 1.0;
    // The table must already hold mxfit polynomials: phimatrix() calls setup_legendre before it
    // evaluates any basis, and legendre_pols stops when the table is too small.
    legendre_pols(x, mxfit, xvec);
    for (std::int32_t j = 1; j <= mxfit; ++j) phi(l, j) = xvec[static_cast<std::size_t>(j - 1)];
  }
}

void identity(std::int32_t ivar, std::int32_t mxfit, std::span<const std::int32_t> levels,
              base::Mat<double>& phi) {
  const std::int32_t nlev = level_count(levels);
  // Each level needs a column of its own. A larger mxfit is accepted, and the columns beyond nlev
  // then stay as the caller left them.
  if (mxfit < nlev) {
    refuse(" An identity basis takes an order of fit of at least the values of its control variable in the data, " +
               std::to_string(nlev) + ", not " + std::to_string(mxfit) + "\n",
           " ... the control variable " + control_named(ivar) + "\n", " -> give the effect the order of fit " + std::to_string(nlev) + " on its RAN line\n");
  }
  // Only the diagonal is written, so the matrix must arrive filled with zeros, as phimatrix() does
  // after allocating it.
  for (std::int32_t l = 1; l <= nlev; ++l) phi(l, l) = 1.0;
}

void constant(std::int32_t mxfit, std::span<const std::int32_t> levels, base::Mat<double>& phi) {
  const std::int32_t nlev = level_count(levels);
  for (std::int32_t l = 1; l <= nlev; ++l) {
    for (std::int32_t j = 1; j <= mxfit; ++j) phi(l, j) = 1.0;
  }
}

void bsplines(std::int32_t ivar, std::int32_t ndeg, std::int32_t mxfit, std::span<const std::int32_t> levels,
              base::Mat<double>& phi) {
  const std::int32_t nage = level_count(levels);
  // This inverts mxfit = nknot + ndeg - 1, the number of B-splines on nknot knots: a cubic basis
  // with mxfit = 6 has 4 knots, hence 3 intervals and 3 + 3 functions.
  const std::int32_t nknot = mxfit - ndeg + 1;
  // The tests run before any knot is placed: the degree first, since the later messages build on
  // it, then the levels, as a single value spans no interval.
  if (ndeg < 0 || ndeg > 3)
    refuse(" B-splines of degree " + std::to_string(ndeg) + " on " + control_named(ivar) + ": the degree is 0 to 3\n",
           " -> give BSP0, BSPL, BSPQ or BSPC (degree 0, 1, 2 or 3) on the RAN line\n");
  if (nage < 2)
    refuse(" B-splines on " + control_named(ivar) + " need at least two values of the control variable in the data, not " +
               std::to_string(nage) + "\n",
           " -> give records of two or more values of the control variable, or another basis (LEG, POL)\n");
  // Fewer than two knots means mxfit is at most ndeg. A cubic basis with mxfit = 3 gives nknot = 1
  // and is refused; mxfit = 4 gives the two end knots and passes.
  if (nknot < 2)
    refuse(" B-splines of degree " + std::to_string(ndeg) + " need an order of fit of at least " +
               std::to_string(ndeg + 1) + " (two knots or more), not " + std::to_string(mxfit) + "\n",
           " ... the largest order of fit of a random regression on " + control_named(ivar) + "\n",
           " -> give the B-spline effect an order of fit of at least " + std::to_string(ndeg + 1) +
               " on its RAN line, or a lower degree (BSPQ, BSPL, BSP0)\n");
  // The knots depend only on the range of the levels, the degree and nknot, so one set serves
  // every row. The first and last level must be the smallest and largest.
  const std::vector<double> t = tarsil::bsplines::uniform_knots(levels.front(), levels.back(), ndeg, nknot);
  std::cout << tarsil::bsplines::knot_lines("RR bspknots: ", t);
  std::cout.flush();
  for (std::int32_t l = 1; l <= nage; ++l) {
    const std::vector<double> b =
        tarsil::bsplines::basis_values(t, ndeg, static_cast<double>(levels[static_cast<std::size_t>(l - 1)]));
    // basis_values must return at least mxfit values, in the order of the columns.
    for (std::int32_t j = 1; j <= mxfit; ++j) phi(l, j) = b[static_cast<std::size_t>(j - 1)];
  }
}

double eigenvectors(std::int32_t variant, std::int32_t mxfit, std::int32_t nn, std::span<const double> cov,
                    base::Mat<double>& phi) {
  // A matrix of order nn has only nn eigenvectors, and the copy loop at the end reads columns 1 to
  // mxfit of vv.
  if (mxfit > nn)
    refuse(base::list_line("PHIMATRIX: EIG - more coefficients than levels of the control variable"),
           base::list_line("mxfit =", mxfit, "  no. of levels =", nn));
  if (variant == 3) {
    std::cout << base::list_line("PHIMATRIX - Eig Cholesky form");
    std::cout.flush();
    trz_notyet();
  }
  // Variant 3 would be refused here as well if the notice above returned, so only 1 and 2 reach
  // the computation.
  if (variant != 1 && variant != 2) refuse(base::list_line("invalid type RR EIG", variant));
  // ihmii(i, nn) is the position of diagonal element i in the upper triangle stored by rows. For
  // nn = 3 the order is 11, 12, 13, 22, 23, 33: the diagonals sit at 1, 4 and 6, and npos is 6.
  const std::int32_t npos = ihmii(nn, nn);
  if (static_cast<std::int32_t>(cov.size()) < npos) internal_fault("eigenvectors: matrix of order " + std::to_string(nn));
  base::Vec<double> hvec(npos, "hvec"), eig(nn, "eig"), sd(nn, "sd");
  base::Mat<double> vv(nn, nn, "vv");
  // The work is done on a copy, because cov is read-only and variant 2 overwrites the matrix with
  // its correlations.
  for (std::int32_t k = 1; k <= npos; ++k) hvec(k) = cov[static_cast<std::size_t>(k - 1)];
  // The unit of the values: the vectors of variant 1 have length 1; those of
  // variant 2, scaled by the levels' standard deviations, carry the file's
  // unit, the root of its mean variance.
  double unit = 1.0;
  if (variant == 2) {
    // This loop must finish before the rescaling below, which needs the standard deviations of
    // both levels of a pair and replaces the diagonal by ones.
    double sum = 0.0;
    for (std::int32_t i = 1; i <= nn; ++i) {
      const double d = hvec(ihmii(i, nn));
      // Written as a negated comparison, the test also refuses a variance that is not a number.
      if (!(d >= numbers.zero)) refuse(base::list_line("Invalid variance for variable", i, d));
      sd(i) = std::sqrt(d);
      sum += d;
    }
    // Variances 4 and 16 have the mean 10, so the unit is sqrt(10), about 3.16.
    unit = std::sqrt(sum / nn);
    std::int32_t k = 0;
    for (std::int32_t i = 1; i <= nn; ++i)
      for (std::int32_t j = i; j <= nn; ++j) {
        ++k;
        // A covariance of 4 between levels with variances 4 and 16 becomes 4 / (2 * 4) = 0.5. The
        // diagonal is set to exactly 1 rather than divided, which avoids rounding.
        hvec(k) = i == j ? 1.0 : hvec(k) / (sd(i) * sd(j));
      }
  }
  double sum = 0.0;
  std::int32_t nsmall = 0;
  eigem(hvec, eig, numbers.zero, numbers.eigzer, sum, nn, vv, nn, nsmall);
  // Rows are levels and columns are eigenvectors. Variant 2 multiplies row l by sd(l), which takes
  // the vectors from the correlation scale back to that of the covariances.
  for (std::int32_t l = 1; l <= nn; ++l)
    for (std::int32_t k = 1; k <= mxfit; ++k) phi(l, k) = variant == 2 ? sd(l) * vv(l, k) : vv(l, k);
  return unit;
}

std::string eigen_matrix_file(std::int32_t nn, std::string_view effect) {
  // The number of levels runs straight into the effect's name: 5 levels and an effect "animal"
  // give RRCovMatrix5animal.dat.
  return "RRCovMatrix" + std::to_string(nn) + trimmed(effect) + ".dat";
}

double eigen_basis(std::int32_t irand, std::int32_t variant, std::int32_t mxfit, std::span<const std::int32_t> levels,
                   base::Mat<double>& phi) {
  // evaluate() defaults irand to 0, so an eigenvector basis requested without its effect ends here
  // instead of indexing the model arrays out of range.
  if (irand < 1 || irand > model.kkfit.ubound() || irand > model.krandom.ubound())
    internal_fault("eigen_basis: random effect " + std::to_string(irand));
  // phimatrix() takes mxfit from model.mrrfit, which is kept per control variable, whereas kkfit
  // belongs to the effect. The two can differ, and this basis requires them to agree.
  if (model.kkfit(irand) != mxfit)
    refuse(base::list_line("PHIMATRIX: EIG - mismatch in order ?"),
           base::list_line("mxfit =", mxfit, "  irand=", irand, "  krfit =", model.kkfit(irand)));
  const std::int32_t nn = level_count(levels);
  if (nn >= 1000) refuse(base::list_line("too many levels for EIG RR parameterisation", nn));
  // eigenvectors() makes the same test, but only after the file has been read; here it comes
  // before the file is needed.
  if (mxfit > nn)
    refuse(base::list_line("PHIMATRIX: EIG - more coefficients than levels of the control variable"),
           base::list_line("mxfit =", mxfit, "  no. of levels =", nn));
  if (variant != 1 && variant != 2) {
    // The empty matrix is never read: eigenvectors() deals with the variant before it looks at
    // cov. Such a variant therefore needs no covariance file.
    eigenvectors(variant, mxfit, nn, {}, phi);  // stops
  }
  const std::string file = eigen_matrix_file(nn, model.krandom(irand));
  std::cout << " " << file << "\n";
  // The file holds nn (nn + 1) / 2 values, for example 15 for 5 levels.
  std::vector<double> cov(static_cast<std::size_t>(ihmii(nn, nn)));
  {
    // Exactly the upper triangle by rows: a value after it (a line given
    // twice, say) would mean the others were not read as written.
    base::FreeReader in(file);
    in.read_reals(cov);
    if (!in.at_end()) {
      in.read_text();
      in.fail("a value after the " + std::to_string(cov.size()) + " values of the upper triangle by rows of the " +
              "covariance matrix among the " + std::to_string(nn) + " levels");
    }
  }
  // Variant 2 tests only the diagonal and variant 1 nothing, so all values are checked here, ahead
  // of the eigenvalue routine. The message counts positions from 1.
  for (std::size_t k = 0; k < cov.size(); ++k)
    if (!std::isfinite(cov[k])) refuse(base::list_line("Invalid value in file", file, static_cast<std::int64_t>(k + 1)));
  return eigenvectors(variant, mxfit, nn, cov, phi);
}

std::string basis_file_name(std::string_view type, std::string_view control, std::int32_t ndeg, std::int32_t mxfit,
                            std::string_view suffix) {
  static const char letters[4] = {'0', 'L', 'Q', 'C'};
  std::string name = trimmed(control) + "_" + std::string(type);
  // Only B-splines show their degree: control "dim", degree 2 and mxfit 5 give dim_BSPQ5.baf,
  // while a Legendre basis of the same order gives dim_LEG5.baf. The range test keeps the index
  // inside letters.
  if (type == "BSP") name += (ndeg >= 0 && ndeg <= 3) ? letters[ndeg] : '?';
  name += std::to_string(mxfit);
  if (!suffix.empty()) name += "_" + trimmed(suffix);
  return name + ".baf";
}

std::string basis_file_text(std::int32_t mxfit, std::span<const std::int32_t> levels, const base::Mat<double>& phi) {
  // For mxfit = 3 the format is (3f14.6,i10). The repeat count is held at 1 or more, as a count of
  // 0 is no valid format.
  const base::Format& fmt = base::format_of("(" + std::to_string(std::max(mxfit, 1)) + "f14.6,i10)");
  std::string out;
  std::vector<base::FmtArg> items;
  for (std::int32_t l = 1; l <= level_count(levels); ++l) {
    items.clear();
    for (std::int32_t j = 1; j <= mxfit; ++j) items.emplace_back(phi(l, j));
    // The level goes last to meet the integer field that closes the format; user_basis accepts a
    // line ending in this value.
    items.emplace_back(levels[static_cast<std::size_t>(l - 1)]);
    out += fmt.write(items);
  }
  return out;
}

void user_basis(const std::string& file, std::int32_t mxfit, std::span<const std::int32_t> levels,
                base::Mat<double>& phi) {
  const std::unique_ptr<base::FreeReader> in =
      open_basis_file(file, {"Error opening file with user-defined basis function", " ... check file : \"" + file + "\"", " ... "});
  const std::int32_t nlev = level_count(levels);
  // One line per value of the control variable, ascending, with the mxfit
  // values of the functions at it, or these and the value itself as in the
  // basis files the run writes; no further line.
  const BasisLinesFault fault =
      read_basis_lines(*in, nlev, mxfit, levels, [&](std::int32_t l, std::span<const double> row) {
        // Rows go into phi as they are read, so a fault in a later line leaves the earlier rows
        // filled; the run then stops without using them.
        for (std::int32_t j = 1; j <= mxfit; ++j) phi(l, j) = row[static_cast<std::size_t>(j - 1)];
      });
  // A row of 0 means that every line was accepted; reason and file are reported together in five
  // error lines.
  if (fault.row > 0) {
    errorlines.errl.put(1, "Error reading user-defined basis function");
    errorlines.errl.put(2, "  ... check file : \"" + file + "\"");
    errorlines.errl.put(3, "  ... " + fault.why);
    errorlines.errl.put(4, "  ... give " + std::to_string(nlev) + " lines, one per value of the control variable in the " +
                               "data (ascending), each with the " + std::to_string(mxfit) + " function values");
    errorlines.errl.put(5, "  ... (a line may end in the value itself, as the basis files the run writes do)");
    write_errlines(1, 5, true);
    stoptarsil();
  }
}

// The largest genotype in size that the equations take.
constexpr double max_genotype = 1e100;

// Reads record by record instead of through read_basis_lines, so that a message can name the line,
// the level and the item at fault.
void genotype_basis(const std::string& file, std::int32_t mxfit, std::span<const std::int32_t> levels,
                    base::Mat<double>& phi) {
  const std::unique_ptr<base::FreeReader> in = open_basis_file(
      file, {"Error opening the genotype file \"" + file + "\" (the user-supplied functions of the marker effect)", "... "});
  const std::int32_t nlev = level_count(levels);
  auto stop = [&](const std::string& what, const std::string& give) {
    errorlines.errl.put(1, "Genotype file \"" + file + "\", " + what);
    errorlines.errl.put(2, "... " + give);
    write_errlines(1, 2, true);
  };
  const std::string per_line = "one line for each of the " + std::to_string(nlev) +
                               " values of the control variable in the data, ascending, each with " +
                               std::to_string(mxfit) + " genotypes";
  for (std::int32_t l = 1; l <= nlev; ++l) {
    // With 5 levels and a file that ends when l = 4, the message counts 3 lines read and 5 - 4 + 1
    // = 2 missing.
    if (!in->next_record())
      stop("line " + std::to_string(in->line_number()) + ": the file ends after " + std::to_string(l - 1) +
               " lines of genotypes, short of " + std::to_string(nlev - l + 1),
           "give " + per_line);
    const std::string where = "line " + std::to_string(in->line_number()) + " (value " +
                              std::to_string(levels[static_cast<std::size_t>(l - 1)]) + " of the control variable)";
    // The count must match exactly. Unlike in user_basis, a line that ends in the value of the
    // control variable has one item too many.
    if (in->item_count() != mxfit)
      stop(where + ": " + std::to_string(in->item_count()) + " genotypes, not " + std::to_string(mxfit),
           "give one genotype for each marker of the MARKER line on every line");
    for (std::int32_t j = 1; j <= mxfit; ++j) {
      const double x = in->item_real(j);
      // This needs its own test: a comparison with NaN is false, so the size limit below would let
      // it through.
      if (!std::isfinite(x)) stop(where + ", item " + std::to_string(j) + ": not a finite number", "give " + per_line);
      // The equations sum products of two genotypes over the records and
      // scale them by the inverse variances: genotypes up to 1e100 in size
      // keep each product below 1e200, far from the largest number.
      if (std::fabs(x) > max_genotype)
        stop(where + ", item " + std::to_string(j) + ": " + std::string(in->item_text(j)).substr(0, 24),
             "a genotype beyond 1e100 in size would overflow the equations: give genotypes of at most 1e100 in size");
      phi(l, j) = x;
    }
  }
  // One more record is requested after the last level, as surplus lines would otherwise go
  // unnoticed.
  if (in->next_record())
    stop("line " + std::to_string(in->line_number()) + ": more lines than the " + std::to_string(nlev) +
             " values of the control variable in the data",
         "give " + per_line);
}

double evaluate(std::int32_t code, std::int32_t degree, std::int32_t ivar, std::int32_t mxfit,
                std::span<const std::int32_t> levels, base::Mat<double>& phi, std::int32_t irand) {
  // The returned unit is stored by phimatrix(), which divides the matrix by it once the
  // basis-function file has been written. Every basis but the eigenvector one returns 1 and leaves
  // its values unscaled at that step.
  switch (code) {
    case code_identity: identity(ivar, mxfit, levels, phi); return 1.0;
    case code_powers: powers(mxfit, levels, phi); return 1.0;
    case code_legendre: legendre(ivar, mxfit, levels, phi); return 1.0;
    case code_constant: constant(mxfit, levels, phi); return 1.0;
    case code_bsplines: bsplines(ivar, degree, mxfit, levels, phi); return 1.0;
    case code_tpf: throw ProgrammedStop("tpf splines not yet");
    // For this code, degree carries the eigenvector variant and not a spline degree.
    case code_eigen: return eigen_basis(irand, degree, mxfit, levels, phi);
    case code_user:
      // Both readers use the same file name, such as dim_USR3.baf, so the run option alone decides
      // which rules the file must meet. The 0 passed as degree does not show in the name, as the
      // type is not BSP.
      if (options.snpblup)
        genotype_basis(basis_file_name("USR", model.rrcontrol(ivar), 0, mxfit), mxfit, levels, phi);
      else
        user_basis(basis_file_name("USR", model.rrcontrol(ivar), 0, mxfit), mxfit, levels, phi);
      return 1.0;
    default: internal_fault("error phi");
  }
}

}  // namespace tarsil::phibasis
