// Elements of the coefficient matrix and of its inverse, one at a time, and
// the terms W C^-1 W' of a subject for the residual step of the EM
// algorithm, read from the store that holds them: the sparse store (after a
// sparse inverse, see takahashi.h), the dense store (options.dense_mme),
// or the second row store of the full-rank model of a reduced-rank
// analysis.
#pragma once

#include <cstdint>
#include <functional>

namespace tarsil {

// Element (i, j), in either order, of the working coefficient matrix as the
// store holds it (after an inverse: of C^-1); i, j ordered equation
// numbers. 0 when i or j is 0 or the element is not stored.
void get_lhselm(double& value, std::int32_t i, std::int32_t j);

// Element (i, j) of the data part of the coefficient matrix (sparse.fdia
// and the elements kept in sparse.data_pos / data_val; with dense equations densemme.zhzdia and the strict upper
// triangle of densemme.zhzfull, a negative j giving the data-part
// right-hand side sparse.fdia(i)).
void get_lhs2elm(double& value, std::int32_t i, std::int32_t j);

// Calls f(row, column, value) for every element below the diagonal of the
// data part kept in the sparse store's form (sparse.data_pos / data_val),
// column by column and down each column.
void for_data_elements(const std::function<void(std::int32_t, std::int32_t, double)>& f);

// Element (i, j) of the data part of the full-rank model (px_lnklst.zdia
// and the compressed rows of px_lnklst.zhz, or the strict upper triangle
// of densemme.zhzfull with px_lnklst.dense_mme2); equation numbers of the
// full-rank model.
void get_zhzelm(double& value, std::int32_t i, std::int32_t j);

// Adds W C^-1 W' of the subject held in datavecs / ddvecs to the lower
// triangle (with the diagonal) of wcwnw.wcw: element (j, i), j >= i, grows
// by w_j' C^-1 w_i, w_i the design row of record i. C^-1 is read within the
// factor's pattern from the sparse store after a sparse inverse, or in full
// from the dense store (options.dense_mme).
void wcwnew();

}  // namespace tarsil
