// libFuzzer target for the parser: any input must parse without crashing or throwing, into a
// tree that spells the input exactly and is no deeper than the grammar's bounds allow.
// Build with tests/fuzz/build_fuzz.sh (CMake option KELVO_FUZZ).

#include "../cpp/parse_dump.hpp"

#include "kelvo/syntax/parser/parser.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view source(reinterpret_cast<const char*>(data), size);
    kelvo_syntax::Parse parse = kelvo_syntax::parse(source);
    std::string fault = grammar_test::check_parse(source, parse);
    if (fault.empty() && grammar_test::tree_height(parse.tree()) > 1024 + 3 * 256 + 16) {
        fault = "tree too deep";
    }
    if (!fault.empty()) {
        std::fprintf(stderr, "parse_fuzz: %s\n", fault.c_str());
        std::abort();
    }
    return 0;
}
