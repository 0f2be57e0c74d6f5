// Path pieces as text, with the component rules the names of the graph use.
#pragma once

#include <optional>
#include <string_view>

namespace mivora {

// The last normal component of path: empty and "." components are passed
// over; nothing when there is none or the last one is "..".
std::optional<std::string_view> final_component(std::string_view path);

// The text before the last "/" of a relative path; empty when it has none.
std::string_view parent_dir(std::string_view rel_path);

}  // namespace mivora
