#pragma once

// Sources of small systems shared by several tests and the fuzz targets.

#include <string_view>

namespace kelvo_test {

// C = A B for square matrices. Normalization splits the reduction into the statements C__init
// and C__reduce, so mappings can order, tile or reverse the updates of one result.
inline constexpr std::string_view kMatmulSource = R"(affine matmul [N] -> { : N > 0 }
  inputs
    A : {[i, k] : 0 <= i < N and 0 <= k < N};
    B : {[k, j] : 0 <= k < N and 0 <= j < N};
  outputs
    C : {[i, j] : 0 <= i < N and 0 <= j < N};
  let
    C[i, j] = reduce(+, [k], A[i, k] * B[k, j]);
.
)";

// A three-point stencil over T time steps, its borders fixed; the local X holds every step.
inline constexpr std::string_view kJacobi1dSource =
    R"(affine jacobi1d [T, N] -> { : T > 0 and N > 2 }
  inputs
    A0 : {[i] : 0 <= i < N};
  outputs
    A : {[i] : 0 <= i < N};
  locals
    X : {[t, i] : 0 <= t <= T and 0 <= i < N};
  let
    X[t, i] = case {
      {: t = 0} : A0[i];
      {: t > 0 and (i = 0 or i = N - 1)} : X[t - 1, i];
      {: t > 0 and 0 < i < N - 1} : (X[t - 1, i - 1] + X[t - 1, i] + X[t - 1, i + 1]) * 0.5[];
    };
    A[i] = X[T, i];
.
)";

} // namespace kelvo_test
