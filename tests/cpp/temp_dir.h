// Scratch directories and files for tests that need real paths.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string_view>

// A fresh directory under /tmp, removed with everything in it at the end.
struct TempDir {
    std::filesystem::path path;
    TempDir() {
        char name[] = "/tmp/mivora_test_XXXXXX";
        path = ::mkdtemp(name);
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
};

// Writes text to path, creating the parent directories.
inline void write_file(const std::filesystem::path& path, std::string_view text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}
