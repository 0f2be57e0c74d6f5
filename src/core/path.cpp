// Path pieces as text: joining, the final component, the parent directory.
#include "core/path.h"

namespace mivora {

std::string join_path(std::string_view dir, std::string_view name) {
    std::string path;
    path.reserve(dir.size() + 1 + name.size());
    path.append(dir);
    // No slash is added after an empty dir or one already ending in "/": ("", "a") gives "a", and
    // ("x/", "a") gives "x/a".
    if (!dir.empty() && dir.back() != '/') path += '/';
    path.append(name);
    return path;
}

std::optional<std::string_view> final_component(std::string_view path) {
    // Empty and "." components are dropped from the end one at a time. "a/b/./" becomes "a/b/."
    // and then "a/b", giving "b".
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
    // "a/b/c" gives "a/b"; "/x" gives an empty view, the same as no slash.
    return slash == std::string_view::npos ? std::string_view{} : rel_path.substr(0, slash);
}

}  // namespace mivora
