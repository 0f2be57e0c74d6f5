// Path pieces as text: the final component and the parent of a relative path.
#include "pipeline/path_text.h"

namespace mivora {

std::optional<std::string_view> final_component(std::string_view path) {
    while (!path.empty()) {
        const std::size_t slash = path.rfind('/');
        const std::string_view last =
            slash == std::string_view::npos ? path : path.substr(slash + 1);
        if (!last.empty() && last != ".") {
            if (last == "..") return std::nullopt;
            return last;
        }
        if (slash == std::string_view::npos) break;
        path = path.substr(0, slash);
    }
    return std::nullopt;
}

std::string_view parent_dir(std::string_view rel_path) {
    const std::size_t slash = rel_path.rfind('/');
    return slash == std::string_view::npos ? std::string_view{} : rel_path.substr(0, slash);
}

}  // namespace mivora
