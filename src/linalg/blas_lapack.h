// The one place that declares the BLAS and LAPACK routines the program
// calls. Fortran calling convention: every argument by address, character
// arguments followed by their hidden lengths (passed last, as size_t).
//
// Every call takes one thread of the library, whichever build of OpenBLAS
// is loaded. The library's threaded kernels share a call among their
// threads in ways that change the last bits of its sums with the number of
// threads (a product, a triangular solve and a factorisation alike), and a
// small call gains nothing from them; the program runs its large dense
// work in tiles of its own instead, one call of one thread per tile, the
// same sums at any number of threads. The build with threads of its own is
// held to one thread by the thread control (services/threads.h); the
// OpenMP build takes OpenMP's number of threads outside a parallel region,
// so each routine here is the library's routine called with OpenMP held to
// one thread for the call (inside a parallel region the library takes one
// by itself, and nothing is changed). A program that times the library's
// own threads (a benchmark) defines TARSIL_LIBRARY_THREADS_AS_CALLED before
// including this header and gets the library's routines as they are.
#pragma once

#include <cstddef>

#ifdef TARSIL_LIBRARY_THREADS_AS_CALLED

extern "C" {

// BLAS level 1
double ddot_(const int* n, const double* x, const int* incx, const double* y, const int* incy);
void daxpy_(const int* n, const double* a, const double* x, const int* incx, double* y, const int* incy);
void dcopy_(const int* n, const double* x, const int* incx, double* y, const int* incy);
void dscal_(const int* n, const double* a, double* x, const int* incx);

// BLAS level 2
void dgemv_(const char* trans, const int* m, const int* n, const double* alpha, const double* a, const int* lda,
            const double* x, const int* incx, const double* beta, double* y, const int* incy, std::size_t l1);
void dsymv_(const char* uplo, const int* n, const double* alpha, const double* a, const int* lda, const double* x,
            const int* incx, const double* beta, double* y, const int* incy, std::size_t l1);
void dtrsv_(const char* uplo, const char* trans, const char* diag, const int* n, const double* a, const int* lda,
            double* x, const int* incx, std::size_t l1, std::size_t l2, std::size_t l3);
void dtpsv_(const char* uplo, const char* trans, const char* diag, const int* n, const double* ap, double* x,
            const int* incx, std::size_t l1, std::size_t l2, std::size_t l3);

// BLAS level 3
void dgemm_(const char* transa, const char* transb, const int* m, const int* n, const int* k, const double* alpha,
            const double* a, const int* lda, const double* b, const int* ldb, const double* beta, double* c,
            const int* ldc, std::size_t l1, std::size_t l2);
void dsymm_(const char* side, const char* uplo, const int* m, const int* n, const double* alpha, const double* a,
            const int* lda, const double* b, const int* ldb, const double* beta, double* c, const int* ldc,
            std::size_t l1, std::size_t l2);
void dsyrk_(const char* uplo, const char* trans, const int* n, const int* k, const double* alpha, const double* a,
            const int* lda, const double* beta, double* c, const int* ldc, std::size_t l1, std::size_t l2);
void dtrsm_(const char* side, const char* uplo, const char* transa, const char* diag, const int* m, const int* n,
            const double* alpha, const double* a, const int* lda, double* b, const int* ldb, std::size_t l1,
            std::size_t l2, std::size_t l3, std::size_t l4);
void dtrmm_(const char* side, const char* uplo, const char* transa, const char* diag, const int* m, const int* n,
            const double* alpha, const double* a, const int* lda, double* b, const int* ldb, std::size_t l1,
            std::size_t l2, std::size_t l3, std::size_t l4);

// LAPACK: Cholesky in full storage
void dpotrf_(const char* uplo, const int* n, double* a, const int* lda, int* info, std::size_t l1);
void dpotri_(const char* uplo, const int* n, double* a, const int* lda, int* info, std::size_t l1);
void dpotrs_(const char* uplo, const int* n, const int* nrhs, const double* a, const int* lda, double* b,
             const int* ldb, int* info, std::size_t l1);
void dtrtri_(const char* uplo, const char* diag, const int* n, double* a, const int* lda, int* info, std::size_t l1,
             std::size_t l2);
void dlauum_(const char* uplo, const int* n, double* a, const int* lda, int* info, std::size_t l1);

// LAPACK: Cholesky in packed storage
void dpptrf_(const char* uplo, const int* n, double* ap, int* info, std::size_t l1);
void dpptri_(const char* uplo, const int* n, double* ap, int* info, std::size_t l1);
void dpptrs_(const char* uplo, const int* n, const int* nrhs, const double* ap, double* b, const int* ldb, int* info,
             std::size_t l1);

// LAPACK: Cholesky in rectangular full packed storage
void dpftrf_(const char* transr, const char* uplo, const int* n, double* a, int* info, std::size_t l1, std::size_t l2);
void dpftri_(const char* transr, const char* uplo, const int* n, double* a, int* info, std::size_t l1, std::size_t l2);
void dpftrs_(const char* transr, const char* uplo, const int* n, const int* nrhs, const double* a, double* b,
             const int* ldb, int* info, std::size_t l1, std::size_t l2);
void dtrttf_(const char* transr, const char* uplo, const int* n, const double* a, const int* lda, double* arf,
             int* info, std::size_t l1, std::size_t l2);
void dtfttp_(const char* transr, const char* uplo, const int* n, const double* arf, double* ap, int* info,
             std::size_t l1, std::size_t l2);
void dtfsm_(const char* transr, const char* side, const char* uplo, const char* trans, const char* diag, const int* m,
            const int* n, const double* alpha, const double* a, double* b, const int* ldb, std::size_t l1,
            std::size_t l2, std::size_t l3, std::size_t l4, std::size_t l5);

// LAPACK: symmetric eigenproblems and general inverses (used by tests and
// by the inversion run mode)
void dsyev_(const char* jobz, const char* uplo, const int* n, double* a, const int* lda, double* w, double* work,
            const int* lwork, int* info, std::size_t l1, std::size_t l2);
void dsygv_(const int* itype, const char* jobz, const char* uplo, const int* n, double* a, const int* lda, double* b,
            const int* ldb, double* w, double* work, const int* lwork, int* info, std::size_t l1, std::size_t l2);
void dstebz_(const char* range, const char* order, const int* n, const double* vl, const double* vu, const int* il,
             const int* iu, const double* abstol, const double* d, const double* e, int* m, int* nsplit, double* w,
             int* iblock, int* isplit, double* work, int* iwork, int* info, std::size_t l1, std::size_t l2);
void dgetrf_(const int* m, const int* n, double* a, const int* lda, int* ipiv, int* info);
void dgetri_(const int* n, double* a, const int* lda, const int* ipiv, double* work, const int* lwork, int* info);
void dsytrf_(const char* uplo, const int* n, double* a, const int* lda, int* ipiv, double* work, const int* lwork,
             int* info, std::size_t l1);
void dsytri_(const char* uplo, const int* n, double* a, const int* lda, const int* ipiv, double* work, int* info,
             std::size_t l1);
}

#else

#include <omp.h>

namespace tarsil::library_call {

// OpenMP held to one thread while it lives, outside a parallel region.
class OneThread {
 public:
  OneThread() noexcept {
    if (omp_in_parallel()) return;
    const int most = omp_get_max_threads();
    if (most > 1) {
      saved_ = most;
      omp_set_num_threads(1);
    }
  }
  ~OneThread() {
    if (saved_ > 0) omp_set_num_threads(saved_);
  }
  OneThread(const OneThread&) = delete;
  OneThread& operator=(const OneThread&) = delete;

 private:
  int saved_ = 0;
};

}  // namespace tarsil::library_call

// The library's routine under another name in the program (the symbol
// stays the library's), and the routine of the routine's own name that
// calls it in one thread.
#define TARSIL_LIBRARY_ROUTINE(ret, name, params, args)       \
  extern "C" ret tarsil_library_##name params __asm__(#name); \
  inline ret name params {                                    \
    const ::tarsil::library_call::OneThread one;              \
    return tarsil_library_##name args;                        \
  }

// BLAS level 1
TARSIL_LIBRARY_ROUTINE(double, ddot_,
                       (const int* n, const double* x, const int* incx, const double* y, const int* incy),
                       (n, x, incx, y, incy))
TARSIL_LIBRARY_ROUTINE(void, daxpy_,
                       (const int* n, const double* a, const double* x, const int* incx, double* y, const int* incy),
                       (n, a, x, incx, y, incy))
TARSIL_LIBRARY_ROUTINE(void, dcopy_, (const int* n, const double* x, const int* incx, double* y, const int* incy),
                       (n, x, incx, y, incy))
TARSIL_LIBRARY_ROUTINE(void, dscal_, (const int* n, const double* a, double* x, const int* incx), (n, a, x, incx))

// BLAS level 2
TARSIL_LIBRARY_ROUTINE(void, dgemv_,
                       (const char* trans, const int* m, const int* n, const double* alpha, const double* a,
                        const int* lda, const double* x, const int* incx, const double* beta, double* y,
                        const int* incy, std::size_t l1),
                       (trans, m, n, alpha, a, lda, x, incx, beta, y, incy, l1))
TARSIL_LIBRARY_ROUTINE(void, dsymv_,
                       (const char* uplo, const int* n, const double* alpha, const double* a, const int* lda,
                        const double* x, const int* incx, const double* beta, double* y, const int* incy,
                        std::size_t l1),
                       (uplo, n, alpha, a, lda, x, incx, beta, y, incy, l1))
TARSIL_LIBRARY_ROUTINE(void, dtrsv_,
                       (const char* uplo, const char* trans, const char* diag, const int* n, const double* a,
                        const int* lda, double* x, const int* incx, std::size_t l1, std::size_t l2, std::size_t l3),
                       (uplo, trans, diag, n, a, lda, x, incx, l1, l2, l3))
TARSIL_LIBRARY_ROUTINE(void, dtpsv_,
                       (const char* uplo, const char* trans, const char* diag, const int* n, const double* ap,
                        double* x, const int* incx, std::size_t l1, std::size_t l2, std::size_t l3),
                       (uplo, trans, diag, n, ap, x, incx, l1, l2, l3))

// BLAS level 3

// Columns of C that one call of the library's product takes at most. The
// library packs the columns of B that a call takes (up to thousands) into
// a buffer of the calling thread that it keeps for the rest of the run, so
// a wide product made by each thread of a team left tens of megabytes
// resident per thread; a product of more than twice this many columns is
// taken in pieces of this many. Each element of C is formed as in one call:
// the library blocks the inner dimension by its length alone, and the
// pieces (a multiple of its blocks of columns) leave every column in a
// block of the same kind.
inline constexpr int gemm_columns = 512;

extern "C" void tarsil_library_dgemm_(const char* transa, const char* transb, const int* m, const int* n,
                                      const int* k, const double* alpha, const double* a, const int* lda,
                                      const double* b, const int* ldb, const double* beta, double* c,
                                      const int* ldc, std::size_t l1, std::size_t l2) __asm__("dgemm_");
inline void dgemm_(const char* transa, const char* transb, const int* m, const int* n, const int* k,
                   const double* alpha, const double* a, const int* lda, const double* b, const int* ldb,
                   const double* beta, double* c, const int* ldc, std::size_t l1, std::size_t l2) {
  const ::tarsil::library_call::OneThread one;
  if (*n <= 2 * gemm_columns) {
    tarsil_library_dgemm_(transa, transb, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc, l1, l2);
    return;
  }
  const bool b_transposed = *transb != 'N' && *transb != 'n';
  for (int j0 = 0; j0 < *n; j0 += gemm_columns) {
    const int nj = *n - j0 < gemm_columns ? *n - j0 : gemm_columns;
    const double* bj = b_transposed ? b + j0 : b + static_cast<std::size_t>(j0) * static_cast<std::size_t>(*ldb);
    tarsil_library_dgemm_(transa, transb, m, &nj, k, alpha, a, lda, bj, ldb, beta,
                          c + static_cast<std::size_t>(j0) * static_cast<std::size_t>(*ldc), ldc, l1, l2);
  }
}
TARSIL_LIBRARY_ROUTINE(void, dsymm_,
                       (const char* side, const char* uplo, const int* m, const int* n, const double* alpha,
                        const double* a, const int* lda, const double* b, const int* ldb, const double* beta, double* c,
                        const int* ldc, std::size_t l1, std::size_t l2),
                       (side, uplo, m, n, alpha, a, lda, b, ldb, beta, c, ldc, l1, l2))
TARSIL_LIBRARY_ROUTINE(void, dsyrk_,
                       (const char* uplo, const char* trans, const int* n, const int* k, const double* alpha,
                        const double* a, const int* lda, const double* beta, double* c, const int* ldc, std::size_t l1,
                        std::size_t l2),
                       (uplo, trans, n, k, alpha, a, lda, beta, c, ldc, l1, l2))
TARSIL_LIBRARY_ROUTINE(void, dtrsm_,
                       (const char* side, const char* uplo, const char* transa, const char* diag, const int* m,
                        const int* n, const double* alpha, const double* a, const int* lda, double* b, const int* ldb,
                        std::size_t l1, std::size_t l2, std::size_t l3, std::size_t l4),
                       (side, uplo, transa, diag, m, n, alpha, a, lda, b, ldb, l1, l2, l3, l4))
TARSIL_LIBRARY_ROUTINE(void, dtrmm_,
                       (const char* side, const char* uplo, const char* transa, const char* diag, const int* m,
                        const int* n, const double* alpha, const double* a, const int* lda, double* b, const int* ldb,
                        std::size_t l1, std::size_t l2, std::size_t l3, std::size_t l4),
                       (side, uplo, transa, diag, m, n, alpha, a, lda, b, ldb, l1, l2, l3, l4))

// LAPACK: Cholesky in full storage
TARSIL_LIBRARY_ROUTINE(void, dpotrf_,
                       (const char* uplo, const int* n, double* a, const int* lda, int* info, std::size_t l1),
                       (uplo, n, a, lda, info, l1))
TARSIL_LIBRARY_ROUTINE(void, dpotri_,
                       (const char* uplo, const int* n, double* a, const int* lda, int* info, std::size_t l1),
                       (uplo, n, a, lda, info, l1))
TARSIL_LIBRARY_ROUTINE(void, dpotrs_,
                       (const char* uplo, const int* n, const int* nrhs, const double* a, const int* lda, double* b,
                        const int* ldb, int* info, std::size_t l1),
                       (uplo, n, nrhs, a, lda, b, ldb, info, l1))
TARSIL_LIBRARY_ROUTINE(void, dtrtri_,
                       (const char* uplo, const char* diag, const int* n, double* a, const int* lda, int* info,
                        std::size_t l1, std::size_t l2),
                       (uplo, diag, n, a, lda, info, l1, l2))
TARSIL_LIBRARY_ROUTINE(void, dlauum_,
                       (const char* uplo, const int* n, double* a, const int* lda, int* info, std::size_t l1),
                       (uplo, n, a, lda, info, l1))

// LAPACK: Cholesky in packed storage
TARSIL_LIBRARY_ROUTINE(void, dpptrf_, (const char* uplo, const int* n, double* ap, int* info, std::size_t l1),
                       (uplo, n, ap, info, l1))
TARSIL_LIBRARY_ROUTINE(void, dpptri_, (const char* uplo, const int* n, double* ap, int* info, std::size_t l1),
                       (uplo, n, ap, info, l1))
TARSIL_LIBRARY_ROUTINE(void, dpptrs_,
                       (const char* uplo, const int* n, const int* nrhs, const double* ap, double* b, const int* ldb,
                        int* info, std::size_t l1),
                       (uplo, n, nrhs, ap, b, ldb, info, l1))

// LAPACK: Cholesky in rectangular full packed storage
TARSIL_LIBRARY_ROUTINE(void, dpftrf_,
                       (const char* transr, const char* uplo, const int* n, double* a, int* info, std::size_t l1,
                        std::size_t l2),
                       (transr, uplo, n, a, info, l1, l2))
TARSIL_LIBRARY_ROUTINE(void, dpftri_,
                       (const char* transr, const char* uplo, const int* n, double* a, int* info, std::size_t l1,
                        std::size_t l2),
                       (transr, uplo, n, a, info, l1, l2))
TARSIL_LIBRARY_ROUTINE(void, dpftrs_,
                       (const char* transr, const char* uplo, const int* n, const int* nrhs, const double* a, double* b,
                        const int* ldb, int* info, std::size_t l1, std::size_t l2),
                       (transr, uplo, n, nrhs, a, b, ldb, info, l1, l2))
TARSIL_LIBRARY_ROUTINE(void, dtrttf_,
                       (const char* transr, const char* uplo, const int* n, const double* a, const int* lda,
                        double* arf, int* info, std::size_t l1, std::size_t l2),
                       (transr, uplo, n, a, lda, arf, info, l1, l2))
TARSIL_LIBRARY_ROUTINE(void, dtfttp_,
                       (const char* transr, const char* uplo, const int* n, const double* arf, double* ap, int* info,
                        std::size_t l1, std::size_t l2),
                       (transr, uplo, n, arf, ap, info, l1, l2))
TARSIL_LIBRARY_ROUTINE(void, dtfsm_,
                       (const char* transr, const char* side, const char* uplo, const char* trans, const char* diag,
                        const int* m, const int* n, const double* alpha, const double* a, double* b, const int* ldb,
                        std::size_t l1, std::size_t l2, std::size_t l3, std::size_t l4, std::size_t l5),
                       (transr, side, uplo, trans, diag, m, n, alpha, a, b, ldb, l1, l2, l3, l4, l5))

// LAPACK: symmetric eigenproblems and general inverses (used by tests and
// by the inversion run mode)
TARSIL_LIBRARY_ROUTINE(void, dsyev_,
                       (const char* jobz, const char* uplo, const int* n, double* a, const int* lda, double* w,
                        double* work, const int* lwork, int* info, std::size_t l1, std::size_t l2),
                       (jobz, uplo, n, a, lda, w, work, lwork, info, l1, l2))
TARSIL_LIBRARY_ROUTINE(void, dsygv_,
                       (const int* itype, const char* jobz, const char* uplo, const int* n, double* a, const int* lda,
                        double* b, const int* ldb, double* w, double* work, const int* lwork, int* info, std::size_t l1,
                        std::size_t l2),
                       (itype, jobz, uplo, n, a, lda, b, ldb, w, work, lwork, info, l1, l2))
TARSIL_LIBRARY_ROUTINE(void, dstebz_,
                       (const char* range, const char* order, const int* n, const double* vl, const double* vu,
                        const int* il, const int* iu, const double* abstol, const double* d, const double* e, int* m,
                        int* nsplit, double* w, int* iblock, int* isplit, double* work, int* iwork, int* info,
                        std::size_t l1, std::size_t l2),
                       (range, order, n, vl, vu, il, iu, abstol, d, e, m, nsplit, w, iblock, isplit, work, iwork, info,
                        l1, l2))
TARSIL_LIBRARY_ROUTINE(void, dgetrf_, (const int* m, const int* n, double* a, const int* lda, int* ipiv, int* info),
                       (m, n, a, lda, ipiv, info))
TARSIL_LIBRARY_ROUTINE(void, dgetri_,
                       (const int* n, double* a, const int* lda, const int* ipiv, double* work, const int* lwork,
                        int* info),
                       (n, a, lda, ipiv, work, lwork, info))
TARSIL_LIBRARY_ROUTINE(void, dsytrf_,
                       (const char* uplo, const int* n, double* a, const int* lda, int* ipiv, double* work,
                        const int* lwork, int* info, std::size_t l1),
                       (uplo, n, a, lda, ipiv, work, lwork, info, l1))
TARSIL_LIBRARY_ROUTINE(void, dsytri_,
                       (const char* uplo, const int* n, double* a, const int* lda, const int* ipiv, double* work,
                        int* info, std::size_t l1),
                       (uplo, n, a, lda, ipiv, work, info, l1))

#undef TARSIL_LIBRARY_ROUTINE

#endif
