#pragma once

// Where isl's text reader gives up. isl says no more than "syntax error" about a text it cannot
// read; the place where it stopped lets a message point at the fault.

#include "kelvo/isl/handle.hpp"

#include <cstddef>
#include <optional>
#include <string_view>

namespace isl {

// The kind of object a text is read as.
enum class TextKind { Set, Map, UnionMap, MultiAff };

// The byte offset in `text` of the start of the last token isl's reader took before it failed to
// read `text` as `kind`: the token it stumbled on, or one a little past it when isl looked ahead.
// Absent when the text reads, or is refused before isl sees it.
std::optional<std::size_t> syntax_error_offset(const Context& ctx, std::string_view text,
                                               TextKind kind);

} // namespace isl
