/*
 * Finds where isl's text reader stopped when it rejects a text. syntax_error_offset copies the
 * text into a buffer opened as a memory file and gives it to an isl stream. read_one then parses
 * one object of the requested kind and frees whatever comes back. On failure, the file position
 * marks how far isl consumed, and token_start_before walks back from there to the start of that
 * token. Once stream creation has been attempted, errors isl left pending on the context are
 * dropped on every path.
 */
#include "kelvo/isl/read_position.hpp"

#include "kelvo/isl/detail.hpp"

#include <isl/stream.h>

#include <algorithm>
#include <cstdio>
#include <string>

namespace isl {

namespace {

bool is_word_char(char c) {
    return c == '_' || c == '\'' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
           (c >= 'A' && c <= 'Z');
}

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool is_operator_char(char c) {
    return c == '<' || c == '>' || c == '=' || c == '-' || c == '!';
}

// The start of the token that ends at or before `end`.
std::size_t token_start_before(std::string_view text, std::size_t end) {
    std::size_t k = end;
    // Trailing blanks are skipped, so a stop just after whitespace lands on the preceding token.
    while (k > 0 && is_blank(text[k - 1])) {
        --k;
    }
    if (k == 0) {
        return 0;
    }
    const char last = text[k - 1];
    // Any character that is neither a word nor an operator character (a brace or comma) is a
    // one-character token. Example: "{ S[i] : i >= 0" with end 14 skips the blank at 13, then
    // walks over "=" and ">" and returns 11.
    const auto run = is_word_char(last)       ? is_word_char
                     : is_operator_char(last) ? is_operator_char
                                              : nullptr;
    // The last character always belongs to the token, even when no run applies.
    --k;
    while (run != nullptr && k > 0 && run(text[k - 1])) {
        --k;
    }
    return k;
}

// Reads one object of `kind` from `stream`; whether it read one.
bool read_one(isl_stream* stream, TextKind kind) {
    switch (kind) {
    case TextKind::Set: {
        isl_set* set = isl_stream_read_set(stream);
        const bool read = set != nullptr;
        isl_set_free(set);
        return read;
    }
    case TextKind::Map: {
        isl_map* map = isl_stream_read_map(stream);
        const bool read = map != nullptr;
        isl_map_free(map);
        return read;
    }
    case TextKind::UnionMap: {
        isl_union_map* map = isl_stream_read_union_map(stream);
        const bool read = map != nullptr;
        isl_union_map_free(map);
        return read;
    }
    case TextKind::MultiAff: {
        isl_multi_aff* function = isl_stream_read_multi_aff(stream);
        const bool read = function != nullptr;
        isl_multi_aff_free(function);
        return read;
    }
    }
    return false;
}

} // namespace

std::optional<std::size_t> syntax_error_offset(const Context& ctx, std::string_view text,
                                               TextKind kind) {
    if (text.empty() || text.find('\0') != std::string_view::npos || detail::refuse_text(text)) {
        return std::nullopt;
    }
    // Read from a memory file rather than a string: the file's position tells how far isl read.
    std::string buffer(text);
    // fmemopen reads buffer in place, so buffer must outlive the file; it stays in scope until
    // fclose.
    std::FILE* file = fmemopen(buffer.data(), buffer.size(), "r");
    if (file == nullptr) {
        return std::nullopt;
    }
    isl_stream* stream = isl_stream_new_file(ctx.raw(), file);
    if (stream == nullptr) {
        std::fclose(file);
        detail::drop_pending_error(ctx);
        return std::nullopt;
    }
    const bool read = read_one(stream, kind);
    // Recorded before the look-ahead token is taken below, which would move the file further.
    const long stopped = std::ftell(file);
    // Taking the next token empties the stream's look-ahead, which isl_stream_free would
    // otherwise report as an error.
    if (read) {
        isl_token_free(isl_stream_next_token(stream));
    }
    isl_stream_free(stream);
    std::fclose(file);
    detail::drop_pending_error(ctx);
    if (read || stopped < 0) {
        return std::nullopt;
    }
    // Clamped so token_start_before never indexes past the text.
    const std::size_t end = std::min(static_cast<std::size_t>(stopped), text.size());
    return token_start_before(text, end);
}

} // namespace isl
