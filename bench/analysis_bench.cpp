// How long the compiles take that once ran for minutes, and how long the operation budget lets
// a runaway polyhedral computation go on before it stops it.
//
//   build/release/analysis_bench [repetitions=3]
//
// 1. The reduction over a union of modulo constraints whose boundedness check took the convex
//    hull of the body's domain: the whole pipeline, under the default budget.
// 2. The matmul example, for scale.
// 3. That convex hull itself (of the same kind of union, with one more dimension), under the
//    default budget: the time until the budget stops it.
// Each figure is the best of the repetitions, in thread CPU time.

#include "kelvo/isl/ctx.hpp"
#include "kelvo/isl/set.hpp"
#include "kelvo/module/pipeline.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <time.h>

namespace {

double thread_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

template <typename Work>
double best_of(int repetitions, Work&& work) {
    double best = 1e30;
    for (int r = 0; r < repetitions; ++r) {
        const double start = thread_seconds();
        work();
        best = std::min(best, thread_seconds() - start);
    }
    return best;
}

const std::string kModuloReduction =
    "affine m [N] -> { : N > 0 }\n  inputs X : {[i, j] : 0 <= i < N and 0 <= j < N};\n"
    "  outputs S : {[k] : 0 <= k < N};\n"
    "  let S[k] = reduce(+, [i, j], {: 0 <= i < N and 0 <= j < N and (i mod 2 = 0 or j mod 3 = 0 "
    "or (i + j) mod 5 = 0 or (i - j) mod 7 = 0)} : X[i, j]);\n.";

const std::string kMatmul = "affine matmul [N] -> { : N > 0 }\n"
                            "  inputs\n    A : {[i, k] : 0 <= i < N and 0 <= k < N};\n"
                            "    B : {[k, j] : 0 <= k < N and 0 <= j < N};\n"
                            "  outputs\n    C : {[i, j] : 0 <= i < N and 0 <= j < N};\n"
                            "  let\n    C[i, j] = reduce(+, [k], A[i, k] * B[k, j]);\n.";

const char* kHullSet = "[N] -> { [k, i, j] : 0 <= k < N and 0 <= i < N and 0 <= j < N and "
                       "(i mod 2 = 0 or j mod 3 = 0 or (i + j) mod 5 = 0 or (i - j) mod 7 = 0) }";

bool compile(const std::string& source) {
    kelvo_module::CompileOptions options;
    options.max_operations = kelvo_module::default_max_operations;
    return kelvo_module::parse_and_lower_located(source, options).has_value();
}

} // namespace

int main(int argc, char** argv) {
    const int repetitions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;

    bool ok = true;
    const double modulo = best_of(repetitions, [&] { ok = compile(kModuloReduction) && ok; });
    std::printf("modulo reduction compile   %9.3f ms%s\n", modulo * 1e3, ok ? "" : "  (FAILED)");
    ok = true;
    const double matmul = best_of(repetitions, [&] { ok = compile(kMatmul) && ok; });
    std::printf("matmul compile             %9.3f ms%s\n", matmul * 1e3, ok ? "" : "  (FAILED)");

    bool stopped = true;
    const double hull = best_of(repetitions, [&] {
        isl::Context context = isl::Context::new_();
        context.set_max_operations(kelvo_module::default_max_operations);
        auto set = isl::Set::read_from_str(context, kHullSet);
        stopped = set && !std::move(*set).convex_hull() && context.budget_exhausted() && stopped;
    });
    std::printf("convex hull until budget   %9.3f ms%s (budget %lu operations)\n", hull * 1e3,
                stopped ? "" : "  (NOT STOPPED)", kelvo_module::default_max_operations);
    return 0;
}
