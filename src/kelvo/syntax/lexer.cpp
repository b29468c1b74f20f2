/*
 * Splits source text into tokens with a Scanner that walks byte offsets; each step emits one token
 * or one error span to a TokenSink and returns where the next step begins. Keywords are found
 * through compile-time tables built from token_kind.def and grouped by length. The hyphenated
 * keywords are matched separately in `word`. Byte classes come from a 256-entry table. Unknown
 * characters, unterminated comments and strings, and bad quoted identifiers become error spans
 * rather than stopping the scan. `tokenize` collects the stream into Tokens through VectorSink.
 */
#include "kelvo/syntax/lexer.hpp"

#include "kelvo/internal_error.hpp"

#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

namespace kelvo_syntax {

namespace {

struct Keyword {
    std::string_view text;
    TokenKind kind;
};

// The keywords that are plain identifier runs (the two hyphenated ones are matched apart).
constexpr std::size_t kPlainKeywordCount = 0
#define KELVO_TOKEN(Name, Spelling)
#define KELVO_KEYWORD(Name, Spelling) +(std::string_view(Spelling).find('-') == std::string_view::npos)
#include "kelvo/syntax/token_kind.def"
    ;

// Keywords are stored in TokenKind order. The filter here must agree with the count above, or n
// and the array size disagree.
constexpr std::array<Keyword, kPlainKeywordCount> kKeywords = [] {
    std::array<Keyword, kPlainKeywordCount> out{};
    std::size_t n = 0;
    for (std::size_t i = 0; i < kTokenKindCount; ++i) {
        auto kind = static_cast<TokenKind>(i);
        std::string_view spelling = token_kind_spelling(kind);
        if (is_keyword(kind) && spelling.find('-') == std::string_view::npos) {
            out[n++] = {spelling, kind};
        }
    }
    return out;
}();
// Pins the number of plain keywords, so adding or removing one in token_kind.def also means
// updating this figure.
static_assert(kKeywords.size() == 45);

constexpr std::size_t kLongestKeyword = 14;

// Keywords grouped by length, so that a lookup compares only words of the identifier's length.
struct KeywordTable {
    // Row n holds indices into kKeywords of the keywords n bytes long; only its first count[n]
    // entries are set. uint8_t indices suffice for 45 keywords.
    std::array<std::array<std::uint8_t, kKeywords.size()>, kLongestKeyword + 1> by_length{};
    std::array<std::uint8_t, kLongestKeyword + 1> count{};

    constexpr KeywordTable() {
        for (std::size_t i = 0; i < kKeywords.size(); ++i) {
            std::size_t n = kKeywords[i].text.size();
            by_length[n][count[n]++] = static_cast<std::uint8_t>(i);
        }
    }
};

constexpr KeywordTable kKeywordTable;

// Only keywords of the word's length are compared: for "package", only count[7] candidates are
// scanned. A word longer than kLongestKeyword is an Ident without any comparison.
TokenKind ident_or_keyword(std::string_view word) {
    if (word.size() <= kLongestKeyword) {
        std::size_t n = word.size();
        for (std::uint8_t i = 0; i < kKeywordTable.count[n]; ++i) {
            const Keyword& k = kKeywords[kKeywordTable.by_length[n][i]];
            // The first letter rejects almost every candidate without a call to memcmp.
            if (k.text[0] == word[0] && std::memcmp(k.text.data(), word.data(), n) == 0) {
                return k.kind;
            }
        }
    }
    return TokenKind::Ident;
}

// Character classes, one table lookup each.
enum CharClass : std::uint8_t { kSpace = 1, kIdentStart = 2, kDigit = 4 };

// Bytes from 0x80 up are in no class, so non-ASCII text falls through to the error path in step.
// The classes are single bits so that is_ident_char can test two of them with one mask.
constexpr std::array<std::uint8_t, 256> kCharClasses = [] {
    std::array<std::uint8_t, 256> t{};
    for (int c = 0; c < 256; ++c) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            t[c] = kSpace;
        } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_') {
            t[c] = kIdentStart;
        } else if (c >= '0' && c <= '9') {
            t[c] = kDigit;
        }
    }
    return t;
}();

constexpr bool is_ident_start(unsigned char c) {
    return kCharClasses[c] & kIdentStart;
}

constexpr bool is_ident_char(unsigned char c) {
    return kCharClasses[c] & (kIdentStart | kDigit);
}

constexpr bool is_digit(unsigned char c) {
    return kCharClasses[c] & kDigit;
}

constexpr bool is_space(unsigned char c) {
    return kCharClasses[c] & kSpace;
}

// Every path through step returns an end beyond its start, so run always advances and the emitted
// spans cover each byte once, in order.
class Scanner {
  public:
    Scanner(std::string_view text, TokenSink& sink) : text_(text), n_(text.size()), sink_(sink) {}

    void run() {
        std::size_t i = 0;
        while (i < n_) {
            i = step(i);
        }
    }

  private:
    // Reading past the end yields 0, a byte in no class, so look-ahead tests fail there without
    // separate bounds checks.
    unsigned char at(std::size_t i) const {
        return i < n_ ? static_cast<unsigned char>(text_[i]) : 0;
    }
    bool has(std::size_t i, char c) const { return i < n_ && text_[i] == c; }

    std::size_t emit(TokenKind kind, std::size_t start, std::size_t end) {
        sink_.token(kind, static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(end));
        return end;
    }

    std::size_t fail(std::size_t start, std::size_t end) {
        sink_.error(static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(end));
        return end;
    }

    std::size_t ident_end(std::size_t i) const {
        while (i < n_ && is_ident_char(static_cast<unsigned char>(text_[i]))) {
            ++i;
        }
        return i;
    }

    // Byte length of the character at i: a well-formed UTF-8 sequence, else one byte.
    std::size_t char_length(std::size_t i) const {
        unsigned char c = at(i);
        std::size_t len = c < 0x80           ? 1
                          : (c >> 5) == 0x6  ? 2
                          : (c >> 4) == 0xE  ? 3
                          : (c >> 3) == 0x1E ? 4
                                             : 1;
        if (i + len > n_) {
            return 1;
        }
        for (std::size_t k = 1; k < len; ++k) {
            if ((at(i + k) & 0xC0) != 0x80) {
                return 1;
            }
        }
        return len;
    }

    std::size_t step(std::size_t i) {
        unsigned char c = at(i);
        if (is_space(c)) {
            std::size_t j = i + 1;
            while (j < n_ && is_space(static_cast<unsigned char>(text_[j]))) {
                ++j;
            }
            return emit(TokenKind::Whitespace, i, j);
        }
        if (is_ident_start(c)) {
            return word(i);
        }
        // "1.5" is one FloatNumber. "1." and "1.x" give an IntNumber followed by a Dot, because a
        // digit must follow the dot. No sign or exponent is taken.
        if (is_digit(c)) {
            std::size_t j = i + 1;
            while (is_digit(at(j))) {
                ++j;
            }
            if (has(j, '.') && is_digit(at(j + 1))) {
                j += 2;
                while (is_digit(at(j))) {
                    ++j;
                }
                return emit(TokenKind::FloatNumber, i, j);
            }
            return emit(TokenKind::IntNumber, i, j);
        }
        switch (c) {
        // The comment stops before the newline, which is then scanned as whitespace. has(i + 1)
        // guarantees i + 2 <= n_, so the memchr length cannot underflow.
        case '/':
            if (has(i + 1, '/')) {
                const void* lf = std::memchr(text_.data() + i + 2, '\n', n_ - i - 2);
                std::size_t j = lf ? static_cast<const char*>(lf) - text_.data() : n_;
                return emit(TokenKind::LineComment, i, j);
            }
            if (has(i + 1, '*')) {
                return block_comment(i);
            }
            return emit(TokenKind::Slash, i, i + 1);
        case '"':
            return string_literal(i);
        case '\'':
            return quoted_ident(i);
        // `^x1` is a single Ident token with the caret included; a caret before anything else is
        // Caret.
        case '^':
            if (is_ident_start(at(i + 1))) {
                return emit(TokenKind::Ident, i, ident_end(i + 1));
            }
            return emit(TokenKind::Caret, i, i + 1);
        case '-':
            return has(i + 1, '>') ? emit(TokenKind::Arrow, i, i + 2)
                                   : emit(TokenKind::Minus, i, i + 1);
        case '<':
            return has(i + 1, '=') ? emit(TokenKind::LtEq, i, i + 2)
                                   : emit(TokenKind::Lt, i, i + 1);
        case '>':
            return has(i + 1, '=') ? emit(TokenKind::GtEq, i, i + 2)
                                   : emit(TokenKind::Gt, i, i + 1);
        // A lone `!` has no token kind and becomes a one-byte error.
        case '!':
            return has(i + 1, '=') ? emit(TokenKind::NotEq, i, i + 2) : fail(i, i + 1);
        case '.':
            return has(i + 1, '*') ? emit(TokenKind::DotStar, i, i + 2)
                                   : emit(TokenKind::Dot, i, i + 1);
        case '[':
            return has(i + 1, '[') ? emit(TokenKind::LBrack2, i, i + 2)
                                   : emit(TokenKind::LBrack, i, i + 1);
        case ']':
            return has(i + 1, ']') ? emit(TokenKind::RBrack2, i, i + 2)
                                   : emit(TokenKind::RBrack, i, i + 1);
        case '(':
            return emit(TokenKind::LParen, i, i + 1);
        case ')':
            return emit(TokenKind::RParen, i, i + 1);
        case '{':
            return emit(TokenKind::LBrace, i, i + 1);
        case '}':
            return emit(TokenKind::RBrace, i, i + 1);
        case ',':
            return emit(TokenKind::Comma, i, i + 1);
        case ';':
            return emit(TokenKind::Semicolon, i, i + 1);
        case ':':
            return emit(TokenKind::Colon, i, i + 1);
        case '=':
            return emit(TokenKind::Eq, i, i + 1);
        case '+':
            return emit(TokenKind::Plus, i, i + 1);
        case '*':
            return emit(TokenKind::Star, i, i + 1);
        case '%':
            return emit(TokenKind::Percent, i, i + 1);
        case '@':
            return emit(TokenKind::At, i, i + 1);
        case '&':
            return emit(TokenKind::Amp, i, i + 1);
        case '|':
            return emit(TokenKind::Pipe, i, i + 1);
        // An unknown byte, or a whole multi-byte character, becomes a single error span.
        default:
            return fail(i, i + char_length(i));
        }
    }

    // "affine-hull" is one KwAffineHull token over 11 bytes. In "affine-x" the word stays an
    // Ident, and the hyphen is scanned next as Minus. A bare "affine" goes through the keyword
    // table.
    std::size_t word(std::size_t i) {
        std::size_t j = ident_end(i + 1);
        std::string_view w = text_.substr(i, j - i);
        if (has(j, '-') && (w == "affine" || w == "poly")) {
            if (text_.substr(j + 1, 4) == "hull") {
                return emit(w == "affine" ? TokenKind::KwAffineHull : TokenKind::KwPolyHull, i,
                            j + 5);
            }
            // The hyphenated keyword did not match: the word stays an identifier.
            return emit(TokenKind::Ident, i, j);
        }
        return emit(ident_or_keyword(w), i, j);
    }

    // Comments do not nest. Without a closing pair, the whole rest of the text is one error span.
    std::size_t block_comment(std::size_t i) {
        std::size_t j = i + 2;
        while (true) {
            const void* star = j < n_ ? std::memchr(text_.data() + j, '*', n_ - j) : nullptr;
            if (!star) {
                return fail(i, n_);
            }
            j = static_cast<const char*>(star) - text_.data();
            if (j + 1 >= n_) {
                // A final star cannot complete its pair; it is scanned again on its own.
                return fail(i, j);
            }
            if (text_[j + 1] == '/') {
                return emit(TokenKind::BlockComment, i, j + 2);
            }
            j += 2; // a star and the character after it form one item of the body
        }
    }

    // A backslash takes the next byte with it, so `\"` does not end the string. A raw newline is
    // allowed inside. When the text ends before the closing quote, the span runs to the end of
    // text as an error.
    std::size_t string_literal(std::size_t i) {
        std::size_t j = i + 1;
        while (j < n_) {
            char c = text_[j];
            if (c == '"') {
                return emit(TokenKind::StringLit, i, j + 1);
            }
            if (c == '\\') {
                if (j + 1 >= n_ || text_[j + 1] == '\n') {
                    // The backslash is left for a fresh scan.
                    return fail(i, j);
                }
                j += 2;
                continue;
            }
            ++j;
        }
        return fail(i, n_);
    }

    // Quoted identifiers stay on one line: 'a b' is an Ident that includes its quotes. In '' only
    // the first quote is an error, and the second starts a fresh scan. A newline or the end of
    // text before the closing quote makes everything up to it an error.
    std::size_t quoted_ident(std::size_t i) {
        std::size_t j = i + 1;
        while (j < n_ && text_[j] != '\'' && text_[j] != '\n') {
            ++j;
        }
        if (j == i + 1) {
            return fail(i, i + 1);
        }
        if (j < n_ && text_[j] == '\'') {
            return emit(TokenKind::Ident, i, j + 1);
        }
        return fail(i, j);
    }

    std::string_view text_;
    std::size_t n_;
    TokenSink& sink_;
};

class VectorSink final : public TokenSink {
  public:
    explicit VectorSink(Tokens& out) : out_(out) {}
    void token(TokenKind kind, std::uint32_t start, std::uint32_t end) override {
        out_.tokens.push_back({start, end, kind});
    }
    void error(std::uint32_t start, std::uint32_t end) override {
        out_.errors.push_back({start, end});
    }

  private:
    Tokens& out_;
};

} // namespace

// The size check precedes every narrowing to uint32 in emit and fail; a text of exactly UINT32_MAX
// bytes still passes.
void scan_tokens(std::string_view text, TokenSink& sink) {
    if (text.size() > std::numeric_limits<std::uint32_t>::max()) {
        throw kelvo::InternalError("source text of " + std::to_string(text.size()) +
                                   " bytes exceeds the 4 GiB limit of text offsets");
    }
    Scanner(text, sink).run();
}

Tokens tokenize(std::string_view text) {
    Tokens out;
    VectorSink sink(out);
    scan_tokens(text, sink);
    return out;
}

} // namespace kelvo_syntax
