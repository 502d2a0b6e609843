// A symmetric matrix held by the lower triangle of its tiles, and its
// Cholesky factorisation, solve and inverse in place by the program's
// threads.
//
// Layout: the matrix of order n is cut into tiles of tile_order(n) rows
// and columns; tile column J (0-based) holds columns J*b .. min(n, (J+1)*b)
// - 1 from row J*b to row n - 1, column by column, its leading dimension
// its height n - J*b. The tile columns follow one another. Every tile is
// then a plain column-major block, so each kernel is one single-threaded
// library call on it (as in dense_blocks.h), and the store holds the
// lower triangle and the b^2/2 elements above the diagonal of each
// diagonal tile: n(n + b)/2 reals at most, against n^2 for full storage.
// The tiles and the order of every sum depend only on n: the factor, the
// solution and the inverse are the same to the last bit at any number of
// threads.
#pragma once

#include <cstdint>

namespace tarsil::tile_triangle {

// The tile order of a matrix of order n: larger tiles for very large
// matrices keep the number of tiles moderate.
inline std::int64_t tile_order(std::int64_t n) { return n <= 16384 ? 256 : 512; }

// Reals the layout holds for order n.
std::int64_t size(std::int64_t n);

// 0-based position of element (i, j), i >= j (0-based), of the layout of
// order n.
inline std::int64_t position(std::int64_t i, std::int64_t j, std::int64_t n) {
  const std::int64_t b = tile_order(n), t = j / b;
  // Tile columns 0 .. t-1 hold b columns each, of heights n, n - b, ...
  const std::int64_t before = b * (t * n - b * t * (t - 1) / 2);
  return before + (j - t * b) * (n - t * b) + (i - t * b);
}

// C += the sum of v v' over k vectors v of length n: c the layout of order
// n, the vectors the columns of a (n x k, column by column, leading
// dimension lda) or, with rows, its rows (a then k x n). The tiles of C
// by a team of the program's threads (one call where C is one tile).
void rank_update(std::int64_t n, double* c, int k, const double* a, std::int64_t lda, bool rows = false);

// The Cholesky factor L of the matrix in c, in place (its lower triangle);
// returns LAPACK's code of dpotrf (i > 0: the leading minor of order i is
// not positive definite, nothing after it computed).
int factor(std::int64_t n, double* c);

// L L' x = b for the factor in l: x holds b on entry, the solution on
// return (one thread; the work is that of reading the factor twice).
void solve(std::int64_t n, const double* l, double* x);

// B := B L^-T for the factor L in l: b holds m rows of n (column by column,
// leading dimension ldb). The rows in pieces of a fixed number by the
// program's threads, each piece solved alone.
void right_solve(std::int64_t n, const double* l, std::int64_t m, double* b, std::int64_t ldb);

// (L L')^-1 in place of the factor L in l (its lower triangle); returns
// LAPACK's code of dpotri (i > 0: a zero pivot, the inverse not formed).
int invert(std::int64_t n, double* l);

}  // namespace tarsil::tile_triangle
