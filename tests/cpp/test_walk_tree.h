// Small file-tree fixtures for the walk and ignore-file tests.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "walk/repository_walk.h"

namespace walk_test {

namespace fs = std::filesystem;

// A fresh directory under /tmp, removed with everything in it.
struct TempDir {
    fs::path path;
    TempDir() {
        char name[] = "/tmp/mivora_walk_XXXXXX";
        path = ::mkdtemp(name);
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
};

inline void write_file(const fs::path& path, std::string_view text = "x = 1\n") {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Creates each relative path below root: a name ending in "/" is a directory.
inline void make_tree(const fs::path& root, const std::vector<std::string>& rel_paths) {
    for (const std::string& rel : rel_paths) {
        if (rel.ends_with('/')) fs::create_directories(root / rel);
        else write_file(root / rel);
    }
}

inline std::vector<std::string> rel_paths(const std::vector<mivora::WalkedFile>& files) {
    std::vector<std::string> out;
    for (const auto& f : files) out.push_back(f.rel_path);
    return out;
}

// The listed relative paths joined by spaces, or the error message.
inline std::string walk_text(const fs::path& root, bool fast = false) {
    auto files = mivora::walk_repository(root.string(), fast);
    if (!files) return "<error " + files.error().message() + ">";
    std::string out;
    for (const auto& f : *files) out += (out.empty() ? "" : " ") + f.rel_path;
    return out;
}

// Sets an environment variable for the test's lifetime and restores it after.
struct ScopedEnv {
    std::string name;
    std::string old_value;
    bool had_value;
    ScopedEnv(std::string var, const std::string* value) : name(std::move(var)) {
        const char* old = std::getenv(name.c_str());
        had_value = old != nullptr;
        if (old) old_value = old;
        if (value) ::setenv(name.c_str(), value->c_str(), 1);
        else ::unsetenv(name.c_str());
    }
    ~ScopedEnv() {
        if (had_value) ::setenv(name.c_str(), old_value.c_str(), 1);
        else ::unsetenv(name.c_str());
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
};

// HOME and XDG_CONFIG_HOME pointing into a fresh directory, so that no real
// user configuration reaches the walk (nor a git child).
struct IsolatedUser {
    TempDir dir;
    std::string home = (dir.path / "home").string();
    std::string xdg = (dir.path / "xdg").string();
    ScopedEnv home_env{"HOME", &home};
    ScopedEnv xdg_env{"XDG_CONFIG_HOME", &xdg};
    ScopedEnv no_system_config{"GIT_CONFIG_NOSYSTEM", &one};
    inline static const std::string one = "1";
    IsolatedUser() {
        fs::create_directories(home);
        fs::create_directories(xdg);
    }
};

}  // namespace walk_test
