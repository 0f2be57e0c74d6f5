// Path pieces as text: joining a name under a directory, the final component
// and the parent of a relative path.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace mivora {

// dir and name with one "/" between them; name alone when dir is empty, no
// second "/" when dir ends with one.
std::string join_path(std::string_view dir, std::string_view name);

// The last normal component of path: empty and "." components are passed
// over; nothing when there is none or the last one is "..".
std::optional<std::string_view> final_component(std::string_view path);

// The text before the last "/" of a relative path; empty when it has none.
std::string_view parent_dir(std::string_view rel_path);

}  // namespace mivora
