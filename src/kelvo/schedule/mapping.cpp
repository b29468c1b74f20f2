/*
 * Turns the user's mapping text into a schedule: one map from each statement's domain into one
 * shared, unnamed schedule space. The text is read as an isl union map and split by input tuple
 * name into sorted fragments. A syntax error is located by re-reading each entry on its own. The
 * fragments are then checked against the statements: every name must be known, and each fragment
 * must match its domain's arity, cover it, be single-valued and injective, and all must share one
 * width. Each statement then gets its fragment or its identity, padded with zero dimensions to the
 * common width, and the maps are gathered into one union map.
 */
#include "kelvo/schedule/mapping.hpp"

#include "kelvo/isl/aff.hpp"
#include "kelvo/isl/map.hpp"
#include "kelvo/isl/read_position.hpp"
#include "kelvo/isl/space.hpp"

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <set>

namespace kelvo_schedule {

namespace {

// The written fragments by statement name; the map keeps them sorted by byte order.
using Fragments = std::map<std::string, isl::Map, std::less<>>;

// A separator goes in only once `out` already holds text, so an empty list gives an empty string.
std::string join(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (const std::string& part : parts) {
        if (!out.empty()) {
            out += separator;
        }
        out += part;
    }
    return out;
}

// "i0, i1, ...": `count` index names.
std::string index_list(unsigned count) {
    std::vector<std::string> names;
    // For example, a count of 3 gives "i0, i1, i2", and 0 gives an empty string.
    for (unsigned i = 0; i < count; ++i) {
        names.push_back("i" + std::to_string(i));
    }
    return join(names, ", ");
}

// The 1-based line and column (in characters) of byte `offset` of `text`.
std::pair<std::size_t, std::size_t> line_and_column(std::string_view text, std::size_t offset) {
    std::size_t line = 1;
    std::size_t column = 1;
    for (std::size_t k = 0; k < offset && k < text.size(); ++k) {
        if (text[k] == '\n') {
            ++line;
            column = 1;
        } else if ((static_cast<unsigned char>(text[k]) & 0xC0) != 0x80) {
            ++column;
        }
    }
    return {line, column};
}

// Where isl stumbles in a mapping it calls a syntax error. isl may read on past the fault before
// it gives up, so each entry of the braces is first read alone: the first entry that fails
// holds the fault, and reading it alone shows where (the end of the entry when isl wanted more).
std::optional<std::size_t> syntax_error_offset(const isl::Context& context, std::string_view text) {
    const std::size_t open = text.find('{');
    const std::size_t close = text.rfind('}');
    if (open != std::string_view::npos && close != std::string_view::npos && open < close) {
        // The prefix keeps everything up to the opening brace, parameters included, so each entry
        // read alone sees the same parameters.
        const std::string prefix(text.substr(0, open + 1));
        std::size_t start = open + 1;
        int depth = 0;
        // The loop runs up to and including `close`; at `close` the last entry always ends, even
        // without a trailing ';'.
        for (std::size_t k = open + 1; k <= close; ++k) {
            const char c = text[k];
            // Only braces nest entries; an unclosed bracket may be the very fault.
            if (k < close && c == '{') {
                ++depth;
            } else if (k < close && c == '}') {
                --depth;
            }
            // An entry ends at a ';' outside nested braces, or at the closing brace.
            if (k < close && (c != ';' || depth != 0)) {
                continue;
            }
            const std::string_view entry = text.substr(start, k - start);
            const std::string alone = prefix + std::string(entry) + " }";
            if (std::optional<std::size_t> at =
                    isl::syntax_error_offset(context, alone, isl::TextKind::UnionMap)) {
                // An offset inside the prefix is the same offset in the full text, since the
                // prefix was copied verbatim.
                if (*at < prefix.size()) {
                    return *at;
                }
                // An offset inside the entry maps back by its start. For example, prefix "{" (size
                // 1), entry at 14, isl offset 5 gives 14 + 4 = 18. An offset in the appended " }"
                // means isl wanted more, so the place given is the entry's end `k`.
                return *at - prefix.size() < entry.size() ? start + (*at - prefix.size()) : k;
            }
            start = k + 1;
        }
    }
    // With no braces, or with every entry reading fine alone, the whole text's own syntax error
    // offset is used.
    return isl::syntax_error_offset(context, text, isl::TextKind::UnionMap);
}

// The place where isl stopped reading a mapping it calls a syntax error, in words; empty when
// it is not known.
std::string syntax_error_place(const isl::Context& context, std::string_view text) {
    std::optional<std::size_t> offset = syntax_error_offset(context, text);
    if (!offset) {
        return {};
    }
    const auto [line, column] = line_and_column(text, *offset);
    std::size_t end = *offset;
    // The text from there to the next blank, a dozen characters at most.
    while (end < text.size() && text[end] != ' ' && text[end] != '\t' && text[end] != '\n' &&
           text[end] != '\r' &&
           (end - *offset < 12 || (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)) {
        ++end;
    }
    std::string place = " at line " + std::to_string(line) + ", column " + std::to_string(column) +
                        " of the mapping";
    if (end > *offset) {
        place += ", near '" + std::string(text.substr(*offset, end - *offset)) + "'";
    }
    return place;
}

Result<Fragments> read_fragments(const isl::Context& context, std::string_view text) {
    Fragments fragments;
    // An identity text yields no fragments, so every statement later gets its identity map.
    if (is_identity_mapping(text)) {
        return fragments;
    }
    // isl reads the text as a C string; a NUL byte would silently cut it short.
    if (text.find('\0') != std::string_view::npos) {
        return std::unexpected(CodegenError::invalid_target_mapping(
            "target mapping failed to parse: the text contains a NUL byte"));
    }
    Result<isl::UnionMap> written = lift(isl::UnionMap::read_from_str(context, text));
    if (!written) {
        std::string message = "target mapping failed to parse: " + written.error().payload();
        // The place is added only for isl's "syntax error" message; other parse failures keep
        // isl's text alone.
        if (written.error().payload() == "syntax error") {
            message += syntax_error_place(context, text);
        }
        return std::unexpected(CodegenError::invalid_target_mapping(std::move(message)));
    }
    std::optional<std::string> repeated;
    Result<void> visited = lift(written->for_each_map([&](isl::Map map) {
        std::optional<std::string> name = map.space().tuple_name(isl::DimType::In);
        // A map whose input tuple has no name is dropped without an error.
        if (!name) {
            return;
        }
        const auto found = fragments.find(*name);
        if (found == fragments.end()) {
            fragments.emplace(std::move(*name), std::move(map));
            return;
        }
        // With a repeated name, the later map replaces the earlier one, but only the first
        // repeated name is kept for the error below.
        found->second = std::move(map);
        if (!repeated) {
            repeated = std::move(name);
        }
    }));
    if (!visited) {
        return std::unexpected(std::move(visited.error()));
    }
    if (repeated) {
        return std::unexpected(CodegenError::invalid_target_mapping(
            "target mapping has two inconsistent entries for statement '" + *repeated +
            "' (same tuple name, different arity) — isl merges same-shaped entries "
            "automatically, so seeing two here means their domain tuples don't actually match"));
    }
    return fragments;
}

// Fails on the first unknown fragment name in byte order. The message lists every known name,
// sorted, and a name given by two statements is listed twice.
Result<void> check_known(const Fragments& fragments, const std::vector<NamedDomain>& pairs) {
    std::set<std::string_view> known;
    for (const NamedDomain& pair : pairs) {
        known.insert(pair.first);
    }
    for (const auto& [name, fragment] : fragments) {
        if (known.contains(name)) {
            continue;
        }
        std::vector<std::string> names;
        for (const NamedDomain& pair : pairs) {
            names.push_back(pair.first);
        }
        std::ranges::sort(names);
        return std::unexpected(CodegenError::invalid_target_mapping(
            "target mapping mentions unknown statement '" + name +
            "' — known statements: " + join(names, ", ")));
    }
    return {};
}

// Coverage, single values and injectivity of one fragment against its statement's named domain.
Result<void> check_fragment(const std::string& name, const isl::Map& fragment,
                            const isl::Set& domain) {
    // Arity is checked first, since the subtraction and intersection below need the fragment's
    // input space and the domain's space to agree.
    const unsigned given = fragment.dim(isl::DimType::In);
    const unsigned dimensions = domain.dim(isl::DimType::Out);
    if (given != dimensions) {
        return std::unexpected(CodegenError::invalid_target_mapping(
            "target mapping gives statement '" + name + "' " + std::to_string(given) + " " +
            (given == 1 ? "index" : "indices") + ", but " + name + " has " +
            std::to_string(dimensions) + " " + (dimensions == 1 ? "dimension" : "dimensions") +
            ": write " + name + "[" + index_list(dimensions) + "] -> [...]"));
    }
    // Coverage: the domain minus the points the fragment maps must be empty. Points the fragment
    // maps outside the domain are allowed, and `statement_map` cuts them off.
    Result<isl::Set> covered = lift(fragment.copy().domain());
    if (!covered) {
        return std::unexpected(std::move(covered.error()));
    }
    Result<isl::Set> uncovered = lift(domain.copy().subtract(std::move(*covered)));
    if (!uncovered) {
        return std::unexpected(std::move(uncovered.error()));
    }
    Result<bool> empty = lift(uncovered->is_empty());
    if (!empty) {
        return std::unexpected(std::move(empty.error()));
    }
    if (!*empty) {
        return std::unexpected(CodegenError::invalid_target_mapping(
            "target mapping for statement '" + name +
            "' doesn't cover its whole domain — a partially-specified schedule for a mentioned "
            "statement is an error, not a silent partial-identity fallback"));
    }
    // Each instance must run exactly once: a fragment that sends an instance of the domain to
    // several points (an unconstrained range variable, say) would run it several times.
    Result<isl::Map> on_domain = lift(fragment.copy().intersect_domain(domain.copy()));
    if (!on_domain) {
        return std::unexpected(std::move(on_domain.error()));
    }
    Result<bool> single_valued = lift(on_domain->is_single_valued());
    if (!single_valued) {
        return std::unexpected(std::move(single_valued.error()));
    }
    if (!*single_valued) {
        return std::unexpected(CodegenError::invalid_target_mapping(
            "target mapping for statement '" + name +
            "' is not single-valued — an instance would be sent to several schedule-space "
            "points, so it would run more than once"));
    }
    // Injectivity is tested on the fragment as written, not on its restriction to the domain.
    Result<bool> injective = lift(fragment.is_injective());
    if (!injective) {
        return std::unexpected(std::move(injective.error()));
    }
    if (!*injective) {
        return std::unexpected(CodegenError::invalid_target_mapping(
            "target mapping for statement '" + name +
            "' is not injective — two instances would land on the same schedule-space point, "
            "making their relative order undefined"));
    }
    return {};
}

// The width shared by every fragment; absent when there are none.
Result<std::optional<unsigned>> common_width(const Fragments& fragments) {
    if (fragments.empty()) {
        return std::optional<unsigned>();
    }
    // Every width is compared with the first fragment in byte order, and the error names that one.
    // Statements left to their identity are not part of this check.
    const auto& [first_name, first] = *fragments.begin();
    const unsigned width = first.dim(isl::DimType::Out);
    for (const auto& [name, fragment] : fragments) {
        const unsigned w = fragment.dim(isl::DimType::Out);
        if (w != width) {
            return std::unexpected(CodegenError::invalid_target_mapping(
                "target mapping statements don't share one schedule-space width — '" + name +
                "' has width " + std::to_string(w) + ", but '" + first_name + "' has width " +
                std::to_string(width) +
                "; every *mentioned* statement must map into exactly the same width — pad the "
                "narrower one by hand"));
        }
    }
    return std::optional<unsigned>(width);
}

} // namespace

bool is_identity_mapping(std::string_view text) {
    // True for an empty text too, since `all_of` over no characters holds.
    return std::ranges::all_of(text, [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    });
}

Result<isl::Map> pad_range(const isl::Context& context, isl::Map map, unsigned width) {
    const unsigned w = map.dim(isl::DimType::Out);
    // A map at or above `width` comes back unchanged; the range is never shortened.
    if (w >= width) {
        return map;
    }
    const isl::Space space = map.space();
    std::string text;
    const unsigned n_params = space.dim(isl::DimType::Param);
    if (n_params > 0) {
        std::vector<std::string> params;
        for (unsigned i = 0; i < n_params; ++i) {
            // An unnamed parameter is written as P followed by its position. For example, two
            // parameters give "[N,P1] -> ".
            params.push_back(
                space.dim_name(isl::DimType::Param, i).value_or("P" + std::to_string(i)));
        }
        text += "[" + join(params, ",") + "] -> ";
    }
    std::vector<std::string> inputs;
    for (unsigned i = 0; i < space.dim(isl::DimType::In); ++i) {
        inputs.push_back("x" + std::to_string(i));
    }
    const std::vector<std::string> zeros(width - w, "0");
    // For example, 2 inputs with width 3 and w 1 give "{ [x0,x1] -> [0,0] }". The product below
    // then turns [a] into [a, 0, 0].
    text += "{ [" + join(inputs, ",") + "] -> [" + join(zeros, ",") + "] }";
    Result<isl::Map> padding = lift(isl::Map::read_from_str(context, text));
    // The statement's name is set afterwards: a quoted or caret name is no isl identifier.
    if (const std::optional<std::string> name = space.tuple_name(isl::DimType::In);
        padding && name) {
        padding = lift(std::move(*padding).set_tuple_name(isl::DimType::In, *name));
    }
    if (!padding) {
        return std::unexpected(std::move(padding.error()));
    }
    // The flat range product needs both maps on the same domain space, which is why the
    // statement's name was copied onto the padding above.
    return lift(std::move(map).flat_range_product(std::move(*padding)));
}

namespace {

// The schedule map of one statement, before padding: its fragment restricted to its domain, or
// its identity.
Result<isl::Map> statement_map(const Fragments& fragments, const NamedDomain& pair) {
    const auto found = fragments.find(pair.first);
    // A written fragment is cut down to the domain, so points it maps outside the domain are
    // dropped.
    if (found != fragments.end()) {
        return lift(found->second.copy().intersect_domain(pair.second.copy()));
    }
    // An unmentioned statement runs in its own index order: S[i, j] -> [i, j].
    Result<isl::MultiAff> identity =
        lift(isl::MultiAff::identity_on_domain_space(pair.second.space()));
    if (!identity) {
        return std::unexpected(std::move(identity.error()));
    }
    Result<isl::Map> map = lift(std::move(*identity).into_map());
    if (!map) {
        return std::unexpected(std::move(map.error()));
    }
    return lift(std::move(*map).intersect_domain(pair.second.copy()));
}

} // namespace

Result<isl::UnionMap> build_schedule(const isl::Context& context,
                                     const std::vector<Statement>& statements,
                                     std::string_view text) {
    std::vector<NamedDomain> pairs;
    pairs.reserve(statements.size());
    for (const Statement& statement : statements) {
        // Domains are copied, so `statements` is left untouched.
        pairs.emplace_back(statement.name, statement.domain.copy());
    }
    return build_schedule_for_names(context, std::move(pairs), text);
}

Result<isl::UnionMap> build_schedule_for_names(const isl::Context& context,
                                               std::vector<NamedDomain> pairs,
                                               std::string_view text) {
    // The checks run in order: parse, unknown names, the per-fragment checks, then common width.
    // The first failure is returned.
    Result<Fragments> fragments = read_fragments(context, text);
    if (!fragments) {
        return std::unexpected(std::move(fragments.error()));
    }
    if (Result<void> known = check_known(*fragments, pairs); !known) {
        return std::unexpected(std::move(known.error()));
    }

    // Domains get their statement names before the checks, so they share a space with fragments
    // whose input tuple carries that name.
    for (NamedDomain& pair : pairs) {
        Result<isl::Set> named = lift(std::move(pair.second).set_tuple_name(pair.first));
        if (!named) {
            return std::unexpected(std::move(named.error()));
        }
        pair.second = std::move(*named);
    }

    // Only statements the text mentions are checked; identity maps need no check.
    for (const NamedDomain& pair : pairs) {
        const auto found = fragments->find(pair.first);
        if (found == fragments->end()) {
            continue;
        }
        if (Result<void> checked = check_fragment(pair.first, found->second, pair.second);
            !checked) {
            return std::unexpected(std::move(checked.error()));
        }
    }

    Result<std::optional<unsigned>> fragment_width = common_width(*fragments);
    if (!fragment_width) {
        return std::unexpected(std::move(fragment_width.error()));
    }
    // W is the largest of the fragments' shared width and every domain's dimension count. For
    // example, fragments of width 2 and an unmentioned 3-dimensional domain give W = 3, so each
    // fragment is padded by one zero.
    unsigned width = fragment_width->value_or(0);
    for (const NamedDomain& pair : pairs) {
        width = std::max(width, pair.second.dim(isl::DimType::Out));
    }

    // With no statements, the result is this empty union map.
    Result<isl::UnionMap> none = lift(isl::UnionMap::empty(context));
    if (!none) {
        return failed(none);
    }
    isl::UnionMap schedule = std::move(*none);
    for (const NamedDomain& pair : pairs) {
        Result<isl::Map> map = statement_map(*fragments, pair);
        if (map) {
            map = pad_range(context, std::move(*map), width);
        }
        if (map) {
            // The range tuple name is cleared so every statement's map lands in one unnamed space,
            // and their points compare lexicographically as one order.
            map = lift(std::move(*map).reset_tuple_name(isl::DimType::Out));
        }
        if (!map) {
            return std::unexpected(std::move(map.error()));
        }
        Result<isl::UnionMap> joined = lift(std::move(schedule).add_map(std::move(*map)));
        if (!joined) {
            return std::unexpected(std::move(joined.error()));
        }
        schedule = std::move(*joined);
    }
    return schedule;
}

} // namespace kelvo_schedule
