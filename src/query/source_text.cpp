// A node's source lines read from the repository on disk.
#include "query/source_text.h"

namespace mivora {

std::string join_lines(std::span<const std::string_view> lines, std::size_t begin, std::size_t end) {
    std::size_t size = 0;
    for (std::size_t i = begin; i < end; ++i) size += lines[i].size() + 1;
    std::string text;
    text.reserve(size);
    for (std::size_t i = begin; i < end; ++i) {
        if (i != begin) text += '\n';
        text.append(lines[i]);
    }
    return text;
}

}  // namespace mivora
