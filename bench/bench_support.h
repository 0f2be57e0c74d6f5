// What the corpus benchmarks share: failing loudly, unwrapping results, the
// copy of a corpus's source files, and the median of repeated timings.
#pragma once

#include <errno.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/fs.h"
#include "core/utf8.h"
#include "extract/file_kind.h"

// Ends the benchmark with what failed, under the program's own name.
[[noreturn]] inline void die(const std::string& what) {
    std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, what.c_str());
    std::exit(1);
}

template <class T>
T must(mivora::Result<T> result, const char* what) {
    if (!result) die(std::string(what) + ": " + result.error().message());
    return std::move(*result);
}

inline void must(mivora::Result<void> result, const char* what) {
    if (!result) die(std::string(what) + ": " + result.error().message());
}

// The source files under from, without site-packages and without the few
// files that are not UTF-8 (an indexing run refuses those).
inline std::size_t copy_sources(const std::filesystem::path& from, const std::filesystem::path& to) {
    namespace fs = std::filesystem;
    std::size_t copied = 0;
    auto it = fs::recursive_directory_iterator(from, fs::directory_options::skip_permission_denied);
    for (; it != fs::recursive_directory_iterator(); ++it) {
        if (it->is_directory() && it->path().filename() == "site-packages") {
            it.disable_recursion_pending();
            continue;
        }
        if (it->is_symlink() || !it->is_regular_file()) continue;
        const std::string path = it->path().string();
        if (!mivora::language_for_path(path)) continue;
        auto text = mivora::read_file_bytes(path);
        if (!text || !mivora::valid_utf8(*text)) continue;
        const fs::path dst = to / fs::relative(it->path(), from);
        fs::create_directories(dst.parent_path());
        fs::copy_file(it->path(), dst);
        ++copied;
    }
    return copied;
}

inline double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}
