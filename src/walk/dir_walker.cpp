// The recursive directory walker: regular files below a root, ignore files
// read as their directories are entered, links never followed.
#include "walk/dir_walker.h"

#include <array>
#include <cerrno>
#include <cstdint>
#include <deque>
#include <dirent.h>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <vector>

#include "core/fs.h"
#include "core/path.h"
#include "core/unique_fd.h"
#include "core/utf8.h"
#include "walk/gitignore.h"
#include "walk/ignore_sources.h"

namespace mivora {
namespace {

CoreError walk_error(std::string_view path, int err) {
    return CoreError::other("IO error for operation on " + lossy_utf8(path) + ": " + os_error_text(err));
}

enum class EntryKind : std::uint8_t { Directory, RegularFile };

struct DirEntry {
    std::string name;
    EntryKind kind;
};

// One directory read in full (and closed) before anything below it is
// opened, so the walk holds one descriptor however deep it goes.
struct DirListing {
    std::vector<DirEntry> entries;  // directories and regular files; links and the rest are dropped
    bool has_dot_ignore = false;    // ".ignore" as a regular file
    bool has_gitignore = false;     // ".gitignore" as a regular file
    bool has_dot_git = false;       // ".git" of any kind
    bool has_dot_jj = false;        // ".jj" of any kind
};

Result<DirListing> list_directory(const std::string& dir_path) {
    const UniqueDir dir(::opendir(dir_path.c_str()));
    if (!dir.get()) return std::unexpected(walk_error(dir_path, errno));
    DirListing listing;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir.get());
        if (!entry) {
            if (errno != 0) return std::unexpected(walk_error(dir_path, errno));
            break;
        }
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        unsigned char type = entry->d_type;
        if (type == DT_UNKNOWN) {
            // Some file systems do not fill d_type: ask without following links.
            struct stat st {};
            if (::fstatat(::dirfd(dir.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
                return std::unexpected(walk_error(join_path(dir_path, name), errno));
            type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
        }
        if (name == ".git") listing.has_dot_git = true;
        if (name == ".jj") listing.has_dot_jj = true;
        if (type == DT_DIR) {
            listing.entries.push_back({std::string(name), EntryKind::Directory});
        } else if (type == DT_REG) {
            if (name == ".gitignore") listing.has_gitignore = true;
            if (name == ".ignore") listing.has_dot_ignore = true;
            listing.entries.push_back({std::string(name), EntryKind::RegularFile});
        }
    }
    return listing;
}

// Ignore sources in order of precedence: the first that has a pattern
// matching a path decides about it.
enum IgnoreSource : std::size_t { kDotIgnore, kGitignore, kRepoExclude, kGlobalExcludes, kSourceCount };

// The patterns of one ignore file, applied to the paths below the directory
// that match paths spell with their first base_len bytes.
struct IgnoreScope {
    const IgnoreRules* rules = nullptr;
    std::size_t base_len = 0;
    const IgnoreScope* outer = nullptr;  // the next shallower scope of the same source
};

// The innermost scope of each source for one directory.
using ScopeChains = std::array<const IgnoreScope*, kSourceCount>;

struct TreeWalk {
    const DirFilter& enter_dir;
    const FileSink& on_file;
    GitUserDirs user_dirs;
    std::string fs_path{};  // the directory being read, then each of its entries
    // The same location below the outermost directory whose ignore files
    // count; a directory's ends in "/".
    std::string match_path{};
    std::size_t root_match_len = 0;  // where the part below the root starts in match_path
    // Every ignore file read, kept for the whole walk (deque: stable addresses).
    std::deque<IgnoreRules> rules{};
    std::deque<IgnoreScope> scopes{};
    // The global excludes, read when the first work tree is met; null when there are none.
    std::optional<const IgnoreRules*> global_excludes{};
};

void push_scope(TreeWalk& walk, ScopeChains& chains, IgnoreSource source, const IgnoreRules* rules,
                std::size_t base_len) {
    walk.scopes.push_back({rules, base_len, chains[source]});
    chains[source] = &walk.scopes.back();
}

// Compiled once; null when the file cannot be read or holds no pattern.
// An unreadable ignore file is passed over, as if absent.
const IgnoreRules* load_rules(TreeWalk& walk, const std::string& path) {
    auto text = read_file_bytes(path);
    if (!text) return nullptr;
    IgnoreRules rules = parse_ignore_rules(*text);
    if (rules.patterns.empty()) return nullptr;
    walk.rules.push_back(std::move(rules));
    return &walk.rules.back();
}

void add_ignore_file(TreeWalk& walk, ScopeChains& chains, IgnoreSource source,
                     const std::string& path, std::size_t base_len) {
    if (const IgnoreRules* rules = load_rules(walk, path)) push_scope(walk, chains, source, rules, base_len);
}

// The top of a work tree brings its info/exclude and the user's global
// excludes, both relative to the top.
void add_work_tree_scopes(TreeWalk& walk, ScopeChains& chains, const std::string& top,
                          bool has_dot_git, std::size_t base_len) {
    if (!walk.global_excludes) {
        const auto path = global_excludes_path(walk.user_dirs);
        walk.global_excludes = path ? load_rules(walk, *path) : nullptr;
    }
    if (*walk.global_excludes) push_scope(walk, chains, kGlobalExcludes, *walk.global_excludes, base_len);
    if (has_dot_git)
        if (const auto exclude = repo_exclude_path(join_path(top, ".git")))
            add_ignore_file(walk, chains, kRepoExclude, *exclude, base_len);
}

bool is_ignored(const ScopeChains& chains, std::string_view match_path, bool is_dir) {
    for (const IgnoreScope* innermost : chains) {
        for (const IgnoreScope* scope = innermost; scope; scope = scope->outer) {
            const IgnoreVerdict verdict =
                match_ignore_rules(*scope->rules, match_path.substr(scope->base_len), is_dir);
            if (verdict != IgnoreVerdict::Unmatched) return verdict == IgnoreVerdict::Ignored;
        }
    }
    return false;
}

bool entry_exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

bool is_regular_file(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool holds_work_tree_marker(const std::string& dir) {
    return entry_exists(join_path(dir, ".git")) || entry_exists(join_path(dir, ".jj"));
}

// When the root lies inside a work tree whose top is above it, sets up the
// ignore files from the top down to the root's parent and makes match paths
// start at the top. Returns whether the root is inside a work tree; a root
// that is itself a top is found when it is read.
Result<bool> add_enclosing_work_tree(TreeWalk& walk, ScopeChains& chains, const std::string& root) {
    if (holds_work_tree_marker(root)) return false;
    // Physical ancestors, as git sees them.
    const MallocedText real_root(::realpath(root.c_str(), nullptr));
    if (!real_root) return std::unexpected(walk_error(root, errno));
    std::string dir = real_root.get();
    std::vector<std::string> names_below_top;  // from the root upwards
    do {
        if (dir == "/") return false;
        const std::size_t slash = dir.rfind('/');
        names_below_top.push_back(dir.substr(slash + 1));
        dir.resize(slash == 0 ? 1 : slash);
    } while (!holds_work_tree_marker(dir));

    add_work_tree_scopes(walk, chains, dir, entry_exists(join_path(dir, ".git")), 0);
    for (auto name = names_below_top.rbegin(); name != names_below_top.rend(); ++name) {
        const std::size_t base_len = walk.match_path.size();
        if (const std::string path = join_path(dir, ".ignore"); is_regular_file(path))
            add_ignore_file(walk, chains, kDotIgnore, path, base_len);
        if (const std::string path = join_path(dir, ".gitignore"); is_regular_file(path))
            add_ignore_file(walk, chains, kGitignore, path, base_len);
        dir = join_path(dir, *name);
        walk.match_path += *name;
        walk.match_path += '/';
    }
    return true;
}

// walk.fs_path names the directory and walk.match_path its match path; both
// are left as they were found.
Result<void> visit_directory(TreeWalk& walk, ScopeChains chains, bool in_work_tree) {
    auto listing = list_directory(walk.fs_path);
    if (!listing) return std::unexpected(std::move(listing.error()));
    const std::size_t base_len = walk.match_path.size();
    if (listing->has_dot_git || listing->has_dot_jj) {
        in_work_tree = true;
        add_work_tree_scopes(walk, chains, walk.fs_path, listing->has_dot_git, base_len);
    }
    if (listing->has_dot_ignore)
        add_ignore_file(walk, chains, kDotIgnore, join_path(walk.fs_path, ".ignore"), base_len);
    if (in_work_tree && listing->has_gitignore)
        add_ignore_file(walk, chains, kGitignore, join_path(walk.fs_path, ".gitignore"), base_len);

    const std::size_t fs_len = walk.fs_path.size();
    const bool needs_separator = !walk.fs_path.ends_with('/');  // a root given as "repo/"
    for (const DirEntry& entry : listing->entries) {
        if (needs_separator) walk.fs_path += '/';
        walk.fs_path += entry.name;
        walk.match_path += entry.name;
        if (entry.kind == EntryKind::Directory) {
            if (walk.enter_dir(entry.name) && !is_ignored(chains, walk.match_path, true)) {
                walk.match_path += '/';
                if (auto visited = visit_directory(walk, chains, in_work_tree); !visited) return visited;
            }
        } else if (!is_ignored(chains, walk.match_path, false)) {
            walk.on_file({walk.fs_path, std::string_view(walk.match_path).substr(walk.root_match_len)});
        }
        walk.fs_path.resize(fs_len);
        walk.match_path.resize(base_len);
    }
    return {};
}

}  // namespace

Result<void> walk_directory_tree(const std::string& root, const DirFilter& enter_dir, const FileSink& on_file) {
    // The root itself is followed if it is a link: it is what the caller named.
    struct stat st {};
    if (::stat(root.c_str(), &st) != 0) return std::unexpected(walk_error(root, errno));
    if (S_ISREG(st.st_mode)) {
        on_file({root, {}});
        return {};
    }
    if (!S_ISDIR(st.st_mode)) return {};

    TreeWalk walk{enter_dir, on_file, git_user_dirs_from_environment()};
    ScopeChains chains{};
    const auto in_work_tree = add_enclosing_work_tree(walk, chains, root);
    if (!in_work_tree) return std::unexpected(in_work_tree.error());
    walk.root_match_len = walk.match_path.size();
    walk.fs_path = root;
    return visit_directory(walk, chains, *in_work_tree);
}

}  // namespace mivora
