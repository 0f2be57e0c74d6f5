// What the corpus benchmarks share: failing loudly, unwrapping results, the
// copy of a corpus's source files, Django's download, and the median of
// repeated timings.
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

inline constexpr const char* kDjango = "django==5.2.*";

// Django's source distribution, downloaded and unpacked under dir: the
// directory that holds the django package.
inline std::filesystem::path fetch_django(const std::string& dir) {
    if (const char* given = std::getenv("MIVORA_BENCH_DJANGO")) return given;
    const char* python = std::getenv("MIVORA_BENCH_PYTHON");
    const std::string download = std::string(python ? python : "python3") +
                                 " -m pip download -q --disable-pip-version-check --no-deps --no-binary :all: '" +
                                 kDjango + "' -d '" + dir + "/sdist' >&2";
    if (std::system(download.c_str()) != 0) die("pip download of " + std::string(kDjango) + " failed");
    for (const auto& entry : std::filesystem::directory_iterator(dir + "/sdist")) {
        if (!entry.path().string().ends_with(".tar.gz")) continue;
        const std::string unpack = "tar -xzf '" + entry.path().string() + "' -C '" + dir + "/sdist'";
        if (std::system(unpack.c_str()) != 0) die("cannot unpack " + entry.path().string());
        std::filesystem::path tree = entry.path();
        tree.replace_extension().replace_extension();  // Django-5.2.x.tar.gz -> Django-5.2.x
        return tree;
    }
    die("pip download left no source archive");
}
