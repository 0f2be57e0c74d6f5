// Source access: the lines of one definition with context.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace mivora {

struct Snippet {
    std::string qualified_name;
    std::string file_path;
    std::uint32_t line_start = 0;
    std::uint32_t line_end = 0;
    std::string content;
    std::string language;
};

Result<std::optional<Snippet>> get_snippet(const std::string& db_path, const std::string& qualified_name,
                                           const std::string& repo_path, std::uint32_t context_lines);

// Lines ending at LF or CRLF; no empty last line after a final terminator.
std::vector<std::string_view> split_lines(std::string_view text);

// A stored file_path that may be joined under a repository root: relative,
// and without ".." components.
bool is_safe_relative_path(std::string_view path);

}  // namespace mivora
