// libFuzzer target for target mappings: the first byte of the input picks one of a fixed set of
// normalized systems, the rest is the mapping text. The text is validated (parsed, checked
// against the statements, proven legal) and, when accepted, C is generated with it. Any text must
// come back as accepted or as a code generation error; a crash, a hang, a leak, a sanitizer
// report or a `kelvo::InternalError` is a defect. Build and run with
// tests/fuzz/build_pipeline_fuzz.sh; tests/fuzz/make_mapping_corpus.sh writes seed mappings.

#include "kelvo/codegen/program.hpp"
#include "kelvo/module/pipeline.hpp"
#include "kelvo/schedule/legality.hpp"
#include "kelvo/transform/normalize.hpp"

#include "../cpp/sample_sources.hpp"
#include "fuzz_support.hpp"

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Statements: S (prefix sum); C__init, C__reduce (matmul); X, A (jacobi); Z, Y (smooth);
// V, W__init, W__reduce, U (two dimensions, a reduction and a recurrence).
constexpr std::array<std::string_view, 5> kSystems = {
    R"(affine prefix [N] -> { : N > 0 }
  inputs
    X : {[i] : 0 <= i < N};
  outputs
    S : {[i] : 0 <= i < N};
  let
    S[i] = case { {: i = 0} : X[i]; {: i > 0} : S[i - 1] + X[i]; };
.
)",
    kelvo_test::kMatmulSource,
    kelvo_test::kJacobi1dSource,
    R"(affine smooth [N] -> { : N > 2 }
  inputs
    X : {[i] : 0 <= i < N};
  outputs
    Y : {[i] : 0 <= i < N};
  locals
    Z : {[i] : 1 <= i < N - 1};
  let
    Z[i] = X[i - 1] + X[i + 1];
    Y[i] = case { {: 1 <= i < N - 1} : Z[i]; auto : X[i]; };
.
)",
    R"(affine mixed [N, M] -> { : N > 1 and M > 1 }
  inputs
    X : {[i, j] : 0 <= i < N and 0 <= j < M};
  outputs
    U : {[i, j] : 0 <= i < N and 0 <= j < M};
  locals
    V : {[i, j] : 0 <= i < N and 0 <= j < M};
    W : {[i] : 0 <= i < N};
  let
    V[i, j] = case { {: i >= 1 and j >= 1} : V[i - 1, j - 1] + X[i, j]; auto : X[i, j]; };
    W[i] = reduce(max, [j], V[i, j]);
    U[i, j] = V[i, j] - W[i];
.
)",
};

[[noreturn]] void fail(const char* what, const char* message) {
    kelvo_fuzz::fail("mapping_fuzz", what, message);
}

const std::vector<kelvo_transform::System>& systems() {
    static const std::vector<kelvo_transform::System> normalized = [] {
        std::vector<kelvo_transform::System> result;
        for (std::string_view source : kSystems) {
            auto lowered = kelvo_module::parse_and_lower(source);
            if (!lowered) {
                fail("fixed system", lowered.error().c_str());
            }
            result.push_back(kelvo_transform::normalize_system(std::move(*lowered)));
        }
        return result;
    }();
    return normalized;
}

} // namespace

// isl 0.25's readers lose a token on some malformed texts, a leak inside isl that no caller can
// avoid (see pipeline_fuzz.cpp).
extern "C" const char* __lsan_default_suppressions() {
    return "leak:isl_token_new\n";
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const kelvo_transform::System& system = systems()[data[0] % kSystems.size()];
    std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    static const bool verbose = std::getenv("KELVO_FUZZ_VERBOSE") != nullptr;
    kelvo_fuzz::guarded("mapping_fuzz", [&] {
        kelvo_transform::System clone = system.clone();
        auto valid = kelvo_schedule::validate_scheduled_system(clone, text);
        if (verbose) {
            std::fprintf(stderr, "--- mapping\n%.*s\n--- %s\n", static_cast<int>(text.size()),
                         text.data(), valid ? "accepted" : valid.error().to_string().c_str());
        }
        if (!valid) {
            if (valid.error().to_string().empty()) {
                fail("schedule", "empty error message");
            }
            return;
        }
        auto c_source = kelvo_codegen::generate_scheduled_system(clone, text);
        if (!c_source) {
            // A mapping accepted by scheduling must be accepted again by generation, unless the
            // back end does not support a construct of the system.
            if (c_source.error().to_string().rfind("unsupported: ", 0) != 0) {
                fail("generate refused an accepted mapping", c_source.error().to_string().c_str());
            }
        } else if (c_source->empty()) {
            fail("generate", "empty output");
        }
    });
    return 0;
}
