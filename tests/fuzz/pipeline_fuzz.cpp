// libFuzzer target for the whole pipeline: parse, analyse and lower the input, print the lowered
// system with every printer, normalize it, print the normalized system, and generate C for it
// with the empty mapping (the identity schedule, which scheduling may refuse as illegal). Any
// input must come back as a system, a failure message or a code generation error;
// a crash, a leak, a sanitizer report or a `kelvo::InternalError` is a defect. Build and run with
// tests/fuzz/build_fuzz.sh (CMake option KELVO_FUZZ).
//
// Built with KELVO_FUZZ_TEMPLATE, the input is not a whole source but the pieces of a fixed valid
// system, separated by '$' (a character the language does not use): the parameter constraints,
// the domain of the input `A`, the domain of the output `X`, the right-hand side of `X`, the
// right-hand side of the local `L`, one more definition, and text added after the two
// equations. Missing pieces keep their defaults. Random mutations then
// reach analysis and lowering instead of stopping at a syntax error.

#include "kelvo/codegen/program.hpp"
#include "kelvo/internal_error.hpp"
#include "kelvo/module/pipeline.hpp"
#include "kelvo/transform/normalize.hpp"
#include "kelvo/transform/print.hpp"

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>

namespace {

#ifdef KELVO_FUZZ_TEMPLATE
std::string fill_template(std::string_view input) {
    std::array<std::string_view, 7> pieces = {
        "N > 0 and M > 1",
        "{[i, j] : 0 <= i < N and 0 <= j < M}",
        "{[i, j] : 0 <= i < N and 0 <= j < M}",
        "A[i, j] + L[i, j]",
        "reduce(+, [k], A[i, k] * B[k])",
        "E = [N, M] as [i, j]",
        "",
    };
    for (std::size_t k = 0; k < pieces.size() && !input.empty(); ++k) {
        std::size_t end = input.find('$');
        pieces[k] = input.substr(0, end);
        input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
    }
    std::string source = "affine fz [N, M] -> { : ";
    source += pieces[0];
    source += " }\n"
              "  define\n"
              "    D = {[i, j] : 0 <= i < N and 0 <= j < M}\n"
              "    Sh = {[i, j] -> [j, i]}\n"
              "    ";
    source += pieces[5];
    source += "\n"
              "  inputs\n"
              "    A : ";
    source += pieces[1];
    source += ";\n"
              "    B : {[k] : 0 <= k < M};\n"
              "    s : {};\n"
              "  outputs\n"
              "    X : ";
    source += pieces[2];
    source += ";\n"
              "  locals\n"
              "    L : D;\n"
              "  let\n"
              "    X[i, j] = ";
    source += pieces[3];
    source += ";\n"
              "    L[i, j] = ";
    source += pieces[4];
    source += ";\n";
    source += pieces[6];
    source += "\n.\n";
    return source;
}
#endif

[[noreturn]] void fail(const char* what, const char* message) {
    std::fprintf(stderr, "pipeline_fuzz: %s: %s\n", what, message);
    std::abort();
}

} // namespace

// isl 0.25's set reader loses a token on some malformed texts (e.g. "{[i] : 0 6= i}"), a leak
// inside isl that no caller can avoid. Tokens are only ever made and freed by isl's own lexer.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:isl_token_new\n";
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
#ifdef KELVO_FUZZ_TEMPLATE
    std::string source = fill_template(input);
#else
    std::string_view source = input;
#endif
    // KELVO_FUZZ_VERBOSE=1 prints the source and the outcome, for running single inputs.
    static const bool verbose = std::getenv("KELVO_FUZZ_VERBOSE") != nullptr;
    if (verbose) {
        std::fprintf(stderr, "--- source\n%.*s\n", static_cast<int>(source.size()), source.data());
    }
    try {
        auto lowered = kelvo_module::parse_and_lower(source);
        if (verbose) {
            std::fprintf(stderr, "--- %s\n%s\n", lowered ? "ashow" : "failure",
                         lowered ? kelvo_transform::ashow(*lowered).c_str()
                                 : lowered.error().c_str());
        }
        if (!lowered) {
            if (lowered.error().empty()) {
                fail("failure", "empty failure message");
            }
            return 0;
        }
        std::string dump = kelvo_transform::print_ast(*lowered);
        std::string point_free = kelvo_transform::show(*lowered);
        std::string array = kelvo_transform::ashow(*lowered);
        if (dump.empty() || point_free.empty() || array.empty()) {
            fail("printers", "empty output");
        }
        kelvo_transform::System normalized = kelvo_transform::normalize_system(lowered->clone());
        if (kelvo_transform::print_ast(normalized).empty() ||
            kelvo_transform::show(normalized).empty() || kelvo_transform::ashow(normalized).empty()) {
            fail("printers", "empty output for the normalized system");
        }
        auto c_source = kelvo_codegen::generate_scheduled_system(normalized, "");
        if (verbose) {
            std::fprintf(stderr, "--- %s\n%s\n", c_source ? "C" : "codegen error",
                         c_source ? c_source->c_str() : c_source.error().to_string().c_str());
        }
        if (c_source ? c_source->empty() : c_source.error().to_string().empty()) {
            fail("generate", "empty output");
        }
    } catch (const kelvo::InternalError& e) {
        fail("internal error", e.what());
    } catch (const std::exception& e) {
        fail("exception", e.what());
    }
    return 0;
}
