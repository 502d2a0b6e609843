// Residual covariance inverses: from the parameter vector to the residual
// covariance matrices, their inverses and log determinants per trait
// combination, and their derivative matrices (state block residualvars).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/array.h"

namespace tarsil {

// Rebuilds every residual quantity of residualvars from xvec (nparm
// parameters, residual parameters first): the residual and PEQ covariance
// matrices, the residual parameters on the covariance scale, the inverse
// and log determinant per trait combination (random regression: the
// matrix of every residual step); with iopt >= 1 also the derivative
// matrices and their products. invalid: the parameters give no admissible
// residual covariance matrix (not positive definite, or not of full rank
// for some combination). A residual variance held at zero, or an
// inadmissible residual matrix whose components are all fixed, can never
// give a valid point: the run stops with a message naming it.
void rinverse(base::Vec<double>& xvec, std::int32_t nparm, std::int32_t iopt, bool& invalid);

// The residual covariance matrix of nobs records (mark(iq) records of
// trait iq, numbered trait by trait) into sigres, half-stored (at least
// nobs(nobs+1)/2 elements), from the trait-level matrices sige and sigr
// (order mq >= nq) under residualvars.repeat_resids (and, for "TSELECT",
// residualvars.iitime). residualvars.zigdiag: a one-trait matrix is
// diagonal.
void get_sigres(std::int32_t nobs, std::int32_t nq, std::int32_t mq,
                std::span<const std::int32_t> mark, const base::Mat<double>& sige,
                const base::Mat<double>& sigr, base::Vec<double>& sigres);

// The derivative hh (nq x nq, nq = numbers.nq) of sige (irand <= 0) or
// sigr (irand > 0) spread over the records of a subject or combination
// (nqcomb(iq) records of trait iq) into the leading block of ww (nw x nw,
// cleared as a whole first).
void get_wwrdr(std::int32_t irand, std::int32_t nq, std::int32_t nw,
               std::span<const std::int32_t> nqcomb, const base::Mat<double>& hh,
               base::Mat<double>& ww);

// How an attempt to invert a residual covariance matrix ended.
enum class ResidInverse { ok, rank_deficient, not_positive_definite };

// Inverts the residual covariance matrix R of n records, half-stored in r
// (as get_sigres leaves it), into the leading n x n block of out (leading
// dimension ld, both triangles); logdet := ln det R. diagonal: R is known
// to be diagonal (residualvars.zigdiag). A matrix that is not positive
// definite (a variance of 0 or below, a negative pivot, a value that is not
// a number) is never inverted: the result says so. Pivots must exceed tol;
// below full rank, r holds the generalised inverse of the pivoted part and
// rank the number of pivots; out is then left undefined.
ResidInverse invert_residual(base::Vec<double>& r, std::int32_t n, bool diagonal, double tol,
                             double* out, std::int64_t ld, double& logdet, std::int32_t& rank);

// The order of the per-combination blocks of residualvars (eei, rd, rdr,
// llrd): the combination's number of records when it has at most
// numbers.mobx, else 0 (left to the subject-by-subject route).
std::vector<std::int32_t> stored_combination_orders();

// Allocates what rinverse fills and what is not yet allocated: the
// per-combination inverses, log determinants and flags and the residual
// parameters on the covariance scale; with derivatives also the derivative
// arrays (those per combination not under options.snipit or
// options.carry_tvar); for random regression the matrices of the steps.
void alloc_rinverse_store(bool derivatives);

}  // namespace tarsil
