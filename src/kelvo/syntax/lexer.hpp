#pragma once

#include "kelvo/syntax/token_kind.hpp"

#include <cstdint>
#include <string_view>

namespace kelvo_syntax {

// Splits the whole text into tokens and lexical errors, both in source order; together they
// cover every byte exactly once. A text of 4 GiB or more throws kelvo::InternalError (offsets
// are 32-bit).
Tokens tokenize(std::string_view text);

// Receives the output of `scan_tokens`, tokens and errors interleaved in source order.
class TokenSink {
  public:
    virtual void token(TokenKind kind, std::uint32_t start, std::uint32_t end) = 0;
    virtual void error(std::uint32_t start, std::uint32_t end) = 0;

  protected:
    ~TokenSink() = default;
};

// The scan behind `tokenize`, for callers that store tokens their own way.
void scan_tokens(std::string_view text, TokenSink& sink);

} // namespace kelvo_syntax
