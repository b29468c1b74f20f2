#!/usr/bin/env bash
# Seed corpora for the pipeline fuzz targets:
#   tests/fuzz/make_pipeline_corpus.sh [output-dir]        (default build/fuzz)
# pipeline_corpus: every Kelvo source of the tests and examples. template_corpus: the one-line
# right-hand sides of their equations, each as the X piece of pipeline_template_fuzz's input, and
# their definitions, each as the extra definition.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
out="${1:-$root/build/fuzz}"
mkdir -p "$out/pipeline_corpus" "$out/template_corpus"
mapfile -t files < <(find "$root/tests/data" "$root/examples" -name '*.kelvo' | sort)
# The examples shared beside the project, where present.
if [[ -d "$root/../shared/examples" ]]; then
    mapfile -t -O "${#files[@]}" files < <(find "$root/../shared/examples" -name '*.kelvo' | sort)
fi
n=0
for f in "${files[@]}"; do
    cp "$f" "$out/pipeline_corpus/seed_$((n++)).kelvo"
done
defaults='N > 0 and M > 1${[i, j] : 0 <= i < N and 0 <= j < M}${[i, j] : 0 <= i < N and 0 <= j < M}$'
n=0
sed -n 's/^ *[A-Za-z_][A-Za-z_0-9]*\(\[[^]]*\]\)\? *= *\(.*\);$/\2/p' "${files[@]}" | sort -u |
    while IFS= read -r rhs; do
        printf '%s%s' "$defaults" "$rhs" >"$out/template_corpus/rhs_$((n++))"
    done
n=0
sed -n 's/^ *\([A-Z][A-Za-z_0-9]* = [^;]*\)$/\1/p' "${files[@]}" | sort -u |
    while IFS= read -r definition; do
        printf '%s%s$%s$%s' "$defaults" 'A[i, j] + L[i, j]' 'reduce(+, [k], A[i, k] * B[k])' \
            "$definition" >"$out/template_corpus/define_$((n++))"
    done
printf '%s' 'N > 0 and M > 1' >"$out/template_corpus/params"
echo "seeds: $(ls "$out/pipeline_corpus" | wc -l) sources, $(ls "$out/template_corpus" | wc -l) pieces"
