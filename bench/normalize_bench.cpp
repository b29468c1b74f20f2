// Time of `normalize` (reduction hoisting, then the rewrite engine) on the examples and on
// generated systems of growing size, to show that the cost grows linearly with the number of
// equations.
//
//   build/release/normalize_bench [repetitions=5]
//
// Each generated equation exercises most rule groups: a dependence composed over a binary
// operator and pushed down, a case split with restrictions that the operator is distributed
// over, a multi-argument operator, and a reduction nested in the right-hand side that is hoisted
// into an equation of its own. Systems are parsed and lowered once; each figure is the best of the
// repetitions, in thread CPU time, of normalizing a fresh clone.

#include "kelvo/module/pipeline.hpp"
#include "kelvo/transform/normalize.hpp"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <time.h>

namespace {

double thread_seconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

std::string generated_system(std::size_t equations) {
    std::string src = "affine chain [N] -> { : N > 2 }\n  inputs\n";
    src += "    X : {[i] : 0 <= i < N};\n    W : {[i] : 0 <= i < N};\n";
    src += "    A : {[i, j] : 0 <= i < N and 0 <= j < N};\n  outputs\n";
    src += "    Y : {[i] : 0 <= i < N};\n  locals\n";
    for (std::size_t k = 0; k < equations - 1; ++k) {
        src += "    L" + std::to_string(k) + " : {[i] : 0 <= i < N};\n";
    }
    src += "  let\n";
    auto previous = [](std::size_t k) {
        return k == 0 ? std::string("X") : "L" + std::to_string(k - 1);
    };
    for (std::size_t k = 0; k < equations; ++k) {
        std::string lhs = k + 1 == equations ? "Y" : "L" + std::to_string(k);
        src += "    " + lhs +
               "[i] = (i -> i)@(case { {: i < 1} : X[i]; {: i >= 1} : (i -> i - 1)@((i -> i)@" +
               previous(k) +
               ") * 2[]; } + max(X[i], {: i >= 0} : W[i])) + reduce(+, [j], A[i, j]);\n";
    }
    src += ".\n";
    return src;
}

struct Measured {
    double seconds;
    std::size_t equations;
};

Measured measure(const std::string& source, int repetitions) {
    auto lowered = kelvo_module::parse_and_lower(source);
    if (!lowered) {
        std::fprintf(stderr, "does not lower: %s\n", lowered.error().c_str());
        std::exit(1);
    }
    std::size_t equations = 0;
    for (const auto& body : lowered->bodies) {
        equations += body.equations.size();
    }
    double best = 1e30;
    for (int r = 0; r < repetitions; ++r) {
        kelvo_transform::System copy = lowered->clone();
        double start = thread_seconds();
        kelvo_transform::System normalized = kelvo_transform::normalize_system(std::move(copy));
        best = std::min(best, thread_seconds() - start);
    }
    return Measured{best, equations};
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace

int main(int argc, char** argv) {
    int repetitions = argc > 1 ? std::atoi(argv[1]) : 5;
    std::filesystem::path examples =
        std::filesystem::path(__FILE__).parent_path() / ".." / "examples";
    std::vector<std::filesystem::path> paths;
    for (const auto& entry : std::filesystem::directory_iterator(examples)) {
        paths.push_back(entry.path());
    }
    std::sort(paths.begin(), paths.end());
    std::printf("%-28s %10s %12s %14s\n", "system", "equations", "normalize ms", "ms / equation");
    for (const auto& path : paths) {
        Measured m = measure(read_file(path), repetitions);
        std::printf("%-28s %10zu %12.3f %14.3f\n", path.filename().c_str(), m.equations,
                    m.seconds * 1e3, m.seconds * 1e3 / static_cast<double>(m.equations));
    }
    for (std::size_t size : {10, 100, 1000}) {
        Measured m = measure(generated_system(size), repetitions);
        std::printf("%-28s %10zu %12.3f %14.3f\n", ("generated " + std::to_string(size)).c_str(),
                    m.equations, m.seconds * 1e3,
                    m.seconds * 1e3 / static_cast<double>(m.equations));
    }
    return 0;
}
