/*
 * Names from paths: final_component walks back from the end past empty and "." components,
 * parent_dir cuts at the last slash, and the project name and database path build on the first, so
 * "a/b/" names project "b" with database kCacheDir/b.gstore.
 */
#include <algorithm>

#include "core/utf8.h"
#include "pipeline/index_pipeline.h"
#include "pipeline/path_text.h"

namespace mivora {

std::optional<std::string_view> final_component(std::string_view path) {
    // Example "x/y/./": last is "" so the path becomes "x/y/.", then "." gives "x/y", then "y" is
    // returned; "/" runs out and gives nothing.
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

std::string project_name_for_path(std::string_view path) {
    // With no normal component, as for "/" or "a/..", the whole path text becomes the name.
    return lossy_utf8(final_component(path).value_or(path));
}

std::string database_path_for_project(std::string_view project_name) {
    // The file always lies directly in the cache directory, whatever
    // separators the project name holds.
    std::string file(project_name);
    std::ranges::replace(file, '/', '_');
    std::string db_path = kCacheDir;
    db_path += '/';
    db_path += file;
    db_path += ".gstore";
    return db_path;
}

}  // namespace mivora
