// Glob matching with the rules of ignore files: "*" and "?" stop at "/",
// "**" between slashes crosses directories, "[...]" classes, "\" escapes.
#pragma once

#include <string_view>

namespace mivora {

// True when glob matches all of text. A glob with an unclosed class or a
// dangling "\" matches nothing.
bool glob_matches(std::string_view glob, std::string_view text);

}  // namespace mivora
