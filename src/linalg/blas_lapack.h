// The one place that declares the BLAS and LAPACK routines the program
// calls. Fortran calling convention: every argument by address, character
// arguments followed by their hidden lengths (passed last, as size_t).
#pragma once

#include <cstddef>

extern "C" {

// BLAS level 1
double ddot_(const int* n, const double* x, const int* incx, const double* y, const int* incy);
void daxpy_(const int* n, const double* a, const double* x, const int* incx, double* y,
            const int* incy);
void dcopy_(const int* n, const double* x, const int* incx, double* y, const int* incy);
void dscal_(const int* n, const double* a, double* x, const int* incx);

// BLAS level 2
void dgemv_(const char* trans, const int* m, const int* n, const double* alpha, const double* a,
            const int* lda, const double* x, const int* incx, const double* beta, double* y,
            const int* incy, std::size_t);
void dsymv_(const char* uplo, const int* n, const double* alpha, const double* a, const int* lda,
            const double* x, const int* incx, const double* beta, double* y, const int* incy,
            std::size_t);
void dtrsv_(const char* uplo, const char* trans, const char* diag, const int* n, const double* a,
            const int* lda, double* x, const int* incx, std::size_t, std::size_t, std::size_t);
void dtpsv_(const char* uplo, const char* trans, const char* diag, const int* n, const double* ap,
            double* x, const int* incx, std::size_t, std::size_t, std::size_t);

// BLAS level 3
void dgemm_(const char* transa, const char* transb, const int* m, const int* n, const int* k,
            const double* alpha, const double* a, const int* lda, const double* b, const int* ldb,
            const double* beta, double* c, const int* ldc, std::size_t, std::size_t);
void dsymm_(const char* side, const char* uplo, const int* m, const int* n, const double* alpha,
            const double* a, const int* lda, const double* b, const int* ldb, const double* beta,
            double* c, const int* ldc, std::size_t, std::size_t);
void dsyrk_(const char* uplo, const char* trans, const int* n, const int* k, const double* alpha,
            const double* a, const int* lda, const double* beta, double* c, const int* ldc,
            std::size_t, std::size_t);
void dtrsm_(const char* side, const char* uplo, const char* transa, const char* diag, const int* m,
            const int* n, const double* alpha, const double* a, const int* lda, double* b,
            const int* ldb, std::size_t, std::size_t, std::size_t, std::size_t);
void dtrmm_(const char* side, const char* uplo, const char* transa, const char* diag, const int* m,
            const int* n, const double* alpha, const double* a, const int* lda, double* b,
            const int* ldb, std::size_t, std::size_t, std::size_t, std::size_t);

// LAPACK: Cholesky in full storage
void dpotrf_(const char* uplo, const int* n, double* a, const int* lda, int* info, std::size_t);
void dpotri_(const char* uplo, const int* n, double* a, const int* lda, int* info, std::size_t);
void dpotrs_(const char* uplo, const int* n, const int* nrhs, const double* a, const int* lda,
             double* b, const int* ldb, int* info, std::size_t);
void dtrtri_(const char* uplo, const char* diag, const int* n, double* a, const int* lda, int* info,
             std::size_t, std::size_t);
void dlauum_(const char* uplo, const int* n, double* a, const int* lda, int* info, std::size_t);

// LAPACK: Cholesky in packed storage
void dpptrf_(const char* uplo, const int* n, double* ap, int* info, std::size_t);
void dpptri_(const char* uplo, const int* n, double* ap, int* info, std::size_t);
void dpptrs_(const char* uplo, const int* n, const int* nrhs, const double* ap, double* b,
             const int* ldb, int* info, std::size_t);

// LAPACK: Cholesky in rectangular full packed storage
void dpftrf_(const char* transr, const char* uplo, const int* n, double* a, int* info, std::size_t,
             std::size_t);
void dpftri_(const char* transr, const char* uplo, const int* n, double* a, int* info, std::size_t,
             std::size_t);
void dpftrs_(const char* transr, const char* uplo, const int* n, const int* nrhs, const double* a,
             double* b, const int* ldb, int* info, std::size_t, std::size_t);
void dtrttf_(const char* transr, const char* uplo, const int* n, const double* a, const int* lda,
             double* arf, int* info, std::size_t, std::size_t);
void dtfttp_(const char* transr, const char* uplo, const int* n, const double* arf, double* ap,
             int* info, std::size_t, std::size_t);
void dtfsm_(const char* transr, const char* side, const char* uplo, const char* trans,
            const char* diag, const int* m, const int* n, const double* alpha, const double* a,
            double* b, const int* ldb, std::size_t, std::size_t, std::size_t, std::size_t,
            std::size_t);

// LAPACK: symmetric eigenproblems and general inverses (used by tests and
// by the inversion run mode)
void dsyev_(const char* jobz, const char* uplo, const int* n, double* a, const int* lda, double* w,
            double* work, const int* lwork, int* info, std::size_t, std::size_t);
void dsygv_(const int* itype, const char* jobz, const char* uplo, const int* n, double* a,
            const int* lda, double* b, const int* ldb, double* w, double* work, const int* lwork,
            int* info, std::size_t, std::size_t);
void dgetrf_(const int* m, const int* n, double* a, const int* lda, int* ipiv, int* info);
void dgetri_(const int* n, double* a, const int* lda, const int* ipiv, double* work,
             const int* lwork, int* info);
void dsytrf_(const char* uplo, const int* n, double* a, const int* lda, int* ipiv, double* work,
             const int* lwork, int* info, std::size_t);
void dsytri_(const char* uplo, const int* n, double* a, const int* lda, const int* ipiv,
             double* work, int* info, std::size_t);
}
