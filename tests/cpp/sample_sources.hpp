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

} // namespace kelvo_test
