// Covariance matrices and the parameter vector: counting the parameters,
// turning one covariance matrix into its parameters (through a Cholesky
// factorisation that checks and repairs its pivots), holding residual
// covariances at zero, and the canonical decomposition of a pair of
// matrices.
//
// Matrices are numbered 0 (residual) to numbers.krand (random effects).
// Half storage is the upper triangle by rows (ihmssf / ihmii).
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "base/array.h"

namespace tarsil::base {
class FreeReader;
}

namespace tarsil {

// Whether covariance matrix k is diagonal with one common variance (DIAG1),
// which is then a single parameter. False for a matrix the model does not
// number.
bool common_variance(std::int32_t k);

// Whether matrix k keeps no parameter numbers in estimates.jparnos: the
// diagonal matrix of the marker effect of a marker-effects run (--snpb),
// whose element numbers would take a store of the order squared of its
// markers that no routine of the run reads.
bool parameters_unnumbered(std::int32_t k);
// The largest order of the matrices that keep parameter numbers (at least
// 1): the order of the first two extents of estimates.jparnos.
std::int32_t numbered_order();

// Counts the parameters of every covariance matrix (estimates.nnparm) and
// sets the totals estimates.nparm, nrparm1, nrparm2, nrparm, ngparm, nsigs,
// nsigz and numbers.mfit; nparms receives estimates.nparm.
void set_nparms(std::int32_t& nparms);

// Appends the parameters of matrix irand (0 residual, 1..krand random
// effects; residual step estimates.mestep) behind the ipar parameters made
// so far, under the matrix's word estimates.para_form(irand), and records
// their names, elements, log-scale and fixed flags. ipar is advanced by the
// number made. start: the first conversion of the starting values.
// may_take_logs: as for cholesky.
// hold_zeros: AI-REML's conversion, which estimates a matrix at the rank
// of its other columns: a matrix of the estimation's own point (own_point:
// a restart, a point of its steps; or a continuation from BestPoint) whose
// pivots lie at zero keeps them there, the columns of the factor marked in
// estimates.at_zero.
void transform_covs(std::int32_t irand, std::int32_t& ipar, bool start, bool may_take_logs = true,
                    bool hold_zeros = false, bool own_point = false);

// The name of covariance matrix irand for messages: "residual", or the
// random effect as the parameter file names it (empty for a number the
// model does not have).
std::string covariance_matrix_name(std::int32_t irand);

// The rows of a point that AI-REML left in a matrix it estimates over the
// semi-definite matrices (covariances/pivot_limit.h), for cholesky: a
// pivot below the threshold of a row at zero of its row is a row at zero,
// whose column of the factor is 0 below the working pivot of a row at
// zero (its place listed in places), and one between that threshold and
// the limit for small pivots stands free below the limit (listed in
// below), taken as it is. A matrix fitted at reduced rank (its factor in
// the design of the equations, which need no inverse of it) has no pivot
// free below the limit, and the column of a row at zero is 0 whole
// (exact).
struct RowsAtZero {
  bool exact = false;
  std::vector<std::int32_t> places, below;
};

// Cholesky factorisation in place of the half-stored matrix ww of order n,
// mmfit columns, rows in the pivot order kept in estimates.index (chosen
// here when pivoting). Pivots below limit (or below the floors of rows
// when given) are repaired, refused (failed) or stop the run; start
// selects the treatment of starting values. With ipar >= 0 the diagonal
// of the factor may be put on the log scale. When given, indefinite tells
// whether a pivot that needed repair was 0 or below (the matrix was not
// positive definite, rather than short of the limit). Without
// may_take_logs the diagonal stays on the natural scale whatever its size
// (the caller puts it on the log scale itself).
void cholesky(base::Vec<double>& ww, double limit, std::int32_t n, std::int32_t mmfit,
              std::int32_t ipar, std::int32_t irand, bool start, bool pivoting, bool& modified,
              bool& failed, bool* indefinite = nullptr, bool may_take_logs = true, RowsAtZero* rows = nullptr);

// The half-stored matrix L L' of the factor L that cholesky left in factor
// (order n, every column fitted, rows in the pivot order of estimates.index
// for matrix irand): the matrix as given with the repaired pivots added to
// its diagonal. With report, says on the screen and in the log to what the
// starting matrix was raised (not positive definite before, or short of
// the smallest pivot accepted).
base::Vec<double> repaired_matrix(const base::Vec<double>& factor, std::int32_t n, std::int32_t irand, bool report,
                                  bool indefinite);

// Flags the residual elements held at zero (residualvars.fixres), zeroes the
// starting covariances of traits never recorded together and may switch the
// residual word to "Original".
void fixresvars();

// The residual elements held at zero at exactly 0 in the starting values
// (model.cov), as the set-up before held them: a point reached by the
// estimation, taken as the starting values of a set-up again, may hold
// them a few units of the last place off 0 (its matrices rebuilt from a
// factor), where fixresvars, which holds an element by a starting value of
// 0, would free them.
void residual_zeros_held_exactly();

// Stops the run when a residual covariance starts at 0 under the
// canonical decomposition, which cannot hold an element at zero, or the
// residual matrix of two traits or more is diagonal (DIA), which holds
// every covariance there.
void refuse_zero_residuals_canonical();

// One line for each residual element held at zero, saying why: its
// starting value is 0, or the two traits are never recorded together.
void write_held_residuals(std::ostream& out);

// Canonical decomposition of the half-stored pair g, e of order n:
// g = T diag(eigenvalues) T', e = T (I - diag(eigenvalues)) T'. hh receives
// T (n x n, column k for eigenvalue k), eigenvalues the canonical
// eigenvalues in descending order, bounded to [ceig_min, ceig_max].
void get_caneig(std::int32_t n, const base::Vec<double>& g, const base::Vec<double>& e,
                base::Mat<double>& hh, base::Vec<double>& eigenvalues);

// The margin above 0 within which the canonical decomposition holds the
// canonical eigenvalues at the lower end (ceig_min): numbers.caneig_margin,
// but for a penalty that grows without bound as an eigenvalue goes to 0
// (CANEIG LOG's log lambda, BETA's log u of the smallest), at a tuning
// factor above 0, the eigenvalues held as themselves (ORG, BETA's
// default), whose own barrier keeps the penalised maximum inside: 10
// times the operational zero (1e-7), at most numbers.caneig_margin. (Held
// as their logarithms, LOG's default, AI-REML's iterates creep towards
// such a maximum, the slope's share of the curvature in the logarithm left
// out of the average information, and stop on the change in log L short
// of it: those keep the fixed margin, and an estimation held there below
// its maximum goes on with the eigenvalues as themselves, estimation/
// get_estimates.cpp.) An
// eigenvalue lambda is the share of the phenotypic variance that G holds
// along its canonical vector (of order 1 in standard units), and the
// generalised inverse of G in the equations leaves out an eigenvalue of G
// below the operational zero (a spurious jump in log L): the margin keeps
// G's smallest eigenvalue above it. At a small factor the maximum lies
// below 1e-4 (BETA at factor 1e-4 on two traits whose plain maximum has an
// eigenvalue at 0: lambda near 6e-7), which the fixed margin withheld; at
// 1e-8 the iterates met that left-out eigenvalue and stopped.
double caneig_lower_margin();

// Rebuilds matrix irand from the parameters after the first ipar of parvec
// into vv (ndim x ndim): its Cholesky factor under "Variance"/"Cholesky",
// the matrix otherwise; ipar is advanced past them; bad: unusable.
void parvec2covs(base::Vec<double>& parvec, std::int32_t irand, std::int32_t& ipar,
                 std::int32_t ndim, base::Mat<double>& vv, bool& bad);

// The canonical parameters (behind the first estimates.npreres of parvec:
// numbers.mfit eigenvalues on the scale of can_form, "ORIGINAL",
// "LOGARITH" or "LOGISTIC", then T column by column) into the eigenvalues
// caneig, the diagonal matrices lambg (eigenvalues) and lambe (one minus
// them) and tt (T). Eigenvalues outside [penalties.ceig_min,
// penalties.ceig_max] are moved onto the bound and written back into
// parvec; one too far below is refused (failed, caneig all zero).
void parvec2canon(const std::string& can_form, base::Vec<double>& parvec,
                  base::Vec<double>& caneig, base::Mat<double>& lambg, base::Mat<double>& lambe,
                  base::Mat<double>& tt, bool& failed);

// Whether parameter p of estimates.parvec is a diagonal element of the
// factor of a "Variance"/"Cholesky" matrix that stands at the limit for
// small pivots of its row's trait, where parvec2covs holds it
// (at_pivot_limit, covariances/pivot_limit.h); not one held at zero.
bool diagonal_at_pivot_limit(std::int32_t p);

// A factor L and the factor with a column's signs turned give the same
// matrix LL'. Turns every column of a "Variance"/"Cholesky" factor in x
// (a parameter vector laid out as estimates.parvec) whose diagonal element
// is negative on the natural scale, so that the factor reported is the one
// with a positive diagonal. Returns the number of columns turned.
std::int32_t positive_factor_diagonals(base::Vec<double>& x);

// Turns the rebuilt residual factor (or matrix) in vv into the residual
// covariance matrix of the current step, elements held at zero cleared.
void chol2resvar(std::int32_t ndim, base::Mat<double>& vv);

// The covariance matrices of the parameter vector x in the layout of
// model.cov (half storage by rows, column k for matrix k, 0 the residual
// matrix), into covs (allocated to that shape). Leaves estimates.mestep 1.
void point_matrices(base::Vec<double>& x, base::Mat<double>& covs);

// Weighted analyses ("macewt", "sirdam"): the variance of trait q in
// covariance matrix k (0 the residual matrix), the diagonal element of the
// trait's own row of that matrix whatever its order (second: the trait's
// row in the second block of a joined pair), taken from
// weightedanal.point_cov, the matrices of the point whose residual
// inverses were formed last (model.cov before any). Not fitted for the
// trait: not a number.
double weight_variance(std::int32_t k, std::int32_t q, bool second);

// The row of trait q in covariance matrix k as the weights read it (0 the
// residual matrix: row q; second: the trait's row in the second block of a
// joined pair; a penalised spline's matrix, of no random effect of the
// trait: the trait's place among its traits), 0 where the matrix has none.
std::int32_t weight_trait_row(std::int32_t k, std::int32_t q, bool second);

// Whether a point of log L logl becomes the run's best point (BestPoint):
// a log L above the best one's. A point whose log determinant of a
// covariance matrix left out eigenvalues within its rank of fit
// (left_out) has a log L too high by their logarithms: it becomes the best
// point only while no best point is held or the best one has the same
// fault, and a point without the fault replaces such a best one whatever
// its log L (estimates.xbest_left_out says which kind the best one is).
bool better_best_point(double logl, bool left_out);

// Writes the best point (estimates.xbest, estimates.parbest) to the file the
// selector names (0 BestPoint, -1 LogLikeOnly, -2 PoolBestPoint, 1..999
// the numbered copies, 1000 and above nothing) and leaves its matrices in
// model.cov. BestPoint keeps a better point of this model and data that it
// held when the estimation began (keep_stored_bestpoint). Record 1 ends
// with the identity of the analysis of the run when its data have been
// scanned: the number of records used, "model" and the key of the model,
// "data" and the key of the records used, the pedigree and the files of
// general inverses, then "units" and the unit of each trait
// (units/run_units.h).
// copy_unit > 0: copy_file receives a record with the log likelihood and
// the parameter count, then the matrix records; < 0: the matrix records
// only; 0: no copy.
void writebestpoint(std::int32_t selector, std::int32_t copy_unit,
                    std::ostream* copy_file = nullptr);

// Reads the best point. iun > 0: opens filenames.bestfile, reads its first
// line (log likelihood and parameter count, checked against
// estimates.nparm) and the matrix records, and closes it. iun <= 0: reads
// only the matrix records from the caller's open file open_file, which
// stands at the start of the line of the first record, and leaves it open.
// While the run's best point is held below the point BestPoint keeps
// (keep_stored_bestpoint), iun > 0 reads the run's point instead.
// On success model.cov and pvec (estimates.nsigz values) receive the
// matrices; xlike the log likelihood read (-1e36 when none), and
// estimates.xbest the same. show: announce a successful read. Failures are
// reported and the run goes on (except in the sampling run). The first
// read of a continuation run (-c) stops at a point of another model or of
// other data (stored_bestpoint_match; with --dare it goes on), and takes
// the matrices of a point of another estimation of this model and data, or
// of a file that does not name its analysis, with a note and without its
// log L (xlike -1e36).
void readbestpoint(std::int32_t iun, base::Vec<double>& pvec, double& xlike, bool show,
                   base::FreeReader* open_file = nullptr);

// The log likelihood that the file BestPoint holds for a point of this
// model and data, when it holds one: the parameter count (not the number
// of equations, which pruning changes), the form of its first record
// (penalised with the tuning factor
// in force, single-step with the same weight, or neither) and the identity
// of the analysis after it (stored_bestpoint_match: the same) are those of
// the run, and each matrix record has the number
// of values of this model, whose elements held in this run (matrices and
// variances fixed in the parameter file, residual elements held at zero)
// have the values of model.cov. Nothing otherwise (no file, another model,
// other data, a first record without the identity of its analysis, a
// damaged file). A penalised point gives its penalised log L; unpenalised,
// when given, receives the unpenalised log L of its first record (NaN
// where that is no number).
std::optional<double> stored_bestpoint_logl(double* unpenalised = nullptr);

// Called as the estimation of a run (or its single evaluation) begins, with
// model.cov at the run's starting matrices: notes the log L of the point
// that stored_bestpoint_logl finds. While the run's best point stays below
// it (by more than the rounding of the file's log L), writebestpoint with
// selector 0 leaves the file as it is, saying so once ("... holds a better
// point of this model and data ...: kept"), and holds the run's point in
// memory, from which readbestpoint reads it back (restarts, results); the
// first point that reaches it is written to the file as usual, and from
// then on the file is the run's.
void keep_stored_bestpoint();

// While the point noted is kept, the file is kept without the line that
// says so (a continuation's first evaluation, before it is judged).
void keep_bestpoint_quietly();

// The log L of the kept point to the last bit: logl, the evaluation of its
// matrices by this run, where it agrees with the log L noted to the
// rounding of the file (the kept point stays as noted otherwise). From
// then on a point below it by more than the rounding of an evaluation
// does not replace it.
void keep_exact_bestpoint_logl(double logl);

// Whether BestPoint holds the matrices of the point x as writebestpoint
// writes them (its records after the first, the rows at zero exact zeros),
// to 1e-9 of each element: the rounding of digits written to 10 or more
// significant digits, not a row at zero held at a pivot.
bool bestpoint_holds_matrices_of(const base::Vec<double>& x);

// The log L of the point BestPoint keeps while the run's best point is held
// in memory below it; nothing when the file holds the run's point.
std::optional<double> kept_bestpoint_logl();

// The log L of the stored point that keep_stored_bestpoint noted, before
// the run has written its own point (nothing when none was noted or the
// file is the run's already); forget_stored_bestpoint drops it, so that
// the run's points replace the file.
std::optional<double> noted_bestpoint_logl();
void forget_stored_bestpoint();

// The text of BestPoint as it stands (empty where there is none), and the
// file given that text again (written under a temporary name and renamed
// into place): a single evaluation of the file's own point leaves the file
// as it was, its point and the log L stated for it.
std::string stored_bestpoint_text();
void put_back_bestpoint(const std::string& text);

// The forms of record 1 of a best-point file: plain, with the single-step
// lambda, or of a penalised estimation (with the tuning factor and the
// log L without the penalty).
enum class BestPointForm { plain, lambda, penalised, unknown };

// How the point the file BestPoint holds compares with this run's
// analysis, by its first record: of this analysis (same), of another model
// (the model key differs), of this model on other data (the records used,
// the pedigree or another relationship matrix differ), of this model and
// data in another estimation (another form of record 1: penalised or not,
// another tuning factor, another single-step lambda), or of an analysis
// the file does not name (written by an older version, pooled estimates).
// In a run that has scanned no data (--best, --sample) the data are not
// compared. none: no file, or no first record to compare.
enum class BestPointMatch { same, other_model, other_data, other_estimation, unnamed, none };
struct StoredBestPoint {
  BestPointMatch match = BestPointMatch::none;
  // What the file holds, for messages: e.g. "a point of another model", and
  // the numbers of its first record, e.g. "log L = -1093.196967" or
  // "tuning factor 2.000, penalised log L = -1111.382576".
  std::string holds, numbers;
  // Line 1 does not have the layout the program writes (a word after the
  // key of the data, a count or key that is not one): what is wrong, for a
  // refusal naming the file and the line; empty when it has.
  std::string malformed;
};
StoredBestPoint stored_bestpoint_match();

// The items of line 1 of a best-point file (in, at that line) before the
// units of the traits (all of them in a file that keeps none).
int bestpoint_head_items(const base::FreeReader& in);

// The units of the traits that line 1 of BestPoint keeps after the
// identity of its analysis (units/run_units.h); nothing for a file without
// them (of an earlier version, or with a line 1 that is not as written).
std::optional<std::vector<double>> stored_bestpoint_units();

// For the runs that read no records and take the point of BestPoint
// (--best, --sample, --samplecov): the parameter counts, the components of
// the point as the file gives them (returned, in the units of the traits),
// and the unit of each trait from the file (numbers.trait_scale, said in
// the log): those the estimation took from its records, or, where the file
// keeps none, those of units_of_point.
base::Vec<double> units_from_bestpoint();

// Called by the runs that read no data and take the point of BestPoint as
// their analysis's (--best, --sample) before they read it: a point of
// another model, or of another estimation of it, stops the run (with --dare
// a note, and the run goes on); a file that does not name its analysis is
// said in one line.
void check_stored_bestpoint_analysis();

// The matrices of BestPoint laid out as model.cov (column k matrix k), in
// standard units, read without a word and changing nothing of the run;
// none when the file is missing or does not read as a point of this
// layout (readbestpoint then says what is wrong when the run reads it).
std::optional<base::Mat<double>> stored_point_matrices();

// The number of values of the record of matrix k that readbestpoint reads
// (1 for a single-variance diagonal matrix, q for a diagonal one, else the
// q (q + 1) / 2 of the upper triangle, times the number of steps for the
// residual matrix of a random regression).
std::int32_t bestpoint_record_size(std::int32_t k);

// True once the starting values of the run were read from the best-point
// file (a continuation run: -c or --best), so that a message about them can
// name that file; true as well for the point an estimation of this run
// reached and handed over to the factor form, which
// starting_values_reached_in_run tells apart.
bool starting_values_from_bestpoint();
bool starting_values_reached_in_run();
// The starting values as the messages name their source: the point of
// "BestPoint" (read from the file), or the point this run reached.
std::string starting_point_named();

// Where the starting values of matrix k stand, for the messages about
// them: its VAR line ("VAR animal on line 21 of "gryphon.par""), or its
// line of the best point of an earlier run they were read from
// (""BestPoint", line 3"); empty when not known.
std::string starting_values_place(std::int32_t k);

}  // namespace tarsil
