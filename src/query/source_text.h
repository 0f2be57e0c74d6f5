// Reading a node's source lines from the repository on disk, shared by
// snippets and trace bodies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace mivora {

// lines[begin, end) joined with "\n", no final line feed. Requires begin <= end <= lines.size().
std::string join_lines(std::span<const std::string_view> lines, std::size_t begin, std::size_t end);

// Index of a node's first line: line_start - 1, or 0 for line 0.
inline std::size_t first_line_index(std::uint32_t line_start) { return line_start == 0 ? 0 : line_start - 1; }

}  // namespace mivora
