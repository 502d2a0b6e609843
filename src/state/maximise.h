// State block maximise: choice of the maximiser, its iteration limits and convergence criteria.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/array.h"

namespace tarsil {

// The maximiser of one phase of an estimation. The estimation driver gives
// each phase its own and passes it down to what the phase calls (the
// parameterisation, the rounds, the iterate lines); the run options keep
// the maximiser the user chose.
enum class Maximiser : std::int8_t {
  derivative_free,  // Powell's search or the simplex method: log L alone
  aireml,           // average-information REML
  em,               // EM rounds
  pxem,             // EM rounds with the parameter-expanded step
};

// EM rounds, with or without the expansion.
constexpr bool em_rounds(Maximiser m) { return m == Maximiser::em || m == Maximiser::pxem; }

// AI-REML's built-in criterion on the change in log likelihood (the run
// options' default of aiconv_like).
inline constexpr double builtin_aiconv_like = 5e-4;

struct MaximiseBlock {
  // Maximiser: 0 log likelihood only, 1 AI-REML, 2 simplex, 3 Powell,
  // 4 Powell (new form), 5 EM or PX-EM, 6 PX-EM rounds then AI-REML,
  // 8 to 10 penalised searches.
  std::int32_t search_type = 0;
  // The search type the run options and the model chose before penalised
  // estimation took type 8: the road of its unpenalised estimation.
  std::int32_t unpenalised_type = 6;
  std::int32_t pxem_its = 0;     // largest number of (PX-)EM rounds
  std::int32_t aireml_its = 0;   // largest number of AI-REML iterates; 0: the driver chooses
  // The road of --bad (5 PX-EM rounds, then AI-REML at twice the limit of
  // iterates) was asked for, and no later maximiser option replaced it;
  // bad_doublings counts the --bad options that met no limit to double
  // (aireml_its 0), which the option fix-ups carry out on the built-in
  // limit once the number of parameters is known.
  bool bad_start = false;
  std::int32_t bad_doublings = 0;
  std::int32_t simplx_its = 0;   // largest number of simplex iterates
  std::int32_t powell_its = 0;   // largest number of Powell iterates
  std::int32_t ncycle = 0;       // number of cycles of the maximisation
  std::int32_t modify_chol = 0;  // method to modify a non-positive-definite AI matrix
  double aiconv_like = 0;        // AI-REML criterion on the change in log likelihood
  double aiconv_norm = 0;        // AI-REML criterion on the norm of the gradient
  double emconv_like = 0;        // EM criterion on the change in log likelihood
  // While AI-REML checks the end of another maximiser's road (at the
  // finer of its criterion and the road's, em/maximum_check.h): AI-REML's
  // own criterion on the change in log L, which judges the cost of the
  // pivots held at the lowest limit for small pivots as the end of the
  // AI-REML road judges it; 0 outside such a check (aiconv_like judges).
  double aiconv_of_run = 0;
  bool aim_factor = false;       // the AI matrix is modified with the factor ff_aimfact
  double ff_aimfact = 0;         // factor used to modify the AI matrix
  double simplx_conv = 0;        // simplex convergence criterion
  double simplx_step = 0;        // simplex initial step
  double powell_scale = 0;       // Powell initial scale
  double powell_fdiff = 0;       // Powell finite-difference step
  double powell_conv = 0;        // Powell convergence criterion

  // ---- State of the estimation
  // The maximiser of the last phase that ran (the road's first before any
  // did): the end of the estimation and the note of an unconverged end
  // read it.
  Maximiser last_phase = Maximiser::aireml;
  bool converged = false;        // the last phase met its convergence test
  bool fakeconv = false;         // AI-REML converged with small steps only
  // The last AI-REML phase ended where pivots held at the limit decide the
  // maximum (converged set for the driver that settles the boundary, not by
  // the stopping rule)
  bool boundary_exit = false;
  // That phase handed its point over where variances of a diagonal matrix
  // beside a factor of reduced rank crept towards zero on the log scale
  // (ai_reml_internal::creeps_to_zero): their parameters (empty where none
  // did). The steps on the factors' columns, whose variances are bounded at
  // zero on their natural scale, take the point on.
  std::vector<std::int32_t> creeping;
  // That phase handed its point over where the smallest pivot of a factor
  // crept towards zero on the log scale in the layout of the active-set
  // steps: those matrices (empty where none did). The active-set steps
  // take the point on, wherever its pivots stand.
  std::vector<std::int32_t> pivots_creeping;
  // AI-REML moves canonical eigenvalues that stand at one value as one
  // (the penalty on their order statistics has a kink where they meet).
  bool tie_caneigs = false;
  // How the last AI-REML or EM phase ended when it did not converge (the
  // criterion not met and why the phase stopped), for the note of an
  // unconverged end; empty after a phase that converged.
  std::string unconv_reason;
  // The estimation ended without meeting a convergence criterion in its
  // last phase: the run writes its results and the normal end exits with
  // unconverged_status instead of 0.
  bool unconverged = false;
  // The parameters the estimation took as free, which the results count as
  // the parameters estimated: estimates.nparm from the start of an
  // estimation, then those of each AI-REML iterate (after its holds at the
  // pivot limit and its ties) and of the check of the average information
  // at the final point; 0 without an estimation.
  std::int32_t nfree = 0;
  std::int32_t icycle = 0;       // current cycle of the maximisation
  // The last three iterates, row 3 the most recent: change in log L,
  // relative change of the parameters, gradient norm, slope of the step.
  base::Mat<double> cchanges{3, 4, "cchanges"};
};

inline MaximiseBlock maximise;

}  // namespace tarsil
