#!/usr/bin/env bash
# Builds the pipeline fuzz targets (and the mapping target, mapping_fuzz.cpp) with clang's
# libFuzzer, AddressSanitizer and UBSan:
#   tests/fuzz/build_pipeline_fuzz.sh [output-dir]        (default build/fuzz)
# pipeline_fuzz takes whole sources; pipeline_template_fuzz takes the '$'-separated pieces of a
# fixed valid system (see pipeline_fuzz.cpp). libstdc++ 12's `std::expected` needs clang 16 or
# later (Debian: clang-16 libclang-rt-16-dev); set CXX_FUZZ to choose the compiler.
# Seed corpora and a run (isl 0.25 leaks parser tokens on some malformed texts, seen as
# frameless isl_malloc_or_die leaks; the targets suppress them, which takes full stacks, too slow
# while fuzzing: fuzz without leak checks, then replay the corpus with them):
#   tests/fuzz/build_pipeline_fuzz.sh && tests/fuzz/make_pipeline_corpus.sh build/fuzz
#   ASAN_OPTIONS=detect_leaks=0 build/fuzz/pipeline_fuzz build/fuzz/pipeline_corpus \
#       -dict=tests/fuzz/kelvo.dict -timeout=10 -rss_limit_mb=2048 -max_total_time=600
#   ASAN_OPTIONS=detect_leaks=0 build/fuzz/pipeline_template_fuzz build/fuzz/template_corpus \
#       -dict=tests/fuzz/kelvo.dict -timeout=10 -rss_limit_mb=2048 -max_total_time=600
#   ASAN_OPTIONS=fast_unwind_on_malloc=0 build/fuzz/pipeline_fuzz build/fuzz/pipeline_corpus/*
#   tests/fuzz/make_mapping_corpus.sh build/fuzz
#   ASAN_OPTIONS=detect_leaks=0 build/fuzz/mapping_fuzz build/fuzz/mapping_corpus \
#       -dict=tests/fuzz/kelvo.dict -timeout=10 -rss_limit_mb=2048 -max_total_time=600
# KELVO_FUZZ_VERBOSE=1 makes a target print each source and its outcome.
# isl itself is not instrumented; its allocations are still tracked by the leak checker.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
out="${1:-$root/build/fuzz}"
mkdir -p "$out"
cxx="${CXX_FUZZ:-}"
if [[ -z "$cxx" ]]; then
    for candidate in clang++-19 clang++-18 clang++-17 clang++-16 clang++; do
        if command -v "$candidate" >/dev/null; then
            cxx="$candidate"
            break
        fi
    done
fi
mapfile -t sources < <(find "$root/src/kelvo" -name '*.cpp' ! -name python_module.cpp | sort)
flags=(-std=c++2b -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
    -I "$root/src")
# clang 16 to 18 implement conditionally trivial special members, which libstdc++ gates
# `std::expected` on, but still announce the older concepts level.
if "$cxx" -std=c++2b -dM -E -x c++ /dev/null | grep -q '__cpp_concepts 201907L'; then
    flags+=(-U__cpp_concepts -D__cpp_concepts=202002L)
fi
# The library once, instrumented, then both targets against it.
objdir="$out/pipeline_objs"
mkdir -p "$objdir"
objects=()
for src in "${sources[@]}"; do
    obj="$objdir/$(echo "${src#"$root"/src/}" | tr / _).o"
    if [[ ! -f "$obj" || "$src" -nt "$obj" ]] || find "$root/src/kelvo" -name '*.hpp' -newer "$obj" | grep -q .; then
        "$cxx" "${flags[@]/-fsanitize=fuzzer,/-fsanitize=fuzzer-no-link,}" -c "$src" -o "$obj" &
        while (($(jobs -r | wc -l) >= 2)); do wait -n || exit 1; done
    fi
    objects+=("$obj")
done
while (($(jobs -r | wc -l) > 0)); do wait -n || exit 1; done
"$cxx" "${flags[@]}" "$root/tests/fuzz/pipeline_fuzz.cpp" "${objects[@]}" -lisl -lgmp \
    -o "$out/pipeline_fuzz"
"$cxx" "${flags[@]}" -DKELVO_FUZZ_TEMPLATE "$root/tests/fuzz/pipeline_fuzz.cpp" "${objects[@]}" \
    -lisl -lgmp -o "$out/pipeline_template_fuzz"
"$cxx" "${flags[@]}" "$root/tests/fuzz/mapping_fuzz.cpp" "${objects[@]}" -lisl -lgmp \
    -o "$out/mapping_fuzz"
echo "built $out/pipeline_fuzz $out/pipeline_template_fuzz $out/mapping_fuzz"
