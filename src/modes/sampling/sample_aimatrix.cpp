// The sampling run: driver and summary.
#include "modes/sample_aimatrix.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <iostream>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/records.h"
#include "base/stops.h"
#include "base/text.h"
#include "base/whole_files.h"
#include "covariances/covparams.h"
#include "covariances/covs2parvec.h"
#include "covariances/given_rank.h"
#include "covariances/pivot_limit.h"
#include "covariances/stored_form.h"
#include "units/data_scale.h"
#include "units/run_units.h"
#include "linalg/pivoted_cholesky.h"
#include "linalg/qjroutines.h"
#include "modes/sampling/sampling.h"
#include "output/approxai_covs.h"
#include "output/write_estimates.h"
#include "services/randnos.h"
#include "services/trzroutines.h"
#include "state/derivs.h"
#include "state/eigendec.h"
#include "state/errorlines.h"
#include "state/estimates.h"
#include "state/filenames.h"
#include "state/fixparameters.h"
#include "state/model.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/ssimulation.h"

namespace tarsil {

using sample_aimatrix_ops::work;

namespace sample_aimatrix_ops {

namespace {

// The half-stored matrix k of model.cov (residual step 1) as a vector.
base::Vec<double> matrix_of(std::int32_t k) {
  const std::int32_t q = model.kkfit(k);
  base::Vec<double> v(std::max(q * (q + 1) / 2, 1), "matrix");
  for (std::int32_t h = 1; h <= q * (q + 1) / 2; ++h) v(h) = model.cov(h, k);
  return v;
}

// The components held at their values (FIXVAR) in the numbering of all
// components (that of the estimation: the residual once per step in
// random regressions, a PEQ effect, the other random effects), and how
// many of those sampled are held.
void mark_held_components() {
  Work& w = work;
  const std::int32_t nsigs = estimates.nsigs;
  w.held_cov.allocate(std::max(nsigs, 1));
  w.held_cov.fill(false);
  for (const std::int32_t k : matrices_in_parameter_order()) {
    const std::int32_t q = model.kkfit(k);
    const bool held = matrix_held(k);
    for (std::int32_t s = 1; s <= (k == 0 && options.randreg ? model.rr_resteps : 1); ++s)
      for (std::int32_t i = 1; i <= q; ++i)
        for (std::int32_t j = i; j <= q; ++j)
          if (const std::int32_t c = approxai::component_number(k, s, i, j); c >= 1 && c <= nsigs) w.held_cov(c) = held;
  }
  w.nheld_cov = 0;
  for (std::int32_t i = 1; i <= w.nsam2; ++i)
    if (held_component(i)) ++w.nheld_cov;
}

// Sets the rows and columns of the elements held in the half-stored matrix
// a of order n to zero: they are not sampled, whatever the file gives them.
void clear_held(base::Vec<double>& a, std::int32_t n, const base::Vec<bool>& held) {
  for (std::int32_t i = 1; i <= n; ++i) {
    if (!held(i)) continue;
    for (std::int32_t j = 1; j <= n; ++j) a(ihmssf(i, j, n)) = 0.0;
  }
}

std::int32_t count_held(const base::Vec<bool>& held, std::int32_t n) {
  std::int32_t c = 0;
  for (std::int32_t i = 1; i <= n; ++i)
    if (held(i)) ++c;
  return c;
}

}  // namespace

// ---- Summary -----------------------------------------------------------------

namespace {

struct SummaryLine {
  std::ofstream& file;
  void operator()(const std::string& text) const {
    std::string line(base::trim_right(text.substr(0, text.find('\n'))));
    std::cout << line << '\n';
    file << line << '\n';
  }
};

void values_nine(std::ostream& out, const base::Vec<double>& v, std::int32_t from, std::int32_t to) {
  if (to < from) return;
  out << base::format_of("(9g13.6)")(std::span<const double>(v.ptr(from), static_cast<std::size_t>(to - from + 1)));
}

std::string col30(const std::string& text, std::int32_t v) {
  return base::format_of("(a,t30,a1,i10)")(text, "=", v);
}

struct Row {
  std::string name;
  double a, b, c, d;
  const char* constant = nullptr;  // what holds it at its value (not sampled), or nullptr
};

// What a constant of the draws is: held at its value (FIXVAR), or at zero
// in a matrix at lower rank (a column of its factor at zero, or a
// component without sampling variance at that rank).
constexpr const char* held_mark = "   held at its value (FIXVAR)";
constexpr const char* zero_mark = "   a constant at the rank of its matrix";

// The table rows, the average line and the note on rows left out.
void write_table(const SummaryLine& wr, const std::vector<Row>& rows, std::int32_t total) {
  std::string head(20, ' ');
  for (char l : {'A', 'B', 'C', 'D'}) head += std::string(7, ' ') + l + std::string(8, ' ');
  head += std::string(7, ' ') + "E";
  wr(head);
  double esum = 0;
  std::size_t nsampled = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& r = rows[i];
    if (r.constant) {
      // The same value in every sample: no variance to compare.
      wr(base::format_of("(1x,a14,i5,2g16.7,a)")(base::pad(r.name, 14), static_cast<std::int32_t>(i + 1), r.a, r.b,
                                                  r.constant));
      continue;
    }
    const double e = 100 * std::abs(r.d - r.c) / r.c;
    esum += e;
    ++nsampled;
    const char* flag = e > 20 ? "**" : (e > 10 ? "* " : "  ");
    wr(base::format_of("(1x,a14,i5,4g16.7,f9.1,a2)")(base::pad(r.name, 14), static_cast<std::int32_t>(i + 1), r.a,
                                                      r.b, r.c, r.d, e, flag));
  }
  if (nsampled > 0)
    wr(base::format_of("(1x,a14,69x,f9.1)")("Average (%)   ", esum / static_cast<double>(nsampled)));
  if (static_cast<std::int32_t>(rows.size()) < total) wr(" Values set to zero have been omitted");
}

}  // namespace

void write_summary() {
  Work& w = work;
  const bool chols = options.samplechols;
  const std::int32_t ch = w.ksing;
  base::TextOutFile f(std::string(base::trim_right(filenames.sumsampfile)));
  const std::string title = "Summary sampling covariances using AI inverse";
  write_trzhead(f, title, static_cast<std::int32_t>(title.size()));
  write_trzfiles(f);
  f << base::list_line("Maximum of log likelihood found   =", estimates.xbest);
  f << base::list_line("Total no. of parameters           =", estimates.nparm);
  // The eigenvalues of the matrices as the files hold them (the user's
  // units); those ignored are ignored in standard units.
  const std::int32_t neig = static_cast<std::int32_t>(w.eig2_user.size());
  if (chols) {
    const double largest = w.eig2_user(1), smallest = w.eig2_user(neig);
    f << base::list_line("Condition no. of AI matrix (pars) =", largest / smallest);
    f << base::list_line("... largest eigenvalue            =", largest);
    f << base::list_line("... smallest eigenvalue           =", smallest);
  }
  f << " Eigenvalues of average information matrix \n";
  values_nine(f, w.eig2_user, 1, neig);
  if (w.nnz < (chols ? estimates.nparm - w.nheld_par : w.nsam2 - w.nheld_cov)) {
    f << base::list_line("Ignored eigenvalues of AI not above", w.zero_share, "times the largest");
    f << base::list_line("... no. of non-zero eigenvalues   =", w.nnz);
  }
  f << " Diagonal elements of inverse of AI matrix\n";
  f << base::format_of("(1x,a,g13.6)")("Smallest  =", w.diamin_user);
  f << base::format_of("(1x,a,g13.6)")("Largest   =", w.diamax_user);
  if (options.singlemat) {
    const std::int32_t k = model.kkfit(ch), r = model.krfit(ch);
    f << " Sampling covariance matrix for RE \"" << base::trim_right(model.krandom(ch)) << "\"\n";
    f << col30(" Dimension of matrix", k);
    if (r < k) f << col30(" ... estimated at rank", r);
    f << " Eigenvalues of covariance matrix\n";
    base::Vec<double> e1(std::max(k, 1), "eig1");
    for (std::int32_t i = 1; i <= k; ++i) e1(i) = w.eig1(i, ch);
    values_nine(f, e1, 1, r);
    f << base::list_line("No. of parameters to be sampled   =", w.nsam);
    f << " Eigenvalues of matrix of inverse of information matrix\n";
    values_nine(f, w.eig3_user, 1, static_cast<std::int32_t>(w.eig3_user.size()));
  } else {
    f << " Sampling covariance matrices for all REs\n";
    f << " Eigenvalues \n";
    for (const std::int32_t m : matrices_in_parameter_order()) {
      if (m == 0 && options.randreg) continue;
      f << "\"" << base::trim_right(model.krandom(m)) << "\"\n";
      base::Vec<double> e1(std::max(model.kkfit(m), 1), "eig1");
      for (std::int32_t i = 1; i <= model.kkfit(m); ++i) e1(i) = w.eig1(i, m);
      values_nine(f, e1, 1, model.krfit(m));
    }
  }

  const SummaryLine wr{f};
  if (chols) {
    wr(col30(" No. of parameters", w.nsam));
    wr(col30(" No. of sampling covariances", w.nsam * (w.nsam + 1) / 2));
    wr(" *** Sampling elements of CHOLESKY factor from MVN");
    auto pivots = [&](std::int32_t m) {
      std::string line = " Ordering of pivots:";
      for (std::int32_t r = 1; r <= static_cast<std::int32_t>(estimates.index.rows()); ++r) {
        line += base::format_of("(i3)")(estimates.index(r, m)).substr(0, 3);
        if (line.size() >= 128) {
          wr(line);
          line = std::string(20, ' ');
        }
      }
      if (!base::trim(line).empty()) wr(line);
      if (estimates.logdiagonals(m)) wr(" Using log transform. of diagonals");
      if (drawn_in_factor_chart(m))
        wr(" Drawn at rank " + std::to_string(model.krfit(m) - columns_at_zero(m)) + " of " +
           std::to_string(model.kkfit(m)) + " in its factor: its elements on their natural scale, its columns at zero held");
    };
    if (options.singlemat) {
      pivots(ch);
    } else {
      for (const std::int32_t m : matrices_in_parameter_order()) {
        wr(base::list_line(std::string(base::trim_right(model.krandom(m)))));
        pivots(m);
      }
    }
    std::cout << " \n";
    wr(base::list_line("\"Parameter\" scale: Means & variances over replicates"));
    std::vector<Row> rows;
    for (std::int32_t i = 1; i <= w.nsam; ++i) {
      // An element of a column at zero is a constant of its matrix's rank,
      // said as such; other values at zero are left out.
      if (w.gg(i) == 0.0 && w.qq(i, i) == 0.0 && !zero_parameter(i)) continue;
      const double u2 = sampled_parameter_unit(i) * sampled_parameter_unit(i);
      const char* constant = held_parameter(i) ? (zero_parameter(i) ? zero_mark : held_mark) : nullptr;
      rows.push_back({w.gnames(i), parameter_to_user_units(i, w.gg(i)), parameter_to_user_units(i, w.sbar(i)),
                      w.qq(i, i) * u2, w.svar(ihmii(i, w.nsam)) * u2, constant});
    }
    write_table(wr, rows, w.nsam);
  } else {
    wr(" *** Sampling elements of COVARIANCE matrix from MVN");
    if (ssimulation.truncate) wr(" Truncation of eigenvalues at 10**(-4) chosen (in standard units)");
  }

  wr(base::list_line("\"Covariance\" scale: Means & variances over replicates"));
  // The naming marks the components of held matrices in
  // fixparameters.fixcovcomp, in the numbering of the table.
  {
    auto& marks = fixparameters.fixcovcomp;
    const std::int32_t need = std::max({w.nsam2, estimates.nsigz, 1});
    if (!marks.allocated() || marks.lbound() != 1 || marks.ubound() < need) {
      marks.deallocate();
      marks.allocate(1, need);
    }
    marks.fill(false);
  }
  // The names in the order of the components sampled (that of the
  // estimation: the residual, a PEQ effect, the other random effects).
  std::int32_t kk = 0;
  for (const std::int32_t m : sampled_matrices()) {
    for (estimates.mestep = 1; estimates.mestep <= (m == 0 && options.randreg ? model.rr_resteps : 1);
         ++estimates.mestep)
      write_covname(m, kk);
    estimates.mestep = 1;
  }
  std::vector<Row> rows;
  for (std::int32_t i = 1; i <= w.nsam2; ++i) {
    const double est = estimates.covvec(w.jbegin_cov + i);
    // A variance of a row at zero (0 in BestPoint) is a constant of the
    // point's rank, said as such; other values at zero are left out.
    const bool at_rank_zero = w.at_rank && w.zz(i, i) == 0.0 && !held_component(i);
    if (est == 0.0 && !at_rank_zero) continue;
    const double u = sampled_component_unit(i);
    const bool stored = w.point_user.allocated() && w.jbegin_cov + i <= w.point_user.ubound();
    const char* constant = held_component(i) ? held_mark : w.at_rank && w.zz(i, i) == 0.0 ? zero_mark : nullptr;
    rows.push_back({estimates.covnames(i), stored ? w.point_user(w.jbegin_cov + i) : est * u, w.zbar(i) * u,
                    w.zz(i, i) * u * u, w.zvar(ihmii(i, w.nsam2)) * u * u, constant});
  }
  write_table(wr, rows, w.nsam2);
  const std::string legend(24, ' ');
  wr(legend + "A: Estimate from \"BestPoint\"");
  wr(legend + "B: Mean sample over replicates");
  wr(legend + "C: Variance from average information matrix");
  wr(legend + "D: Variance over replicates ");
  wr(legend + "E: Relative difference in variances: 100*|D-C|/C");
  std::cout << " \n";
  f << " \n";
  wr(base::list_line("Output file: \"" + w.samfile + "\""));
  wr(base::list_line("No. of samples written out     =", ssimulation.nrepsim));
  {
    // Draws of the covariances themselves need not be valid matrices; those
    // of a matrix at lower rank are drawn from its factor at that rank, as
    // every matrix is on the parameter scale.
    std::int32_t any = 0;
    for (const std::int32_t m : sampled_matrices()) {
      if (m == 0 && options.randreg) continue;
      const std::string name = "  \"" + std::string(base::trim_right(model.krandom(m))) + "\"";
      const std::string of = std::to_string(w.nnotpd(m)) + " of " + std::to_string(ssimulation.nrepsim);
      if (w.drawn_from_factors && matrix_at_lower_rank(m)) {
        const std::int32_t r = model.krfit(m) - columns_at_zero(m);
        wr(" No. of samples not positive semi-definite = " + of + name + ", drawn from its factor at rank " +
           std::to_string(r) + " of " + std::to_string(model.kkfit(m)));
      } else {
        wr(" No. of samples not positive definite = " + of + name);
      }
      any += w.nnotpd(m);
    }
    if (any > 0)
      wr(chols                 ? " ... written as drawn"
         : ssimulation.truncate ? " ... their eigenvalues were raised to the minimum allowed before they were written"
                                : " ... written as drawn (SPECIAL SAMPLEAI TRUNCATE raises their eigenvalues to a small positive value)");
  }
  if (ssimulation.truncate) {
    wr(base::list_line("Minimum eigenvalue allowed     =", numbers.eigen_floor,
                       "(in standard units: each element over the units of its row and column)"));
    if (options.singlemat) {
      wr(base::list_line("No. of samples modified        =", w.ntrunc(ch)));
    } else {
      for (const std::int32_t m : matrices_in_parameter_order())
        wr(base::list_line("No. of samples modified         =", w.ntrunc(m), m));
    }
  }
  write_trzbottom(f);
  f.commit();
}

}  // namespace sample_aimatrix_ops

// ---- Driver --------------------------------------------------------------------

namespace sample_aimatrix_ops {

namespace {

// The sizes of the run that its steps share.
struct Sizes {
  std::int32_t nparm = 0;      // parameters of the model
  std::int32_t nsigs = 0;      // covariance components of all matrices
  std::int32_t kbig = 0;       // the largest order of a matrix
  std::int32_t nheld_all = 0;  // components of all matrices held at their values
};

// The runs that cannot be sampled: fewer than two replicates (means and
// covariances over replicates need two at least), diagonal matrices and
// random-regression analyses.
// A random regression of several traits whose only joint matrix is that of
// a direct and a social effect, with one residual matrix (no classes of the
// control variable): its estimation in the factor form writes the sampling
// covariances and the information of that matrix and of the residual as
// those of any matrix of covariances (AvInfoCovs, AvInfoParms), which
// the draws take. Other random regressions are not sampled.
bool social_matrix_of_traits_sampled() {
  return options.randreg && options.sigam && options.socialint && numbers.nq > 1 && model.rr_resteps <= 1 &&
         social_matrix_of_traits_carried();
}

void refuse_runs_not_sampled() {
  MessageBuffer& errl = errorlines.errl;
  if (ssimulation.nrepsim < 2) {
    errl.set(1, base::list_line("Sampling run: no. of samples requested =", ssimulation.nrepsim));
    errl.set(2, base::list_line(" ... at least 2 are needed for means and variances over replicates"));
    write_errlines(1, 2, true);
  }
  ssimulation.seeds_set = false;

  if (options.daredevil || model.anal_type == 1 || model.anal_type == 2 || social_matrix_of_traits_sampled()) {
    for (std::int32_t k = 0; k <= numbers.krand; ++k) {
      if (model.diagonal(k)) {
        errl.set(1, base::list_line("--sample not implemented for diagonal matrices"));
        // Which matrix, where it is given, and what to give instead.
        const std::string name = k == 0 ? std::string("residual") : std::string(base::trim_right(model.krandom(k)));
        const auto& place = model.cov_place;
        const bool placed = place.allocated() && k >= place.lbound() && k <= place.ubound() && !place(k).empty();
        errl.put(2, "... the covariance matrix of \"" + name + "\" is diagonal (DIA or DIAG1" +
                        (placed ? ", " + place(k) : std::string(" in \"") + std::string(base::trim_right(filenames.parfile)) + "\"") +
                        ")");
        errl.put(3, "... sampling (--sample, --samplecov) takes full matrices only: nothing is drawn");
        write_errlines(1, 3, true);
      }
    }
  } else {
    errl.set(1, base::list_line("--sample not implemented for random regression analyses"));
    errl.put(2, "... \"" + std::string(base::trim_right(filenames.parfile)) +
                    "\" is a random-regression analysis: sampling (--sample, --samplecov) takes none, nothing is drawn");
    errl.put(3, "... (but the joint matrix of a direct and a social effect of several traits beside one residual matrix)");
    write_errlines(1, 3, true);
  }
}

// The numbers of parameters and components, with room for the components
// of the best point and their information.
Sizes allocate_components() {
  Work& w = work;
  Sizes z;
  set_nparms(z.nparm);
  z.nsigs = estimates.nsigs;
  try {
    if (!estimates.covvec.allocated()) estimates.covvec.allocate(1, std::max(estimates.nsigz, 1));
    w.aicovs.allocate(std::max(z.nsigs * (z.nsigs + 1) / 2, 1));
  } catch (const ProgrammedStop&) {
    internal_fault("all covvv");
  }
  for (std::int32_t k = 0; k <= numbers.krand; ++k) z.kbig = std::max(z.kbig, model.kkfit(k));
  return z;
}

// What is sampled: the matrix named on the SAMPLEAI line, with the offsets
// of its components and parameters, or all of them; and the sample file.
void choose_sampled(const Sizes& z) {
  Work& w = work;
  MessageBuffer& errl = errorlines.errl;
  const std::int32_t steps = options.randreg ? model.rr_resteps : 1;
  w.jbegin_cov = 0;
  w.jpbegin = 0;
  if (options.singlemat) {
    w.ksing = -1;
    for (std::int32_t k = 0; k <= numbers.krand && w.ksing < 0; ++k)
      if (base::trim_right(model.krandom(k)) == base::trim_right(ssimulation.rr_aimat)) w.ksing = k;
    if (w.ksing < 0) {
      errl.set(1, base::list_line("Sampling for single matrix chosen: \"" +
                                  std::string(base::trim_right(ssimulation.rr_aimat)) + "\""));
      errl.set(2, " Name not found amongst random effects!");
      write_errlines(1, 2, true);
    }
    const std::int32_t ch = w.ksing;
    w.kksing = model.kkfit(ch);
    w.krsing = model.krfit(ch);
    // Its parameters and components (of every residual step) where the
    // estimation numbers them: behind those of the matrices before it in
    // the order of the parameters (the residual, a PEQ effect, the other
    // random effects).
    w.nsam = estimates.nnparm(ch);
    for (const std::int32_t j : matrices_in_parameter_order()) {
      if (j == ch) break;
      w.jpbegin += estimates.nnparm(j);
    }
    std::int32_t first = 0;
    w.nsam2 = 0;
    for (std::int32_t s = 1; s <= (ch == 0 && options.randreg ? steps : 1); ++s)
      for (std::int32_t i = 1; i <= w.kksing; ++i)
        for (std::int32_t j = i; j <= w.kksing; ++j)
          if (const std::int32_t c = approxai::component_number(ch, s, i, j); c > 0) {
            first = first == 0 ? c : std::min(first, c);
            ++w.nsam2;
          }
    w.jbegin_cov = std::max(first - 1, 0);
    const std::string name(base::trim_right(model.krandom(ch)));
    base::check_safe_file_component(name, "Name of the matrix sampled");
    w.samfile = "CovSamples_" + name + ".dat";
  } else {
    w.ksing = -1;
    w.nsam = estimates.nparm;
    w.nsam2 = z.nsigs;
    w.samfile = "CovSamples_ALL.dat";
  }
}

// Matrices held at their values (FIXVAR) are not sampled: each sample
// holds them at the best point. A run in which every matrix sampled is
// held stops. Counts the components of all matrices held.
void mark_held_matrices(Sizes& z) {
  Work& w = work;
  MessageBuffer& errl = errorlines.errl;
  const std::int32_t nc = w.nsam2;
  mark_held_components();
  if (nc > 0 && w.nheld_cov == nc) {
    if (options.singlemat) {
      errl.set(1, base::list_line("Sampling run: the covariance matrix \"" +
                                  std::string(base::trim_right(model.krandom(w.ksing))) +
                                  "\" is held at its values (FIXVAR block)"));
      errl.set(2, base::list_line(" ... nothing to sample: name an estimated matrix on the SAMPLEAI line, "
                                  "or leave the matrix out of the FIXVAR block"));
    } else {
      errl.set(1, base::list_line("Sampling run: every covariance matrix is held at its values (FIXVAR block)"));
      errl.set(2, base::list_line(" ... nothing to sample: leave a matrix out of the FIXVAR block"));
    }
    write_errlines(1, 2, true);
  }
  z.nheld_all = count_held(w.held_cov, z.nsigs);
  if (w.nheld_cov > 0)
    std::cout << base::list_line("Covariance components held at their values (FIXVAR), not sampled =",
                                 w.nheld_cov);
}

// The units of the traits from the point (this run reads no records),
// which is then read into standard units: the draws are made there.
void read_best_point(const Sizes& z) {
  Work& w = work;
  w.point_user = units_from_bestpoint();
  w.comp_unit = approxai::component_units();
  readbestpoint(11, estimates.covvec, estimates.xbest, true);
  alloc_eig(options.singlemat ? w.kksing : z.kbig);
}

// Eigenvalues of the matrices at the best point (those of the summary in
// the user's units), and the matrix of each component sampled.
void analyse_matrices(const Sizes& z) {
  Work& w = work;
  const std::int32_t nc = w.nsam2;
  const std::int32_t kbig = z.kbig;
  try {
    w.jjrand.allocate(std::max(nc, 1));
    w.esum.allocate(0, numbers.krand);
    w.ntrunc.allocate(0, numbers.krand);
    w.nnotpd.allocate(0, numbers.krand);
  } catch (const ProgrammedStop&) {
    internal_fault("jjrand");
  }
  w.ntrunc.fill(0);
  w.nnotpd.fill(0);
  w.esum.fill(0.0);

  try {
    w.eig1.allocate(1, std::max(kbig, 1), 0, numbers.krand);
  } catch (const ProgrammedStop&) {
    internal_fault("alloc eig1");
  }
  w.eig1.fill(0.0);
  auto analyse = [&](std::int32_t m, std::int32_t ldim) {
    const std::int32_t q = model.kkfit(m);
    base::Vec<double> e(std::max(q, 1), "eig1");
    base::Mat<double> vv(std::max(ldim, 1), std::max(q, 1), "vv");
    std::int32_t ineg = 0;
    eigem(matrix_of(m), e, numbers.zero, numbers.eigzer, eigendec.es, ldim, vv, q, ineg);
    w.esum(m) = eigendec.es;
    // The summary gives the eigenvalues of the matrix in the user's units.
    const base::Vec<double> user = scaled_eigenvalues(matrix_of(m), q, [m](std::int32_t i) { return row_unit(m, i); });
    for (std::int32_t i = 1; i <= q; ++i) w.eig1(i, m) = user(i);
  };
  if (options.singlemat) {
    analyse(w.ksing, w.kksing);
    w.jjrand.fill(w.ksing);
  } else {
    // The residual of a random regression is not analysed; each other
    // matrix into its column. Each component's matrix, at its number.
    w.jjrand.fill(0);
    for (const std::int32_t m : matrices_in_parameter_order()) {
      const std::int32_t q = model.kkfit(m);
      for (std::int32_t s = 1; s <= (m == 0 && options.randreg ? model.rr_resteps : 1); ++s)
        for (std::int32_t i = 1; i <= q; ++i)
          for (std::int32_t j = i; j <= q; ++j)
            if (const std::int32_t c = sampled_component(m, s, i, j); c > 0) w.jjrand(c) = m;
      if (m == 0 && options.randreg) continue;
      analyse(m, kbig);
    }
    estimates.mestep = 1;
  }
}

// AvInfoCovs in standard units, the rows of the components held cleared,
// inverted (but for principal components), with a note when it is not of
// full rank.
void invert_covariance_information(const Sizes& z) {
  Work& w = work;
  MessageBuffer& errl = errorlines.errl;
  const std::int32_t nsigs = z.nsigs;
  bool covariances = false;
  read_aicovs(w.aicovs, &covariances);
  // The file holds the information on the components in the user's units:
  // in standard units it is that times the units of the two components. A
  // file of the sampling covariances themselves (a reduced-rank analysis)
  // is that over them, and is not inverted.
  for (std::int32_t i = 1; i <= nsigs; ++i)
    for (std::int32_t j = i; j <= nsigs; ++j) {
      const double u = w.comp_unit[static_cast<std::size_t>(i)] * w.comp_unit[static_cast<std::size_t>(j)];
      if (covariances)
        w.aicovs(ihmssf(i, j, nsigs)) /= u;
      else
        w.aicovs(ihmssf(i, j, nsigs)) *= u;
    }
  clear_held(w.aicovs, nsigs, w.held_cov);
  if (!covariances) {
    double logdet = 0;
    std::int32_t rank = 0;
    // A pivot at the rounding of the largest diagonal element (n times the
    // machine epsilon of it) is a direction without information, whatever
    // the size of the information (a small or a large data set).
    double largest = 0.0;
    for (std::int32_t i = 1; i <= nsigs; ++i) largest = std::max(largest, std::fabs(w.aicovs(ihmii(i, nsigs))));
    dqjxhf(w.aicovs, logdet, nsigs * std::numeric_limits<double>::epsilon() * largest, rank, nsigs, false);
    if (options.verbose)
      std::cout << base::list_line("Sampling covariances of the", nsigs, "parameters: rank", rank, "log determinant",
                                   logdet);
    // The rank of the components estimated: those held have no rows. (A
    // point at lower rank takes the sampling covariances of its rank.)
    if (rank < nsigs - z.nheld_all && !w.at_rank) {
      errl.set(1, base::list_line("Average inform. matrix COVARIANCES not of full rank!"));
      errl.set(2, base::list_line("Log determinant            =", logdet, "(in standard units)"));
      errl.set(3, base::list_line("Rank                       =", rank, nsigs - z.nheld_all));
      write_errlines(1, 3, false);
    }
  }
}

// The limit of a draw of component i: its estimate plus 8 sampling errors
// (work.zz) and the rounding of a component formed from its factor again.
double component_limit(std::int32_t i) {
  const double est = estimates.covvec(work.jbegin_cov + i);
  return est + 8 * std::sqrt(work.zz(i, i)) + 1e-12 * std::fabs(est);
}

// The sampling covariance matrix of the components sampled (work.zz, from
// the inverse of the information) and the limit of each draw (work.cov20:
// its estimate plus 8 sampling errors).
void component_covariances(const Sizes& z) {
  Work& w = work;
  const std::int32_t nc = w.nsam2;
  try {
    w.zbar.allocate(std::max(nc, 1));
    w.zz.allocate(std::max(nc, 1), std::max(nc, 1));
    w.zvar.allocate(std::max(nc * (nc + 1) / 2, 1));
    w.cov20.allocate(std::max(nc, 1));
    if (!estimates.covnames.allocated()) estimates.covnames.allocate(1, std::max({nc, estimates.nsigz, 1}));
  } catch (const ProgrammedStop&) {
    internal_fault("alloc zbar");
  }
  for (std::int32_t i = 1; i <= nc; ++i) {
    for (std::int32_t j = i; j <= nc; ++j)
      w.zz(i, j) = w.zz(j, i) = w.aicovs(ihmssf(w.jbegin_cov + i, w.jbegin_cov + j, z.nsigs));
    w.cov20(i) = component_limit(i);
  }
}

// Whether the point holds rows at zero: a matrix its estimation found at
// lower rank.
bool point_at_lower_rank() {
  base::Mat<double> user = model.cov;
  matrices_to_user(user);
  std::vector<double> units;
  for (std::int32_t t = 1; t <= numbers.nq; ++t) units.push_back(trait_unit(t));
  // (The largest threshold of a row at zero: every row at zero lies below it.)
  if (!rows_at_zero(user, units, zero_pivot_threshold_factor * zero_pivot_share_of_trait).empty()) return true;
  // A row at zero as BestPoint writes it, which the run takes as written:
  // a pivot of 0 within the rounding of the printed digits (on either side).
  const auto& held = fixparameters.fixedrand;
  for (std::int32_t k = 1; k <= numbers.krand; ++k) {
    if (held.allocated() && k >= held.lbound() && k <= held.ubound() && held(k)) continue;
    const SmallestPivot p = smallest_pivot(model.cov, k);
    if (p.row > 0 && exact_zero_pivot(p.pivot, k, p.row)) return true;
  }
  return false;
}

// Whether a matrix fitted at reduced rank lies at a rank lower still (its
// estimation took the last columns of its factor to zero, which BestPoint
// keeps as exact zeros): its factor, largest pivot first, meets a pivot
// below the threshold of a row at zero within its fitted rank.
bool reduced_rank_below_its_rank() {
  for (std::int32_t m = 1; m <= numbers.krand; ++m) {
    const std::int32_t q = model.kkfit(m), r = model.krfit(m);
    if (r >= q || model.diagonal(m)) continue;
    const base::Vec<double> c = matrix_of(m);
    base::Mat<double> a(q, q, "matrix fitted at reduced rank");
    for (std::int32_t j = 1; j <= q; ++j)
      for (std::int32_t i = j; i <= q; ++i) a(i, j) = c(ihmssf(i, j, q));
    bool below = false;
    RowOrder order(q);
    auto judge = [&](std::int32_t, std::int32_t row, double pivot) -> std::optional<double> {
      if (!(pivot >= zero_pivot_threshold(m, row))) {
        below = true;
        return std::nullopt;
      }
      return pivot;
    };
    pivoted_cholesky(lower_triangle(a), order, q, r, true, judge);
    if (below) return true;
  }
  return false;
}

// The elements of the columns of the factors at zero are constants of the
// point: held, as parameters held at their values are.
void hold_rows_at_zero() {
  Work& w = work;
  // The columns at zero of a matrix fitted at reduced rank that went to a
  // rank lower still are those the conversion of the point held at exactly
  // 0 (transform_covs); the marks of the rows at zero of the other matrices
  // come from their stored pivots.
  std::vector<bool> reduced_at_zero(static_cast<std::size_t>(std::max(estimates.nparm, 0)) + 1, false);
  for (std::int32_t i = 1; i <= estimates.nparm; ++i) {
    const std::int32_t m = estimates.iparnos(1, i);
    reduced_at_zero[static_cast<std::size_t>(i)] = m >= 1 && model.krfit(m) < model.kkfit(m) && parameter_at_zero(i);
  }
  mark_stored_rows_at_zero();
  for (std::int32_t i = 1; i <= estimates.nparm; ++i)
    if (reduced_at_zero[static_cast<std::size_t>(i)]) estimates.at_zero(i) = true;
  w.zero_par.allocate(std::max(estimates.nparm, 1));
  w.zero_par.fill(false);
  for (std::int32_t i = 1; i <= estimates.nparm; ++i) {
    w.zero_par(i) = parameter_at_zero(i);
    if (w.zero_par(i) && !w.held_par(i)) {
      w.held_par(i) = true;
      ++w.nheld_par;
    }
  }
}

// The sampling covariances of the components at the rank of the point:
// the inverse of the information in the parameters estimated (the
// elements at zero left out) carried to the components by the delta
// method, as the estimates summary forms them, in standard units.
void covariances_at_rank() {
  Work& w = work;
  // At the point the parameters of this run take.
  estimates.parbest = estimates.parvec;
  (void)approxai_covs();
  if (!options.serrors) return;  // the failure is said: the covariances stay those of AvInfoCovs
  auto at = [&](std::int32_t i, std::int32_t j) { return derivs.hess2(w.jbegin_cov + i, w.jbegin_cov + j); };
  for (std::int32_t i = 1; i <= w.nsam2; ++i)
    for (std::int32_t j = 1; j <= w.nsam2; ++j) {
      // A component without a sampling variance (-1) is drawn at its value.
      const bool failed = at(i, i) < 0.0 || at(j, j) < 0.0;
      w.zz(i, j) = failed ? 0.0 : at(i, j) / (sampled_component_unit(i) * sampled_component_unit(j));
    }
  for (std::int32_t i = 1; i <= w.nsam2; ++i) w.cov20(i) = component_limit(i);
}

// The level at which an eigenvalue of a matrix of order n (largest
// first) is taken as 0: the rounding of its largest, n times the machine
// epsilon of it, the rule of a rank-revealing decomposition, so that the
// same eigenvalues are kept at any size of the matrix (the information of
// a small or a large data set, records in any units) and a true zero
// direction is 0 at every size. work.nnz := the number above it.
double rounding_of_largest(const base::Vec<double>& eig, std::int32_t n) {
  Work& w = work;
  w.zero_share = n * std::numeric_limits<double>::epsilon();
  const double level = n >= 1 && eig(1) > 0.0 ? w.zero_share * eig(1) : 0.0;
  w.nnz = 0;
  for (std::int32_t i = 1; i <= n; ++i)
    if (eig(i) > level) ++w.nnz;
  return level;
}

// On the parameter scale: AvInfoParms in standard units about the
// parameters of the best point, the rows of those held cleared, and its
// inverse (work.aihalf) from its eigenvalues, with a note when it is not
// of full rank.
void invert_parameter_information(const Sizes& z) {
  Work& w = work;
  MessageBuffer& errl = errorlines.errl;
  const std::int32_t nparm = z.nparm;
  const std::int32_t np = w.nsam;
  std::int32_t s = z.kbig;
  if (options.randreg) s = std::max(s, model.rr_resteps * model.kkfit(0));
  try {
    estimates.para_form.allocate(0, numbers.krand);
    estimates.index.allocate(1, std::max(s, 1), 0, numbers.krand);
    if (!estimates.logdiagonals.allocated() || estimates.logdiagonals.ubound() < numbers.krand)
      estimates.logdiagonals.allocate(0, numbers.krand);
    w.aihalf.allocate(std::max(nparm * (nparm + 1) / 2, 1));
  } catch (const ProgrammedStop&) {
    internal_fault("all covv2");
  }
  estimates.index.fill(0);
  read_aipars(w.aihalf);
  best_parameters();
  if (w.at_rank) hold_rows_at_zero();
  // The information on the parameters of the file (in its forms, which
  // the best point now takes) is in the user's units: in standard units
  // it is that times the units of the two parameters (1 for a log-scale
  // diagonal, which the units shift).
  w.par_unit.assign(static_cast<std::size_t>(nparm) + 1, 1.0);
  for (std::int32_t i = 1; i <= nparm; ++i) w.par_unit[static_cast<std::size_t>(i)] = parameter_unit(i);
  for (std::int32_t i = 1; i <= nparm; ++i)
    for (std::int32_t j = i; j <= nparm; ++j)
      w.aihalf(ihmssf(i, j, nparm)) *= w.par_unit[static_cast<std::size_t>(i)] * w.par_unit[static_cast<std::size_t>(j)];
  const std::int32_t nheld_pars = w.nheld_par;
  clear_held(w.aihalf, nparm, w.held_par);
  w.eig2_user = scaled_eigenvalues(w.aihalf, nparm,
                                   [&w](std::int32_t i) { return 1.0 / w.par_unit[static_cast<std::size_t>(i)]; });
  alloc_eig(nparm);
  w.eig2.allocate(nparm);
  w.vv2.allocate(nparm, nparm);
  w.eig22.allocate(nparm);
  w.eig3.allocate(std::max(np, 1));
  w.vv3.allocate(std::max(np, 1), std::max(np, 1));
  w.www.allocate(std::max(np * (np + 1) / 2, 1));
  std::int32_t ineg = 0;
  eigem(w.aihalf, w.eig2, numbers.zero, numbers.eigzer, eigendec.es, nparm, w.vv2, nparm, ineg);
  // (The count of eigem is at a fixed level; this one is the matrix's.)
  const double zero = rounding_of_largest(w.eig2, nparm);
  ineg = nparm - w.nnz;
  if (ineg > nheld_pars) {
    errl.set(1, base::list_line("Average inform. matrix PARAMETERS not of full rank! "));
    errl.set(2, base::list_line("Smallest eigenvalue        =", w.eig2(nparm), "(in standard units)"));
    errl.set(3, base::list_line("Rank                       =", nparm - ineg, nparm - nheld_pars));
    write_errlines(1, 3, false);
  }
  for (std::int32_t i = 1; i <= nparm; ++i) w.eig22(i) = w.eig2(i) > zero ? 1.0 / w.eig2(i) : 0.0;
  std::int32_t ij = 0;
  for (std::int32_t i = 1; i <= nparm; ++i)
    for (std::int32_t j = i; j <= nparm; ++j) {
      double v = 0.0;
      for (std::int32_t m = 1; m <= nparm; ++m) v += w.vv2(i, m) * w.vv2(j, m) * w.eig22(m);
      w.aihalf(++ij) = v;
    }
  // A parameter held has no sampling variance: its row of the inverse is
  // exactly 0, not the rounding of the eigenvectors in its zero row of the
  // information (some 1e-21 of an element at zero beside a penalised
  // spline, whose square then stood above its limit of 0 in every draw).
  clear_held(w.aihalf, nparm, w.held_par);
}

// On the covariance scale: the eigenvalues of the sampling covariance
// matrix of the components (work.www), with a note when it is not of full
// rank, and its extreme diagonal elements over the components not held.
void analyse_component_covariances() {
  Work& w = work;
  MessageBuffer& errl = errorlines.errl;
  const std::int32_t nc = w.nsam2;
  alloc_eig(nc);
  w.eig2.allocate(std::max(nc, 1));
  w.eig3.allocate(std::max(nc, 1));
  w.eig22.allocate(std::max(nc, 1));
  w.vv2.allocate(std::max(nc, 1), std::max(nc, 1));
  w.www.allocate(std::max(nc * (nc + 1) / 2, 1));
  full2half(w.zz, w.www, nc, nc);
  w.eig2_user = scaled_eigenvalues(w.www, nc, [](std::int32_t i) { return sampled_component_unit(i); });
  w.eig3_user = w.eig2_user;
  std::int32_t ineg = 0;
  eigem(w.www, w.eig2, numbers.zero, numbers.eigzer, eigendec.es, nc, w.vv2, nc, ineg);
  w.eig3 = w.eig2;
  // (The count of eigem is at a fixed level; this one is the matrix's.)
  const double zero = rounding_of_largest(w.eig2, nc);
  ineg = nc - w.nnz;
  if (ineg > w.nheld_cov) {
    errl.set(1, base::list_line("Average inform. matrix COVARIANCES not of full rank! "));
    errl.set(2, base::list_line("Smallest eigenvalue        =", w.eig2(nc), "(in standard units)"));
    errl.set(3, base::list_line("Rank                       =", nc - ineg, nc - w.nheld_cov));
    write_errlines(1, 3, false);
  }
  for (std::int32_t i = 1; i <= nc; ++i) w.eig22(i) = w.eig2(i) > zero ? 1.0 / w.eig2(i) : 0.0;
  w.diamin = w.diamin_user = 1e36;
  w.diamax = w.diamax_user = -1e36;
  for (std::int32_t i = 1; i <= nc; ++i) {
    if (held_component(i)) continue;
    w.diamin = std::min(w.diamin, w.zz(i, i));
    w.diamax = std::max(w.diamax, w.zz(i, i));
    const double u = sampled_component_unit(i);
    w.diamin_user = std::min(w.diamin_user, w.zz(i, i) * u * u);
    w.diamax_user = std::max(w.diamax_user, w.zz(i, i) * u * u);
  }
}

// The draws. The sample files are written under temporary names through
// all replicates and put in place whole after the last one (an appended
// sample file with the older samples first).
void draw_samples() {
  Work& w = work;
  errno = 0;
  w.samples.open(base::staged_file(w.samfile, ssimulation.appendd ? base::StagedStart::extend : base::StagedStart::fresh),
                 std::ios::app);
  base::check_staged_stream(w.samples, w.samfile);
  if (options.samplechols) {
    w.par_samples.open(base::staged_file(par_samples_file, base::StagedStart::fresh), std::ios::app);
    base::check_staged_stream(w.par_samples, par_samples_file);
  }
  setup_randnos();
  alloc_eig(numbers.mfit);
  if (options.samplechols) {
    sample_chols();
  } else {
    sample_covs();
  }
  w.samples.close();
  base::check_staged_stream(w.samples, w.samfile);
  base::finish_staged(w.samfile);
  if (options.samplechols) {
    w.par_samples.close();
    base::check_staged_stream(w.par_samples, par_samples_file);
    base::finish_staged(par_samples_file);
  }
}

}  // namespace

}  // namespace sample_aimatrix_ops

void sample_aimatrix() {
  using namespace sample_aimatrix_ops;
  Work& w = work;
  refuse_runs_not_sampled();
  approxai::refuse_information_under_sire_dam_weights(options.samplechols ? "--sample" : "--samplecov");
  Sizes z = allocate_components();
  choose_sampled(z);
  mark_held_matrices(z);
  read_best_point(z);
  w.at_rank = point_at_lower_rank() || reduced_rank_below_its_rank();
  // (The rows at zero are marked as the parameters are read: a point with
  // rows at zero counts here.)
  w.lower_rank = w.at_rank;
  for (const std::int32_t m : sampled_matrices()) w.lower_rank = w.lower_rank || model.krfit(m) < model.kkfit(m);
  analyse_matrices(z);
  invert_covariance_information(z);
  component_covariances(z);
  if (options.samplechols || w.at_rank || w.lower_rank) invert_parameter_information(z);
  if (w.at_rank) covariances_at_rank();
  if (!options.samplechols) analyse_component_covariances();
  draw_samples();
  empirical(w.nsam2, ssimulation.nrepsim, w.zbar, w.zvar);
  if (options.samplechols) empirical(w.nsam, ssimulation.nrepsim, w.sbar, w.svar);
  write_summary();
  tarsildone();
}

}  // namespace tarsil
