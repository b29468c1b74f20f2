// Lexing and parsing throughput on generated sources of about 10 MB (many small systems; one
// system of many short equations), and the memory the finished tree holds relative to the
// source size.
//
//   build/release/syntax_parse [megabytes] [systems|equations]
//
// The peak memory growth is meaningful for the first workload run (pass one name to see it for
// the other).

#include "kelvo/syntax/lexer.hpp"
#include "kelvo/syntax/parser/parser.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <sys/resource.h>

namespace {

// One system per repetition, with declarations, captured domains and nested expressions.
std::string make_system(std::size_t n) {
    std::string id = std::to_string(n);
    return "// Three-point averaging, copy " + id +
           ".\n"
           "affine jacobi" +
           id +
           " [T, N] -> { : T > 0 and N > 2 }\n"
           "  inputs\n"
           "    A0 : {[i] : 0 <= i < N};\n"
           "  outputs\n"
           "    A : {[i] : 0 <= i < N};\n"
           "  locals\n"
           "    X : {[t, i] : 0 <= t <= T and 0 <= i < N};\n"
           "  let\n"
           "    X[t, i] = case {\n"
           "      {: t = 0} : A0[i];\n"
           "      {: t > 0 and (i = 0 or i = N - 1)} : X[t - 1, i];\n"
           "      {: t > 0 and 0 < i < N - 1} : (X[t - 1, i - 1] + X[t - 1, i] + "
           "X[t - 1, i + 1]) * 0.33333[];\n"
           "    };\n"
           "    A[i] = X[T, i];\n"
           ".\n"
           "affine matmul" +
           id +
           " [N] -> { : N > 0 }\n"
           "  inputs\n"
           "    A : {[i, k] : 0 <= i < N and 0 <= k < N};\n"
           "    B : {[k, j] : 0 <= k < N and 0 <= j < N};\n"
           "  outputs\n"
           "    C : {[i, j] : 0 <= i < N and 0 <= j < N};\n"
           "  let\n"
           "    C[i, j] = reduce(+, [k], A[i, k] * B[k, j]);\n"
           ".\n";
}

long peak_rss_kb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// One system with many short equations: the densest realistic shape for the tree.
std::string make_equations(std::size_t bytes) {
    std::string decls = "affine stencil [N] -> { : N > 2 }\n  inputs\n    X : {[i] : 0 <= i < N};\n"
                        "  outputs\n";
    std::string eqs = "  let\n";
    for (std::size_t k = 0; decls.size() + eqs.size() < bytes; ++k) {
        std::string y = std::to_string(k);
        decls.append("    Y").append(y).append(" : {[i] : 1 <= i < N - 1};\n");
        eqs.append("    Y").append(y).append("[i] = X[i - 1] + X[i] + X[i + 1];\n");
    }
    return decls + eqs + ".\n";
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void run(const char* name, const std::string& source) {
    double mb = static_cast<double>(source.size()) / 1e6;
    long rss_before = peak_rss_kb();
    auto start = std::chrono::steady_clock::now();
    kelvo_syntax::Parse parse = kelvo_syntax::parse(source);
    double parse_s = seconds_since(start);
    long rss_parse = peak_rss_kb();

    start = std::chrono::steady_clock::now();
    std::size_t token_count = kelvo_syntax::tokenize(source).tokens.size();
    double lex_s = seconds_since(start);

    std::size_t tree_bytes = parse.green()->memory_bytes();
    std::printf("%s: %.2f MB, %zu tokens, %u nodes, %zu syntax errors\n", name, mb, token_count,
                parse.green()->node_count(), parse.errors().size());
    std::printf("  tokenize     %.3f s  %.1f MB/s\n", lex_s, mb / lex_s);
    std::printf("  parse        %.3f s  %.1f MB/s\n", parse_s, mb / parse_s);
    std::printf("  tree memory  %.2f MB  (%.2f x source)\n", static_cast<double>(tree_bytes) / 1e6,
                static_cast<double>(tree_bytes) / static_cast<double>(source.size()));
    std::printf("  peak growth during parse  %.2f MB\n",
                static_cast<double>(rss_parse - rss_before) / 1e3);
}

} // namespace

int main(int argc, char** argv) {
    double megabytes = argc > 1 ? std::atof(argv[1]) : 10.0;
    auto bytes = static_cast<std::size_t>(megabytes * 1e6);
    std::string only = argc > 2 ? argv[2] : "";
    if (only.empty() || only == "systems") {
        std::string source;
        for (std::size_t n = 0; source.size() < bytes; ++n) {
            source += make_system(n);
        }
        run("systems", source);
    }
    if (only.empty() || only == "equations") {
        run("equations", make_equations(bytes));
    }
    return 0;
}
