// The equations of random-regression analyses from the data.
#pragma once

#include <cstdint>

#include "base/array.h"

namespace tarsil {

// The data pass of the random-regression analysis types, with the
// arguments and the re-ordering request of mmm_data_muv.
void mmm_data_rreg(std::int32_t iparm, bool& redo_adj);

// The residual inverse of subject isubj's records (ddvecs.zig, llzig;
// residualvars.zigdiag; with iparm 0 ln|R| added to residualvars.detres(1)),
// built when lsetup holds. iparm > 0: also the derivative for residual
// parameter iparm: with kparm != 0 dR itself in ddvecs.rdrr; otherwise
// R^-1 dR there and, with jparm != 0, -R^-1 dR R^-1 in place of R^-1 (and,
// while residualvars.accum_trres1 holds, tr(R^-1 dR) added to
// residualvars.trres1(iparm, 1)), or, with jparm 0, that trace added.
// status: 1 when nothing of R depends on the parameter (or R is not
// positive definite at these parameters, ddvecs.rinv_invalid then set).
void get_rinv_rreg(std::int32_t isubj, std::int32_t iparm, std::int32_t jparm, bool lsetup, std::int32_t kparm,
                   std::int32_t& status);
// Element of the residual covariance matrix of two records of traits i and
// j at levels a and b of the residual's control variable.
double mevar(std::int32_t i, std::int32_t j, std::int32_t a, std::int32_t b);
// The coefficient vectors of the current subject's records (ddvecs.dd,
// lldd, l1dd); principal: the reduced-rank form, in which every component
// is present (lldd) where a basis function is, also at a loading of 0.
void get_dvec_rreg(bool principal);
// The residual-weighted row of record iobs (trait iq): row p of Z'W over
// positions 0..lim1+maxnr, Z = ddvecs.zig, with its non-zero mask. In the
// pattern pass (sparse.llqhq_only) every term enters with its magnitude and
// a coefficient present at 0 as 1, so that the mask holds every place a
// build can fill.
void get_row_rreg(std::int32_t iobs, std::int32_t iq, base::Vec<double>& row, base::Vec<bool>& lrow);
// The occupied positions of record p's row (the mask get_row_rreg would
// give, from the position tables alone: a position counts as soon as an
// entry is placed there). one_record with one trait: record p alone;
// otherwise the records i with ddvecs.llzig(i, p).
void get_lrow_rreg(bool one_record, std::int32_t p, base::Vec<bool>& lrow);
// The structural pattern of the current subject's design vectors in
// ddvecs.lldd (flagged basis values; in reduced-rank form some flagged
// value with a non-zero loading), without forming coefficients; dd and
// l1dd are left alone.
void get_lldd_rreg(bool principal);
// Design positions of random term irand of trait iq in the design vectors.
std::int32_t rr_block_size(std::int32_t irand, std::int32_t iq);
// Factor of the group mates' social coefficients in a group of nn members
// (the individual included) for trait iq.
double get_dilution(std::int32_t nn, std::int32_t iq);

}  // namespace tarsil
