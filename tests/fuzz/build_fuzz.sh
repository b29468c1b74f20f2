#!/usr/bin/env bash
# Builds the libFuzzer targets with clang, AddressSanitizer and UBSan through CMake's KELVO_FUZZ
# option (the targets and what they link are declared in CMakeLists.txt):
#   tests/fuzz/build_fuzz.sh [build-dir]        (default build/fuzz)
# gives <build-dir>/parse_fuzz, pipeline_fuzz, pipeline_template_fuzz and mapping_fuzz. libstdc++ 12's
# `std::expected` needs clang 16 or later (Debian: clang-16 libclang-rt-16-dev); CXX_FUZZ
# chooses the compiler.
#
# Seed corpora: tests/fuzz/corpus/<target> (also replayed by the normal build's ctest), or the
# larger ones of make_pipeline_corpus.sh. Runs (isl 0.25 leaks parser tokens on some malformed
# texts; the targets suppress them, which takes full stacks, too slow while fuzzing: fuzz without
# leak checks, then replay the corpus with them):
#   build/fuzz/parse_fuzz build/fuzz/parse_corpus tests/fuzz/corpus/parse_fuzz \
#       -dict=tests/fuzz/kelvo.dict -max_total_time=300
#   tests/fuzz/make_pipeline_corpus.sh build/fuzz
#   ASAN_OPTIONS=detect_leaks=0:quarantine_size_mb=64 build/fuzz/pipeline_fuzz build/fuzz/pipeline_corpus \
#       -dict=tests/fuzz/kelvo.dict -timeout=10 -rss_limit_mb=4096 -max_total_time=600
#   ASAN_OPTIONS=detect_leaks=0:quarantine_size_mb=64 build/fuzz/pipeline_template_fuzz build/fuzz/template_corpus \
#       -dict=tests/fuzz/kelvo.dict -timeout=10 -rss_limit_mb=4096 -max_total_time=600
# (GMP reallocates large numbers in large blocks; with the default 256 MB quarantine and the
# allocator's caches a long run's RSS passes 2 GB although one input needs a few tens of MB.
# libFuzzer's -timeout is wall-clock: on a busy machine replay a slow unit alone before taking
# it for a hang.)
#   ASAN_OPTIONS=fast_unwind_on_malloc=0 build/fuzz/pipeline_fuzz build/fuzz/pipeline_corpus/*
# KELVO_FUZZ_VERBOSE=1 makes a pipeline target print each source and its outcome.
# isl itself is not instrumented; its allocations are still tracked by the leak checker.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
out="${1:-$root/build/fuzz}"
cxx="${CXX_FUZZ:-}"
if [[ -z "$cxx" ]]; then
    for candidate in clang++-19 clang++-18 clang++-17 clang++-16 clang++; do
        if command -v "$candidate" >/dev/null; then
            cxx="$candidate"
            break
        fi
    done
fi
if [[ -z "$cxx" ]]; then
    echo "no clang++ found; set CXX_FUZZ" >&2
    exit 1
fi
cc="${cxx/clang++/clang}"
command -v "$cc" >/dev/null || cc="$cxx"
cmake -S "$root" -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER="$cxx" \
    -DCMAKE_C_COMPILER="$cc" -DKELVO_FUZZ=ON -DKELVO_BUILD_TESTS=OFF >/dev/null
cmake --build "$out" -j "${JOBS:-2}" --target parse_fuzz pipeline_fuzz pipeline_template_fuzz mapping_fuzz
echo "built $out/parse_fuzz $out/pipeline_fuzz $out/pipeline_template_fuzz $out/mapping_fuzz"
