// The repository walk: ignore files, skip lists and language filter, giving
// the sorted list of source files.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/interrupt.h"
#include "extract/file_kind.h"

namespace mivora {

// One file listed by the repository walk.
struct WalkedFile {
    std::string path;      // lossy text of the walked path
    std::string rel_path;  // lossy text of the path below the root
    Language language = Language::Python;
    std::string fs_path;   // the walked path's real bytes: every read goes through it
};

bool keep_dir(std::string_view name, bool fast);
bool skip_file(std::string_view path, bool fast);

// Each rel_path is listed once. Real names that are not UTF-8 can collide
// after lossy conversion (a\xff.py, a\xfe.py and a file really named
// a\ufffd.py all give a\ufffd.py); of such files only one is listed, the
// same in every walk: the one whose real name is the text, else the first in
// byte order of real name.
//
// Fails with ErrorKind::Other carrying the walker's message. interrupt is
// asked as directories are entered; once it says stop, no further directory
// is entered and the walk ends with an Interrupted error.
Result<std::vector<WalkedFile>> walk_repository(const std::string& root, bool fast, const Interrupt& interrupt = {});

}  // namespace mivora
