#include "speech/BlasLibrary.h"

#include "common/BuildConfig.h"
#include "common/LazyLibrary.h"

#include <cblas.h>

namespace nuvra {

namespace {

LazyLibrary &blas()
{
    static LazyLibrary library{QByteArray(build::openblasFile)};
    return library;
}

} // namespace

} // namespace nuvra

// clang-format off
NUVRA_FORWARD(nuvra::blas(), void, cblas_sgemm, (OPENBLAS_CONST enum CBLAS_ORDER order, OPENBLAS_CONST enum CBLAS_TRANSPOSE transA, OPENBLAS_CONST enum CBLAS_TRANSPOSE transB, OPENBLAS_CONST blasint m, OPENBLAS_CONST blasint n, OPENBLAS_CONST blasint k, OPENBLAS_CONST float alpha, OPENBLAS_CONST float *a, OPENBLAS_CONST blasint lda, OPENBLAS_CONST float *b, OPENBLAS_CONST blasint ldb, OPENBLAS_CONST float beta, float *c, OPENBLAS_CONST blasint ldc), (order, transA, transB, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc))
NUVRA_FORWARD(nuvra::blas(), void, cblas_sgemv, (OPENBLAS_CONST enum CBLAS_ORDER order, OPENBLAS_CONST enum CBLAS_TRANSPOSE trans, OPENBLAS_CONST blasint m, OPENBLAS_CONST blasint n, OPENBLAS_CONST float alpha, OPENBLAS_CONST float *a, OPENBLAS_CONST blasint lda, OPENBLAS_CONST float *x, OPENBLAS_CONST blasint incx, OPENBLAS_CONST float beta, float *y, OPENBLAS_CONST blasint incy), (order, trans, m, n, alpha, a, lda, x, incx, beta, y, incy))
NUVRA_FORWARD(nuvra::blas(), void, openblas_set_num_threads, (int threads), (threads))
// clang-format on
