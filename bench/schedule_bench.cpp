// Time to schedule a normalized system: deriving the statements, building the schedule from the
// target mapping and proving it legal (`validate_scheduled_system`, what
// `NormalizedSystem.schedule` runs).
//
//   build/release/schedule_bench [examples-dir=examples] [repetitions=5]
//
// Inputs: the example programs under legal mappings, generated chains of 100 and 1000 equations
// (each local reads the previous one at two points, under a legal two-dimensional mapping), and
// the matrix product under a mapping tiled with floor divisions. Each figure is the best of the
// repetitions, in thread CPU time.

#include "kelvo/module/pipeline.hpp"
#include "kelvo/schedule/legality.hpp"
#include "kelvo/transform/normalize.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <time.h>

namespace {

double cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

struct Case {
    std::string name;
    std::string source;
    std::string mapping;
};

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", path.c_str());
        std::exit(1);
    }
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Y reads the last of n - 1 locals; each local reads the one before it at i and at i - 1.
Case chain(std::size_t n) {
    std::string source = "affine chain [N] -> { : N > 1 }\n  inputs X : {[i] : 0 <= i < N};\n"
                         "  outputs Y : {[i] : 0 <= i < N};\n  locals\n";
    std::string mapping = "{ ";
    for (std::size_t k = 1; k < n; ++k) {
        source += "    V" + std::to_string(k) + " : {[i] : 0 <= i < N};\n";
        mapping += "V" + std::to_string(k) + "[i] -> [i, " + std::to_string(k) + "]; ";
    }
    source += "  let\n    V1[i] = X[i];\n";
    for (std::size_t k = 2; k < n; ++k) {
        const std::string v = "V" + std::to_string(k);
        const std::string u = "V" + std::to_string(k - 1);
        source += "    " + v + "[i] = case { {: i = 0} : " + u + "[i]; {: i > 0} : " + u +
                  "[i] + " + u + "[i - 1]; };\n";
    }
    source += "    Y[i] = V" + std::to_string(n - 1) + "[i];\n.\n";
    mapping += "Y[i] -> [i, " + std::to_string(n) + "] }";
    return Case{"chain of " + std::to_string(n) + " equations", source, mapping};
}

} // namespace

int main(int argc, char** argv) {
    const std::string examples = argc > 1 ? argv[1] : "examples";
    const int repetitions = argc > 2 ? std::atoi(argv[2]) : 5;

    std::vector<Case> cases = {
        {"jacobi1d", read_file(examples + "/jacobi1d.kelvo"),
         "[T,N] -> { X[t,i] -> [t,i]; A[i] -> [T+1,i] }"},
        {"matmul", read_file(examples + "/matmul.kelvo"),
         "{ C__init[i,j] -> [i,j,0]; C__reduce[i,j,k] -> [i,j,k+1] }"},
        {"piecewise", read_file(examples + "/piecewise.kelvo"), ""},
        {"prefix_sum", read_file(examples + "/prefix_sum.kelvo"), ""},
        {"smooth", read_file(examples + "/smooth.kelvo"), "{ Z[i] -> [0,i]; Y[i] -> [1,i] }"},
        {"matmul tiled 32x32x32", read_file(examples + "/matmul.kelvo"),
         "{ C__init[i,j] -> [floor(i/32), floor(j/32), -1, i, j, 0];"
         "  C__reduce[i,j,k] -> [floor(i/32), floor(j/32), floor(k/32), i, j, k] }"},
        chain(100),
        chain(1000),
    };

    std::printf("%-26s %10s %14s\n", "system", "statements", "schedule (ms)");
    for (const Case& c : cases) {
        auto lowered = kelvo_module::parse_and_lower(c.source);
        if (!lowered) {
            std::fprintf(stderr, "%s: %s\n", c.name.c_str(), lowered.error().c_str());
            return 1;
        }
        const kelvo_transform::System system =
            kelvo_transform::normalize_system(std::move(*lowered));
        auto statements = kelvo_schedule::statements(system);
        if (!statements) {
            std::fprintf(stderr, "%s: %s\n", c.name.c_str(),
                         statements.error().to_string().c_str());
            return 1;
        }
        double best = 1e30;
        for (int r = 0; r < repetitions; ++r) {
            const double start = cpu_seconds();
            auto valid = kelvo_schedule::validate_scheduled_system(system, c.mapping);
            best = std::min(best, cpu_seconds() - start);
            if (!valid) {
                std::fprintf(stderr, "%s: %s\n", c.name.c_str(), valid.error().to_string().c_str());
                return 1;
            }
        }
        std::printf("%-26s %10zu %14.3f\n", c.name.c_str(), statements->size(), best * 1e3);
    }
    return 0;
}
