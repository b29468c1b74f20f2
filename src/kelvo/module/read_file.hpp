#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace kelvo_module {

// Reads the whole file at `path` as UTF-8 text. On failure the error is the complete message
// "reading {}: {}": the path as a quoted literal (`kelvo_transform::quoted`), then what went wrong
// ("stream did not contain valid UTF-8", or the operating system's description with its error
// number).
std::expected<std::string, std::string> read_source_file(std::string_view path);

} // namespace kelvo_module
