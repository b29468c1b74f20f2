// Lexing and parsing throughput on a large generated Kelvo source, and the memory the finished
// tree holds, counted by this program's own global operator new.
//
//   build/release/parse_bench [megabytes=12] [repetitions=5]
//
// The source mixes what real programs hold: packages with constants and external functions,
// systems with parameter domains, define sections in the calculator language (domains,
// relations, function literals, operators), variable sections, several bodies, case splits with
// restrictions, reductions, nested arithmetic, conditionals, use equations and comments.
// Each figure is the best of the repetitions, in thread CPU time.

#include "kelvo/syntax/lexer.hpp"
#include "kelvo/syntax/parser/parser.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

#include <time.h>

// ---------------------------------------------------------------------------------------------
// Allocation counting. Every block carries its size in a 16-byte header.

namespace {

std::size_t g_live = 0;      // bytes currently allocated
std::size_t g_peak = 0;      // largest g_live since the last reset
std::size_t g_allocated = 0; // bytes allocated since the last reset
std::size_t g_count = 0;     // allocations since the last reset

constexpr std::size_t kHeader = 16;

// Prefixes every block with a header that records the requested size, then updates the counters.
// For example, new of 40 bytes mallocs 56, writes 40 at the start of the block, returns the block
// plus 16, and raises g_live by 40. A failed malloc throws std::bad_alloc, as the throwing
// operator new must.
void* counted_alloc(std::size_t size) {
    auto* block = static_cast<unsigned char*>(std::malloc(size + kHeader));
    if (block == nullptr) {
        throw std::bad_alloc();
    }
    *reinterpret_cast<std::size_t*>(block) = size;
    g_live += size;
    g_allocated += size;
    ++g_count;
    // The peak is taken after g_live has grown, so it includes this block.
    g_peak = std::max(g_peak, g_live);
    return block + kHeader;
}

// Null is a no-op, as delete requires. Any other pointer must come from counted_alloc, because the
// size is read from the 16 bytes before it. Each replaced operator new below allocates through
// counted_alloc, so each delete finds a header.
void counted_free(void* p) {
    if (p == nullptr) {
        return;
    }
    auto* block = static_cast<unsigned char*>(p) - kHeader;
    g_live -= *reinterpret_cast<std::size_t*>(block);
    std::free(block);
}

} // namespace

// Replacing the global operators sends every allocation in the program through the counters,
// including those made by std::string, the lexer and the parser.
void* operator new(std::size_t size) {
    return counted_alloc(size);
}
void* operator new[](std::size_t size) {
    return counted_alloc(size);
}
// The nothrow forms turn the std::bad_alloc from counted_alloc into nullptr.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return counted_alloc(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return counted_alloc(size);
    } catch (...) {
        return nullptr;
    }
}
void operator delete(void* p) noexcept {
    counted_free(p);
}
void operator delete[](void* p) noexcept {
    counted_free(p);
}
// The sized forms ignore the size argument and subtract the size stored in the header, so g_live
// falls by what was added.
void operator delete(void* p, std::size_t) noexcept {
    counted_free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    counted_free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
    counted_free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    counted_free(p);
}

namespace {

// ---------------------------------------------------------------------------------------------
// Source generation.

std::string n(std::size_t i) {
    return std::to_string(i);
}

std::string package(std::size_t i) {
    // The constant's value, i % 97 + 3, lies in 3 to 99.
    return "package lib" + n(i) + ".ops {\n  constant K" + n(i) + " = " + n(i % 97 + 3) +
           "\n  external blend" + n(i) + "(3)\n  package inner { constant Z = 0 }\n}\n";
}

std::string system(std::size_t i) {
    // Each system differs from the others only in the index spliced into names and numbers; the W
    // domain has i % 7 + 2 elements, 2 to 8.
    std::string s = n(i);
    std::string src;
    src += "/* Stencil, reduction and case split, variant " + s +
           ".\n   The bodies split the parameter domain in two. */\n";
    src += "affine heat" + s + " [T, N, M] -> { : T > 0 and N > 4 and M >= N and T < 1000 }\n";
    src += "  define\n";
    src += "    D = {[i, j] : 0 <= i < N and 0 <= j < M}\n";
    src += "    Inner = {[i, j] : 1 <= i < N - 1 and 1 <= j < M - 1}\n";
    src += "    Edge = D - Inner\n";
    src += "    Shift = {[i, j] -> [i + 1, j] : 0 <= i < N - 1}\n";
    src += "    Img = range (Shift intersectRange Inner) + affine-hull Edge\n";
    src += "    F = (i, j -> i + 1, 2j - floor((i + j) / 2), j % 3)\n";
    src += "  inputs\n";
    src += "    U0, V0 : D;\n";
    src += "    W : {[k] : 0 <= k < " + n(i % 7 + 2) + "};\n";
    src += "  outputs\n";
    src += "    U : {[t, i, j] : 0 <= t <= T and 0 <= i < N and 0 <= j < M};\n";
    src += "    S : {[t] : 0 <= t <= T};\n";
    src += "  locals\n";
    src += "    G : [N, M] as [i, j];\n";
    src += "  when {: N < 64} let\n";
    src += "    G[i, j] = if U0[i, j] > V0[i, j] then U0[i, j] - V0[i, j] else -(V0[i, j]);\n";
    src += "    U[t, i, j] = case heat {\n";
    src += "      {: t = 0} : U0[i, j] + 0.5[] * G[i, j];\n";
    src += "      {Inner} : (U[t - 1, i - 1, j] + U[t - 1, i + 1, j] + U[t - 1, i, j - 1]\n";
    src += "                 + U[t - 1, i, j + 1] - 4[] * U[t - 1, i, j]) * 0.25[] + W[t % 2];\n";
    src += "      auto : max(U[t - 1, i, j], 0[], (i, j -> i, j) @ V0) min 1.0[];\n";
    src += "    };\n";
    src += "    S[t] = reduce(+, [t, i, j -> t], U[t, i, j] * U[t, i, j]) / (N * M);\n";
    src += "  else let\n";
    src += "    (U, S) = lib" + s + ".ops.solver[T, N, M](U0, V0 + G, select Shift from W[0]);\n";
    src += "    G[i, j] = val {[i, j] -> i * j + " + s + "} + argreduce(max, [i, j, k], W[k]);\n";
    src += ".\n";
    return src;
}

std::string make_source(std::size_t bytes) {
    std::string source = "// Generated benchmark input.\nimport lib.ops.*\nimport std.math\n\n";
    // Generation stops once the target is reached, so the source overshoots it by at most one
    // system and one package. A package comes before systems 0, 8, 16 and so on.
    for (std::size_t i = 0; source.size() < bytes; ++i) {
        if (i % 8 == 0) {
            source += package(i);
        }
        source += system(i);
    }
    return source;
}

// ---------------------------------------------------------------------------------------------

// Thread CPU time: the machine this runs on is shared, and wall time there measures the
// neighbours as much as the parser.
double cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

template <class F>
double best_seconds(int repetitions, F&& f) {
    // Starting this high lets the first repetition always set the best time; with zero or negative
    // repetitions the loop never runs and 1e30 is returned.
    double best = 1e30;
    for (int r = 0; r < repetitions; ++r) {
        double start = cpu_seconds();
        f();
        best = std::min(best, cpu_seconds() - start);
    }
    return best;
}

// Counts tokens without storing them: the scan alone.
class CountingSink final : public kelvo_syntax::TokenSink {
  public:
    // Only counts are kept; the token's kind and positions are dropped, so this times the scan
    // without storing tokens.
    void token(kelvo_syntax::TokenKind, std::uint32_t, std::uint32_t) override { ++tokens; }
    void error(std::uint32_t, std::uint32_t) override { ++errors; }
    std::size_t tokens = 0;
    std::size_t errors = 0;
};

} // namespace

int main(int argc, char** argv) {
    // std::atof and std::atoi return 0 on text they cannot read, which gives an almost empty
    // source or zero repetitions.
    double megabytes = argc > 1 ? std::atof(argv[1]) : 12.0;
    int repetitions = argc > 2 ? std::atoi(argv[2]) : 5;
    std::string source = make_source(static_cast<std::size_t>(megabytes * 1e6));
    double mb = static_cast<double>(source.size()) / 1e6;

    CountingSink sink;
    // An untimed scan that supplies the token count for the report and for the check in the
    // tokenize loop.
    kelvo_syntax::scan_tokens(source, sink);
    std::size_t token_count = sink.tokens;

    double scan_s = best_seconds(repetitions, [&] {
        CountingSink s;
        kelvo_syntax::scan_tokens(source, s);
    });
    double tokenize_s = best_seconds(repetitions, [&] {
        auto tokens = kelvo_syntax::tokenize(source);
        // Aborts if tokenize and the streaming scan disagree on the number of tokens, so the two
        // timings measure the same work.
        if (tokens.tokens.size() != token_count) {
            std::abort();
        }
    });
    // The Parse is discarded inside the lambda, so its memory is freed before the next repetition
    // and before the memory measurement.
    double parse_s = best_seconds(repetitions, [&] { (void)kelvo_syntax::parse(source); });

    // Memory: what the finished Parse holds, and the peak while parsing.
    std::size_t live_before = g_live;
    // Setting the peak to the current live bytes makes peak - live_before the growth during this
    // one parse alone, not a leftover from the timed runs.
    g_peak = g_live;
    // The totals are cleared so that allocated and allocations count only the parse below.
    g_allocated = 0;
    g_count = 0;
    std::size_t errors = 0;
    std::size_t tree_bytes = 0;
    std::size_t peak = 0;
    std::size_t allocated = 0;
    std::size_t allocations = 0;
    {
        kelvo_syntax::Parse parse = kelvo_syntax::parse(source);
        // Read while the Parse is still in scope: temporaries freed during parsing have already
        // left g_live, so the difference is what the finished tree keeps.
        tree_bytes = g_live - live_before;
        peak = g_peak - live_before;
        allocated = g_allocated;
        allocations = g_count;
        // The error count is read inside the block, before the Parse is destroyed.
        errors = parse.errors().size();
    }

    // Bytes per token divides by the token count from the first scan.
    std::printf("source        %.2f MB, %zu tokens (%.1f bytes/token), %zu syntax errors\n", mb,
                token_count, static_cast<double>(source.size()) / static_cast<double>(token_count),
                errors);
    std::printf("scan only     %7.1f MB/s  (%.3f s)\n", mb / scan_s, scan_s);
    std::printf("tokenize      %7.1f MB/s  (%.3f s, into a vector of tokens)\n", mb / tokenize_s,
                tokenize_s);
    std::printf("parse         %7.1f MB/s  (%.3f s, lexing and tree building)\n", mb / parse_s,
                parse_s);
    std::printf("tree memory   %.2f MB = %.2f x source  (held by the Parse)\n",
                static_cast<double>(tree_bytes) / 1e6,
                static_cast<double>(tree_bytes) / static_cast<double>(source.size()));
    std::printf("parse peak    %.2f MB = %.2f x source  (%zu allocations, %.2f MB in total)\n",
                static_cast<double>(peak) / 1e6,
                static_cast<double>(peak) / static_cast<double>(source.size()), allocations,
                static_cast<double>(allocated) / 1e6);
    // The exit status is nonzero when the generated source produced any syntax errors.
    return errors == 0 ? 0 : 1;
}
