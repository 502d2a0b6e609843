// The factor provider: the Cholesky factor of the augmented coefficient
// matrix for a parameter vector, reused when the store holds that of the
// point, answered from the memo of evaluated points, or assembled and
// factorised (sparse, re-ordering the equations when the store lacks an
// element, or dense through LAPACK).
//
// A point is identified by its residual covariance components
// (residualvars.varvecres(1..nrparm)) followed by the parameters
// nrparm+1..nparm; likelihoods.current holds the identity of the point
// whose factor the store holds.
#pragma once

#include <cstdint>

#include "base/array.h"

namespace tarsil {

// Forms the residual and random-effect covariance inverses of parvec (with
// their derivative matrices for ider >= 1) and makes the factor of the
// point available. refactor: the factor held was not that of the point (it
// has been made now). found: answered from the memo (ider 0, no penalty);
// logl and m2logl then hold the stored log L and -2 times it, nothing else
// was done. invalid: the covariance matrices or the factorisation failed.
// dosolve: dense equations are also solved (solutions.solns). timing:
// reports the time taken.
void setget_cfactor(base::Vec<double>& parvec, std::int32_t npar, std::int32_t ider, bool& refactor, bool dosolve,
                    bool timing, bool& found, bool& invalid, double& logl, double& m2logl);

// Records parvec as the point whose factor is held (all 0 under the search
// types that use the simplex or Powell's method, search_holds_factor).
void set_current(std::int32_t npar, std::int32_t nrparm, const base::Vec<double>& parvec,
                 const base::Vec<double>& varvecres);

// Whether the evaluations of a search type keep the factor of their last
// point: not the simplex and Powell's method, penalised or not (2, 3, 9,
// 10), whose held point set_current clears. Penalised AI-REML (8) keeps it
// as AI-REML does: the penalty enters log L and its derivatives only, not
// the equations, so the derivative pass of an iterate reuses the factor of
// the point the iterate before took.
[[nodiscard]] bool search_holds_factor(std::int32_t search_type);

// refactor: some component differs from that of the held point by more
// than its rounding (same_to_rounding): the factor is reused only for the
// point it was made for, whose own terms are formed before the check. A
// component that is not a number never matches.
void check_current(bool& refactor, std::int32_t npar, std::int32_t nrparm, const base::Vec<double>& parvec,
                   const base::Vec<double>& varvecres);

// One re-ordering of the equations with new storage for the factor; the
// fourth within one call of setget_cfactor stops the run. The supernode
// partition and the solutions kept at the best point follow the new order.
void rebuild_mmm(std::int32_t& ntry_redo);

// Diagnostic: counts the off-diagonal elements of the factor that are not
// zero, reports them and ends the run normally.
[[noreturn]] void count_true_nnz();

namespace cfactor {

// The dense road after the assembly: factorises the dense coefficient
// matrix by the scheme of densemme.how_factor and, with dosolve, solves for
// solutions.solns from sparse.xrhs. A matrix that is not positive definite
// (a leading minor that is not) makes the point invalid, as the sparse road
// gives up such a point: false, and the store holds no factor. Any other
// LAPACK failure stops the run.
[[nodiscard]] bool factor_dense(bool dosolve);

// A component of a point and that of the held point agree to their
// rounding: equal, or within 4 ulps of the held one (relative, so that a
// component near zero, as a pivot at the boundary, must agree in its own
// digits).
[[nodiscard]] bool same_to_rounding(double a, double held);

}  // namespace cfactor

}  // namespace tarsil
