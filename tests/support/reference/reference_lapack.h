// The few LAPACK and BLAS routines of the dense reference, declared here so
// that the reference builds from the standard library and LAPACK alone.
#pragma once

#include <cstddef>

extern "C" {
void dgemm_(const char* transa, const char* transb, const int* m, const int* n, const int* k, const double* alpha,
            const double* a, const int* lda, const double* b, const int* ldb, const double* beta, double* c,
            const int* ldc, std::size_t l1, std::size_t l2);
void dpotrf_(const char* uplo, const int* n, double* a, const int* lda, int* info, std::size_t l1);
void dpotri_(const char* uplo, const int* n, double* a, const int* lda, int* info, std::size_t l1);
void dpotrs_(const char* uplo, const int* n, const int* nrhs, const double* a, const int* lda, double* b,
             const int* ldb, int* info, std::size_t l1);
void dsygv_(const int* itype, const char* jobz, const char* uplo, const int* n, double* a, const int* lda, double* b,
            const int* ldb, double* w, double* work, const int* lwork, int* info, std::size_t l1, std::size_t l2);
void dsyev_(const char* jobz, const char* uplo, const int* n, double* a, const int* lda, double* w, double* work,
            const int* lwork, int* info, std::size_t l1, std::size_t l2);
}
