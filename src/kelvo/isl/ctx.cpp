#include "kelvo/isl/ctx.hpp"

#include "kelvo/internal_error.hpp"
#include "kelvo/isl/detail.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace isl {

namespace {

// Contexts of different threads are independent, so the diagnostic count of live contexts is the
// one counter that is shared between them.
std::atomic<std::size_t> live_contexts{0};

constexpr std::string_view replacement_character = "\xEF\xBF\xBD";

} // namespace

CtxHandle::~CtxHandle() {
    isl_ctx_free(ctx_);
    live_contexts.fetch_sub(1, std::memory_order_relaxed);
}

std::size_t CtxHandle::live_count() {
    return live_contexts.load(std::memory_order_relaxed);
}

Context Context::new_() {
    isl_ctx* ctx = isl_ctx_alloc();
    if (ctx == nullptr) {
        throw kelvo::InternalError("isl_ctx_alloc returned null");
    }
    isl_options_set_on_error(ctx, ISL_ON_ERROR_CONTINUE);
    live_contexts.fetch_add(1, std::memory_order_relaxed);
    return Context(new CtxHandle(ctx));
}

Context::Context(const Context& other) noexcept : handle_(other.handle_) {
    if (handle_ != nullptr) {
        ++handle_->refs_;
    }
}

Context& Context::operator=(const Context& other) noexcept {
    if (handle_ != other.handle_) {
        if (other.handle_ != nullptr) {
            ++other.handle_->refs_;
        }
        release();
        handle_ = other.handle_;
    }
    return *this;
}

Context::Context(Context&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

Context& Context::operator=(Context&& other) noexcept {
    if (this != &other) {
        release();
        handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
}

Context::~Context() {
    release();
}

void Context::release() noexcept {
    CtxHandle* handle = std::exchange(handle_, nullptr);
    if (handle != nullptr && --handle->refs_ == 0) {
        delete handle;
    }
}

isl_ctx* Context::raw() const {
    if (handle_ == nullptr) {
        detail::throw_consumed();
    }
    return handle_->ctx_;
}

std::size_t Context::use_count() const {
    return handle_ == nullptr ? 0 : handle_->refs_;
}

void Context::set_max_operations(unsigned long max_operations) const {
    isl_ctx_set_max_operations(raw(), max_operations);
}

unsigned long Context::max_operations() const {
    return isl_ctx_get_max_operations(raw());
}

void Context::reset_operations() const {
    isl_ctx_reset_operations(raw());
    handle_->budget_exhausted_ = false;
}

OperationBudget::OperationBudget(const Context& context, unsigned long max_operations)
    : context_(context), previous_(context.max_operations()) {
    context_.set_max_operations(max_operations);
    context_.reset_operations();
}

bool OperationBudget::exhausted() const {
    if (context_.budget_exhausted()) {
        return true;
    }
    isl_set* probe = isl_set_read_from_str(context_.raw(), "{ [i] : 0 <= i <= 1 }");
    const bool failed = probe == nullptr || isl_set_is_empty(probe) < 0;
    isl_set_free(probe);
    if (failed) {
        static_cast<void>(context_.last_error());
    }
    return failed;
}

OperationBudget::~OperationBudget() {
    context_.set_max_operations(previous_);
    context_.reset_operations();
}

bool Context::budget_exhausted() const {
    return isl_ctx_last_error(raw()) == isl_error_quota || handle_->budget_exhausted_;
}

void Context::abort() const {
    isl_ctx_abort(raw());
}

void Context::abort_raw(isl_ctx* ctx) {
    isl_ctx_abort(ctx);
}

void Context::resume() const {
    isl_ctx_resume(raw());
}

bool Context::aborted() const {
    return isl_ctx_aborted(raw()) != 0;
}

IslError Context::last_error() const {
    isl_ctx* ctx = raw();
    if (isl_ctx_last_error(ctx) == isl_error_quota) {
        handle_->budget_exhausted_ = true;
    }
    const char* message = isl_ctx_last_error_msg(ctx);
    IslError error{message != nullptr
                       ? to_valid_utf8(message)
                       : std::string("isl operation failed with no further message")};
    isl_ctx_reset_error(ctx);
    return error;
}

std::expected<void, IslError> Context::check_stat(int stat) const {
    if (stat == isl_stat_ok) {
        return {};
    }
    return std::unexpected(last_error());
}

unsigned long scaled_budget(unsigned long max_operations, std::size_t factor) {
    const unsigned long most = std::numeric_limits<unsigned long>::max();
    factor = std::max<std::size_t>(factor, 1);
    if (max_operations > most / factor) {
        return most;
    }
    return max_operations * static_cast<unsigned long>(factor);
}

std::string take_c_string(char* text) {
    if (text == nullptr) {
        throw kelvo::InternalError("isl returned a null string");
    }
    std::string result = to_valid_utf8(text);
    std::free(text);
    return result;
}

std::string to_valid_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    const std::size_t n = text.size();
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    while (i < n) {
        const unsigned char lead = byte(i);
        if (lead < 0x80) {
            out.push_back(static_cast<char>(lead));
            ++i;
            continue;
        }
        std::size_t length = 0;
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0) {
                low = 0xA0;
            } else if (lead == 0xED) {
                high = 0x9F;
            }
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0) {
                low = 0x90;
            } else if (lead == 0xF4) {
                high = 0x8F;
            }
        }
        if (length == 0) {
            out.append(replacement_character);
            ++i;
            continue;
        }
        // Accept the longest valid prefix; an incomplete sequence becomes one replacement
        // character (the "maximal subpart" rule).
        std::size_t k = 1;
        while (k < length && i + k < n) {
            const unsigned char b = byte(i + k);
            const unsigned char lo = k == 1 ? low : 0x80;
            const unsigned char hi = k == 1 ? high : 0xBF;
            if (b < lo || b > hi) {
                break;
            }
            ++k;
        }
        if (k == length) {
            out.append(text.substr(i, length));
        } else {
            out.append(replacement_character);
        }
        i += k;
    }
    return out;
}

namespace detail {

void throw_null_object() {
    throw kelvo::InternalError("isl handle made from a null object");
}

void throw_consumed() {
    throw kelvo::InternalError("use of a consumed isl handle");
}

std::string c_text(std::string_view text, const char* refusal) {
    if (text.find('\0') != std::string_view::npos) {
        throw kelvo::InternalError(refusal);
    }
    return std::string(text);
}

bool nests_too_deeply(std::string_view text) {
    // isl reads nested brackets recursively; a thousand levels is far beyond any real text and
    // far below what the stack of a thread holds.
    constexpr int max_depth = 1000;
    int depth = 0;
    for (const char c : text) {
        if (c == '(' || c == '[' || c == '{') {
            if (++depth > max_depth) {
                return true;
            }
        } else if ((c == ')' || c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return false;
}

namespace {

// The position of the first character at or after `k` that is neither blank nor inside a '#'
// comment (which runs to the end of its line): where isl's tokenizer takes its next token.
std::size_t next_token_start(std::string_view text, std::size_t k) {
    while (k < text.size()) {
        if (text[k] == '#') {
            while (k < text.size() && text[k] != '\n') {
                ++k;
            }
        } else if (std::isspace(static_cast<unsigned char>(text[k])) != 0) {
            ++k;
        } else {
            break;
        }
    }
    return k;
}

bool is_digit(std::string_view text, std::size_t k) {
    return k < text.size() && std::isdigit(static_cast<unsigned char>(text[k])) != 0;
}

} // namespace

std::optional<IslError> refuse_text(std::string_view text) {
    if (nests_too_deeply(text)) {
        return IslError{"isl text nests brackets too deeply"};
    }
    if (widest_tuple(text) > max_tuple_entries) {
        return IslError{"isl text has a tuple of more than " + std::to_string(max_tuple_entries) +
                        " entries"};
    }
    // isl takes a text that starts with a number for a PolyLib matrix, whose leading numbers are
    // its dimensions.
    if (is_digit(text, next_token_start(text, 0))) {
        return IslError{"isl text in PolyLib matrix format is not accepted"};
    }
    // An exponent is a plain number after '^'.
    constexpr std::size_t max_exponent = 1000;
    for (std::size_t p = text.find('^'); p != std::string_view::npos; p = text.find('^', p + 1)) {
        std::size_t exponent = 0;
        for (std::size_t q = next_token_start(text, p + 1); is_digit(text, q); ++q) {
            exponent = exponent * 10 + static_cast<std::size_t>(text[q] - '0');
            if (exponent > max_exponent) {
                return IslError{"isl text has an exponent larger than 1000"};
            }
        }
    }
    // A division by zero is an error wherever it stands, but isl does not always say so: it
    // divides a number by the number after "//" as soon as it reads them, with GMP, which stops
    // the process on a zero divisor, and it reads "3/0" in a polynomial as an infinite value.
    for (std::size_t p = text.find('/'); p != std::string_view::npos; p = text.find('/', p + 1)) {
        std::size_t q = next_token_start(text, p + 1);
        if (!is_digit(text, q)) {
            continue;
        }
        while (q < text.size() && text[q] == '0') {
            ++q;
        }
        if (!is_digit(text, q)) {
            return IslError{"isl text divides by zero"};
        }
    }
    return std::nullopt;
}

IslError readable_read_error(IslError error) {
    // isl checks the kind of object it has read with an assertion naming its type table, e.g.
    // Assertion "obj.type == (&isl_obj_set_vtable)" failed; the first table named is the kind
    // that was asked for.
    constexpr std::string_view head = "Assertion \"obj.type == (&isl_obj_";
    constexpr std::string_view tail = "_vtable)";
    if (!error.message.starts_with(head)) {
        return error;
    }
    const std::size_t end = error.message.find(tail, head.size());
    if (end == std::string::npos) {
        return error;
    }
    std::string kind = error.message.substr(head.size(), end - head.size());
    if (kind == "pw_qpolynomial") {
        kind = "polynomial";
    }
    std::ranges::replace(kind, '_', ' ');
    return IslError{"isl text is not a " + kind};
}

void require_same_context(const Context& a, const Context& b) {
    if (!a.same_as(b)) {
        throw kelvo::InternalError("isl objects of different contexts combined");
    }
}

} // namespace detail

std::size_t widest_tuple(std::string_view text) {
    // For each open bracket, whether it is a tuple and how many entries it has so far.
    struct Open {
        bool tuple;
        std::size_t entries;
    };
    std::vector<Open> open;
    std::size_t widest = 0;
    std::size_t k = detail::next_token_start(text, 0);
    while (k < text.size()) {
        const char c = text[k];
        if (c == '[' || c == '(' || c == '{') {
            // A tuple with anything in it has an entry before its first comma.
            const bool tuple = c == '[';
            const std::size_t next = detail::next_token_start(text, k + 1);
            const bool empty = next < text.size() && text[next] == ']';
            open.push_back(Open{tuple, tuple && !empty ? 1U : 0U});
            widest = std::max(widest, open.back().entries);
        } else if (c == ']' || c == ')' || c == '}') {
            if (!open.empty()) {
                open.pop_back();
            }
        } else if (c == ',' && !open.empty() && open.back().tuple) {
            widest = std::max(widest, ++open.back().entries);
        }
        k = detail::next_token_start(text, k + 1);
    }
    return widest;
}

} // namespace isl
