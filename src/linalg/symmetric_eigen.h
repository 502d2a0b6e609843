// The eigen decomposition of a small dense symmetric matrix, and the solve
// of a x = g over its eigenvectors, for the Newton steps of the
// estimation's boundary roads (orders of tens, matrices held by columns).
#pragma once

#include <vector>

namespace tarsil::linalg {

// The eigenvalues (ascending, in w) and the eigenvectors (by columns, over
// a) of the symmetric matrix a of order n, held by columns (its upper
// triangle is read); false where LAPACK fails.
bool symmetric_eigen(std::vector<double>& a, int n, std::vector<double>& w);
// The same for a matrix held by columns at a (n x n, leading dimension n).
bool symmetric_eigen(double* a, int n, std::vector<double>& w);

// The solve of a x = g (order n, a by columns) over the eigenvectors whose
// eigenvalues stand above 1e-10 of the largest; the others are left out.
// definite (where given): whether every eigenvalue does. All zeros where
// the decomposition fails.
std::vector<double> solve_over_eigenvectors(std::vector<double> a, const std::vector<double>& g, int n,
                                            bool* definite = nullptr);

// The same solve of the matrix scaled to a unit diagonal (D a D, D the
// inverse roots of a's positive diagonal elements, 1 where an element is
// not positive), its solution scaled back (x = D y, D a D y = D g): the
// solve of a chart whose parameters stand on scales far apart, where the
// eigenvalues of a itself spread beyond the cut of 1e-10 by the scales
// alone and a direction that mixes them would be left out. definite:
// that of the scaled matrix.
std::vector<double> solve_equilibrated_over_eigenvectors(const std::vector<double>& a, const std::vector<double>& g, int n,
                                                         bool* definite = nullptr);

}  // namespace tarsil::linalg
