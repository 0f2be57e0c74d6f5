// The recursive directory walker under the repository walk: lists regular
// files below a root, honouring ignore files, never following links.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace mivora {

struct TreeFile {
    std::string_view fs_path;   // the root joined with rel_path, real bytes
    std::string_view rel_path;  // below the root, "/" between names; empty when the root is the file
};

// Decides from a directory's name whether the walk enters it.
using DirFilter = std::function<bool(std::string_view dir_name)>;
using FileSink = std::function<void(const TreeFile&)>;

// Hands every regular file below root that no ignore file excludes to on_file,
// in no particular order. A root that is a regular file is handed over
// itself. Directories that enter_dir refuses are not read; enter_dir is never
// asked about the root. Symbolic links below the root are not followed and
// contribute nothing. Ignore files: .ignore everywhere; .gitignore,
// .git/info/exclude and the global excludes file only inside a work tree (a
// directory with a .git or .jj entry, or below one); the .gitignore and
// .ignore files of the directories between the work tree's top and the root
// count too.
//
// The first failure ends the walk with an Other error
// "IO error for operation on <path>: <system text> (os error N)".
Result<void> walk_directory_tree(const std::string& root, const DirFilter& enter_dir, const FileSink& on_file);

}  // namespace mivora
