// Time per stage of the whole compiler, from source text to C text: parse, analysis and checks,
// lowering, normalization, scheduling (statements, schedule and legality) and C generation.
//
//   build/release/pipeline_bench [repetitions=5] [filter] [examples directory=examples]
//                                [last stage=generate]
//   build/release/pipeline_bench emit FILE [MAPPING]
//
// The second form prints the C program generated for the first system of FILE under the target
// mapping MAPPING (the identity when absent); bench/codegen_bench.py uses it.
//
// Inputs: every example (each with the target mapping below, the identity where none is given),
// generated systems of 100, 1000 and 10000 equations (a chain of local variables with case
// splits, shifted reads, reductions and literals, scheduled one equation after the other),
// single equations whose right-hand side is nested 10, 100 and 250 levels deep (the parser takes
// at most 256 levels of parentheses), and single
// equations summing 10, 100 and 1000 terms. Only inputs whose family and name ("example matmul",
// "chain chain-1000", "nested nested-10", "wide wide-100") contain `filter` run.
//
// Each figure is the median of the repetitions (fewer for the largest inputs), in thread CPU
// time: the machine this runs on is shared, and wall time measures the neighbours as much as
// the compiler. The growth column compares a generated input with the previous, smaller one of
// its family: the exponent e in total ~ size^e (1.0 is linear, 2.0 quadratic).

#include "kelvo/codegen/program.hpp"
#include "kelvo/internal_error.hpp"
#include "kelvo/model/analyze.hpp"
#include "kelvo/module/pipeline.hpp"
#include "kelvo/schedule/legality.hpp"
#include "kelvo/transform/lower.hpp"
#include "kelvo/transform/normalize.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <time.h>

namespace {

// ---------------------------------------------------------------------------------------------
// Inputs.

struct Input {
    // "example", "chain", "nested" or "wide".
    std::string family;
    std::string name;
    std::string source;
    std::string mapping;
    // Equations (or nesting levels) for the growth column; 0 for the examples.
    std::size_t size = 0;
};

// Target mappings for the examples that the identity does not schedule legally.
std::string example_mapping(const std::string& stem) {
    if (stem == "matmul") {
        return "{ C__init[i, j] -> [i, j, 0, 0]; C__reduce[i, j, k] -> [i, j, 1, k] }";
    }
    if (stem == "jacobi1d") {
        return "[T, N] -> { X[t, i] -> [t, i]; A[i] -> [T + 1, i] }";
    }
    if (stem == "smooth") {
        return "{ Z[i] -> [0, i]; Y[i] -> [1, i] }";
    }
    return "";
}

std::vector<Input> examples(const std::filesystem::path& directory) {
    std::vector<std::filesystem::path> paths;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
        if (entry.path().extension() == ".kelvo") {
            paths.push_back(entry.path());
        }
    }
    std::sort(paths.begin(), paths.end());
    std::vector<Input> inputs;
    for (const auto& path : paths) {
        std::ifstream file(path);
        std::stringstream text;
        text << file.rdbuf();
        std::string stem = path.stem().string();
        inputs.push_back(Input{"example", stem, text.str(), example_mapping(stem)});
    }
    return inputs;
}

// A chain of `n` equations over one-dimensional locals X1 ... X{n-1} and the output Y, each
// reading the one before. Every seventh is a reduction over a triangle, every third a case split
// with a shifted read, the others arithmetic with literals. Equation k runs at [k, ...].
Input chain(std::size_t n) {
    auto x = [](std::size_t k) { return "X" + std::to_string(k); };
    std::string src = "// Generated: a chain of " + std::to_string(n) + " equations.\n";
    src += "affine chain [N] -> { : N > 1 }\n  inputs\n    X0 : {[i] : 0 <= i < N};\n";
    src += "  outputs\n    Y : {[i] : 0 <= i < N};\n  locals\n";
    for (std::size_t k = 1; k < n; ++k) {
        src += "    " + x(k) + " : {[i] : 0 <= i < N};\n";
    }
    src += "  let\n";
    std::string mapping = "{ ";
    for (std::size_t k = 1; k <= n; ++k) {
        std::string lhs = k == n ? "Y" : x(k);
        std::string prev = x(k - 1);
        std::string pos = std::to_string(k);
        if (k % 7 == 0) {
            src += "    " + lhs + "[i] = reduce(+, [j], {: j <= i} : " + prev + "[j]);\n";
            mapping += lhs + "__init[i] -> [" + pos + ", 0, i, 0]; ";
            mapping += lhs + "__reduce[i, j] -> [" + pos + ", 1, i, j]; ";
            continue;
        }
        if (k % 3 == 0) {
            src += "    " + lhs + "[i] = case { {: i = 0} : " + prev + "[i]; {: i > 0} : " + prev +
                   "[i - 1] + " + prev + "[i] * 0.5[]; };\n";
        } else {
            src += "    " + lhs + "[i] = (" + prev + "[i] - 1.0[]) * " + prev + "[i] + 2[];\n";
        }
        mapping += lhs + "[i] -> [" + pos + ", 0, i, 0]; ";
    }
    src += ".\n";
    mapping += "}";
    return Input{"chain", "chain-" + std::to_string(n), std::move(src), std::move(mapping), n};
}

// `n` outputs declared in one list, `Y1, ..., Yn : {[i] : 0 <= i < N};`, all but the last sharing
// the domain of the last; equation k scales the input by k and runs at [k, i].
Input declarations(std::size_t n) {
    std::string src = "// Generated: " + std::to_string(n) + " outputs in one declaration list.\n";
    src += "affine decl [N] -> { : N > 0 }\n  inputs\n    X : {[i] : 0 <= i < N};\n  outputs\n    ";
    std::string equations;
    std::string mapping = "{ ";
    for (std::size_t k = 1; k <= n; ++k) {
        std::string y = "Y" + std::to_string(k);
        src += y + (k < n ? ", " : " : {[i] : 0 <= i < N};\n");
        equations += "    " + y + "[i] = X[i] * " + std::to_string(k) + "[];\n";
        mapping += y + "[i] -> [" + std::to_string(k) + ", i]; ";
    }
    src += "  let\n" + equations + ".\n";
    mapping += "}";
    return Input{"decl", "decl-" + std::to_string(n), std::move(src), std::move(mapping), n};
}

// One equation whose right-hand side is `depth` levels deep: X[i] - (X[i + 1] - (...)).
Input nested(std::size_t depth) {
    std::string rhs = "X[i]";
    for (std::size_t level = 1; level < depth; ++level) {
        rhs = "X[i] - (" + rhs + ")";
    }
    std::string src = "affine nested [N] -> { : N > 0 }\n  inputs\n    X : {[i] : 0 <= i < N};\n"
                      "  outputs\n    Y : {[i] : 0 <= i < N};\n  let\n    Y[i] = " +
                      rhs + ";\n.\n";
    return Input{"nested", "nested-" + std::to_string(depth), std::move(src), "", depth};
}

// One equation summing `terms` shifted reads in a left-leaning chain of additions.
Input wide(std::size_t terms) {
    std::string rhs = "X[i]";
    for (std::size_t t = 1; t < terms; ++t) {
        rhs += " + X[i + " + std::to_string(t % 5) + "]";
    }
    std::string src = "affine wide [N] -> { : N > 0 }\n  inputs\n    X : {[i] : 0 <= i < N + 4};\n"
                      "  outputs\n    Y : {[i] : 0 <= i < N};\n  let\n    Y[i] = " +
                      rhs + ";\n.\n";
    return Input{"wide", "wide-" + std::to_string(terms), std::move(src), "", terms};
}

// ---------------------------------------------------------------------------------------------
// Timing.

double cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

constexpr std::array<const char*, 6> kStages = {"parse",     "analysis", "lower",
                                                "normalize", "schedule", "generate"};
using Times = std::array<double, kStages.size()>;

[[noreturn]] void fail(const std::string& input, const std::string& stage,
                       const std::string& message) {
    std::fprintf(stderr, "%s: %s failed: %s\n", input.c_str(), stage.c_str(), message.c_str());
    std::exit(1);
}

// One run of the pipeline up to stage `last` (an index into `kStages`); the C text's size is
// stored in `c_bytes`.
Times run_once(const Input& input, std::size_t last, std::size_t& c_bytes) {
    Times t{};
    double start = cpu_seconds();
    auto parsed = kelvo_module::parse_and_choose_system(input.source);
    t[0] = cpu_seconds() - start;
    if (!parsed) {
        fail(input.name, "parse", parsed.error());
    }

    start = cpu_seconds();
    isl::Context context = isl::Context::new_();
    kelvo_model::Resolver resolver(context, parsed->system);
    auto diagnostics = kelvo_model::analyze_system(resolver);
    t[1] = cpu_seconds() - start;
    if (!diagnostics.empty()) {
        fail(input.name, "analysis", diagnostics.front().message());
    }

    start = cpu_seconds();
    auto lowered = kelvo_transform::lower_system(resolver, parsed->system);
    t[2] = cpu_seconds() - start;
    if (!lowered || !lowered->skipped.empty()) {
        fail(input.name, "lower",
             lowered ? lowered->skipped.front().message() : lowered.error().message());
    }

    if (last < 3) {
        return t;
    }
    // What `normalize` of the Python module does: normalize a clone.
    start = cpu_seconds();
    kelvo_transform::System normalized = kelvo_transform::normalize_system(lowered->system.clone());
    t[3] = cpu_seconds() - start;

    if (last < 4) {
        return t;
    }
    start = cpu_seconds();
    auto valid = kelvo_schedule::validate_scheduled_system(normalized, input.mapping);
    t[4] = cpu_seconds() - start;
    if (!valid) {
        fail(input.name, "schedule", valid.error().to_string());
    }

    if (last < 5) {
        return t;
    }
    start = cpu_seconds();
    auto c = kelvo_codegen::generate_scheduled_system(normalized, input.mapping);
    t[5] = cpu_seconds() - start;
    if (!c) {
        fail(input.name, "generate", c.error().to_string());
    }
    c_bytes = c->size();
    return t;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    std::size_t mid = values.size() / 2;
    return values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

std::string format_seconds(double s) {
    char buffer[32];
    if (s >= 1) {
        std::snprintf(buffer, sizeof buffer, "%8.2f s ", s);
    } else if (s >= 1e-3) {
        std::snprintf(buffer, sizeof buffer, "%8.2f ms", s * 1e3);
    } else {
        std::snprintf(buffer, sizeof buffer, "%8.1f us", s * 1e6);
    }
    return buffer;
}

} // namespace

int main(int argc, char** argv) {
    if (argc > 2 && std::string(argv[1]) == "emit") {
        std::ifstream file(argv[2]);
        std::stringstream text;
        text << file.rdbuf();
        auto system = kelvo_module::parse_and_lower(text.str());
        if (!system) {
            fail(argv[2], "parse", system.error());
        }
        kelvo_transform::System normalized = kelvo_transform::normalize_system(std::move(*system));
        auto c = kelvo_codegen::generate_scheduled_system(normalized, argc > 3 ? argv[3] : "");
        if (!c) {
            fail(argv[2], "generate", c.error().to_string());
        }
        std::fwrite(c->data(), 1, c->size(), stdout);
        return 0;
    }
    int repetitions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    std::string filter = argc > 2 ? argv[2] : "";
    std::filesystem::path directory = argc > 3 ? argv[3] : "examples";
    std::string last_name = argc > 4 ? argv[4] : "generate";
    std::size_t last = 0;
    while (last < kStages.size() && last_name != kStages[last]) {
        ++last;
    }
    if (last == kStages.size() || last < 2) {
        std::fprintf(stderr, "the last stage is one of lower, normalize, schedule, generate\n");
        return 2;
    }

    std::vector<Input> inputs = examples(directory);
    for (std::size_t n : {100, 1000, 10000}) {
        inputs.push_back(chain(n));
    }
    for (std::size_t n : {100, 1000, 10000}) {
        inputs.push_back(declarations(n));
    }
    for (std::size_t depth : {10, 100, 250}) {
        inputs.push_back(nested(depth));
    }
    for (std::size_t terms : {10, 100, 1000}) {
        inputs.push_back(wide(terms));
    }

    std::printf("%-12s", "input");
    for (const char* stage : kStages) {
        std::printf(" %11s", stage);
    }
    std::printf(" %11s %6s %8s %7s\n", "total", "runs", "C bytes", "growth");

    struct Previous {
        std::string family;
        std::size_t size;
        double total;
    };
    std::optional<Previous> previous;
    for (const Input& input : inputs) {
        if ((input.family + " " + input.name).find(filter) == std::string::npos) {
            continue;
        }
        // The largest inputs take seconds per run: fewer runs there.
        int runs = input.size >= 10000 ? std::min(repetitions, 3) : repetitions;
        std::array<std::vector<double>, kStages.size()> samples;
        std::vector<double> totals;
        std::size_t c_bytes = 0;
        try {
            for (int r = 0; r < runs; ++r) {
                Times t = run_once(input, last, c_bytes);
                double total = 0;
                for (std::size_t s = 0; s < kStages.size(); ++s) {
                    samples[s].push_back(t[s]);
                    total += t[s];
                }
                totals.push_back(total);
            }
        } catch (const kelvo::InternalError& error) {
            fail(input.name, "pipeline", error.what());
        }
        std::printf("%-12s", input.name.c_str());
        for (const auto& stage : samples) {
            std::printf(" %s", format_seconds(median(stage)).c_str());
        }
        double total = median(totals);
        std::printf(" %s %6d %8zu", format_seconds(total).c_str(), runs, c_bytes);
        if (input.size > 0 && previous && previous->family == input.family) {
            std::printf(" %7.2f", std::log(total / previous->total) /
                                      std::log(static_cast<double>(input.size) /
                                               static_cast<double>(previous->size)));
        }
        std::printf("\n");
        std::fflush(stdout);
        previous = input.size > 0 ? std::optional(Previous{input.family, input.size, total})
                                  : std::nullopt;
    }
    return 0;
}
