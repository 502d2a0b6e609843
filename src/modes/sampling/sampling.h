// The sampling run: replicates of the estimates drawn from the normal
// approximation of their sampling distribution (mean: the best point;
// covariance matrix: the inverse of the average-information matrix), on the
// scale of the parameters or of the covariance components.
//
// The driver sample_aimatrix (modes/sample_aimatrix.h) owns the working set
// below for the whole run; its inner operations read and fill it directly.
// They are declared here so that tests can run them on small matrices.
#pragma once

#include <cstdint>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "base/array.h"

namespace tarsil {

// ---- Statistics over replicates ----------------------------------------------

// Adds the draw vec(1..n) to the sums and to the cross-products var (half
// storage of order n).
void accumreps(std::int32_t n, const base::Vec<double>& vec, base::Vec<double>& sums,
               base::Vec<double>& var);
// Turns the sums of nrep draws into means, and the cross-products into the
// covariances over the draws (divisor nrep - 1). nrep must be at least 2.
void empirical(std::int32_t n, std::int32_t nrep, base::Vec<double>& bar, base::Vec<double>& var);

// ---- The average-information files --------------------------------------------

// AvInfoCovs into a (half storage of order estimates.nsigs), checked against
// the best point's log likelihood and the number of components; covariances
// (where given) tells whether the file holds the sampling covariances of
// the components (the layout with the title line "#", which a reduced-rank
// analysis writes) rather than their information.
void read_aicovs(base::Vec<double>& a, bool* covariances = nullptr);
// AvInfoParms into a (order estimates.nparm), then each matrix's
// parameterisation word, log-diagonal flag and pivot order.
void read_aipars(base::Vec<double>& a);

namespace sample_aimatrix_ops {

// The run's working set.
struct Work {
  std::int32_t nsam = 0;    // parameters sampled
  std::int32_t nsam2 = 0;   // covariance components sampled
  std::int32_t jbegin_cov = 0;  // offset of the covariance components sampled
  std::int32_t jbegin = 0;  // running position in the parameter vector
  std::int32_t jpbegin = 0; // offset of the parameters sampled
  std::int32_t ksing = -1, krsing = 0, kksing = 0;  // the matrix chosen
  std::int32_t jbsing = -1, ipbeg = 0, ipend = 0;
  std::int32_t nsamok = 0, ndraws = 0, npivots = 0;
  bool badsam = false;
  std::int32_t nbad_matrix = 0, nbad_limit = 0;  // draws refused: no valid matrix, a component past its limit
  double diamin = 0, diamax = 0;  // extreme diagonal elements of the matrix sampled
  // Eigenvalues of the matrix decomposed (the information on the
  // parameters, the sampling covariances of the components) above the
  // rounding of its largest, n times the machine epsilon of it (n its
  // order: zero_share); those not above it are taken as 0.
  std::int32_t nnz = 0;
  double zero_share = 0;
  std::string samfile;            // the sample file's name
  // Held at their values (FIXVAR): each covariance component of all
  // matrices (1..nsigs) and each parameter (1..nparm, on the parameter
  // scale); how many of the components sampled and of all parameters are.
  base::Vec<bool> held_cov{"held_cov"}, held_par{"held_par"};
  std::int32_t nheld_cov = 0, nheld_par = 0;
  // The point has rows at zero (a matrix its estimation found at lower
  // rank): it is drawn at that rank, the elements of the columns of the
  // factors at zero (zero_par, 1..nparm, counted among held_par) held as
  // the constants they are, and the sampling covariances of the components
  // (work.zz) those of the matrices at that rank, as the estimates summary
  // gives them.
  bool at_rank = false;
  base::Vec<bool> zero_par{"zero_par"};
  // A matrix sampled is at lower rank: fitted at reduced rank (PC), or with
  // rows at zero; on the covariance scale it is drawn from its factor.
  bool lower_rank = false;
  bool drawn_from_factors = false;  // and so it was drawn

  base::Vec<double> aicovs{"aicovs"}, aihalf{"aihalf"};
  base::Vec<std::int32_t> jjrand{"jjrand"};
  base::Vec<double> esum{"esum"};
  base::Vec<std::int32_t> ntrunc{"ntrunc"};
  base::Vec<std::int32_t> nnotpd{"nnotpd"};  // per matrix: draws (before truncation) not positive definite
  base::Mat<double> eig1{"eig1"};  // (1..K, 0..krand), or (1..k, ch..ch)
  base::Mat<double> zz{"zz"};
  base::Vec<double> cov20{"cov20"}, zbar{"zbar"}, zvar{"zvar"};
  base::Vec<double> eig2{"eig2"}, eig22{"eig22"}, eig3{"eig3"};
  base::Mat<double> vv2{"vv2"}, vv3{"vv3"};
  base::Vec<double> www{"www"};
  base::Mat<double> low{"low"}, qq{"qq"};
  base::Vec<double> gg{"gg"}, gg20{"gg20"}, ss{"ss"}, ww{"ww"}, sbar{"sbar"}, svar{"svar"};
  base::Vec<std::string> gnames{"gnames"};

  // The draws are made in standard units; the files and the summary give
  // the user's. The components of BestPoint as it holds them (the user's
  // units, all components), the unit of each component (1..nsigs) and of
  // each parameter (1..nparm, the parameterisation of AvInfoParms).
  base::Vec<double> point_user{"point_user"};
  std::vector<double> comp_unit, par_unit;
  // The figures of the summary in the user's units: the extreme diagonal
  // elements of the inverse of the information, and the eigenvalues of
  // the information (or of its inverse) as the files hold it.
  double diamin_user = 0, diamax_user = 0;
  base::Vec<double> eig2_user{"eig2_user"}, eig3_user{"eig3_user"};

  std::ofstream samples;      // the sample file
  std::ofstream par_samples;  // every parameter draw (ParSamples.dat)
};
inline Work work;

// Name of the file that receives every draw of the parameter vector on the
// parameter scale, accepted or rejected.
inline constexpr const char* par_samples_file = "ParSamples.dat";

// Pivoted Cholesky factor of work.www (order n, consumed) into work.low
// (n x n): low low' = www, pivots below n times the machine epsilon of
// the largest diagonal element dropped (their rows of low 0).
void get_qqlow(std::int32_t n);
// Is covariance matrix k held at its values as a whole (FIXVAR ... ALL)?
bool matrix_held(std::int32_t k);
// Component i (1..nsam2) and parameter i (1..nsam) of those sampled held
// at their values.
bool held_component(std::int32_t i);
bool held_parameter(std::int32_t i);
// Parameter i (1..nsam) of those sampled an element of a column of a
// factor at zero.
bool zero_parameter(std::int32_t i);
// The parameters at the best point (parameter scale): estimates.parvec and
// its names, and the parameters held (fixparameters.fixcovparm) that the
// parameterisation marks.
void best_parameters();
// One draw: work.ss = work.gg + work.low * (n standard normal deviates).
void sample_mvn(std::int32_t n);
// The matrices sampled, in the order of the components and parameters of
// the estimation (that of AvInfoCovs, AvInfoParms and the numbers of
// SumEstimates.out: the residual, a PEQ effect, the other random effects),
// or the one matrix chosen.
std::vector<std::int32_t> sampled_matrices();
// The number among the components sampled (1..nsam2) of element (i, j) of
// matrix m in residual step `step`; 0 where the element is none (a PEQ
// effect between traits without repeated records) or is not sampled.
std::int32_t sampled_component(std::int32_t m, std::int32_t step, std::int32_t i, std::int32_t j);
// Covariance matrix imat from the parameters in x (after work.jbegin) into
// c (half storage, every element); work.badsam when unusable or a
// component is above its limit work.cov20 (or not a number).
void sample2cov(std::int32_t imat, base::Vec<double>& x, base::Vec<double>& c);
// The elements of matrix imat (half storage c) that are components sampled
// into their places in comps (1..nsam2), and back: the whole matrix from
// comps, the elements that are no components at the best point.
void place_components(std::int32_t imat, std::int32_t step, const base::Vec<double>& c, base::Vec<double>& comps);
base::Vec<double> matrix_of_components(std::int32_t imat, std::int32_t step, const base::Vec<double>& comps);
// Matrix m is of lower rank than its order: fitted at reduced rank, or
// with columns of its factor at zero (its estimation found it at lower
// rank); on the covariance scale it is drawn from its factor.
bool matrix_at_lower_rank(std::int32_t m);
// On the parameter scale, matrix m is drawn in the chart of its factor at
// its rank (its columns at zero held, its elements on their natural
// scale), as on the covariance scale: it has columns of its factor at
// zero.
bool drawn_in_factor_chart(std::int32_t m);
// The half-stored matrix c of order q has no eigenvalue below zero beyond
// rounding (1e-12 of the largest in size).
bool semi_definite(const base::Vec<double>& c, std::int32_t q);
// Eigenvalue truncation of a drawn matrix s of order n (matrix imat).
void truncate_ss(base::Vec<double>& s, std::int32_t n, std::int32_t imat);
void sample_chols();
void sample_covs();
// SumSampleAI.out.
void write_summary();

// Clears the working set.
void reset();

// Component i (1..nsam2) and parameter i (1..nsam) of those sampled, from
// standard units to the user's (a log-scale diagonal of a factor shifted
// by the log of its unit, any other value times its unit); the unit of
// component i and of parameter i.
double component_to_user(std::int32_t i, double x);
double parameter_to_user_units(std::int32_t i, double x);
double sampled_component_unit(std::int32_t i);
double sampled_parameter_unit(std::int32_t i);
// The eigenvalues of the half-stored matrix a of order n with each
// element (i, j) times f(i) f(j): a matrix of the summary in the user's
// units.
base::Vec<double> scaled_eigenvalues(const base::Vec<double>& a, std::int32_t n,
                                     const std::function<double(std::int32_t)>& f);
// The n values of v (components, or parameters when parameters) in the
// user's units, as one record of a sample file.
void write_sample(std::ostream& out, const base::Vec<double>& v, std::int32_t n, bool parameters);

}  // namespace sample_aimatrix_ops

}  // namespace tarsil
