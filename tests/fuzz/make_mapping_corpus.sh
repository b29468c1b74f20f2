#!/usr/bin/env bash
# Writes seed inputs for mapping_fuzz: a byte that picks the system, then a mapping text.
#   tests/fuzz/make_mapping_corpus.sh [output-dir]     (default build/fuzz)
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
out="${1:-$root/build/fuzz}/mapping_corpus"
mkdir -p "$out"
n=0
seed() { # system-number text
    printf "\\x$(printf %02x "$1")%s" "$2" >"$out/seed$n"
    n=$((n + 1))
}
seed 0 ""
seed 0 "[N] -> { S[i] -> [i] }"
seed 0 "[N] -> { S[i] -> [-i] }"
seed 0 "[N] -> { S[i] -> [floor(i/4), i] }"
seed 1 "[N] -> { C__init[i, j] -> [0, i, j, 0]; C__reduce[i, j, k] -> [1, i, j, k] }"
seed 1 "[N] -> { C__init[i, j] -> [i, j, 0]; C__reduce[i, j, k] -> [i, k, j + 1] }"
seed 1 "[N] -> { C__init[i, j] -> [i, j]; C__reduce[i, j, k] -> [i, j] }"
seed 2 "[T, N] -> { X[t, i] -> [t, t + i, 0]; A[i] -> [T + 1, i, 1] }"
seed 2 "[T, N] -> { X[t, i] -> [floor(t/2), floor((t + i)/2), t, i]; A[i] -> [T, N, T, i] }"
seed 3 "[N] -> { Z[i] -> [0, i]; Y[i] -> [1, i] }"
seed 3 "{ Z[i] -> [i, 0]; Y[i] -> [i, 1] }"
seed 4 "[N, M] -> { V[i, j] -> [0, i, j]; W__init[i] -> [1, i, 0]; W__reduce[i, j] -> [2, i, j]; U[i, j] -> [3, i, j] }"
seed 4 "[N, M] -> { V[i, j] -> [i, j - i, 0]; W__init[i] -> [i, -M, 1]; W__reduce[i, j] -> [i, M + j, 2]; U[i, j] -> [i, 3M + j, 3] }"
echo "wrote $n seeds to $out"
