#pragma once

#include <cstdint>

namespace kelvo_syntax {

// A stretch of the source text in byte offsets, end exclusive.
struct TextRange {
    std::uint32_t start = 0;
    std::uint32_t end = 0;

    std::uint32_t length() const { return end - start; }
    bool empty() const { return start == end; }
    bool contains(std::uint32_t offset) const { return start <= offset && offset < end; }
    friend bool operator==(const TextRange&, const TextRange&) = default;
};

} // namespace kelvo_syntax
