#!/usr/bin/env bash
# Builds the parser fuzz target with clang's libFuzzer and AddressSanitizer:
#   tests/fuzz/build_parse_fuzz.sh [output-dir]        (default build/fuzz)
# then run it, e.g. on the parser test inputs as seed corpus:
#   mkdir -p build/fuzz/corpus && cp tests/data/parser/*/*.kelvo examples/*.kelvo build/fuzz/corpus/
#   build/fuzz/parse_fuzz build/fuzz/corpus -dict=tests/fuzz/kelvo.dict -max_total_time=300
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
out="${1:-$root/build/fuzz}"
mkdir -p "$out"
sources=(
    "$root"/src/kelvo/syntax/lexer.cpp
    "$root"/src/kelvo/syntax/tree.cpp
    "$root"/src/kelvo/syntax/syntax_kind.cpp
    "$root"/src/kelvo/syntax/parser/parser.cpp
    "$root"/src/kelvo/syntax/grammar/*.cpp
    "$root"/tests/fuzz/parse_fuzz.cpp
)
clang++ -std=c++2b -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
    -I "$root/src" "${sources[@]}" -o "$out/parse_fuzz"
echo "built $out/parse_fuzz"
